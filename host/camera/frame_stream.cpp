#include "frame_stream.h"

#include <zmq.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "blosc_codec.h"
#include "services.h"  // block_server_signals
#include "stream_endpoint.h"
#include "stream_subscriptions.h"
#include "varox/bcam_base.h"
#include "varox/clock.h"
#include "varox/printing.h"

namespace varox::detail {

namespace {

constexpr std::int64_t idle_poll_ms = 100;

// A pooled frame referenced by a message ZeroMQ has not sent yet.
// ZeroMQ hands it to its I/O thread through queues of its own; `published`
// makes that hand-over explicit for the memory model (and for checkers that
// cannot see into the library).
template <class Held>
struct InFlight {
  std::shared_ptr<const Frame> frame;
  std::shared_ptr<Held> held;
  std::size_t cost = 0;
  std::atomic<bool> published{false};
};

// A compressed data part ZeroMQ has not sent yet: the message owns it.
template <class Held>
struct Packed {
  std::vector<std::uint8_t> bytes;
  std::shared_ptr<Held> held;
  std::size_t cost = 0;
  std::atomic<bool> published{false};
};

// The host part of "tcp://HOST:PORT" (brackets kept off an IPv6 address).
std::string_view tcp_host(std::string_view rest) {
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    return close == std::string_view::npos ? std::string_view{} : rest.substr(1, close - 1);
  }
  const auto colon = rest.rfind(':');
  return colon == std::string_view::npos ? std::string_view{} : rest.substr(0, colon);
}

// Texts of a message (the location name) may hold any bytes: invalid UTF-8
// is replaced, never an exception on the stream thread.
std::string dump_safe(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "::1" || host == "lo" || host.starts_with("127.");
}

}  // namespace

bool check_stream_endpoint(std::string_view endpoint, bool remote, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (endpoint.empty()) return true;  // off
  for (const char* scheme : {"ipc://", "inproc://"})
    if (endpoint.starts_with(scheme)) {
      if (endpoint.size() == std::strlen(scheme)) return fail("the endpoint has no name");
      return true;
    }
  if (!endpoint.starts_with("tcp://")) return fail("the endpoint is not tcp://HOST:PORT, ipc://PATH or inproc://NAME");
  const std::string_view rest = endpoint.substr(6);
  const std::string_view host = tcp_host(rest);
  const auto colon = rest.rfind(':');
  if (host.empty() || colon == std::string_view::npos || colon + 1 >= rest.size())
    return fail("the endpoint is not tcp://HOST:PORT");
  if (!remote && !is_loopback_host(host))
    return fail("binding beyond loopback needs STREAM.REMOTE 1");
  return true;
}

int stream_hwm_in_force(int hwm) { return hwm <= 0 ? stream_default_hwm : std::min(hwm, stream_max_hwm); }

bool check_stream_pattern(std::string_view pattern, std::string* error) {
  if (pattern == "push" || pattern == "pub") return true;
  if (error) *error = "the pattern is push or pub";
  return false;
}

bool check_stream_codec(std::string_view codec, std::string* error) {
  if (codec == "none" || codec == "blosc") return true;
  if (error) *error = "the codec is none or blosc";
  return false;
}

std::string stream_frame_header(const Frame& f, std::string_view codec, std::string_view statistics) {
  const FrameMeta& m = f.meta;
  nlohmann::json h = {
      {"type", "frame"},
      {"version", codec == "none" ? stream_format_version : stream_compressed_format_version},
      {"codec", codec},
      {"location", m.location},
      {"run", m.run},
      {"index", m.index},
      {"frame", m.frame},
      {"event", m.event},
      {"start_utc_us", m.start_utc_us},
      {"readout_utc_us", m.readout_utc_us},
      {"readout_mono_us", m.readout_mono_us},
      {"width", f.width},
      {"height", f.height},
      {"pixel_type", "uint16"},
      {"byte_order", std::endian::native == std::endian::little ? "little" : "big"},
      {"binning", {m.hbin, m.vbin}},
      {"region", {{"x_start", m.x_start}, {"x_end", m.x_end}, {"y_start", m.y_start}, {"y_end", m.y_end}}},
  };
  if (f.corrected) h["corrected"] = true;
  std::string text = dump_safe(h);
  text.pop_back();  // the closing brace: the metadata object follows as it is
  text += ",\"meta\":";
  text += frame_meta_json(m);
  if (!statistics.empty()) {
    text += ",\"statistics\":";
    text += statistics;
  }
  text += '}';
  return text;
}

