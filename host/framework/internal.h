// Helpers shared by the property implementations and the configuration module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "varox/eq_data.h"

namespace varox::detail {

// True for the request types the numeric conversion knows (single values and
// arrays of the integer, boolean and floating types).
bool numeric_request(int type);

// The request's single value (or first element) converted to int / float by its
// data type; 0 for other types or empty arrays. Floating values going to int are
// truncated toward zero, saturated at the int limits (not-a-number gives 0).
int request_to_int(const EqData& d);
float request_to_float(const EqData& d);
template <class T>
T request_to(const EqData& d);
template <>
inline int request_to<int>(const EqData& d) { return request_to_int(d); }
template <>
inline float request_to<float>(const EqData& d) { return request_to_float(d); }

// double to float, rounded; values beyond the float range become infinite.
float to_float(double d);

// The request's value before any narrowing (for range checks); empty when the
// request has no numeric value.
std::optional<long double> request_exact(const EqData& d);

// Configuration value texts.
std::string_view trim(std::string_view s);
bool parse_int(std::string_view text, int* out, std::string* error);
bool parse_float(std::string_view text, float* out, std::string* error);
bool parse_four_ints(std::string_view text, int out[4], std::string* error);
std::string quote(std::string_view s);  // "..." with \" \\ \n \t escaped
bool unquote(std::string_view text, std::string* out, std::string* error);

// Log line text of a float value: scientific, precision 6.
std::string sci6(double v);

}  // namespace varox::detail

struct EqAdr;
namespace varox::detail {
// The request the calling thread is serving (null outside a request).
const EqAdr* current_request();
}  // namespace varox::detail
