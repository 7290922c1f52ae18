#include "property_json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "varox/bcam_base.h"
#include "varox/properties.h"

using nlohmann::json;

namespace camserver {

double float_for_json(float f) {
  if (!std::isfinite(f)) return static_cast<double>(f);
  char buf[64];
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
  if (out.type() == DATA_ULONG || out.type() == DATA_UINT || out.type() == DATA_USHORT) return out.get_ulong();
  return out.get_long();
}

std::string show(const json& v) { return v.dump(); }

std::string bounds_text(const json& lo, const json& hi) { return "[" + show(lo) + ", " + show(hi) + "]"; }

bool fail(ValueError* err, int status, std::string msg) {
  err->http_status = status;
  err->message = std::move(msg);
  return false;
}

const char* json_type_name(const json& v) {
  if (v.is_string()) return "a string";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number()) return "a number";
  if (v.is_array()) return "an array";
  if (v.is_object()) return "an object";
  return "null";
}

// Integer write, checked against [lo, hi] as sent (a JSON float that lies
// within the bounds is truncated toward zero by the property).
bool int_request(const std::string& name, const json& v, long long lo, long long hi, EqData* out,
                 ValueError* err) {
  auto out_of_bounds = [&]() {
    return fail(err, 400, name + ": " + show(v) + " is out of bounds " + bounds_text(lo, hi));
  };
  if (v.is_boolean()) {
    long long b = v.get<bool>() ? 1 : 0;
    if (b < lo || b > hi) return out_of_bounds();
    out->set_bool(v.get<bool>());
    return true;
  }
  if (v.is_number_unsigned() && v.get<unsigned long long>() > static_cast<unsigned long long>(hi))
    return out_of_bounds();
  if (v.is_number_integer()) {
    long long i = v.get<long long>();
    if (i < lo || i > hi) return out_of_bounds();
    out->set(static_cast<int>(i));
    return true;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || d < static_cast<double>(lo) || d > static_cast<double>(hi)) return out_of_bounds();
    out->set(d);
    return true;
  }
  return fail(err, 400, name + " takes a number, not " + json_type_name(v));
}

bool float_request(const std::string& name, const json& v, double lo, double hi, EqData* out, ValueError* err) {
  if (v.is_boolean()) {
    double b = v.get<bool>() ? 1 : 0;
    if (b < lo || b > hi)
      return fail(err, 400, name + ": " + show(v) + " is out of bounds " + bounds_text(lo, hi));
    out->set_bool(v.get<bool>());
    return true;
  }
  if (!v.is_number()) return fail(err, 400, name + " takes a number, not " + json_type_name(v));
  double d = v.get<double>();
  float f = static_cast<float>(d);
  if (!std::isfinite(f) || static_cast<double>(f) < lo || static_cast<double>(f) > hi)
    return fail(err, 400, name + ": " + show(v) + " is out of bounds " + bounds_text(lo, hi));
  if (v.is_number_integer() && d >= std::numeric_limits<int>::min() && d <= std::numeric_limits<int>::max())
    out->set(static_cast<int>(v.get<long long>()));
  else
    out->set(d);
  return true;
}

bool iiii_request(const std::string& name, const json& v, const IIII* lo, const IIII* hi, EqData* out,
                  ValueError* err) {
  if (!v.is_array() || v.size() != 4)
    return fail(err, 400, name + " takes an array of four integers, not " +
                              (v.is_array() ? "an array of " + std::to_string(v.size()) : std::string(json_type_name(v))));
  int vals[4];
  const int los[4] = {lo ? lo->i1_data : std::numeric_limits<int>::min(), lo ? lo->i2_data : std::numeric_limits<int>::min(),
                      lo ? lo->i3_data : std::numeric_limits<int>::min(), lo ? lo->i4_data : std::numeric_limits<int>::min()};
  const int his[4] = {hi ? hi->i1_data : std::numeric_limits<int>::max(), hi ? hi->i2_data : std::numeric_limits<int>::max(),
                      hi ? hi->i3_data : std::numeric_limits<int>::max(), hi ? hi->i4_data : std::numeric_limits<int>::max()};
  for (int i = 0; i < 4; ++i) {
    const json& e = v[static_cast<std::size_t>(i)];
    if (!e.is_number_integer())
      return fail(err, 400, name + " takes four integers; element " + std::to_string(i + 1) + " is " + json_type_name(e));
    if (e.is_number_unsigned() && e.get<unsigned long long>() > static_cast<unsigned long long>(his[i]))
      return fail(err, 400, name + ": element " + std::to_string(i + 1) + " (" + show(e) + ") is out of bounds " +
                                bounds_text(los[i], his[i]));
    long long x = e.get<long long>();
    if (x < los[i] || x > his[i])
      return fail(err, 400, name + ": element " + std::to_string(i + 1) + " (" + show(e) + ") is out of bounds " +
                                bounds_text(los[i], his[i]));
    vals[i] = static_cast<int>(x);
  }
  out->set_iiii(vals[0], vals[1], vals[2], vals[3]);
  return true;
}

