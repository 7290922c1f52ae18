#include "camera_device.h"

#include <algorithm>
#include <set>

#include "front_end.h"
#include "quality.h"
#include "service.h"
#include "units.h"
#include "varox/clock.h"
#include "write_outcome.h"

using nlohmann::json;

namespace camtango {

namespace {

constexpr const char* kMissingTriggerLine = "NO triggers";
constexpr long kMaxImageSide = 4096;
constexpr std::size_t kEventQueue = 4096;
// A write of a camera parameter waits this long (real time) for the camera
// to put the request in force or withdraw it: within a Tango client's default
// time-out of 3 s.
constexpr double kOutcomeWait_s = 2.0;
// Notifications a write's watch holds between two takes: an acquiring camera
// notifies a few per image.
constexpr std::size_t kOutcomeQueue = 1024;

// Tango error reasons by service status.
const char* reason_for(camserver::Status s) {
  static const std::map<camserver::Status, const char*> reasons = {
      {camserver::Status::not_found, "CAM_NOT_FOUND"},
      {camserver::Status::invalid, "CAM_INVALID_VALUE"},
      {camserver::Status::forbidden, "CAM_FORBIDDEN"},
      {camserver::Status::conflict, "CAM_CONFLICT"},
      {camserver::Status::unavailable, "CAM_UNAVAILABLE"},
      {camserver::Status::not_implemented, "CAM_NOT_IMPLEMENTED"},
      {camserver::Status::internal, "CAM_INTERNAL"},
  };
  // Status::ok has no entry and would come out as CAM_ERROR; refuse() is called with failures
  // only.
  auto it = reasons.find(s);
  return it == reasons.end() ? "CAM_ERROR" : it->second;
}

// Never returns, so callers may use the iterator or the answer right after the check that led
// here.
[[noreturn]] void refuse(camserver::Status s, const std::string& text, const char* origin) {
  Tango::Except::throw_exception(reason_for(s), text, origin);
}

// An attribute that reads and writes one property of the device's location.
template <class Base>
class PropertyAttr : public Base {
 public:
  using Base::Base;
  // One class serves all properties: the attribute's own name tells the device which binding is
  // meant.
  void read(Tango::DeviceImpl* dev, Tango::Attribute& a) override {
    static_cast<CameraDevice*>(dev)->read_property(this->get_name(), a);
  }
  void write(Tango::DeviceImpl* dev, Tango::WAttribute& w) override {
    static_cast<CameraDevice*>(dev)->write_property(this->get_name(), w);
  }
  bool is_allowed(Tango::DeviceImpl*, Tango::AttReqType) override { return true; }
};

class ImageAttr : public Tango::ImageAttr {
 public:
  ImageAttr() : Tango::ImageAttr(kImageAttr, Tango::DEV_USHORT, Tango::READ, kMaxImageSide, kMaxImageSide) {
    set_data_ready_event(true);  // one per image published, its counter the frame counter
  }
  void read(Tango::DeviceImpl* dev, Tango::Attribute& a) override { static_cast<CameraDevice*>(dev)->read_image(a, false); }
  bool is_allowed(Tango::DeviceImpl*, Tango::AttReqType) override { return true; }
};

class SpectrumAttr : public Tango::SpectrumAttr {
 public:
  SpectrumAttr() : Tango::SpectrumAttr(kSpectrumAttr, Tango::DEV_USHORT, Tango::READ, kMaxImageSide * 4) {}
  void read(Tango::DeviceImpl* dev, Tango::Attribute& a) override { static_cast<CameraDevice*>(dev)->read_image(a, true); }
  bool is_allowed(Tango::DeviceImpl*, Tango::AttReqType) override { return true; }
};

class ImageFrameAttr : public Tango::Attr {
 public:
  ImageFrameAttr() : Tango::Attr(kImageFrameAttr, Tango::DEV_ULONG, Tango::READ) {
    set_change_event(true, false);  // pushed for every image published
  }
  void read(Tango::DeviceImpl* dev, Tango::Attribute& a) override { static_cast<CameraDevice*>(dev)->read_image_frame(a); }
  bool is_allowed(Tango::DeviceImpl*, Tango::AttReqType) override { return true; }
};

// Holds the device's monitor, the lock Tango takes around every request of
// the device, so that pushing an event never overlaps a request.
class DeviceLock {
 public:
  explicit DeviceLock(Tango::DeviceImpl* dev) : mon_(dev->get_dev_monitor()) { mon_.get_monitor(); }
  ~DeviceLock() { mon_.rel_monitor(); }
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;

