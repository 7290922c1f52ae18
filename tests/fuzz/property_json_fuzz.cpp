// Client values: the first byte picks a property of the fuzz location, the
// rest is the JSON text of a write. A value the conversion accepts is written
// through the property's set(); a value it refuses writes nothing. A camera
// parameter never holds a request outside its bounds, and every property
// still turns into JSON text afterwards.
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_check.h"
#include "fuzz_location.h"
#include "property_json.h"
#include "varox/eq_data.h"

namespace {

using fuzz::FuzzLocation;
using fuzz::require;
using nlohmann::json;

template <class P, class T>
bool within(const P& p, T v) {
  return !(v < p.get_min()) && !(p.get_max() < v);
}

bool within_iiii(const D_cam_param_iiii& p, const IIII& v) {
  const IIII lo = p.get_min(), hi = p.get_max();
  return v.i1_data >= lo.i1_data && v.i1_data <= hi.i1_data && v.i2_data >= lo.i2_data && v.i2_data <= hi.i2_data &&
         v.i3_data >= lo.i3_data && v.i3_data <= hi.i3_data && v.i4_data >= lo.i4_data && v.i4_data <= hi.i4_data;
}

// The value text of every property, for "nothing changed" checks.
std::string snapshot(FuzzLocation& loc) {
  std::string s;
  for (D_fct* p : loc.properties()) {
    s += p->name() + "=" + p->value_text() + ";";
    if (auto* i = dynamic_cast<D_cam_param_int*>(p)) s += std::to_string(i->new_val.load()) + ";";
    if (auto* f = dynamic_cast<D_cam_param_float*>(p)) s += std::to_string(f->new_val.load()) + ";";
  }
  return s;
}

void check_requests(FuzzLocation& loc, const std::string& input) {
  require(within(loc.binning, loc.binning.new_val.load()), "BIN request outside its bounds", input);
  require(within(loc.offset, loc.offset.new_val.load()), "OFFSET request outside its bounds", input);
  require(within(loc.exposure, loc.exposure.new_val.load()), "EXPOSURE request outside its bounds", input);
  require(within(loc.temp, loc.temp.new_val.load()), "TEMP.SET request outside its bounds", input);
  require(within_iiii(loc.shutter, loc.shutter.new_val.load()), "SHUTTER request outside its bounds", input);
}

}  // namespace

int fuzz_property_json_one(const unsigned char* data, std::size_t size) {
  if (size < 1) return 0;
  FuzzLocation loc;
  loc.set_name("FUZZ");
  loc.binning.new_val = 1;
  loc.binning.set_value(1);
  loc.exposure.new_val = 0.5f;
  loc.exposure.set_value(0.5f);
  loc.temp.new_val = -20.0f;
  loc.temp.set_value(-20.0f);
  const std::vector<D_fct*> props = loc.properties();
  D_fct& p = *props[data[0] % props.size()];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const json v = json::parse(text, nullptr, false);
  if (v.is_discarded()) return 0;

  const std::string before = snapshot(loc);
  EqData request, reply;
  camserver::ValueError err;
  const bool ok = camserver::request_from_json(p, v, &request, &err);
  if (!ok) {
    require(!err.message.empty(), "a refusal without a reason", text);
    require(err.http_status >= 400 && err.http_status < 500, "a refusal with a status that is not a client error",
            std::to_string(err.http_status));
    require(snapshot(loc) == before, "a refused value changed a property", p.name() + " " + text);
  } else {
    require(p.writable(), "a read-only property took a value", p.name() + " " + text);
    EqAdr adr;
    adr.location = "FUZZ";
    adr.property = p.name();
    adr.client = "fuzz@localhost";
    try {
      p.set(&adr, &request, &reply, &loc);
    } catch (const varox::Error&) {
      // The one exception a property throws: the server turns it into an error reply.
    }
  }
  check_requests(loc, p.name() + " " + text);
  for (D_fct* q : props) {
    try {
      (void)camserver::property_to_json(*q).dump();
    } catch (const json::exception& e) {
      fuzz::finding("a property cannot be shown as JSON", q->name() + ": " + e.what() + "\n" + text);
    }
  }
  return 0;
}
