// Properties as JSON objects of the API, and client values (JSON) as request
// data for a property's set().
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "varox/eq_data.h"
#include "varox/eq_fct.h"

namespace camserver {

// {"name", "description", "kind", "value", "writable"} and, for camera
// parameters, "requested", "min" and "max". Histograms have their samples as
// value.
nlohmann::json property_to_json(D_fct& p);

// A float as the shortest decimal that reads back as the same float, so 0.05f
// is shown as 0.05 rather than 0.05000000074505806.
double float_for_json(float f);

// Why a client value was not turned into request data.
struct ValueError {
  int http_status = 400;
  std::string message;
};

// Converts the JSON value of a write into request data of the type the JSON
// value has (integer, floating, boolean, text, four-integer record), after
// checking that it suits the property: the kind of value (number, text,
// record) and, for camera parameters, the bounds; integer properties without
// bounds take only values that fit an int. False with the reason in *err
// when the write must be refused; then nothing is written.
bool request_from_json(D_fct& p, const nlohmann::json& value, EqData* out, ValueError* err);

// HTTP status for an error code a property put on its reply.
int http_status_for(int eq_error);

}  // namespace camserver
