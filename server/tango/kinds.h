// How a property kind is shown as a Tango attribute: data type, scalar or
// spectrum, and the conversion of values between the service's JSON values
// and Tango's.
#pragma once

#include <tango.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace camtango {

struct AttrShape {
  Tango::CmdArgType type = Tango::DEV_STRING;
  bool spectrum = false;
  long max_x = 1;          // longest spectrum
  bool json_text = false;  // a kind this server does not know: its value as JSON text, read only
};

// The attribute form of a property kind ("int", "cam_param_float", ...).
AttrShape shape_for_kind(const std::string& kind);

// The value of one attribute, kept until Tango has sent it.
class AttrValue {
 public:
  // Converts a JSON value; false with a reason when it does not fit the shape.
  bool assign(const AttrShape& shape, const nlohmann::json& v, std::string* why);
  // Puts the value on the attribute (set_value), stamped now.
  void set_on(Tango::Attribute& a);

 private:
  AttrShape shape_;
  std::vector<Tango::DevLong> longs_;
  std::vector<Tango::DevDouble> doubles_;
  Tango::DevULong ulong_ = 0;
  std::string text_;
  Tango::DevString text_ptr_ = nullptr;
};

// The value a client wrote, as JSON for the service.
nlohmann::json written_value(const AttrShape& shape, Tango::WAttribute& w);

// A bound as Tango's min_value/max_value text; "" for none (null or not finite).
std::string bound_text(const nlohmann::json& v);

}  // namespace camtango