 private:
  Tango::TangoMonitor& mon_;
};

// Description, unit, bounds, display format and change criteria. Change
// events are checked against the criteria by Tango itself (a value equal to
// the last event's sends nothing); texts change on any difference.
void describe_attr(Tango::Attr* attr, const std::string& unit, const std::string& description,
                   const AttrShape& shape, const std::string& min, const std::string& max) {
  Tango::UserDefaultAttrProp prop;
  if (!description.empty()) prop.set_description(description.c_str());
  if (!unit.empty()) prop.set_unit(unit.c_str());
  if (!min.empty()) prop.set_min_value(min.c_str());
  if (!max.empty()) prop.set_max_value(max.c_str());
  if (shape.type == Tango::DEV_DOUBLE) {
    const FloatDisplay d = float_display_of(unit);
    prop.set_format(d.format.c_str());
    if (!d.abs_change.empty()) prop.set_event_abs_change(d.abs_change.c_str());
    if (!d.rel_change.empty()) prop.set_event_rel_change(d.rel_change.c_str());
  } else if (shape.type != Tango::DEV_STRING) {
    prop.set_event_abs_change("1");
  }
  attr->set_default_properties(prop);
}

std::vector<std::string> own_attribute_names() {
  return {"State", "Status", kImageAttr, kSpectrumAttr, kImageFrameAttr};
}

}  // namespace

CameraDevice::CameraDevice(Tango::DeviceClass* cls, const std::string& name, camserver::Service& service,
                           std::string location)
    : TANGO_BASE_CLASS(cls, name.c_str()), svc_(service), location_(std::move(location)), names_(own_attribute_names()) {
  init_device();
}

CameraDevice::~CameraDevice() {
  stopping_ = true;
  if (sub_) sub_->close();
  if (events_.joinable()) events_.join();
  if (images_.joinable()) images_.join();
}

void CameraDevice::init_device() {
  set_state(Tango::INIT);
  set_status("starting");
  if (bindings_.empty()) {
    add_attribute(new ImageAttr());
    add_attribute(new SpectrumAttr());
    add_attribute(new ImageFrameAttr());
  }
  sync_attributes();
  if (!sub_) {
    sub_ = svc_.subscribe(location_, kEventQueue);
    events_ = std::thread([this] { event_loop(); });
    images_ = std::thread([this] { image_loop(); });
  }
}

// The Init command runs delete_device() and init_device() under the device's
// monitor, which the event thread takes as well: the event thread goes on and
// ends with the device.
void CameraDevice::delete_device() {}

// ---- attributes ----

json CameraDevice::property_answer(const std::string& property) {
  // A refusal leaves as an exception, so callers use the returned object without a check of their
  // own; push_value() catches it, as no client waits there.
  camserver::Answer ans = svc_.property(location_, property);
  if (!ans.ok()) refuse(ans.status, ans.error, "CameraDevice::read");
  return ans.value;
}

std::string CameraDevice::property_named(const std::string& id) const {
  std::string name = svc_.property_with_key(location_, id);
  return name.empty() ? id : name;
}

json CameraDevice::values_of(const std::vector<std::string>& ids) {
  json values = json::object();
  for (const std::string& id : ids) {
    camserver::Answer ans = svc_.property(location_, property_named(id));
    if (ans.ok()) values[id] = ans.value.value("value", json());
  }
  return values;
}

void CameraDevice::add_binding(const json& described) {
  auto b = std::make_unique<Binding>();
  b->property = described.value("name", "");
  b->id = described.value("key", "");
  if (b->id.empty()) b->id = b->property;
  b->shape = shape_for_kind(described.value("kind", ""));
  b->writable = described.value("writable", false) && !b->shape.json_text;
  b->attribute = names_.attribute_of(b->property);
  json prop;
  camserver::Answer ans = svc_.property(location_, b->property);
  if (ans.ok()) prop = ans.value;
  if (b->writable && prop.is_object() && prop.contains("min") && prop.contains("max")) {
    std::string lo = bound_text(prop["min"]), hi = bound_text(prop["max"]);
    if (!lo.empty() && !hi.empty() && prop["min"].get<double>() < prop["max"].get<double>()) b->min = lo, b->max = hi;
  }
  const Tango::AttrWriteType w = b->writable ? Tango::READ_WRITE : Tango::READ;
  Tango::Attr* attr = nullptr;
  if (b->shape.spectrum)
    attr = new PropertyAttr<Tango::SpectrumAttr>(b->attribute.c_str(), b->shape.type, w, b->shape.max_x);
  else
    attr = new PropertyAttr<Tango::Attr>(b->attribute.c_str(), b->shape.type, w);
  describe_attr(attr, tango_unit(described.value("unit", "")), described.value("description", ""), b->shape, b->min,
                b->max);
  attr->set_change_event(true, true);
  if (b->id == kTemperatureKey) attr->set_archive_event(true, false);
  add_attribute(attr);
  bindings_[b->property] = std::move(b);
}

// The property set changes while the location runs: bring-up creates the
// speed tables, shutdown removes them.
void CameraDevice::sync_attributes() {
  camserver::Answer ans = svc_.describe(location_);
  // Without an answer the attributes stay as they are; an empty set would remove every one of
  // them.
  if (!ans.ok()) return;
  std::set<std::string> present;
  for (const json& p : ans.value.value("properties", json::array())) {
    const std::string name = p.value("name", "");
    if (name.empty()) continue;
    present.insert(name);
    if (!bindings_.count(name)) add_binding(p);
  }
  for (auto it = bindings_.begin(); it != bindings_.end();) {
    if (present.count(it->first)) {
      ++it;
      continue;
    }
    // The first flag frees the attribute object, the second keeps its settings in the database for
    // when the property comes back. If Tango refuses, the binding goes all the same, and a later
    // read of that attribute is answered with not_found.
    try {
      remove_attribute(it->second->attribute, true, false);
    } catch (const Tango::DevFailed&) {
    }
    it = bindings_.erase(it);
  }
  // Limits can move while the set of properties stays the same, so the writable bindings are
  // compared with the service once more.
  for (auto& [name, b] : bindings_) {
    if (!b->writable) continue;
    camserver::Answer p = svc_.property(location_, name);
    if (p.ok()) update_bounds(*b, p.value);
  }
}

void CameraDevice::update_bounds(Binding& b, const json& prop) {
  if (!b.writable || !prop.contains("min") || !prop.contains("max")) return;
  std::string lo = bound_text(prop["min"]), hi = bound_text(prop["max"]);
  if (lo.empty() || hi.empty() || !(prop["min"].get<double>() < prop["max"].get<double>())) return;
  // Reads and events come through here as well, so unchanged limits return before Tango is
  // touched.
  if (lo == b.min && hi == b.max) return;
  try {
    Tango::WAttribute& w = get_device_attr()->get_w_attr_by_name(b.attribute.c_str());
    // Tango refuses a minimum above the maximum in force (and the reverse):
    // move the side first that keeps the pair ordered.
    const bool min_first = b.max.empty() || prop["min"].get<double>() < std::stod(b.max);
    // From 0..10 to 20..30 the new minimum 20 is not below 10, so the maximum moves first, by way
    // of 0..30. From 20..30 to 0..10 the minimum 0 is below 30 and moves first, again by way of
    // 0..30.
    if (min_first) {
      w.set_min_value(lo.c_str());
      w.set_max_value(hi.c_str());
    } else {
      w.set_max_value(hi.c_str());
      w.set_min_value(lo.c_str());
    }
    // Noted only after Tango took both sides; after a refusal the old texts stay, so the next read
    // or event tries again.
    b.min = lo;
    b.max = hi;
  } catch (const Tango::DevFailed&) {
  } catch (const std::exception&) {
  }
}

void CameraDevice::read_property(const std::string& attr, Tango::Attribute& a) {
  auto it = bindings_.find(names_.property_of(attr));
  if (it == bindings_.end())
    refuse(camserver::Status::not_found, location_ + " has no property for attribute " + attr, "CameraDevice::read");
  Binding& b = *it->second;
  json prop = property_answer(b.property);
  std::string why;
  if (!b.value.assign(b.shape, prop.value("value", json()), &why))
    refuse(camserver::Status::internal, b.property + ": " + why, "CameraDevice::read");
  update_bounds(b, prop);
  b.value.set_on(a);
  a.set_quality(quality_of(b, prop));
}

// The properties besides the attribute's own that its quality needs, read
// only for an attribute whose quality depends on them.
Tango::AttrQuality CameraDevice::quality_of(const Binding& b, const json& prop) {
  const json values = b.id == kTemperatureKey ? values_of(quality_properties()) : json::object();
  return property_quality(b.id, prop, values);
}

std::string CameraDevice::client_text() {
  Tango::client_addr* c = get_client_ident();
  if (!c) return "unknown";
  std::string ip = c->client_ip;
  // The ORB's transport prefix is cut off, so giop:tcp:host:port with process 4711 gives
  // "host:port pid 4711". The process number is added only when the client identified itself.
  const std::string giop = "giop:tcp:";
  if (ip.rfind(giop, 0) == 0) ip.erase(0, giop.size());
  if (c->client_ident && c->client_pid) ip += " pid " + std::to_string(c->client_pid);
  return ip;
}

void CameraDevice::check_writable(const std::string& what) {
  if (context().options.writable) return;
  refuse(camserver::Status::forbidden,
         what +
             ": this Tango device is read-only; camtango allows writes and commands through Tango only when "
             "started with --tango-writable",
         "CameraDevice::check_writable");
}

// A camera parameter's write is a request the camera puts in force between
// images, or withdraws: the write returns once it knows which (a withdrawal
// is a DevFailed with the camera's reason), or after kOutcomeWait_s with the
// request still pending.
void CameraDevice::write_named(const std::string& property, const json& value) {
  std::shared_ptr<varox::ChangeSubscription> watch = svc_.subscribe(location_, kOutcomeQueue);
  camserver::Answer ans = svc_.write(location_, property, value, camserver::Client{"tango", client_text()});
  if (!ans.ok()) {
    if (watch) watch->close();
    refuse(ans.status, ans.error, "CameraDevice::write");
  }
  if (watch) {
    wait_for_outcome(*watch, property, ans.value);
    watch->close();
  }
}

void CameraDevice::wait_for_outcome(varox::ChangeSubscription& watch, const std::string& property, const json& answer) {
  if (!answer.is_object() || !answer.contains("requested")) return;  // not a request: in force already
  OutcomeWatch outcome(property);
  const std::int64_t limit_us = static_cast<std::int64_t>(kOutcomeWait_s * 1e6 * std::max(1.0, varox::clock::scale()));
  const std::int64_t t0 = varox::clock::steady_us();
  for (std::int64_t left = limit_us; left > 0 && !stopping_; left = limit_us - (varox::clock::steady_us() - t0)) {
    varox::ChangeSubscription::Batch batch = watch.take(std::max<std::int64_t>(1, left / 1000));
    bool known = false;
    for (const varox::ChangeEvent& ev : batch.events) known = known || outcome.see(ev);
    if (known || batch.closed) break;
  }
  if (outcome.outcome() != Outcome::withdrawn) return;
  std::string text = property + ": the camera withdrew the request " + answer["requested"].dump();
  if (!outcome.reason().empty()) text += ": " + outcome.reason();
  Tango::Except::throw_exception("CAM_WITHDRAWN", text, "CameraDevice::write");
}

void CameraDevice::write_property(const std::string& attr, Tango::WAttribute& w) {
  auto it = bindings_.find(names_.property_of(attr));
  if (it == bindings_.end())
    refuse(camserver::Status::not_found, location_ + " has no property for attribute " + attr, "CameraDevice::write");
  check_writable("writing " + attr);
  write_named(it->second->property, written_value(it->second->shape, w));
}

// ---- images ----

void CameraDevice::read_image(Tango::Attribute& a, bool spectrum) {
  camserver::ImageAnswer im = svc_.image(location_, std::nullopt);
  if (!im.ok()) refuse(im.status, im.error, "CameraDevice::read_image");
  const varox::LatestImage& img = im.image;
  // Widened before multiplying, so the product is not computed in a narrower type.
  const std::size_t n = static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height);
  // Only this direction is refused: a spectrum may also be read through the image attribute.
  if (spectrum && !img.is_spectrum) {
    refuse(camserver::Status::unavailable,
           location_ + ": the newest image has " + std::to_string(img.height) + " rows; read " + kImageAttr,
           "CameraDevice::read_image");
  }
  // The pixel count is checked too, since the copy below takes n pixels from the buffer.
  if (img.width > kMaxImageSide || img.height > kMaxImageSide || img.pixels.size() < n)
    refuse(camserver::Status::internal, location_ + ": the newest image does not fit the attribute",
           "CameraDevice::read_image");
  // Tango is given a pointer and reads the pixels after this method has returned, so they are
  // copied into a member; im ends with the call.
  image_.assign(img.pixels.begin(), img.pixels.begin() + static_cast<std::ptrdiff_t>(n));
  frame_ = img.frame;
  struct timeval tv{};
  // The time stamp is the moment of the read on the process clock, not that of the exposure.
  varox::clock::gettimeofday(&tv);
  if (spectrum)
    a.set_value_date_quality(image_.data(), tv, Tango::ATTR_VALID, img.width);
  else
    a.set_value_date_quality(image_.data(), tv, Tango::ATTR_VALID, img.width, img.height);
}

