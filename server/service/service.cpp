/*
 * Carries out the API's requests on the camera server's locations and returns answers that carry a
 * status instead of throwing for a refusal. A request first acquires its location by name and
 * holds that reference to its end; properties are then used only inside the location's callbacks.
 * Writes pass the server-wide refusal, the conversion and check of the JSON value, and then the
 * property's set(), whose result is read back into the answer. Image requests can wait for a newer
 * image, and stop() ends the sliced waits and closes the change subscriptions.
 */
#include "service.h"

#include <algorithm>
#include <cmath>

#include "property_json.h"
#include "property_meta.h"
#include "text.h"
#include "varox/camera_server.h"
#include "varox/clock.h"
#include "varox/printing.h"

using nlohmann::json;

namespace camserver {

namespace {

constexpr std::int64_t kWaitSliceRealMs = 50;  // stop() is noticed within one slice

Answer no_location(const std::string& name) { return Answer::fail(Status::not_found, "no location " + name); }

Answer no_property(const EqFct& loc, const std::string& name) {
  return Answer::fail(Status::not_found, loc.name() + " has no property " + name);
}

Status status_for(int eq_error) {
  switch (eq_error) {
    case ill_location:
    case ill_property:
      return Status::not_found;
    case not_writable:
      return Status::forbidden;
    case device_offline:
      return Status::conflict;
    default:
      return Status::invalid;
  }
}

// An image a client may be given: published, with all its pixels.
bool complete(const varox::LatestImage* img) {
  // Sequence number 0 stands for no image. The sides are widened before they are multiplied, so
  // that a large image cannot overflow a narrower type; 4 by 3 needs at least 12 pixels, and more
  // are accepted.
  return img && img->seq != 0 && img->width > 0 && img->height > 0 &&
         img->pixels.size() >= static_cast<std::size_t>(img->width) * static_cast<std::size_t>(img->height);
}

std::string no_image_yet(const EqFct& loc) { return loc.name() + " has not published an image yet"; }

// The camera location held in *ref, or null with the refusal in *status and *error.
bcam_base* camera_at(varox::Server& srv, const std::string& location, varox::LocationRef* ref, Status* status,
                     std::string* error) {
  *ref = srv.acquire(location);
  // The pointer is good only while the caller keeps *ref, which is why the reference is handed out
  // with it. *status and *error are left alone on success.
  bcam_base* cam = *ref ? ref->camera() : nullptr;
  if (!cam) {
    *status = Status::not_found;
    *error = *ref ? (*ref)->name() + " is not a camera location" : "no location " + location;
  }
  return cam;
}

json described(D_fct& p, const varox::CameraCapabilities& caps) {
  json j = property_to_json(p);
  add_property_meta(j, p, caps);
  return j;
}

json location_summary(EqFct& loc) {
  return json{{"name", loc.name()}, {"fct_code", loc.fct_code()}, {"online", loc.g_sts.online()}};
}

}  // namespace

Service::Service(varox::Server& server, ServiceOptions options)
    : srv_(server), opt_(std::move(options)) {}

Service::~Service() { stop(); }

Answer Service::locations() const {
  json list = json::array();
  for (EqFct* l : srv_.locations()) {
    // Acquired by name, so that the summary is read with a reference held; a location that can no
    // longer be acquired is left out of the list.
    varox::LocationRef ref = srv_.acquire(l->name());
    if (ref) list.push_back(location_summary(*ref.get()));
  }
  return Answer::with(std::move(list));
}

// Properties are reached only through with_property()/with_properties(): a
// location may delete properties it created (the speed tables of a camera at
// shutdown) at any time, and waits until no request uses them.
Answer Service::describe(const std::string& location) const {
  varox::LocationRef ref = srv_.acquire(location);
  if (!ref) return no_location(location);
  json d = location_summary(*ref.get());
  json list = json::array();
  const varox::CameraCapabilities caps = capabilities_of(*ref.get());
  ref->with_properties([&](const std::vector<D_fct*>& all) {
    for (D_fct* p : all) {
      // Built here and not with described(), so that listing the properties reads none of their
      // values.
      json j{{"name", p->name()}, {"description", p->description()}, {"kind", p->kind()}, {"writable", p->writable()}};
      add_property_meta(j, *p, caps);
      list.push_back(std::move(j));
    }
  });
  d["properties"] = std::move(list);
  return Answer::with(std::move(d));
}

Answer Service::properties(const std::string& location) const {
  varox::LocationRef ref = srv_.acquire(location);
  if (!ref) return no_location(location);
  json list = json::array();
  const varox::CameraCapabilities caps = capabilities_of(*ref.get());
  ref->with_properties([&](const std::vector<D_fct*>& all) {
    for (D_fct* p : all) list.push_back(described(*p, caps));
  });
  return Answer::with(std::move(list));
}

Answer Service::property(const std::string& location, const std::string& name) const {
  varox::LocationRef ref = srv_.acquire(location);
  if (!ref) return no_location(location);
  const varox::CameraCapabilities caps = capabilities_of(*ref.get());
  json j;
  if (!ref->with_property(name, [&](D_fct& p) { j = described(p, caps); })) return no_property(*ref.get(), name);
  return Answer::with(std::move(j));
}

namespace {

// One client write of request data already checked; the refusal of the
// property (a bound changed since the check) in the answer.
Answer write_checked(EqFct& loc, D_fct& p, EqData& in, const Client& client, const varox::CameraCapabilities& caps) {
  EqData out;
  EqAdr adr;
  adr.location = loc.name();
  adr.property = p.name();
  adr.client = log_safe(client.text());
  adr.origin = log_safe(client.origin);
  p.set_logging(true);  // every accepted client write gets its change-log line
  {
    // The scope is given the address of adr, which must outlive it, and covers just the set():
    // reading the property back for the answer is outside.
    varox::RequestScope scope(&adr);
    p.set(&adr, &in, &out, &loc);
  }
  if (out.error()) {
    // The property's own text is preferred to the general one for the code. For a property GAIN,
    // "GAIN is read-only" stays as it is, while "out of range" becomes "GAIN: out of range".
    std::string text = out.error_text().empty() ? get_error_string(out.error()) : out.error_text();
    // Refusals of the framework's kinds name the property already.
    if (text.rfind(p.name(), 0) != 0) text = p.name() + ": " + text;
    return Answer::fail(status_for(out.error()), text);
  }
  return Answer::with(described(p, caps));
}

D_fct* named(const std::vector<D_fct*>& all, const std::string& name) {
  for (D_fct* p : all)
    if (p->name() == name) return p;
  return nullptr;
}

// The settings-cycle lock of a camera location, held for the scope (none
// for other locations).
std::unique_lock<std::mutex> hold_settings(EqFct& loc) {
  // An empty lock is returned for a location without such a mutex, so callers need not tell the
  // cases apart. The mutex is the camera's: the location must stay referenced until the lock is
  // gone.
  auto* cam = dynamic_cast<bcam_base*>(&loc);
  std::mutex* mx = cam ? cam->settings_cycle_mutex() : nullptr;
  return mx ? std::unique_lock<std::mutex>(*mx) : std::unique_lock<std::mutex>();
}

}  // namespace

std::string Service::property_with_key(const std::string& location, std::string_view key) const {
  // An unknown location gives the same empty text as a key that no property declares.
  varox::LocationRef ref = srv_.acquire(location);
  return ref ? camserver::property_with_key(*ref.get(), key) : std::string();
}

Answer Service::write(const std::string& location, const std::string& name, const json& value, const Client& client) {
  if (Answer r = refused_write(); !r.ok()) return r;
  varox::LocationRef ref = srv_.acquire(location);
  if (!ref) return no_location(location);
  const varox::CameraCapabilities caps = capabilities_of(*ref.get());
  // The property may go at any time: then it is not found, like one never there.
  Answer answer = no_property(*ref.get(), name);
  ref->with_property(name, [&](D_fct& p) {
    // Check and write share one callback, so the property cannot be deleted between them.
    EqData in;
    ValueError verr;
    if (!request_from_json(p, value, &in, &verr)) {
      answer = Answer::fail(status_for(verr.eq_error), verr.message);
      return;
    }
    answer = write_checked(*ref.get(), p, in, client, caps);
  });
  return answer;
}

Answer Service::write_many(const std::string& location, const json& values, const Client& client) {
  if (Answer r = refused_write(); !r.ok()) return r;
  if (!values.is_object() || values.empty())
    return Answer::fail(Status::invalid,
                        "the request body must be an object {\"NAME\": value, ...} naming at least one property");
  // Declared before the settings lock and so destroyed after it: the mutex is released while its
  // camera is still held.
  varox::LocationRef ref = srv_.acquire(location);
  if (!ref) return no_location(location);
  EqFct& loc = *ref.get();
  const varox::CameraCapabilities caps = capabilities_of(loc);
  // The lock first, then the properties: no cycle runs between the check and
  // the last write.
  std::unique_lock<std::mutex> cycle = hold_settings(loc);
  Answer answer;
  loc.with_properties([&](const std::vector<D_fct*>& all) {
    // Two passes: each value is converted and checked before the first is written. With one good
    // and one refused value, neither is written, and the client gets every refusal at once.
    std::vector<std::pair<D_fct*, EqData>> writes;
    std::vector<Answer> refusals;
    // The JSON library keeps object keys sorted, so the writes go by name and not in the order the
    // client sent them.
    for (const auto& [name, value] : values.items()) {
      D_fct* p = named(all, name);
      EqData in;
      ValueError verr;
      if (!p)
        refusals.push_back(no_property(loc, name));
      else if (!request_from_json(*p, value, &in, &verr))
        refusals.push_back(Answer::fail(status_for(verr.eq_error), verr.message));
      else
        writes.emplace_back(p, std::move(in));
    }
    if (!refusals.empty()) {
      // The answer has one status, that of the first refusal by name, while its text joins them
      // all.
      std::string text = refusals.front().error;
      for (std::size_t i = 1; i < refusals.size(); ++i) text += "; " + refusals[i].error;
      answer = Answer::fail(refusals.front().status, text + " (nothing written)");
      return;
    }
    json list = json::array();
    for (auto& [p, in] : writes) {
      Answer one = write_checked(loc, *p, in, client, caps);
      // A property can still refuse in set() what it accepted in the check. The loop ends there;
      // the writes before it stay, and the answer holds only this refusal.
      if (!one.ok()) {
        answer = one;
        return;
      }
      list.push_back(std::move(one.value));
    }
    answer = Answer::with(std::move(list));
  });
  return answer;
}

bool Service::wait_newer(bcam_base& cam, std::uint64_t after, varox::LatestImage* img) {
  bool newer = false;
  // fetch_add() returns the count before this call: with a limit of 2 the third caller sees 2 and
  // returns at once without waiting. The count goes up and down for refused callers too, so it
  // stays balanced.
  if (image_waits_.fetch_add(1) < opt_.max_image_waits) {
    // In slices of real time, so that stop() ends the wait soon.
    const double scale = varox::clock::scale();
    // image_wait_ms is clock time, shortened to real time when the clock runs fast: 1000 ms at
    // scale 10 is 100 ms, or two slices of 50 ms that each ask the camera for 500 clock ms. At a
    // scale of 1 or less it is taken as real time.
    const double real_total_ms = static_cast<double>(opt_.image_wait_ms) / (scale > 1.0 ? scale : 1.0);
    for (double waited = 0; !newer && waited < real_total_ms && !stopping_; waited += kWaitSliceRealMs) {
      // The last slice is cut to what is left: 120 ms is waited as 50, 50 and 20.
      const double slice = std::min<double>(kWaitSliceRealMs, real_total_ms - waited);
      // Rounded up and at least 1, so that a fraction of a millisecond does not become a wait of
      // zero, which would turn the loop into a poll.
      const auto clock_ms = static_cast<std::int64_t>(std::ceil(slice * scale));
      newer = cam.wait_for_image_after(after, clock_ms > 0 ? clock_ms : 1, img);
    }
  }
  image_waits_.fetch_sub(1);
  return newer;
}

ImageAnswer Service::image(const std::string& location, std::optional<std::uint64_t> after) {
  ImageAnswer a;
  varox::LocationRef ref;
  bcam_base* cam = camera_at(srv_, location, &ref, &a.status, &a.error);
  if (!cam) return a;
  a.image = cam->latest_image();
  // Nothing newer than the caller's image: wait for the next publication.
  if (after && a.image.seq == *after && !wait_newer(*cam, *after, &a.image)) {
    // Not an error: the status stays as it was, and the image is cleared so that the caller does
    // not get again the one it has. The number is read afresh, as an image may have come since the
    // wait ended.
    a.none_newer = true;
    a.latest_seq = cam->latest_image_seq();
    a.image = varox::LatestImage{};
    return a;
  }
  a.latest_seq = a.image.seq;
  if (!complete(&a.image)) {
    a.status = Status::unavailable;
    a.error = no_image_yet(*ref.get());
  }
  return a;
}

FrameAnswer Service::frame(const std::string& location, std::optional<std::uint64_t> after,
                           std::int64_t wait_ms) const {
  FrameAnswer a;
  varox::LocationRef ref;
  bcam_base* cam = camera_at(srv_, location, &ref, &a.status, &a.error);
  if (!cam) return a;
  a.frame = cam->newest_image();
  // Without a frame the number is 0, so a caller with `after` 0 waits for the very first image.
  // Only an equal number waits; any other, even a higher one, gets the current frame at once.
  const std::uint64_t have = a.frame ? a.frame->seq : 0;
  if (after && have == *after && wait_ms > 0 && !stopping_) {
    std::shared_ptr<const varox::LatestImage> newer;
    // One wait of the length the caller chose, not counted in image_waits_. When it runs out the
    // frame already held is returned, so the caller tells by its seq whether it is new.
    if (cam->wait_for_newest_after(*after, wait_ms, &newer) && newer) a.frame = std::move(newer);
  }
  if (!complete(a.frame.get())) {
    a.status = Status::unavailable;
    a.error = no_image_yet(*ref.get());
    a.frame.reset();
  }
  return a;
}

Answer Service::trigger(const std::string& location, const Client& client) {
  if (Answer r = refused_write(); !r.ok()) return r;
  varox::LocationRef ref = srv_.acquire(location);
  if (!ref) return no_location(location);
  if (!ref.camera()) return Answer::fail(Status::not_found, ref->name() + " is not a camera location");
  // An empty function means that triggers cannot be fired here; it must be tested, as calling it
  // would throw.
  if (!opt_.fire_trigger)
    return Answer::fail(Status::not_implemented, "software triggers are available only with the camera simulator");
  opt_.fire_trigger();
  // The client's name is its own text: the line's level is set here.
  varox::printtostderr(ref->name(), "trigger fired by " + log_safe(client.text()),
                       varox::level_flag(varox::LogLevel::info));
  return Answer::with(json{{"triggered", ref->name()}});
}

std::shared_ptr<varox::ChangeSubscription> Service::subscribe(const std::string& location, std::size_t capacity) {
  varox::LocationRef ref = srv_.acquire(location);
  if (!ref) return nullptr;
  auto s = std::make_shared<varox::ChangeSubscription>(ref->name(), capacity);
  std::lock_guard<std::mutex> lk(subs_mx_);
  // stop() sets the flag under this same mutex, so a new subscription is either in the list stop()
  // goes through or closed here. None can slip between and stay open.
  if (stopping_) s->close();
  // The list holds weak pointers: the caller owns the subscription, and those given up are swept
  // out at the next subscribe().
  subs_.erase(std::remove_if(subs_.begin(), subs_.end(), [](const auto& w) { return w.expired(); }), subs_.end());
  subs_.push_back(s);
  return s;
}

void Service::refuse_writes(const std::string& reason) {
  std::lock_guard<std::mutex> lk(refuse_mx_);
  // An empty reason means that writes are allowed, so it is replaced by a text; this call cannot
  // lift a refusal.
  refuse_reason_ = reason.empty() ? "writes are refused" : reason;
}

std::string Service::write_refusal() const {
  std::lock_guard<std::mutex> lk(refuse_mx_);
  return refuse_reason_;
}

Answer Service::refused_write() const {
  std::string reason = write_refusal();
  if (reason.empty()) return Answer::with(nullptr);
  return Answer::fail(Status::unavailable, reason);
}

void Service::stop() {
  // Strong pointers are collected under the lock and closed after it, so that close() does not run
  // with subs_mx_ held and no subscription is destroyed in the meantime.
  std::vector<std::shared_ptr<varox::ChangeSubscription>> open;
  {
    std::lock_guard<std::mutex> lk(subs_mx_);
    stopping_ = true;
    for (const auto& w : subs_)
      if (auto s = w.lock()) open.push_back(std::move(s));
  }
  for (auto& s : open) s->close();
}

}  // namespace camserver
