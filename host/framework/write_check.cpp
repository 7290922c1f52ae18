/*
 * Judges client data against a property's value kind and bounds without storing anything. Each
 * check returns eq_ok or an error code and, when why is not null, a sentence saying what was
 * expected and what came. Single numbers are tested for kind, then finiteness, then bounds, and
 * the first failure ends the check. Four-integer requests are walked element by element, and texts
 * are judged by type alone.
 */
#include "write_check.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <limits>
#include <optional>

#include "internal.h"
#include "varox/properties.h"

namespace varox::detail {

namespace {

// to_chars gives the shortest digits that read back the same; ".0" marks whole values, so 5
// becomes "5.0" while "1e+30" stays. NaN and infinity leave early, or they would get the suffix
// too.
template <class F>
std::string shortest(F v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

int refuse(std::string* why, int code, std::string text) {
  if (why) *why = std::move(text);
  return code;
}

bool is_floating(int type) { return type == DATA_FLOAT || type == DATA_DOUBLE || type == DATA_A_FLOAT || type == DATA_A_DOUBLE; }

// The one number of a single-value request, or nothing.
std::optional<long double> single_number(const EqData& in) {
  // An array yields nothing here whatever its length, so the callers refuse it as a wrong type.
  if (in.is_array() || !numeric_request(in.type())) return std::nullopt;
  return request_exact(in);
}

std::string value_text(const EqData& in, long double exact) {
  if (in.type() == DATA_BOOL) return exact != 0 ? "true" : "false";
  // Goes back to float before printing, so a float 0.1 is shown as "0.1" and not as
  // 0.10000000149011612.
  if (in.type() == DATA_FLOAT) return shortest(static_cast<float>(exact));
  if (is_floating(in.type())) return shortest(static_cast<double>(exact));
  if (!in.unsigned_elements().empty()) return std::to_string(in.unsigned_elements()[0]);
  return std::to_string(in.signed_elements().empty() ? 0 : in.signed_elements()[0]);
}

// Float bounds are printed like float values, "1.0", and integer bounds as "1".
template <class T>
std::string bound_text(T v) {
  if constexpr (std::is_same_v<T, float>) return shortest(v);
  else return std::to_string(v);
}

template <class T>
int out_of_bounds(const std::string& name, const std::string& value, T lo, T hi, std::string* why) {
  return refuse(why, out_of_range,
                name + ": " + value + " is out of bounds [" + bound_text(lo) + ", " + bound_text(hi) + "]");
}

}  // namespace

std::string number_text(double v) { return shortest(v); }
std::string number_text(float v) { return shortest(v); }

std::string data_noun(const EqData& d) {
  switch (d.type()) {
    case DATA_NULL: return "null";
    case DATA_STRING: return "a string";
    case DATA_BOOL: return "a boolean";
    case DATA_IIII: return "a record of four integers";
    case DATA_SPECTRUM: return "a spectrum";
    case DATA_MULTI: return "a multi-location record";
    default: break;
  }
  if (d.is_array()) return d.length() == 0 ? "an empty array" : "an array";
  return numeric_request(d.type()) ? "a number" : data_type_name(d.type());
}

int check_int_write(const std::string& name, const EqData& in, int lo, int hi, bool integral, std::string* why) {
  std::optional<long double> x = single_number(in);
  if (!x) return refuse(why, wrong_data_type, name + " takes a number, not " + data_noun(in));
  if (!std::isfinite(*x)) return refuse(why, out_of_range, name + " takes a finite number, not " + value_text(in, *x));
  // Bounds come before the whole-number test, which decides the code: with bounds 0 to 10, 10.5 is
  // out_of_range but 2.5 is wrong_data_type.
  if (*x < lo || *x > hi) return out_of_bounds(name, value_text(in, *x), lo, hi, why);
  if (integral && std::trunc(*x) != *x) return refuse(why, wrong_data_type, name + " takes an integer, not " + value_text(in, *x));
  return eq_ok;
}

int check_float_write(const std::string& name, const EqData& in, float lo, float hi, std::string* why) {
  std::optional<long double> x = single_number(in);
  if (!x) return refuse(why, wrong_data_type, name + " takes a number, not " + data_noun(in));
  if (!std::isfinite(*x)) return refuse(why, out_of_range, name + " takes a finite number, not " + value_text(in, *x));
  // Compared as the property would store it. The float 0.1 lies slightly above the double 0.1, so
  // with lo at 0.1f an unrounded client value of 0.1 would be refused.
  const float stored = to_float(static_cast<double>(*x));
  if (!(stored >= lo && stored <= hi)) return out_of_bounds(name, value_text(in, *x), lo, hi, why);
  return eq_ok;
}

int check_iiii_write(const std::string& name, const EqData& in, const IIII* lo, const IIII* hi, std::string* why) {
  const int t = in.type();
  const bool int_array = t == DATA_A_INT || t == DATA_A_LONG || t == DATA_A_SHORT || t == DATA_A_UINT ||
                         t == DATA_A_USHORT || t == DATA_A_ULONG;
  const bool any_array = int_array || t == DATA_A_FLOAT || t == DATA_A_DOUBLE || t == DATA_A_BOOL;
  if (t != DATA_IIII && !(any_array && in.length() == 4))
    return refuse(why, wrong_data_type,
                  name + " takes an array of four integers, not " +
                      (any_array ? "an array of " + std::to_string(in.length()) : data_noun(in)));
  // A missing bound falls back to the limits of int, each side separately, so an unsigned
  // 4294967295 is still refused.
  const IIII none_lo{INT_MIN, INT_MIN, INT_MIN, INT_MIN}, none_hi{INT_MAX, INT_MAX, INT_MAX, INT_MAX};
  const IIII& l = lo ? *lo : none_lo;
  const IIII& h = hi ? *hi : none_hi;
  const int los[4] = {l.i1_data, l.i2_data, l.i3_data, l.i4_data};
  const int his[4] = {h.i1_data, h.i2_data, h.i3_data, h.i4_data};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string element = "element " + std::to_string(i + 1);
    long double x;
    std::string shown;
    // Boolean arrays get past the type test above and are refused here at their first element, so
    // the message can show its value.
    if (is_floating(t) || t == DATA_A_BOOL) {
      x = t == DATA_A_BOOL ? in.signed_elements()[i] : in.floating_elements()[i];
      shown = t == DATA_A_BOOL ? (x != 0 ? "true" : "false") : shortest(static_cast<double>(x));
      // isfinite() is needed beside trunc(), because truncating infinity gives infinity back and
      // would look like a whole number.
      if (t == DATA_A_BOOL || std::trunc(x) != x || !std::isfinite(x))
        return refuse(why, wrong_data_type, name + " takes four integers; " + element + " is " + shown);
    } else if (!in.unsigned_elements().empty()) {
      x = in.unsigned_elements()[i];
      shown = std::to_string(in.unsigned_elements()[i]);
    } else {
      x = in.signed_elements()[i];
      shown = std::to_string(in.signed_elements()[i]);
    }
    // Both sides are compared as long double, so large unsigned elements do not wrap before the
    // test.
    if (x < los[i] || x > his[i])
      return refuse(why, out_of_range,
                    name + ": " + element + " (" + shown + ") is out of bounds [" + std::to_string(los[i]) + ", " +
                        std::to_string(his[i]) + "]");
  }
  return eq_ok;
}

int check_text_write(const std::string& name, const EqData& in, std::string* why) {
  if (in.type() != DATA_STRING) return refuse(why, wrong_data_type, name + " takes a string, not " + data_noun(in));
  return eq_ok;
}

}  // namespace varox::detail