std::string stream_series_start(const std::string& location, std::uint64_t run, std::int64_t start_utc_us) {
  return dump_safe(nlohmann::json{{"type", "series-start"},
                                  {"version", stream_format_version},
                                  {"location", location},
                                  {"run", run},
                                  {"start_utc_us", start_utc_us}});
}

std::string stream_series_end(const std::string& location, std::uint64_t run, std::uint64_t sent,
                              std::uint64_t lost, std::uint64_t expected) {
  return dump_safe(nlohmann::json{{"type", "series-end"},
                                  {"version", stream_format_version},
                                  {"location", location},
                                  {"run", run},
                                  {"frames_sent", sent},
                                  {"frames_lost", lost},
                                  {"frames", expected}});
}

// One ZeroMQ context and socket, bound to the configured endpoint.
// A publisher is an XPUB socket in manual mode: subscriptions reach the
// stream thread, which accepts them within bounds (StreamSubscriptions).
struct FrameStreamStage::Socket {
  void* ctx = nullptr;
  void* sock = nullptr;
  std::unique_ptr<StreamSubscriptions> subs;
  ~Socket() {
    subs.reset();
    if (sock) zmq_close(sock);
    if (ctx) zmq_ctx_term(ctx);
  }
  bool open(const StreamConfig& c, std::string* error) {
    const bool pub = c.pattern == "pub";
    ctx = zmq_ctx_new();
    sock = ctx ? zmq_socket(ctx, pub ? ZMQ_XPUB : ZMQ_PUSH) : nullptr;
    if (!sock) return fail(error);
    const int hwm = stream_hwm_in_force(c.hwm);
    const int linger = 0, one = 1, rcv_hwm = 100;
    zmq_setsockopt(sock, ZMQ_SNDHWM, &hwm, sizeof hwm);
    zmq_setsockopt(sock, ZMQ_LINGER, &linger, sizeof linger);
    if (pub) {
      // A publisher normally drops silently at the mark; this makes it say
      // so, so that every frame not sent is counted.
      zmq_setsockopt(sock, ZMQ_XPUB_NODROP, &one, sizeof one);
      zmq_setsockopt(sock, ZMQ_XPUB_MANUAL, &one, sizeof one);
      zmq_setsockopt(sock, ZMQ_RCVHWM, &rcv_hwm, sizeof rcv_hwm);
    }
    if (zmq_bind(sock, c.endpoint.c_str()) != 0) return fail(error);
    if (pub) subs = std::make_unique<StreamSubscriptions>(ctx, sock);
    return true;
  }
  void poll() {
    if (subs) subs->poll();
  }
  static bool fail(std::string* error) {
    *error = zmq_strerror(zmq_errno());
    return false;
  }
};

FrameStreamStage::FrameStreamStage(bcam_base* cam, FramePipeline* pipeline, std::size_t max_bytes)
    : cam_(cam),
      pipeline_(pipeline),
      queue_(std::make_shared<FrameQueue>("frame stream", max_bytes / 4)),
      peer_bytes_max_(max_bytes - max_bytes / 4),
      thread_("varox_stream", idle_poll_ms, queue_,
              {[this] { round(); }, [this](std::shared_ptr<const Frame> f) { take(std::move(f)); }, [this] { idle(); },
               [this] { end(); }}) {}

