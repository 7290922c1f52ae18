// Image and region-of-interest files of a camera location, and its
// calibration (background) image: kept in memory, stored beside the data.
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>

#include "frame_meta.h"
#include "name_template.h"
#include "services.h"
#include "varox/bcam_base.h"
#include "varox/camera_server.h"
#include "varox/clock.h"
#include "varox/printing.h"

namespace fs = std::filesystem;

namespace varox {

// Keeps ASCII letters, digits, '-' and '_' and turns any other byte into '_', so the result is a
// single path component: "cam 1/a" becomes "cam_1_a" and ".." becomes "__". An empty name becomes
// "location".
std::string safe_file_part(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out.push_back(keep ? c : '_');
  }
  if (out.empty()) out = "location";
  return out;
}

// Reads regions separated by ';', each as x0 y0 x1 y1, 1-based with both corners included. The
// list is built locally and moved to *out at the end, so a failed parse leaves the caller's
// regions unchanged. Blank text is valid and gives an empty list.
bool parse_rois(std::string_view text, std::vector<Roi>* out, std::string* error) {
  std::vector<Roi> rois;
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  std::size_t pos = 0;
  int entry = 0;
  // The "<=" lets a trailing ';' produce one last blank segment: in "1 1 4 4;" pos becomes 8,
  // equal to the size, and that segment is skipped. After the last segment pos is size + 1, which
  // ends the loop.
  while (pos <= text.size()) {
    std::size_t end = text.find(';', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string seg(text.substr(pos, end - pos));
    pos = end + 1;
    // Blank segments count as well, so the number in an error message is the position in the text:
    // in ";1 2" the faulty region is 2.
    ++entry;
    if (seg.find_first_not_of(" \t") == std::string::npos) continue;
    std::istringstream in(seg);
    long v[4];
    std::string extra;
    for (long& x : v) {
      std::string word;
      if (!(in >> word)) return fail("region " + std::to_string(entry) + ": four numbers x0 y0 x1 y1 expected");
      char* e = nullptr;
      x = std::strtol(word.c_str(), &e, 10);
      // The whole word must be consumed, so "12a" is refused. A number too large for long is
      // clamped by strtol and then fails the range check below.
      if (e == word.c_str() || *e != '\0') return fail("region " + std::to_string(entry) + ": '" + word + "' is not a number");
      if (x < 1 || x > 65535) return fail("region " + std::to_string(entry) + ": " + word + " outside 1..65535");
    }
    if (in >> extra) return fail("region " + std::to_string(entry) + ": more than four numbers");
    if (v[0] > v[2] || v[1] > v[3]) return fail("region " + std::to_string(entry) + ": x0 <= x1 and y0 <= y1 required");
    if (static_cast<int>(rois.size()) == max_rois) return fail("at most " + std::to_string(max_rois) + " regions");
    rois.push_back(Roi{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3])});
  }
  if (out) *out = std::move(rois);
  return true;
}

}  // namespace varox

namespace {

// Bytes that may be read at `p`: the buffer size for one of the server's
// buffers, unbounded (SIZE_MAX) for memory of the caller's own.
std::size_t readable_bytes(bcam_base& cam, const void* p) {
  // camera_create_all_buffers() replaces the pointers and buffer_bytes under this lock, so the
  // size returned belongs to the buffer compared.
  std::lock_guard<std::mutex> lk(cam.output_mutex);
  if (p == cam.image_buf || p == cam.image_copy_buf || p == cam.output_buf) return cam.buffer_bytes;
  return SIZE_MAX;
}

// Creates missing parent directories too; a directory that already exists counts as success.
bool make_dir(const std::string& who, const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) {
    varox::printftostderr(who, "cannot create the data directory %s: %s", dir.c_str(), ec.message().c_str());
    return false;
  }
  return true;
}

float exposure_of(const bcam_base& cam) {
  float v = -1.0f;
  cam.with_property(varox::name_with_key(cam, "exposure_s"), [&](D_fct& p) {
    if (auto* f = dynamic_cast<varox::D_value<float>*>(&p)) v = f->value();
  });
  return v;
}