// 0 until the location has published an image (frame counters start at 1).
void CameraDevice::read_image_frame(Tango::Attribute& a) {
  camserver::FrameAnswer f = svc_.frame(location_);
  if (f.status == camserver::Status::not_found) refuse(f.status, f.error, "CameraDevice::read_image_frame");
  frame_ = f.ok() && f.frame ? f.frame->frame : 0;
  a.set_value(&frame_);
}

// ---- state ----

Tango::DevState CameraDevice::dev_state() {
  StateView v;
  v.values = values_of(state_properties());
  std::string line;
  {
    std::lock_guard<std::mutex> lk(line_mx_);
    v.missing_triggers = missing_triggers_;
    line = last_line_;
  }
  StateAnswer s = location_state(v);
  // Bring-up and shutdown change the property set and the bounds.
  if (s.state != last_state_) sync_attributes();
  last_state_ = s.state;
  set_state(s.state);
  status_ = std::string("The device is in ") + Tango::DevStateName[s.state] + " state: " + s.reason + ".";
  if (!line.empty()) status_ += "\n" + line;
  return s.state;
}

Tango::ConstDevString CameraDevice::dev_status() {
  // Works out the state first, so that the text fits the present state. The returned pointer
  // refers to status_, a member, because the text must outlive the call.
  dev_state();
  return status_.c_str();
}