void FrameStreamStage::set_max_bytes(std::size_t n) {
  queue_->set_max_bytes(n / 4);
  peer_bytes_max_ = n - n / 4;
}

bool FrameStreamStage::on() const {
  // Whether the endpoint is set, read again only after it was stored: the
  // count of its stores times two, plus one when it is set.
  const std::uint64_t stores = cam_->stream_endpoint_.publish_count();
  const std::uint64_t seen = on_seen_.load();
  if (seen != kNotSeen && seen >> 1 == stores) return (seen & 1) != 0;
  const bool on = !cam_->stream_endpoint_.empty();
  on_seen_ = stores << 1 | (on ? 1 : 0);
  return on;
}

FrameStreamStage::~FrameStreamStage() { stop(); }

void FrameStreamStage::follow_config() {
  const bool on = this->on();
  if (on == joined_now_.load()) return;
  std::lock_guard<std::mutex> lk(thread_mx_);
  if (stopped_ || on == joined_) return;
  joined_ = on;
  joined_now_ = on;
  if (on) {
    pipeline_->add_consumer(queue_);
    thread_.start();
  } else {
    pipeline_->remove_consumer(queue_.get());
  }
}

void FrameStreamStage::stop() {
  {
    std::lock_guard<std::mutex> lk(thread_mx_);
    stopped_ = true;
    if (joined_) pipeline_->remove_consumer(queue_.get());
    joined_ = false;
    joined_now_ = false;
  }
  thread_.stop();
}

void FrameStreamStage::apply(const StreamConfig& c) {
  if (c == applied_ && (socket_ || c.endpoint.empty())) return;
  const bool changed = !(c == applied_);
  end_series();
  socket_.reset();
  bound_ = false;
  applied_ = c;
  if (c.endpoint.empty()) return;
  std::string error;
  if (!confine_stream_endpoint(c.endpoint, c.remote, &error) || !check_stream_pattern(c.pattern, &error)) {
    if (changed) printftostderr(cam_->name(), "frame stream %s: %s; frames are not sent", c.endpoint.c_str(), error.c_str());
    return;
  }
  auto s = std::make_unique<Socket>();
  if (!s->open(c, &error)) {
    if (changed) printftostderr(cam_->name(), "frame stream %s: cannot bind (%s); frames are not sent", c.endpoint.c_str(), error.c_str());
    return;
  }
  socket_ = std::move(s);
  refused_seen_ = 0;
  bound_ = true;
  if (c.hwm > stream_max_hwm)
    printftostderr(cam_->name(), "frame stream: STREAM.HWM %d is more than %d; %d is used", c.hwm, stream_max_hwm,
                   stream_max_hwm);
  printftostderr(cam_->name(), "frame stream: %s on %s, high-water mark %d, at most %zu MiB of frames held for peers",
                 c.pattern.c_str(), c.endpoint.c_str(), stream_hwm_in_force(c.hwm), peer_bytes_max_.load() >> 20);
}

// Before each wait for frames: the settings, the peers' subscriptions, memory let go.
void FrameStreamStage::round() {
  StreamConfig c{cam_->stream_endpoint_.value(), cam_->stream_pattern_.value(), cam_->stream_hwm_.value(),
                 cam_->stream_remote_.value() != 0};
  if (c.pattern.empty()) c.pattern = "push";
  apply(c);
  poll_peers();
  pipeline_->pool().trim();
}

void FrameStreamStage::take(std::shared_ptr<const Frame> f) {
  const bool sent = send_frame(f);
  cam_->capture_frame_streamed(*f, sent);
  f.reset();
  show_counters();
}

void FrameStreamStage::idle() {
  if (in_series_ && !cam_->run_is_open(series_run_)) end_series();
}

void FrameStreamStage::end() {
  end_series();
  socket_.reset();
  bound_ = false;
}