// UTC with microseconds: 1500000 gives "1970-01-01T00:00:01.500000Z".
std::string time_text(std::int64_t us) {
  std::time_t t = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%06dZ", static_cast<int>(us % 1000000));
  return buf;
}

}  // namespace

std::string bcam_base::data_directory() const {
  return (fs::path(varox::Server::instance().data_dir()) / varox::safe_file_part(name())).string();
}

std::string bcam_base::calib_file_path() const { return (fs::path(data_directory()) / "calibration.tiff").string(); }

std::vector<std::string> bcam_base::last_roi_files() const {
  std::lock_guard<std::mutex> lk(services_->files_mx);
  return services_->last_roi_files;
}

namespace {

struct ImageMeta {
  std::uint32_t frame;
  std::int64_t time_us;
};

// A header whose seconds and microseconds are both 0 counts as having no time stamp; frame number
// and time then both come from the server, never one from each source. With sec = 2 and usec = 5
// the time is 2000005.
ImageMeta meta_of(const bcam_base& cam, const img_header* hd) {
  if (hd && (hd->img_prm.sec || hd->img_prm.usec))
    return {hd->img_prm.frame, static_cast<std::int64_t>(hd->img_prm.sec) * 1000000 + hd->img_prm.usec};
  return {static_cast<std::uint32_t>(cam.frame_counter_.value()), varox::clock::now_us()};
}

// Builds one key=value line per item for the image description. For a region file, width and
// height are those of the region, while x_start and y_start remain the camera's settings; the
// caller appends the region's own corners.
std::string describe(const bcam_base& cam, const ImageMeta& m, int width, int height, int bpp) {
  std::ostringstream d;
  d << "location=" << cam.name() << "\n"
    << "frame=" << m.frame << "\n"
    << "event=" << cam.event_number() << "\n"
    << "width=" << width << "\n"
    << "height=" << height << "\n"
    << "hbin=" << cam.hbin_.value() << "\n"
    << "vbin=" << cam.vbin_.value() << "\n"
    << "x_start=" << cam.x_start_.value() << "\n"
    << "y_start=" << cam.y_start_.value() << "\n"
    << "exposure_s=" << exposure_of(cam) << "\n"
    << "bit_depth=" << cam.bit_depth.load() << "\n"
    << "bytes_per_pixel=" << bpp << "\n"
    << "time_us=" << m.time_us << "\n"
    << "time=" << time_text(m.time_us) << "\n";
  return d.str();
}

// Zero padding makes names sort by frame number: frame 42 appears as "00000042".
std::string image_base_name(const bcam_base& cam, const ImageMeta& m) {
  char frame[16];
  std::snprintf(frame, sizeof frame, "%08" PRIu32, m.frame);
  return varox::safe_file_part(cam.name()) + "_" + frame + "_" + varox::detail::file_time(m.time_us);
}

}  // namespace

namespace {

// The highest "run<digits>" entry of `dir` (0 when none): run numbers go on
// from there, so that a new server does not write into an old run.
std::uint64_t highest_run_in(const std::string& dir) {
  std::uint64_t best = 0;
  std::error_code ec;
  // A missing or unreadable directory sets ec, so the loop does not start and the result is 0.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (n.size() < 4 || n.compare(0, 3, "run") != 0) continue;
    std::uint64_t v = 0;
    std::size_t i = 3;
    // Digits are read up to the first other character, so "run0012_x" counts as 12. The bound on v
    // stops the reading long before 64 bits could overflow.
    for (; i < n.size() && n[i] >= '0' && n[i] <= '9' && v < (1ull << 40); ++i) v = v * 10 + static_cast<unsigned>(n[i] - '0');
    // With i still at 3 there was no digit after "run", as in "runs", and the entry is ignored.
    if (i > 3) best = std::max(best, v);
  }
  return best;
}

}  // namespace