// ---- commands ----

void CameraDevice::start_acquisition(bool on) {
  check_writable(on ? "Start" : "Stop");
  write_named("START", json(on ? 1 : 0));
}

void CameraDevice::take_background() {
  check_writable("TakeBackground");
  write_named("CALIB.MAKE", json(1));
}

void CameraDevice::trigger() {
  check_writable("Trigger");
  camserver::Answer ans = svc_.trigger(location_, camserver::Client{"tango", client_text()});
  if (!ans.ok()) refuse(ans.status, ans.error, "CameraDevice::Trigger");
}

void CameraDevice::simulate_disconnect(bool gone) {
  check_writable("SimulateDisconnect");
  auto& fn = context().options.simulate_disconnect;
  if (!fn) refuse(camserver::Status::not_implemented, "no simulated camera to disconnect", "CameraDevice::SimulateDisconnect");
  fn(gone);
}

// One image: starts the acquisition when it is off, waits for the first image
// published after the call, and switches the acquisition off again.
Tango::DevULong CameraDevice::snap() {
  check_writable("Snap");
  camserver::ImageAnswer before = svc_.image(location_, std::nullopt);
  const std::uint64_t seq = before.ok() ? before.image.seq : before.latest_seq;
  const bool was_on = property_answer("START").value("value", 0) != 0;
  double exposure = property_answer(property_named(kExposureKey)).value("value", 0.0);
  if (!was_on) start_acquisition(true);
  const std::int64_t limit_us = static_cast<std::int64_t>((10.0 + 3.0 * exposure) * 1e6);
  const std::int64_t t0 = varox::clock::steady_us();
  camserver::ImageAnswer im;
  do {
    im = svc_.image(location_, seq);
  } while ((!im.ok() || im.none_newer) && varox::clock::steady_us() - t0 < limit_us && !stopping_);
  if (!was_on) start_acquisition(false);
  if (!im.ok()) refuse(im.status, im.error, "CameraDevice::Snap");
  if (im.none_newer)
    refuse(camserver::Status::unavailable, location_ + ": no image came within the wait", "CameraDevice::Snap");
  return im.image.frame;
}