bool FrameStreamStage::send_text(const std::string& text) {
  // Series messages are few and tell consumers where runs end: at a full
  // mark they wait up to a second (clock time) for room.
  for (int tries = 0; socket_ && tries < 1000; ++tries) {
    if (zmq_send(socket_->sock, text.data(), text.size(), ZMQ_DONTWAIT) >= 0) return true;
    if (zmq_errno() != EAGAIN) return false;
    varox::clock::sleep_ms(1);
  }
  return false;
}

void FrameStreamStage::open_series(const Frame& f) {
  end_series();
  in_series_ = true;
  series_run_ = f.meta.run;
  series_location_ = f.meta.location;
  series_sent_ = series_last_index_ = 0;
  series_lost_base_ = lost();
  if (!send_text(stream_series_start(f.meta.location, f.meta.run, f.meta.start_utc_us)))
    printftostderr(cam_->name(), "frame stream: series-start of run %llu not sent (high-water mark)",
                   static_cast<unsigned long long>(series_run_));
}

void FrameStreamStage::end_series() {
  if (!in_series_) return;
  in_series_ = false;
  const std::uint64_t lost_in_series = lost() - series_lost_base_;
  std::uint64_t expected = std::max(series_last_index_, series_sent_ + lost_in_series);
  // The run's own count when it is still the newest: it includes frames
  // lost before they reached this stream's queue.
  expected = std::max(expected, cam_->run_frames(series_run_));
  if (!send_text(stream_series_end(series_location_, series_run_, series_sent_, expected - series_sent_, expected)))
    printftostderr(cam_->name(), "frame stream: series-end of run %llu not sent (high-water mark)",
                   static_cast<unsigned long long>(series_run_));
}