// Run and index of a frame handed over: a new run when none is open or the
// frame counter went backwards; the same frame number again stays in the run.
static void place_in_run(bcam_base& cam, bcam_base::Services& s, std::uint32_t frame, varox::FrameMeta* m) {
  std::lock_guard<std::mutex> lk(s.run_mx);
  // Frames numbered 5, 6, 6, 2 get index 1, 2, 3 in one run, then index 1 in the next. run_open is
  // also cleared by the frame counter's subscriber when the counter returns to 0, so a restart
  // opens a new run even if its first number is not lower.
  if (!s.run_open || frame < s.run_last_frame) {
    const std::uint64_t gen = varox::Server::instance().data_dir_generation() + 1;
    // The directory is scanned once per data directory generation, not at each run. Taking the
    // maximum keeps run numbers from going back: with s.run at 3 and "run0009" on disk, the next
    // run is 10; with an empty directory it is 4.
    if (s.run_scan_gen != gen) {
      s.run_scan_gen = gen;
      s.run = std::max(s.run, highest_run_in(cam.data_directory()));
    }
    ++s.run;
    s.run_open = true;
    s.run_index = 0;
    s.run_start_utc = m->readout_utc_us;
    s.run_start_mono = m->readout_mono_us;
    cam.run_number_.set_value(static_cast<int>(s.run));
  }
  s.run_last_frame = frame;
  m->run = s.run;
  m->index = ++s.run_index;
  // All frames of a run carry the readout time of its first frame as the start time.
  m->start_utc_us = s.run_start_utc;
  m->start_mono_us = s.run_start_mono;
}

namespace {

// The run a frame without a pool frame would have been in: the open one, or
// the next.
std::uint64_t current_run_of_frame(bcam_base::Services& s) {
  std::lock_guard<std::mutex> lk(s.run_mx);
  return s.run_open ? s.run : s.run + 1;
}

// Follows the server's frame-memory budget and FRAME.POOL: half of the budget
// for the writer's queue, half for the stream, the pool for both and one
// frame in the making.
void follow_budget(bcam_base& cam, bcam_base::Services& s) {
  const std::size_t budget = varox::Server::instance().frame_memory();
  if (budget != s.budget_applied.load(std::memory_order_relaxed)) {
    s.budget_applied = budget;
    s.pipeline.pool().set_max_bytes(budget + budget / 8);
    s.writer.set_max_bytes(budget / 2);
    s.stream.set_max_bytes(budget / 2);
    s.stats.set_max_bytes(budget / 16);
    s.correction.set_max_bytes(budget / 16);
  }
  const int frames = cam.frame_pool_.value();
  const std::size_t want = frames > 0 ? static_cast<std::size_t>(frames) : 0;
  if (want != s.frames_applied.load(std::memory_order_relaxed)) {
    s.frames_applied = want;
    s.pipeline.pool().set_max_frames(want);
  }
}

}  // namespace

