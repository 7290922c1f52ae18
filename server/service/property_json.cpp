/*
 * Turns a property into the API's JSON object, and a client's JSON value into request data that
 * the property agrees to take. Reading tries the known property classes in turn and falls back to
 * the property's own get(). Writing types the value by its JSON form alone, then checks the text
 * encoding, and last asks the property through check_write(); the caller does the write itself. No
 * state is kept between calls.
 */
#include "property_json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "../../host/camera/frame_meta.h"  // never_read
#include "text.h"
#include "varox/bcam_base.h"
#include "varox/properties.h"

using nlohmann::json;

namespace camserver {

// to_chars() without a precision writes the fewest digits that still identify the float, and
// strtod() gives the double nearest to those digits. A plain cast of 0.1f would be
// 0.10000000149011612; this way the text is 0.1 and so is the double.
double float_for_json(float f) {
  if (!std::isfinite(f)) return static_cast<double>(f);
  char buf[64];
  // The last byte is held back for the terminator, which to_chars() does not write and strtod()
  // needs.
  auto r = std::to_chars(buf, buf + sizeof buf - 1, f);
  *r.ptr = '\0';
  return std::strtod(buf, nullptr);
}

namespace {

json iiii_json(const IIII& v) { return json::array({v.i1_data, v.i2_data, v.i3_data, v.i4_data}); }

json float_json(float f) {
  if (!std::isfinite(f)) return nullptr;  // JSON has no NaN or infinity
  return float_for_json(f);
}

// Values of a property kind the server does not know, read through its get().
json generic_value(D_fct& p) {
  EqAdr adr;
  adr.location = p.location() ? p.location()->name() : std::string();
  adr.property = p.name();
  EqData in, out;
  p.get(&adr, &in, &out, p.location());
  // A failed read becomes a null value, so that one unreadable property does not spoil a whole
  // list.
  if (out.error()) return nullptr;
  switch (out.type()) {
    case DATA_NULL:
      return nullptr;
    case DATA_STRING:
      return out.get_string();
    case DATA_IIII:
      return iiii_json(out.get_iiii());
    case DATA_BOOL:
      return out.get_long() != 0;
    case DATA_FLOAT:
      return float_json(out.get_float());
    case DATA_DOUBLE:
      return out.get_double();
    case DATA_SPECTRUM: {
      json a = json::array();
      for (double d : out.floating_elements()) a.push_back(d);
      return a;
    }
    default:
      break;
  }
  if (out.is_array()) {
    json a = json::array();
    for (std::size_t i = 0; i < out.length(); ++i) {
      if (out.type() == DATA_A_FLOAT || out.type() == DATA_A_DOUBLE)
        a.push_back(out.get_double(i));
      else
        a.push_back(out.get_long(i));
    }
    return a;
  }
  // Unsigned types take the unsigned getter, as a signed 64-bit number cannot hold their upper
  // half.
  if (out.type() == DATA_ULONG || out.type() == DATA_UINT || out.type() == DATA_USHORT) return out.get_ulong();
  return out.get_long();
}

// The JSON value as request data of the type it has; nothing about the
// property. False for JSON the request data cannot hold (objects, arrays of
// anything but numbers).
bool to_request(const json& v, EqData* out) {
  switch (v.type()) {
    case json::value_t::null: out->init(); return true;
    case json::value_t::boolean: out->set_bool(v.get<bool>()); return true;
    // Parsed JSON has negative integers as number_integer and the others as number_unsigned: -5
    // goes in as a long, 5 as an unsigned long. Whether either fits the property is left to
    // check_write().
    case json::value_t::number_integer: out->set_long(v.get<std::int64_t>()); return true;
    case json::value_t::number_unsigned: out->set_ulong(v.get<std::uint64_t>()); return true;
    case json::value_t::number_float: out->set(v.get<double>()); return true;
    case json::value_t::string: out->set_string(v.get<std::string>()); return true;
    case json::value_t::array: break;
    default: return false;
  }
  // One pass picks a single element type for the whole array: [1, -2] becomes longs, [1, 2.5]
  // doubles, [1, 18446744073709551615] unsigned longs, and [-1, 18446744073709551615] is refused
  // because no integer type holds both. An empty array keeps all_int true and goes in as an empty
  // array of longs.
  bool all_int = true, any_unsigned = false;
  for (const auto& e : v) {
    if (!e.is_number()) return false;
    all_int = all_int && e.is_number_integer();
    any_unsigned = any_unsigned || (e.is_number_unsigned() && e.get<std::uint64_t>() > INT64_MAX);
  }
  if (all_int && any_unsigned) {
    std::vector<std::uint64_t> a;
    for (const auto& e : v) {
      if (!e.is_number_unsigned()) return false;  // mixed signs beyond 64 bits
      a.push_back(e.get<std::uint64_t>());
    }
    out->set_uints(DATA_A_ULONG, a);
  } else if (all_int) {
    std::vector<std::int64_t> a;
    for (const auto& e : v) a.push_back(e.get<std::int64_t>());
    out->set_ints(DATA_A_LONG, a);
  } else {
    std::vector<double> a;
    for (const auto& e : v) a.push_back(e.get<double>());
    out->set_floats(DATA_A_DOUBLE, a);
  }
  return true;
}

const char* json_type_name(const json& v) {
  if (v.is_string()) return "a string";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number()) return "a number";
  if (v.is_array()) return "an array";
  if (v.is_object()) return "an object";
  return "null";
}

}  // namespace

