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
  int eq_error = 0;  // the property's error code
  std::string message;
};

// Turns the JSON value of a write into request data of the type the JSON
// value has (integer, unsigned, floating, boolean, text, number array) and
// asks the property whether it takes it (D_fct::check_write: kind, bounds,
// narrowing). False with the property's refusal in *err; then nothing is
// written.
bool request_from_json(D_fct& p, const nlohmann::json& value, EqData* out, ValueError* err);

// HTTP status for an error code a property put on its reply.
int http_status_for(int eq_error);

}  // namespace camserver