namespace {

using Route = bcam_base::Services::Route;

// A pool frame's metadata for the image handed over (its pixels apart).
void describe_frame(bcam_base& cam, bcam_base::Services& s, int width, int height, const img_header* hd,
                    varox::Frame* f) {
  f->width = width;
  f->height = height;
  varox::FrameMeta& m = f->meta;
  m.json.forget();  // a frame from the pool: its last JSON was another frame's
  varox::detail::fill_frame_meta(cam, width, height, &m, &s.meta_index);
  m.frame = meta_of(cam, hd).frame;
  m.frames_lost = cam.frames_lost_.value();
  place_in_run(cam, s, m.frame, &m);
  m.json.freeze();  // from here on shared: its JSON is built once for every consumer
}

// Leaves the frame's pixels to the output thread when it runs and waits, and
// `pixels` is the readout buffer: the camera class hands it that image next,
// and the output thread's copy is then the one copy of the image. True when
// left.
bool defer_to_output_thread(bcam_base& cam, bcam_base::Services& s, const void* pixels,
                            std::shared_ptr<varox::Frame>* f, const Route& r) {
  std::lock_guard<std::mutex> lk(cam.output_mutex);
  if (!cam.output_waiting || !s.output_alive.load() || pixels != cam.image_buf) return false;
  s.handoff_run = (*f)->meta.run;
  s.unfilled = {std::move(*f), r};
  ++s.handoffs_open;
  return true;
}

// The pixels copied into a spare of the output buffer lent to the frame, as
// the output thread lends the output buffer itself: a pool frame's own
// storage is then not filled beside the spares. True when done.
bool copy_into_spare(bcam_base::Services& s, const std::uint16_t* px, std::size_t count, varox::Frame* f) {
  const std::size_t bytes = count * sizeof(std::uint16_t);
  if (!varox::detail::worth_lending(bytes, s.output_spares.buffer_bytes())) return false;
  varox::detail::BufferBank::Spare spare = s.output_spares.take();
  if (!spare || spare.bytes() < bytes) return false;
  std::memcpy(spare.get(), px, bytes);
  const std::size_t held = spare.bytes();
  std::uint16_t* p = spare.release();
  f->pixels.lend(s.output_spares.lend(p, held), p, count, held / sizeof(std::uint16_t));
  return true;
}

// A frame left to the output thread that never got its pixels (the camera
// class handed the file service another image first, not the output thread
// that one) is lost to its consumers. Once an image is handed to the output
// thread, the frame is the output thread's to take.
void drop_unfilled(bcam_base& cam, bcam_base::Services& s) {
  // A frame is left only on this thread, and only with a hand-off open.
  if (s.handoffs_open.load() == 0) return;
  bcam_base::Services::Unfilled earlier;
  {
    std::lock_guard<std::mutex> lk(cam.output_mutex);
    if (!s.unfilled.frame || cam.output_ready) return;
    earlier = std::move(s.unfilled);
    s.unfilled = {};
  }
  varox::detail::lose_frame(cam, s, earlier.route, earlier.frame->meta.run);
  varox::detail::settle_handoff(cam, s);
}

// A frame filled here while one left to the output thread is still open goes
// to the consumers after that one (see settle_handoff()). True when queued.
bool queue_behind_unfilled(bcam_base& cam, bcam_base::Services& s, const std::shared_ptr<const varox::Frame>& f,
                           const Route& r) {
  // Once none is open, every frame of one is with its consumers.
  if (s.handoffs_open.load() == 0) return false;
  std::lock_guard<std::mutex> lk(cam.output_mutex);
  if (s.handoffs_open == 0) return false;
  s.after_unfilled.emplace_back(f, r);
  return true;
}

}  // namespace

void varox::detail::hand_to_consumers(bcam_base& cam, bcam_base::Services& s, const std::shared_ptr<const Frame>& f,
                                      const Route& r) {
  const CorrectionUse use = s.correction.images().in_force();
  if (r.to_stats) s.stats.submit(f);  // raw: the statistics correct their own (CORR.USE)
  if (!s.correction.delivers(r, use)) {
    deliver_to_consumers(cam, s, f, f, r);
    if (s.correction.taking()) s.correction.submit_take(f);  // a dark or flat is taken there too
    return;
  }
  if (s.correction.submit(f, r, use)) return;
  Route lost = r;  // the correction stage is behind: the writer and stream lose it
  lost.to_stats = false;
  lose_frame(cam, s, lost, f->meta.run);
}

void varox::detail::deliver_to_consumers(bcam_base& cam, bcam_base::Services& s,
                                         const std::shared_ptr<const Frame>& files,
                                         const std::shared_ptr<const Frame>& stream, const Route& r) {
  if (r.capture) capture_frame_to_writer(cam, s, r.capture, files->meta.run);
  const bool queued = r.to_file && s.writer.submit(files);
  if (r.to_file && !queued) cam.frames_dropped_.set_value(static_cast<int>(s.pool_dropped.load() + s.writer.dropped()));
  const bool streamed = s.pipeline.publish(stream) > 0;
  if (r.capture) capture_frame_handed(cam, s, r.capture, true, queued, r.to_stream, streamed);
}

