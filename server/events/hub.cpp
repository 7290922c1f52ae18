#include "hub.h"

#include <cctype>
#include <chrono>
#include <cmath>

#include "fanout.h"
#include "property_json.h"
#include "routes.h"
#include "service.h"
#include "varox/camera_server.h"
#include "varox/changes.h"
#include "varox/clock.h"
#include "varox/printing.h"

using nlohmann::json;

namespace camserver::events {

namespace {

// Texts from cameras and clients may hold invalid UTF-8: replaced, never thrown.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The watcher wakes at least this often (real time) to see the online bit and stop().
constexpr std::int64_t kWatchSliceRealMs = 100;

}  // namespace

Channel::Channel(std::string location, const HubOptions& opt)
    : location_(std::move(location)), events_(opt.backlog), lines_(opt.log_lines) {}

// Every event carries the time it happened (UTC, the process clock's wall time).
void Channel::add(const char* type, json data, std::int64_t wall_us) {
  data["time"] = varox::iso8601_utc(wall_us ? wall_us : varox::clock::now_us());
  events_.append(type, dump(data));
}

void Channel::written(const std::string& property, const json& requested, const json& value, const std::string& by,
                      std::int64_t wall_us) {
  {
    std::lock_guard<std::mutex> lk(mx_);
    Track& t = tracks_[property];
    t.last_request = requested;
    t.answer_pending = true;
  }
  add("write", json{{"name", property}, {"requested", requested}, {"value", value}, {"by", by}}, wall_us);
}

// Only changes: a value stored again unchanged is no event, unless it answers
// a client's write (the camera put the requested value in force).
void Channel::in_force(const std::string& property, const json& value, const json& requested, std::int64_t wall_us) {
  {
    std::lock_guard<std::mutex> lk(mx_);
    Track& t = tracks_[property];
    const bool news = t.answer_pending || !t.seen || t.last_value != value || t.last_requested != requested;
    t.seen = true;
    t.last_value = value;
    t.last_requested = requested;
    if (!news) return;
    t.answer_pending = false;
  }
  json d{{"name", property}, {"value", value}};
  if (!requested.is_null()) d["requested"] = requested;
  add("value", d, wall_us);
}

void Channel::withdrawn(const std::string& property, const json& value, std::int64_t wall_us) {
  json requested, reason;
  {
    std::lock_guard<std::mutex> lk(mx_);
    reason = last_line_;
    Track& t = tracks_[property];
    requested = t.last_request;
    t.answer_pending = false;
  }
  add("withdrawn", json{{"name", property}, {"value", value}, {"requested", requested}, {"reason", reason}}, wall_us);
}

// The level of a printed line in lower case ("error", "warning", "info", "debug").
static std::string level_text(std::string_view text, unsigned flags) {
  std::string s = varox::level_name(varox::level_of(text, flags));
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void Channel::printed(std::string_view text, std::int64_t wall_us, unsigned flags) {
  json line{{"time", varox::iso8601_utc(wall_us)}, {"level", level_text(text, flags)}, {"text", text}};
  // One printer at a time: the line's number is its id in the journal of lines.
  std::lock_guard<std::mutex> lk(lines_mx_);
  {
    std::lock_guard<std::mutex> lk2(mx_);
    last_line_.assign(text);
  }
  line["seq"] = lines_.last_id() + 1;
  lines_.append("log", dump(line));
  add("log", line, wall_us);
}

void Channel::image(std::uint64_t seq, std::uint32_t frame, std::uint64_t event, int width, int height) {
  add("image", json{{"seq", seq}, {"frame", frame}, {"event", event}, {"width", width}, {"height", height}});
}

void Channel::online(bool on) { add(on ? "online" : "offline", json{{"online", on}}); }

void Channel::lost(std::uint64_t count) { add("missed", json{{"count", count}, {"by", "server"}}); }

Hub::Hub(varox::Server& server, Service& service, HubOptions options)
    : srv_(server), service_(service), opt_(options) {}

Hub::~Hub() { stop(); }

Channel* Hub::channel(std::string_view location) {
  auto it = channels_.find(location);
  return it == channels_.end() ? nullptr : it->second.get();
}

ClientSlot::~ClientSlot() {
  if (hub_) hub_->release(address_);
}

std::size_t Hub::clients_per_address() const {
  if (opt_.max_clients_per_address) return opt_.max_clients_per_address;
  return std::max<std::size_t>(1, opt_.max_clients / 4);
}

std::optional<ClientSlot> Hub::admit(const std::string& address, bool* per_address) {
  std::lock_guard<std::mutex> lk(admit_mx_);
  std::size_t& mine = by_address_[address];
  const bool all_full = open_.load() >= opt_.max_clients;
  const bool address_full = mine >= clients_per_address();
  if (per_address) *per_address = address_full && !all_full;
  if (address_full || all_full) {
    if (mine == 0) by_address_.erase(address);
    return std::nullopt;
  }
  ++mine;
  open_.fetch_add(1);
  return ClientSlot(this, address);
}

void Hub::release(const std::string& address) {
  std::lock_guard<std::mutex> lk(admit_mx_);
  auto it = by_address_.find(address);
  if (it != by_address_.end() && --it->second == 0) by_address_.erase(it);
  open_.fetch_sub(1);
}

bool Hub::attach(std::string_view location, std::shared_ptr<EventStream> stream, std::shared_ptr<EventSink> sink) {
  auto it = fanouts_.find(location);
  if (it == fanouts_.end() || stopping_) {
    sink->close();
    return false;
  }
  return it->second->add(std::move(stream), std::move(sink));
}

std::size_t Hub::served(std::string_view location) const {
  auto it = fanouts_.find(location);
  return it == fanouts_.end() ? 0 : it->second->size();
}

Channel& Hub::add_channel(const std::string& location) {
  auto& ch = channels_[location];
  if (!ch) {
    ch = std::make_unique<Channel>(location, opt_);
    fanouts_[location] = std::make_unique<Fanout>(ch->events(), heartbeat_interval());
  }
  return *ch;
}

void Hub::start() {
  for (EqFct* l : srv_.locations()) {
    const std::string name = l->name();
    Channel* ch = &add_channel(name);
    auto& feed = feeds_[name];
    feed = std::make_unique<Feed>();
    feed->channel = ch;
    // Only changes: an idle camera stores the same values many times a second.
    feed->sub =
        std::make_unique<varox::ChangeSubscription>(name, opt_.backlog, varox::ChangeSubscription::Values::changes);
    threads_.emplace_back([this, f = feed.get()] { pump(f); });
    varox::LocationRef ref = srv_.acquire(name);
    if (ref && ref.camera()) threads_.emplace_back([this, ch, name] { watch_camera(ch, name); });
  }
}

void Hub::stop() {
  stopping_ = true;
  for (auto& [name, fanout] : fanouts_) fanout->stop();  // every stream ends, its slot goes back
  for (auto& [name, feed] : feeds_) feed->sub->close();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  for (auto& [name, ch] : channels_) {
    ch->events().close();
    ch->lines().close();
  }
}

namespace {

// A property's value in force and its request (null for kinds without one).
std::pair<json, json> value_and_request(Service& service, const std::string& location, const std::string& name) {
  Answer a = service.property(location, name);
  if (!a.ok() || !a.value.is_object()) return {json(), json()};
  return {a.value.value("value", json()), a.value.value("requested", json())};
}

json number_json(double v, bool is_float) {
  if (!std::isfinite(v)) return nullptr;  // JSON has no NaN or infinity
  return is_float ? float_for_json(static_cast<float>(v)) : v;
}

// A value of a notification as the API shows property values.
json value_json(const EqData& d) {
  const int t = d.type();
  if (t == DATA_NULL) return nullptr;
  if (t == DATA_STRING) return d.get_string();
  json a = json::array();
  if (!d.floating_elements().empty()) {
    const bool is_float = t == DATA_FLOAT || t == DATA_A_FLOAT || t == DATA_SPECTRUM;
    for (double v : d.floating_elements()) a.push_back(number_json(v, is_float));
  } else if (!d.unsigned_elements().empty()) {
    for (std::uint64_t v : d.unsigned_elements()) a.push_back(v);
  } else {
    for (std::int64_t v : d.signed_elements()) a.push_back(v);
  }
  if (!d.is_array() && t != DATA_IIII && a.size() == 1) return a[0];
  return a;
}

}  // namespace

// Passes the framework's notifications of one location on into its channel.
void Hub::pump(Feed* feed) {
  const auto slice_ms = static_cast<std::int64_t>(kWatchSliceRealMs * varox::clock::scale());
  while (!stopping_) {
    if (feed->sub->wait(slice_ms > 0 ? slice_ms : 1) && pass_on(*feed)) return;
  }
}

void Hub::catch_up(std::string_view location) {
  auto it = feeds_.find(location);
  if (it != feeds_.end()) pass_on(*it->second);
}

bool Hub::pass_on(Feed& feed) {
  std::lock_guard<std::mutex> lk(feed.mx);
  Channel* ch = feed.channel;
  varox::ChangeSubscription::Batch b = feed.sub->take(0);
  if (b.lost) ch->lost(b.lost);
  for (const varox::ChangeEvent& e : b.events) {
    switch (e.kind) {
      case varox::ChangeKind::write:
        ch->written(e.property, value_json(e.value), value_and_request(service_, e.location, e.property).first,
                    e.client, e.time_us);
        break;
      case varox::ChangeKind::in_force:
        ch->in_force(e.property, value_json(e.value), value_and_request(service_, e.location, e.property).second,
                     e.time_us);
        break;
      case varox::ChangeKind::withdrawn:
        ch->withdrawn(e.property, value_json(e.value), e.time_us);
        break;
      case varox::ChangeKind::line:
        ch->printed(e.text, e.time_us, e.flags);
        break;
    }
  }
  return b.closed;
}

namespace {

// Read-only texts kept in a buffer of the location (mode names, the cooler
// status) change without a notification: their values are compared at every
// wake-up, and the channel makes an event of each change.
void texts_in_force(EqFct& loc, Channel* ch) {
  std::vector<std::pair<std::string, json>> texts;
  loc.with_properties([&](const std::vector<D_fct*>& all) {
    for (D_fct* p : all)
      if (std::string_view(p->kind()) == "str_const") texts.emplace_back(p->name(), property_to_json(*p).value("value", json()));
  });
  for (auto& [name, value] : texts) ch->in_force(name, value, json());
}

}  // namespace

// Published images, the online bit and the buffered texts of one camera location.
void Hub::watch_camera(Channel* ch, std::string location) {
  std::uint64_t seen = 0;
  std::optional<bool> was_online;
  auto texts_due = std::chrono::steady_clock::now();
  while (!stopping_) {
    varox::LocationRef ref = srv_.acquire(location);
    bcam_base* cam = ref ? ref.camera() : nullptr;
    if (!cam) return;
    // the texts once per slice of real time, not with every image
    if (const auto now = std::chrono::steady_clock::now(); now >= texts_due) {
      texts_in_force(*ref.get(), ch);
      texts_due = now + std::chrono::milliseconds(kWatchSliceRealMs);
    }
    bool on = ref->g_sts.online();
    if (!was_online || *was_online != on) {
      if (was_online || on) ch->online(on);
      was_online = on;
    }
    const auto slice_ms = static_cast<std::int64_t>(kWatchSliceRealMs * varox::clock::scale());
    std::shared_ptr<const varox::LatestImage> img;  // shared, not copied
    if (cam->wait_for_newest_after(seen, slice_ms > 0 ? slice_ms : 1, &img) && img && img->seq > seen) {
      ch->image(img->seq, img->frame, img->event, img->width, img->height);
      seen = img->seq;
    }
  }
}

}  // namespace camserver::events