json property_to_json(D_fct& p) {
  json j;
  j["name"] = p.name();
  j["description"] = p.description();
  j["kind"] = p.kind();
  // The first match wins, so a class must be tested before any base class of it that is also in
  // this chain; otherwise its "requested", "min" and "max" would be lost.
  if (auto* ci = dynamic_cast<D_cam_param_int*>(&p)) {
    j["value"] = ci->value();
    j["requested"] = ci->new_val.load();
    j["min"] = ci->get_min();
    j["max"] = ci->get_max();
  } else if (auto* cf = dynamic_cast<D_cam_param_float*>(&p)) {
    j["value"] = float_json(cf->value());
    j["requested"] = float_json(cf->new_val.load());
    j["min"] = float_json(cf->get_min());
    j["max"] = float_json(cf->get_max());
  } else if (auto* c4 = dynamic_cast<D_cam_param_iiii*>(&p)) {
    j["value"] = iiii_json(c4->value());
    j["requested"] = iiii_json(c4->new_val.load());
    j["min"] = iiii_json(c4->get_min());
    j["max"] = iiii_json(c4->get_max());
  } else if (auto* vi = dynamic_cast<varox::D_value<int>*>(&p)) {
    j["value"] = vi->value();
    if (auto* bi = dynamic_cast<D_bounded_int*>(&p)) {
      j["min"] = bi->get_min();
      j["max"] = bi->get_max();
    }
  } else if (auto* vf = dynamic_cast<varox::D_value<float>*>(&p)) {
    // A float not read yet is shown as null, so that its initial number is not taken for a
    // reading.
    j["value"] = varox::detail::never_read(p) ? json(nullptr) : float_json(vf->value());
  } else if (auto* s = dynamic_cast<D_string*>(&p)) {
    j["value"] = s->value();
  } else if (auto* sc = dynamic_cast<D_cam_param_str_const*>(&p)) {
    j["value"] = sc->value();
  } else if (auto* i4 = dynamic_cast<D_iiii*>(&p)) {
    j["value"] = iiii_json(i4->value());
  } else if (auto* sp = dynamic_cast<D_spectrum*>(&p)) {
    json a = json::array();
    for (double d : sp->samples()) a.push_back(d);
    j["value"] = std::move(a);
  } else if (auto* st = dynamic_cast<D_sts*>(&p)) {
    j["value"] = st->value();
  } else {
    j["value"] = generic_value(p);
  }
  j["writable"] = p.writable();
  return j;
}

bool request_from_json(D_fct& p, const json& v, EqData* out, ValueError* err) {
  std::string why;
  EqData in;
  int code = eq_ok;
  if (!to_request(v, &in)) {
    // On a read-only property even a value of an impossible type is answered with not_writable
    // (403), since no other type would help the client.
    code = p.writable() ? static_cast<int>(wrong_data_type) : static_cast<int>(not_writable);
    why = p.writable() ? p.name() + " cannot take " + json_type_name(v) : p.name() + " is read-only";
  } else if (in.type() == DATA_STRING && !camserver::valid_utf8(in.get_string())) {
    // Checked before the property sees the text: the JSON library throws by default when it has to
    // write out text that is not UTF-8.
    code = wrong_data_type;
    why = p.name() + " takes text in UTF-8";
  } else {
    code = p.check_write(in, &why);
    // The framework reads a boolean as 0 or 1; from a client it is a type
    // mistake (true is no exposure time), refused like a string.
    if (code == eq_ok && v.is_boolean()) {
      code = wrong_data_type;
      why = p.name() + " takes a number, not a boolean";
    }
  }
  // *err is filled only on a refusal and *out only on success, so the caller must look at the
  // result first.
  if (code != eq_ok) {
    err->http_status = http_status_for(code);
    err->eq_error = code;
    err->message = std::move(why);
    return false;
  }
  *out = std::move(in);
  return true;
}

// status_for() in service.cpp sorts the same codes into Status values; a code given its own case
// here needs one there too.
int http_status_for(int eq_error) {
  switch (eq_error) {
    case ill_location:
    case ill_property:
      return 404;
    case not_writable:
      return 403;
    case device_offline:
      return 409;
    default:
      return 400;
  }
}

}  // namespace camserver