void varox::detail::lose_frame(bcam_base& cam, bcam_base::Services& s, const Route& r, std::uint64_t run) {
  s.pipeline.count_lost();
  if (r.to_stats) s.stats.count_lost();
  if (r.to_file) {
    s.pool_dropped.fetch_add(1);
    s.writer.count_drop(run != 0 ? run : current_run_of_frame(s));
    cam.frames_dropped_.set_value(static_cast<int>(s.pool_dropped.load() + s.writer.dropped()));
  }
  if (r.capture) capture_frame_handed(cam, s, r.capture, false, false, r.to_stream, false);
}

bool varox::detail::settle_handoff_locked(bcam_base&, bcam_base::Services& s) {
  if (!s.after_unfilled.empty()) return false;
  if (s.handoffs_open > 0) --s.handoffs_open;
  s.handoffs_cv.notify_all();
  return true;
}

void varox::detail::settle_handoff(bcam_base& cam, bcam_base::Services& s) {
  for (;;) {
    std::vector<std::pair<std::shared_ptr<const Frame>, Route>> later;
    {
      std::lock_guard<std::mutex> lk(cam.output_mutex);
      if (settle_handoff_locked(cam, s)) return;
      later.swap(s.after_unfilled);
    }
    for (const auto& [f, r] : later) hand_to_consumers(cam, s, f, r);
  }
}

bool varox::detail::wait_handoffs_settled(bcam_base& cam, bcam_base::Services& s, std::int64_t timeout_ms) {
  const std::int64_t deadline = varox::clock::steady_us() + (timeout_ms > 0 ? timeout_ms * 1000 : 0);
  std::unique_lock<std::mutex> lk(cam.output_mutex);
  while (s.handoffs_open > 0) {
    const std::int64_t rest = deadline - varox::clock::steady_us();
    if (rest <= 0) return false;
    s.handoffs_cv.wait_for(lk, varox::clock::to_real(rest));
  }
  return true;
}

int bcam_base::camera_write_image_to_file(int width, int height, int bpp, const void* pixels, img_header* hd) {
  // The pixels are 16-bit values, the format of the server's buffers, whatever
  // depth the camera reports in `bpp`.
  if (!pixels || width <= 0 || height <= 0 || bpp < 1 || bpp > 4) {
    varox::printftostderr(name(), "write_image_to_file(): no image to write (%d x %d, %d bytes per pixel)", width,
                          height, bpp);
    return varox::file_bad_argument;
  }
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  Services& s = *services_;
  drop_unfilled(*this, s);
  if (const std::size_t cap = readable_bytes(*this, pixels); count * 2 > cap) {
    varox::printftostderr(name(), "write_image_to_file(): image %d x %d exceeds the buffer (%zu bytes)", width,
                          height, cap);
    return varox::file_out_of_bounds;
  }
  bool capture_complete = false;
  Route r;
  r.capture = varox::detail::take_capture_slot(*this, s, &capture_complete);
  // SAVE.IMAGE and a capture decide the files; the stream takes every frame.
  r.to_file = r.capture != 0 || (!capture_complete && save_files_.value() != 0);
  s.stream.follow_config();
  // The statistics take every frame too, beside the pipeline's consumers.
  r.to_stats = s.stats.follow_config();
  r.to_stream = s.pipeline.has_consumers();
  if (!r.to_file && !r.to_stream && !r.to_stats && !s.correction.taking()) return varox::file_ok;
  follow_budget(*this, s);
  std::shared_ptr<varox::Frame> f = s.pipeline.take_frame(count);
  if (!f) {
    // The pool's budget is spent: every consumer that wanted it loses it.
    varox::detail::lose_frame(*this, s, r);
    return varox::file_ok;
  }
  f->capture = r.capture != 0;
  f->capture_id = r.capture;
  f->stats = r.to_stats;
  if (r.to_stats) {
    // The text only when it was stored since this pool frame took it last;
    // the count before the text, so that a store in between reads it again.
    const std::uint64_t version = stats_regions_.publish_count() + 1;
    if (f->stats_regions.version != version) f->stats_regions = {stats_regions_.value(), version};
  }
  describe_frame(*this, s, width, height, hd, f.get());
  if (defer_to_output_thread(*this, s, pixels, &f, r)) return varox::file_ok;
  const auto* px = static_cast<const std::uint16_t*>(pixels);
  if (!copy_into_spare(s, px, count, f.get())) f->pixels.assign(px, px + count);
  std::shared_ptr<const varox::Frame> shared = std::move(f);
  if (!queue_behind_unfilled(*this, s, shared, r)) varox::detail::hand_to_consumers(*this, s, shared, r);
  return varox::file_ok;
}