// ---- change events ----

void CameraDevice::push_value(Binding& b) {
  json prop;
  try {
    prop = property_answer(b.property);
  } catch (const Tango::DevFailed&) {
    return;
  }
  std::string why;
  const json value = prop.value("value", json());
  if (!b.value.assign(b.shape, value, &why)) return;
  update_bounds(b, prop);
  const Tango::AttrQuality quality = quality_of(b, prop);
  // A value stored again unchanged is no event (the criteria on the
  // attribute make Tango drop it as well).
  if (b.has_sent && b.sent == value && b.sent_quality == quality) return;
  try {
    Tango::Attribute& a = get_device_attr()->get_attr_by_name(b.attribute.c_str());
    b.value.set_on(a);
    a.set_quality(quality);
    a.fire_change_event();
    if (b.id == kTemperatureKey) {
      b.value.set_on(a);
      a.set_quality(quality);
      a.fire_archive_event();
    }
    b.sent = value;
    b.sent_quality = quality;
    b.has_sent = true;
  } catch (const Tango::DevFailed&) {
  }
}

// ---- image events ----

// Waits for each image the location publishes and pushes IMAGE_FRAME's
// change event and IMAGE's data-ready event, both with its frame counter.
void CameraDevice::image_loop() {
  omni_thread::ensure_self self;  // the device server's locks need an omni thread
  const auto wait_ms = static_cast<std::int64_t>(1000 * std::max(1.0, varox::clock::scale()));  // 1 s real
  std::uint64_t seen = 0;
  while (!stopping_) {
    const std::int64_t t0 = varox::clock::steady_us();
    camserver::FrameAnswer ans = svc_.frame(location_, seen, wait_ms);
    if (!ans.ok() || !ans.frame || ans.frame->seq == seen) {
      // Once the service stops, its waits end at once.
      if (varox::clock::steady_us() - t0 < wait_ms * 500) varox::clock::sleep_ms(wait_ms);
      continue;
    }
    seen = ans.frame->seq;
    try {
      push_image(*ans.frame);
    } catch (const Tango::DevFailed&) {
    } catch (const std::exception&) {
    }
  }
}

