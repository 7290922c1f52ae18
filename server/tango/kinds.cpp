/*
 * Maps property kinds to Tango attribute shapes and moves values between JSON and Tango's types. A
 * kind is looked up once for its shape, and that shape then selects the branch in each conversion,
 * both towards the client and back. Outgoing values are checked and stored in an AttrValue,
 * because Tango is handed pointers into that storage.
 */
#include "kinds.h"

#include <cmath>
#include <map>

using nlohmann::json;

namespace camtango {

namespace {

constexpr long kMaxSpectrum = 65536;

// Each row gives the data type, whether it is a spectrum, the greatest length, and whether the
// value is sent as JSON text. Thus "iiii" is an array of at most 4 integers; a shorter array also
// passes.
const std::map<std::string, AttrShape>& kind_table() {
  static const std::map<std::string, AttrShape> table = {
      {"int", {Tango::DEV_LONG, false, 1, false}},
      {"int_const", {Tango::DEV_LONG, false, 1, false}},
      {"cam_param_int", {Tango::DEV_LONG, false, 1, false}},
      {"float", {Tango::DEV_DOUBLE, false, 1, false}},
      {"float_const", {Tango::DEV_DOUBLE, false, 1, false}},
      {"cam_param_float", {Tango::DEV_DOUBLE, false, 1, false}},
      {"string", {Tango::DEV_STRING, false, 1, false}},
      {"str_const", {Tango::DEV_STRING, false, 1, false}},
      {"iiii", {Tango::DEV_LONG, true, 4, false}},
      {"cam_param_iiii", {Tango::DEV_LONG, true, 4, false}},
      {"spectrum", {Tango::DEV_DOUBLE, true, kMaxSpectrum, false}},
      {"numbers_const", {Tango::DEV_DOUBLE, true, 64, false}},
      {"sts", {Tango::DEV_ULONG, false, 1, false}},
  };
  return table;
}

// Accepts booleans as 1 or 0 and integers within 32 bits. A number stored as floating point, such
// as 3.0, is refused even though it is whole. On false, *out is left untouched.
bool to_long(const json& v, Tango::DevLong* out) {
  if (v.is_boolean()) {
    *out = v.get<bool>() ? 1 : 0;
    return true;
  }
  if (!v.is_number_integer()) return false;
  long long i = v.get<long long>();
  if (i < INT32_MIN || i > INT32_MAX) return false;
  *out = static_cast<Tango::DevLong>(i);
  return true;
}

}  // namespace

AttrShape shape_for_kind(const std::string& kind) {
  auto it = kind_table().find(kind);
  if (it != kind_table().end()) return it->second;
  return AttrShape{Tango::DEV_STRING, false, 1, true};
}

// The order of the branches matters: JSON text also has the type DEV_STRING, and integer arrays
// share DEV_LONG with scalars, so the more specific case is tested first. The shape and the
// cleared vectors change even when the value is refused, so set_on() should follow only a true
// result.
bool AttrValue::assign(const AttrShape& shape, const json& v, std::string* why) {
  shape_ = shape;
  longs_.clear();
  doubles_.clear();
  if (shape.json_text) {
    text_ = v.dump();
  } else if (shape.type == Tango::DEV_STRING) {
    if (!v.is_string()) return *why = "the value is not a text", false;
    text_ = v.get<std::string>();
  } else if (shape.type == Tango::DEV_ULONG) {
    // The range is tested before the cast, which would otherwise wrap: -1 would become 4294967295.
    if (!v.is_number_integer() || v.get<long long>() < 0 || v.get<long long>() > UINT32_MAX)
      return *why = "the value is not an unsigned 32-bit integer", false;
    ulong_ = static_cast<Tango::DevULong>(v.get<long long>());
  } else if (shape.spectrum) {
    if (!v.is_array()) return *why = "the value is not an array", false;
    if (static_cast<long>(v.size()) > shape.max_x) return *why = "the array is longer than the attribute", false;
    for (const json& e : v) {
      if (shape.type == Tango::DEV_LONG) {
        Tango::DevLong l;
        if (!to_long(e, &l)) return *why = "an element is not a 32-bit integer", false;
        longs_.push_back(l);
      } else {
        // An element that is not a number becomes NaN instead of being dropped, so the later
        // elements keep their positions.
        doubles_.push_back(e.is_number() ? e.get<double>() : std::nan(""));
      }
    }
  } else if (shape.type == Tango::DEV_LONG) {
    Tango::DevLong l;
    if (!to_long(v, &l)) return *why = "the value is not a 32-bit integer", false;
    longs_.assign(1, l);
  } else {
    // JSON has no NaN: a float that is not finite comes as null.
    doubles_.assign(1, v.is_number() ? v.get<double>() : std::nan(""));
  }
  // Taken last, since assigning to text_ can move its buffer.
  text_ptr_ = const_cast<char*>(text_.c_str());
  return true;
}

// Passes pointers to the members without copying, so this object must stay alive and unchanged
// until Tango has sent the value.
void AttrValue::set_on(Tango::Attribute& a) {
  if (shape_.json_text || shape_.type == Tango::DEV_STRING) {
    a.set_value(&text_ptr_);
  } else if (shape_.type == Tango::DEV_ULONG) {
    a.set_value(&ulong_);
  } else if (shape_.type == Tango::DEV_LONG) {
    a.set_value(longs_.data(), static_cast<long>(longs_.size()));
  } else {
    a.set_value(doubles_.data(), static_cast<long>(doubles_.size()));
  }
}

json written_value(const AttrShape& shape, Tango::WAttribute& w) {
  if (shape.type == Tango::DEV_STRING) {
    Tango::DevString s = nullptr;
    w.get_write_value(s);
    return json(s ? std::string(s) : std::string());
  }
  if (shape.spectrum) {
    json a = json::array();
    const long n = w.get_write_value_length();
    if (shape.type == Tango::DEV_LONG) {
      const Tango::DevLong* p = nullptr;
      w.get_write_value(p);
      // A null pointer ends the loop at once and yields an empty array.
      for (long i = 0; p && i < n; ++i) a.push_back(p[i]);
    } else {
      const Tango::DevDouble* p = nullptr;
      w.get_write_value(p);
      for (long i = 0; p && i < n; ++i) a.push_back(p[i]);
    }
    return a;
  }
  if (shape.type == Tango::DEV_LONG) {
    Tango::DevLong l = 0;
    w.get_write_value(l);
    return json(l);
  }
  Tango::DevDouble d = 0;
  w.get_write_value(d);
  return json(d);
}

std::string bound_text(const json& v) {
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number_float() && std::isfinite(v.get<double>())) {
    const double d = v.get<double>();
    // Whole numbers lose their fraction, so 2.0 gives "2" where dump() would give "2.0". Below
    // 1e15 a double holds every whole number exactly and the cast cannot overflow.
    if (d == std::trunc(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<long long>(d));
    return v.dump();  // the shortest text that reads back as the same number
  }
  return "";
}

}  // namespace camtango