bool bcam_base::every_frame_wanted() const {
  const Services& s = *services_;
  return save_files_.value() != 0 || s.stream.on() || s.stats.on() || s.correction.taking() || s.capture_active.load();
}

int D_frame_handoff::value() const { return cam_->every_frame_wanted() ? 1 : 0; }

std::size_t bcam_base::frame_bytes_in_use() const {
  // Every frame held anywhere (queued, in work, held for stream peers) is a pool frame.
  return services_->pipeline.pool().bytes_out();
}

std::size_t bcam_base::frame_bytes_budget() const { return varox::Server::instance().frame_memory(); }

std::string bcam_base::last_image_file() const { return services_->writer.last_file(); }

std::int64_t bcam_base::wait_handoffs_settled(std::int64_t timeout_ms) const {
  const std::int64_t t0 = varox::clock::steady_us();
  // The hand-off lock is the location's; waiting changes nothing of it.
  if (!varox::detail::wait_handoffs_settled(const_cast<bcam_base&>(*this), *services_, timeout_ms)) return -1;
  auto rest = [&] { return std::max<std::int64_t>(0, timeout_ms - (varox::clock::steady_us() - t0) / 1000); };
  // Frames being corrected are still on their way to the consumers too.
  if (!services_->correction.wait_idle(rest())) return -1;
  return rest();
}

bool bcam_base::wait_files_written(std::int64_t timeout_ms) const {
  const std::int64_t rest = wait_handoffs_settled(timeout_ms);
  return rest >= 0 && services_->writer.wait_idle(rest);
}

void bcam_base::set_writer_slowdown_us(std::int64_t us) { services_->writer.slowdown_us = us; }

std::uint64_t bcam_base::current_run() const {
  std::lock_guard<std::mutex> lk(services_->run_mx);
  return services_->run;
}

bool bcam_base::run_is_open(std::uint64_t run) const {
  const Services& s = *services_;
  // The acquisition may have ended the run while its last frame is still
  // with the output thread: the consumers must not end their series before it.
  if (s.handoffs_open.load() > 0 && s.handoff_run.load() == run) return true;
  if (s.correction.holds_run(run)) return true;  // frames of it still being corrected
  std::lock_guard<std::mutex> lk(s.run_mx);
  return s.run_open && s.run == run;
}

// Gives the number of frames placed in the run so far, including any the writer queue then
// refused; 0 for any run but the current one.
std::uint64_t bcam_base::run_frames(std::uint64_t run) const {
  std::lock_guard<std::mutex> lk(services_->run_mx);
  return services_->run == run ? services_->run_index : 0;
}

namespace {

// The registered formats' names, comma-separated.
std::string format_names() {
  std::string names;
  for (const std::string& f : varox::detail::image_writer_formats()) names += (names.empty() ? "" : ", ") + f;
  return names;
}

}  // namespace

bool bcam_base::check_file_format(std::string_view text, std::string* error) {
  if (varox::detail::image_format_known(text)) return true;
  if (error) *error = "unknown file format \"" + std::string(text) + "\" (known: " + format_names() + ")";
  return false;
}