// A value of a property kind the server does not know: the JSON type as it is.
bool generic_request(const std::string& name, const json& v, EqData* out, ValueError* err) {
  if (v.is_boolean()) {
    out->set_bool(v.get<bool>());
  } else if (v.is_number_integer() && !v.is_number_unsigned()) {
    out->set_long(v.get<long long>());
  } else if (v.is_number_unsigned()) {
    out->set_ulong(v.get<unsigned long long>());
  } else if (v.is_number_float()) {
    out->set(v.get<double>());
  } else if (v.is_string()) {
    out->set_string(v.get<std::string>());
  } else if (v.is_array() && !v.empty()) {
    bool all_int = true;
    for (const auto& e : v) {
      if (!e.is_number()) return fail(err, 400, name + ": array elements must be numbers");
      all_int = all_int && e.is_number_integer();
    }
    if (all_int) {
      std::vector<std::int64_t> a;
      for (const auto& e : v) a.push_back(e.get<long long>());
      out->set_ints(DATA_A_LONG, a);
    } else {
      std::vector<double> a;
      for (const auto& e : v) a.push_back(e.get<double>());
      out->set_floats(DATA_A_DOUBLE, a);
    }
  } else {
    return fail(err, 400, name + " cannot take " + std::string(json_type_name(v)));
  }
  return true;
}

}  // namespace

json property_to_json(D_fct& p) {
  json j;
  j["name"] = p.name();
  j["description"] = p.description();
  j["kind"] = p.kind();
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
  } else if (auto* vf = dynamic_cast<varox::D_value<float>*>(&p)) {
    j["value"] = float_json(vf->value());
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
  const std::string& name = p.name();
  if (!p.writable()) return fail(err, 403, name + " is read-only");
  constexpr long long imin = std::numeric_limits<int>::min(), imax = std::numeric_limits<int>::max();
  if (auto* ci = dynamic_cast<D_cam_param_int*>(&p)) return int_request(name, v, ci->get_min(), ci->get_max(), out, err);
  if (auto* cf = dynamic_cast<D_cam_param_float*>(&p))
    return float_request(name, v, cf->get_min(), cf->get_max(), out, err);
  if (auto* c4 = dynamic_cast<D_cam_param_iiii*>(&p)) {
    IIII lo = c4->get_min(), hi = c4->get_max();
    return iiii_request(name, v, &lo, &hi, out, err);
  }
  if (dynamic_cast<varox::D_value<int>*>(&p)) return int_request(name, v, imin, imax, out, err);
  if (dynamic_cast<varox::D_value<float>*>(&p)) {
    double fmax = std::numeric_limits<float>::max();
    return float_request(name, v, -fmax, fmax, out, err);
  }
  if (dynamic_cast<D_string*>(&p) || dynamic_cast<D_cam_param_str_const*>(&p)) {
    if (!v.is_string()) return fail(err, 400, name + " takes a string, not " + json_type_name(v));
    out->set_string(v.get<std::string>());
    return true;
  }
  if (dynamic_cast<D_iiii*>(&p)) return iiii_request(name, v, nullptr, nullptr, out, err);
  return generic_request(name, v, out, err);
}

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
