// What a property takes as a client write: one check per value kind, used
// by the properties' check_write() and by their set(), so a refusal has the
// same code and text wherever it is met.
#pragma once

#include <string>

#include "varox/eq_data.h"

struct IIII;

namespace varox::detail {

// "a number", "a string", "an array", "a boolean", "null", ...
std::string data_noun(const EqData& d);

// A number as a client wrote it, JSON style: shortest decimal that reads
// back the same, integral floating values with ".0".
std::string number_text(double v);
std::string number_text(float v);

// A single number (or boolean) within [lo, hi] (checked on the value as the
// property would store it: floating values rounded to float for float
// properties). NaN and infinities are refused. `integral` refuses fractional
// values; without it they are truncated toward zero by set(), as the typed
// value property's client-write rules say.
int check_int_write(const std::string& name, const EqData& in, int lo, int hi, bool integral, std::string* why);
int check_float_write(const std::string& name, const EqData& in, float lo, float hi, std::string* why);
// Four integers (a record or an integer array of four), each within its bounds
// when given.
int check_iiii_write(const std::string& name, const EqData& in, const IIII* lo, const IIII* hi, std::string* why);
int check_text_write(const std::string& name, const EqData& in, std::string* why);

}  // namespace varox::detail