const char* bcam_base::file_format_text() {
  static const std::string text = "FILE.FORMAT file format of SAVE.IMAGE files (" + format_names() + ")";
  return text.c_str();
}

bool bcam_base::check_file_name(std::string_view text, std::string* error) {
  return varox::detail::check_name_template(text, error);
}

// Writes each region of the latest image to its own TIFF file, directly on the calling thread and
// not through the writer queue. A bad region does not stop the others; the first error is what the
// caller gets. The early returns leave the list of last region files as it was.
int bcam_base::camera_write_rois_to_file(img_header* hd) {
  std::vector<varox::Roi> rois = rois_.rois();
  if (rois.empty()) return varox::file_no_rois;
  // Sizes in the header take precedence; without them the location's current image size is used.
  const int width = hd && hd->img_prm.w > 0 ? hd->img_prm.w : image_width.load();
  const int height = hd && hd->img_prm.h > 0 ? hd->img_prm.h : image_height.load();
  const std::uint16_t* px;
  std::size_t cap;
  {
    std::lock_guard<std::mutex> lk(output_mutex);
    // The pointer stays usable after the lock is released, because replaced buffers are kept in
    // services_->retired until the destructor frees them.
    px = image_buf;
    cap = buffer_bytes;
  }
  if (!px || width <= 0 || height <= 0) return varox::file_bad_argument;
  if (static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 2 > cap) {
    varox::printftostderr(name(), "write_rois_to_file(): image %d x %d exceeds the buffer (%zu bytes)", width, height,
                          cap);
    return varox::file_out_of_bounds;
  }
  const std::string dir = data_directory();
  if (!make_dir(name(), dir)) return varox::file_no_directory;
  ImageMeta m = meta_of(*this, hd);
  const std::string base = image_base_name(*this, m);
  int result = varox::file_ok;
  std::vector<std::string> files;
  for (std::size_t k = 0; k < rois.size(); ++k) {
    const varox::Roi& r = rois[k];
    // Corners are 1-based and inclusive, so x1 == width is still inside the image.
    if (r.x1 > width || r.y1 > height) {
      varox::printftostderr(name(), "write_rois_to_file(): region %zu (%d %d %d %d) lies outside the image %d x %d",
                            k + 1, r.x0, r.y0, r.x1, r.y1, width, height);
      if (result == varox::file_ok) result = varox::file_roi_outside;
      continue;
    }
    const int rw = r.x1 - r.x0 + 1, rh = r.y1 - r.y0 + 1;
    std::string desc = describe(*this, m, rw, rh, bytes_per_pixel.load());
    desc += "roi=" + std::to_string(r.x0) + " " + std::to_string(r.y0) + " " + std::to_string(r.x1) + " " +
            std::to_string(r.y1) + "\nroi_index=" + std::to_string(k + 1) + "\n";
    std::string path = (fs::path(dir) / (base + "_roi" + std::to_string(k + 1) + ".tiff")).string();
    std::string written;
    // For region 11 3 20 7 in an image 640 wide, the size is 10 x 5 and the first pixel is at 2 *
    // 640 + 10 = 1290. The full image width is passed as the row stride, so no pixels are copied
    // out first.
    const std::uint16_t* origin =
        px + static_cast<std::size_t>(r.y0 - 1) * static_cast<std::size_t>(width) + static_cast<std::size_t>(r.x0 - 1);
    int w = varox::detail::write_tiff16(name(), path, rw, rh, origin, static_cast<std::size_t>(width), desc,
                                        m.time_us, false, &written);
    if (w == varox::file_ok)
      files.push_back(written);
    else if (result == varox::file_ok)
      result = w;
  }
  std::lock_guard<std::mutex> lk(services_->files_mx);
  services_->last_roi_files = std::move(files);
  return result;
}

// ---- calibration image ----