bool FrameStreamStage::send_frame(const std::shared_ptr<const Frame>& f) {
  if (!in_series_ || f->meta.run != series_run_) open_series(*f);
  series_last_index_ = std::max(series_last_index_, f->meta.index);
  if (!socket_) {
    lost_hwm_.fetch_add(1);
    return false;
  }
  if (cam_->stream_codec_.value() == "blosc") return send_compressed(*f);
  if (!room_for(frame_cost(*f))) {
    lost_hwm_.fetch_add(1);  // the peers hold the stream's whole budget
    return false;
  }
  const std::string header = stream_frame_header(*f, "none", statistics_.of(*f));
  if (zmq_send(socket_->sock, header.data(), header.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0) {
    lost_hwm_.fetch_add(1);  // the high-water mark is reached (or no peer to take it)
    return false;
  }
  zmq_msg_t msg;
  const std::size_t bytes = f->pixels.size() * sizeof(std::uint16_t);
  // The pixels go out of the pooled frame itself: the message holds a
  // reference that ZeroMQ drops once it has sent them (or its peer left).
  using Hold = InFlight<Held>;
  auto* hold = new Hold{f, in_flight_, frame_cost(*f)};
  in_flight_->frames.fetch_add(1);
  in_flight_->bytes.fetch_add(hold->cost);
  hold->published.store(true, std::memory_order_release);
  zmq_msg_init_data(
      &msg, const_cast<std::uint16_t*>(f->pixels.data()), bytes,
      [](void*, void* hint) {
        auto* h = static_cast<Hold*>(hint);
        (void)h->published.load(std::memory_order_acquire);
        h->held->bytes.fetch_sub(h->cost);
        h->held->frames.fetch_sub(1);
        delete h;
      },
      hold);
  // A message's later parts always follow its first one: the mark counts
  // whole messages.
  if (zmq_msg_send(&msg, socket_->sock, 0) < 0) {
    zmq_msg_close(&msg);
    lost_hwm_.fetch_add(1);
    printftostderr(cam_->name(), "frame stream: pixels of frame %u not sent (%s)", f->meta.frame,
                   zmq_strerror(zmq_errno()));
    return false;
  }
  sent_.fetch_add(1);
  ++series_sent_;
  return true;
}

// The pixels compressed into a buffer of the message's own (the pooled frame
// is let go at once); the buffer counts against the peers' budget.
bool FrameStreamStage::send_compressed(const Frame& f) {
  using Hold = Packed<Held>;
  auto hold = std::make_unique<Hold>();
  if (!blosc_compress_pixels(f.pixels.data(), f.pixels.size(), &hold->bytes)) {
    lost_hwm_.fetch_add(1);
    printftostderr(cam_->name(), "frame stream: frame %u could not be compressed", f.meta.frame);
    return false;
  }
  hold->cost = hold->bytes.capacity() + frame_overhead_bytes;
  hold->held = in_flight_;
  if (!room_for(hold->cost)) {
    lost_hwm_.fetch_add(1);
    return false;
  }
  const std::string header = stream_frame_header(f, "blosc", statistics_.of(f));
  if (zmq_send(socket_->sock, header.data(), header.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0) {
    lost_hwm_.fetch_add(1);
    return false;
  }
  in_flight_->frames.fetch_add(1);
  in_flight_->bytes.fetch_add(hold->cost);
  Hold* h = hold.release();
  zmq_msg_t msg;
  zmq_msg_init_data(
      &msg, h->bytes.data(), h->bytes.size(),
      [](void*, void* hint) {
        auto* p = static_cast<Hold*>(hint);
        (void)p->published.load(std::memory_order_acquire);
        p->held->bytes.fetch_sub(p->cost);
        p->held->frames.fetch_sub(1);
        delete p;
      },
      h);
  // After the last use of the buffer here: ZeroMQ's I/O thread frees it.
  h->published.store(true, std::memory_order_release);
  if (zmq_msg_send(&msg, socket_->sock, 0) < 0) {
    zmq_msg_close(&msg);
    lost_hwm_.fetch_add(1);
    printftostderr(cam_->name(), "frame stream: pixels of frame %u not sent (%s)", f.meta.frame,
                   zmq_strerror(zmq_errno()));
    return false;
  }
  sent_.fetch_add(1);
  ++series_sent_;
  return true;
}

bool FrameStreamStage::room_for(std::size_t cost) const {
  // One frame always fits, so a frame larger than the budget still goes out.
  const std::size_t held = in_flight_->bytes.load();
  return held == 0 || held + cost <= peer_bytes_max_.load();
}

void FrameStreamStage::poll_peers() {
  if (!socket_) return;
  socket_->poll();
  if (socket_->subs) {
    const std::uint64_t now = socket_->subs->refused_peers();
    if (now > refused_seen_) refused_ += now - refused_seen_;
    refused_seen_ = now;
    cam_->stream_refused_.set_value(static_cast<int>(refused_.load()));
  }
}

void FrameStreamStage::show_counters() {
  cam_->stream_sent_.set_value(static_cast<int>(sent_.load()));
  cam_->stream_lost_.set_value(static_cast<int>(lost()));
}

}  // namespace varox::detail

// ---- the location's side ----

bool bcam_base::check_stream_endpoint(std::string_view text, std::string* error) {
  // Loopback is enforced when binding, where STREAM.REMOTE is known.
  return text.empty() || varox::detail::parse_stream_endpoint(text, nullptr, error);
}

bool bcam_base::check_stream_pattern(std::string_view text, std::string* error) {
  return varox::detail::check_stream_pattern(text, error);
}

bool bcam_base::check_stream_codec(std::string_view text, std::string* error) {
  return varox::detail::check_stream_codec(text, error);
}

std::uint64_t bcam_base::stream_frames_sent() const { return services_->stream.sent(); }
std::uint64_t bcam_base::stream_frames_lost() const { return services_->stream.lost(); }
bool bcam_base::stream_bound() const { return services_->stream.bound(); }
bool bcam_base::wait_stream_idle(std::int64_t timeout_ms) const {
  const std::int64_t rest = wait_handoffs_settled(timeout_ms);
  return rest >= 0 && services_->stream.wait_idle(rest);
}
std::uint64_t bcam_base::stream_peers_refused() const { return services_->stream.refused_peers(); }