void CameraDevice::push_image(const varox::LatestImage& img) {
  DeviceLock lock(this);
  pushed_frame_ = img.frame;
  Tango::Attribute& a = get_device_attr()->get_attr_by_name(kImageFrameAttr);
  a.set_value(&pushed_frame_);
  a.fire_change_event();
  push_data_ready_event(kImageAttr, static_cast<Tango::DevLong>(img.frame));
}

void CameraDevice::note_line(const std::string& text) {
  std::lock_guard<std::mutex> lk(line_mx_);
  last_line_ = text;
  // Stays set through later lines, until push_changes() sees FRAME.COUNTER or START among the
  // changed properties.
  if (text.find(kMissingTriggerLine) != std::string::npos) missing_triggers_ = true;
}

void CameraDevice::push_changes(const std::vector<std::string>& properties, bool lines, bool lost) {
  if (std::find(properties.begin(), properties.end(), "FRAME.COUNTER") != properties.end() ||
      std::find(properties.begin(), properties.end(), "START") != properties.end()) {
    // Released before the monitor is taken. dev_state() takes line_mx_ while it holds the monitor,
    // so waiting for the monitor with this mutex held could deadlock.
    std::lock_guard<std::mutex> lk(line_mx_);
    missing_triggers_ = false;
  }
  DeviceLock lock(this);
  // Lines come with bring-up and shutdown, which change the property set and
  // the bounds.
  if (lines || lost || std::find(properties.begin(), properties.end(), "CAMERA.STATUS") != properties.end())
    sync_attributes();
  // The bindings are synchronised by now, and push_value() neither adds nor removes one, so the
  // map can be walked.
  if (lost) {  // which properties changed is not known: every value goes out
    for (auto& [name, b] : bindings_) push_value(*b);
    return;
  }
  for (const std::string& p : properties) {
    auto it = bindings_.find(p);
    // Properties without an attribute are passed over.
    if (it != bindings_.end()) push_value(*it->second);
  }
}