void bcam_base::camera_set_calib_image(int width, int height, int bpp, const void* pixels) {
  if (!pixels || width <= 0 || height <= 0 || bpp < 1 || bpp > 4) {
    varox::printftostderr(name(), "set_calib_image(): no image (%d x %d, %d bytes per pixel), not kept", width, height,
                          bpp);
    return;
  }
  // Unlike the image files, the background is kept in the depth given, so bpp decides the size.
  const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * bpp;
  if (const std::size_t cap = readable_bytes(*this, pixels); bytes > cap) {
    varox::printftostderr(name(), "set_calib_image(): image %d x %d x %d exceeds the buffer (%zu bytes), not kept",
                          width, height, bpp, cap);
    return;
  }
  // A new object is made for each background and never changed once published; a thread still
  // holding the old one through calib_image() keeps a complete image.
  auto img = std::make_shared<varox::CalibImage>();
  img->width = width;
  img->height = height;
  img->bytes_per_pixel = bpp;
  const auto* p = static_cast<const std::uint8_t*>(pixels);
  img->bytes.assign(p, p + bytes);
  {
    std::lock_guard<std::mutex> lk(services_->calib_mx);
    services_->calib = std::move(img);
  }
  // Set after the pointer is in place, so whoever sees the flag also finds an image.
  services_->calib_present = true;
  services_->calib_dirty = true;
}

bool bcam_base::calib_image_present() const { return services_->calib_present.load(); }

std::shared_ptr<const varox::CalibImage> bcam_base::calib_image() const {
  std::lock_guard<std::mutex> lk(services_->calib_mx);
  return services_->calib;
}

void bcam_base::camera_store_calib_image() {
  // The plain load makes the usual case cheap; the exchange then lets a single caller claim the
  // work. The flag is cleared before the image is fetched, so a background set meanwhile marks
  // itself for another store.
  if (!services_->calib_dirty.load(std::memory_order_relaxed) || !services_->calib_dirty.exchange(false)) return;
  std::shared_ptr<const varox::CalibImage> img = calib_image();
  if (!img) return;
  if (img->bytes_per_pixel != 2) {
    varox::printftostderr(name(), "store_calib_image(): %d bytes per pixel, only 16-bit backgrounds are stored",
                          img->bytes_per_pixel);
    return;
  }
  const std::string dir = data_directory();
  if (!make_dir(name(), dir)) return;
  ImageMeta m{static_cast<std::uint32_t>(frame_counter_.value()), varox::clock::now_us()};
  std::string desc = describe(*this, m, img->width, img->height, img->bytes_per_pixel) + "kind=background\n";
  varox::detail::write_tiff16(name(), calib_file_path(), img->width, img->height, img->pixels16(),
                              static_cast<std::size_t>(img->width), desc, m.time_us, true, nullptr);
}

// Reads the stored background when none is in memory. It is not marked dirty, so it is not written
// straight back to the file it came from.
void bcam_base::camera_load_calib_image() {
  Services& s = *services_;
  if (s.calib_present.load(std::memory_order_relaxed)) return;
  // One attempt per data directory: a missing file is not looked for again
  // on every image.
  const std::uint64_t gen = varox::Server::instance().data_dir_generation() + 1;
  if (s.calib_load_gen.load(std::memory_order_relaxed) == gen) return;
  // Recorded before reading, so a failed read is not repeated until the data directory changes.
  s.calib_load_gen = gen;
  const std::string path = calib_file_path();
  int w = 0, h = 0;
  std::vector<std::uint16_t> px;
  if (!varox::detail::read_tiff16(name(), path, &w, &h, &px, true)) return;
  auto img = std::make_shared<varox::CalibImage>();
  img->width = w;
  img->height = h;
  img->bytes_per_pixel = 2;
  img->bytes.resize(px.size() * 2);
  std::memcpy(img->bytes.data(), px.data(), img->bytes.size());
  {
    std::lock_guard<std::mutex> lk(s.calib_mx);
    // The file was read without the lock; a background set by camera_set_calib_image() in that
    // time is newer and wins.
    if (s.calib) return;  // a new background arrived meanwhile
    s.calib = std::move(img);
  }
  s.calib_present = true;
}