// Waits on the location's change notifications and pushes them as Tango
// events; there is no polling. Several notifications of one property in a
// batch give one event with the value in force.
void CameraDevice::event_loop() {
  omni_thread::ensure_self self;  // the device server's locks need an omni thread
  // At a clock scale of 10 this is 10000 ms of process time; below 1 it stays at 1000. The wait is
  // bounded so that stopping_ is looked at even when nothing changes.
  const auto wait_ms = static_cast<std::int64_t>(1000 * std::max(1.0, varox::clock::scale()));  // 1 s real
  while (!stopping_) {
    varox::ChangeSubscription::Batch batch = sub_->take(wait_ms);
    if (batch.closed) break;
    std::vector<std::string> properties;
    bool lines = false;
    for (const varox::ChangeEvent& ev : batch.events) {
      if (ev.kind == varox::ChangeKind::line) {
        if (!(ev.flags & kChangeLogLine)) note_line(ev.text);  // Status tells about the camera, not who wrote
        lines = true;
      } else if (std::find(properties.begin(), properties.end(), ev.property) == properties.end()) {
        properties.push_back(ev.property);
      }
    }
    // An exception leaving the thread function would terminate the process; caught here, it costs
    // only the rest of this batch.
    try {
      if (lines || !properties.empty() || batch.lost) push_changes(properties, lines, batch.lost != 0);
    } catch (const Tango::DevFailed&) {
    } catch (const std::exception&) {
    }
  }
}

}  // namespace camtango
