/*
 * Makes dark and flat-field images for camera frames and applies them to copies of the frames.
 * feed_takes() sums raw frames until the requested number is reached and turns them into a dark or
 * into gains; other images come from the background image, a TIFF file or the data directory.
 * setup_for() picks the chosen images, fits them to the frame's geometry and keeps the result
 * until the geometry, the choice or generation_ changes; corrected_frame() then uses it, and
 * in_force() tells which consumers want such frames. Sums are under take_mx_, images and setup
 * under mx_; a finished take locks mx_ while holding take_mx_, so the reverse order would
 * deadlock.
 */
#include "correction.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>

#include "frame_pipeline.h"
#include "services.h"  // read_tiff16
#include "varox/bcam_base.h"
#include "varox/camera_server.h"
#include "varox/clock.h"
#include "varox/frame.h"
#include "varox/printing.h"

namespace fs = std::filesystem;

namespace varox::detail {

namespace {

// Full-scale 16-bit pixels fill a 32-bit sum after 65537 frames; a limit above that would let the
// sums wrap around.
constexpr int max_take_frames = 10000;  // 65535 x 10000 fits the 32-bit sums

// Size alone isn't enough: a region of the same size elsewhere on the sensor covers other pixels,
// so its dark and gains differ.
bool same_geometry(const FrameGeometry& a, const FrameGeometry& b) {
  return a.width == b.width && a.height == b.height && a.x_start == b.x_start && a.y_start == b.y_start &&
         a.hbin == b.hbin && a.vbin == b.vbin;
}

std::string geometry_text(int w, int h, int x, int y, int hbin, int vbin) {
  std::ostringstream o;
  o << w << " x " << h << " from (" << x << ", " << y << ")";
  if (hbin != 1 || vbin != 1) o << " binned " << hbin << " x " << vbin;
  return o.str();
}

std::string geometry_text(const FrameGeometry& g) {
  return geometry_text(g.width, g.height, g.x_start, g.y_start, g.hbin, g.vbin);
}

// Leaves whole_sensor and size_only at their defaults; the caller adds the frame count, time,
// source and name.
CorrectionImage image_of(const FrameGeometry& g, std::vector<float> values, std::string source) {
  CorrectionImage c;
  c.width = g.width, c.height = g.height, c.x_start = g.x_start, c.y_start = g.y_start, c.hbin = g.hbin,
  c.vbin = g.vbin;
  c.values = std::move(values);
  c.source = std::move(source);
  return c;
}

// Divides in double because a sum can reach 655350000, beyond the 16777216 up to which float holds
// every whole number. `count` must not be 0; a finished take has at least one frame.
std::vector<float> averaged(const std::vector<std::uint32_t>& sums, int count) {
  std::vector<float> v(sums.size());
  for (std::size_t i = 0; i < sums.size(); ++i) v[i] = static_cast<float>(static_cast<double>(sums[i]) / count);
  return v;
}

}  // namespace

// Words may be parted by commas or blanks, and repeats do no harm: "stats, live" sets two flags.
// Empty text is valid and selects no consumer. On an unknown word `out` stays untouched; both
// pointers may be null.
bool parse_correction_use(std::string_view text, CorrectionUse* out, std::string* error) {
  CorrectionUse use;
  std::string words(text);
  std::replace(words.begin(), words.end(), ',', ' ');
  std::istringstream in(words);
  for (std::string w; in >> w;) {
    if (w == "stats")
      use.stats = true;
    else if (w == "files")
      use.files = true;
    else if (w == "stream")
      use.stream = true;
    else if (w == "live")
      use.live = true;
    else {
      if (error) *error = "\"" + w + "\" is none of stats, files, stream, live";
      return false;
    }
  }
  if (out) *out = use;
  return true;
}

// Looks at the text alone, not at the disk; links are resolved later, in follow_flat_file(). Empty
// text passes and means no file.
bool check_correction_file(std::string_view text, std::string* error) {
  auto fail = [&](const char* why) {
    if (error) *error = why;
    return false;
  };
  if (text.empty()) return true;
  const fs::path p{std::string(text)};
  if (p.is_absolute()) return fail("the flat-field file is a path relative to the location's data directory");
  // Compares whole path components, so a name like "a..b.tif" passes, while "x/../y.tif" is
  // refused even though it would end up inside.
  for (const fs::path& part : p)
    if (part == "..") return fail("the flat-field file's path may not leave the data directory (..)");
  return true;
}

// Fits a reference image to a frame in one of three ways: by size alone, by exact geometry, or by
// cutting the region out of a whole-sensor image. `out` is written on success only, `why` on
// failure only, and `why` may be null.
bool values_for(const CorrectionImage& ref, const FrameGeometry& g, std::vector<float>* out, std::string* why) {
  const std::size_t w = static_cast<std::size_t>(g.width), h = static_cast<std::size_t>(g.height);
  if (ref.size_only) {
    if (ref.width == g.width && ref.height == g.height) {
      *out = ref.values;
      return true;
    }
  } else if (!ref.whole_sensor) {
    // An image of a region is used for that very region and binning; it isn't cut down for a
    // smaller region inside it.
    if (ref.width == g.width && ref.height == g.height && ref.x_start == g.x_start && ref.y_start == g.y_start &&
        ref.hbin == g.hbin && ref.vbin == g.vbin) {
      *out = ref.values;
      return true;
    }
  } else if (g.hbin == 1 && g.vbin == 1 && !g.one_line && g.x_start >= 1 && g.y_start >= 1 &&
             g.x_start - 1 + g.width <= ref.width && g.y_start - 1 + g.height <= ref.height) {
    // The region is known to lie within the image here, and the frame is unbinned, so each of its
    // pixels has one counterpart in the image.
    out->resize(w * h);
    for (std::size_t y = 0; y < h; ++y) {
      // Starts count from 1, hence the - 1. With an image 1000 wide and a region starting at (11,
      // 21), the first row begins at 20 * 1000 + 10 = 20010.
      const float* row =
          ref.values.data() + (static_cast<std::size_t>(g.y_start - 1) + y) * ref.width + (g.x_start - 1);
      std::copy(row, row + w, out->data() + y * w);
    }
    return true;
  }
  if (why)
    *why = ref.source + " (" +
           (ref.whole_sensor ? std::to_string(ref.width) + " x " + std::to_string(ref.height) + " of the whole sensor"
                             : geometry_text(ref.width, ref.height, ref.x_start, ref.y_start, ref.hbin, ref.vbin)) +
           ") does not fit the frame (" + geometry_text(g) + ")";
  return false;
}

// Turns a flat into factors that bring each pixel to the mean: 100, 200 and 300 have the mean 200
// and give 2, 1 and 0.667. A pixel at or below 0 gets gain 0 instead of a division by zero or a
// negative factor, but still counts in the mean.
std::vector<float> flat_gains(const std::vector<float>& flat) {
  double sum = 0;
  for (float v : flat) sum += v;
  const double mean = flat.empty() ? 0 : sum / static_cast<double>(flat.size());
  std::vector<float> gain(flat.size());
  for (std::size_t i = 0; i < flat.size(); ++i)
    gain[i] = flat[i] > 0 ? static_cast<float>(mean / static_cast<double>(flat[i])) : 0.0f;
  return gain;
}

// ---- CorrectionImages -------------------------------------------------------

bool CorrectionImages::take(Take& t, int wanted, const Frame& raw, const FrameGeometry& g) {
  // A request taken back drops the partial sums; the test of t.wanted spares an idle take the
  // reset at each frame.
  if (wanted <= 0) {
    if (t.wanted) t = Take{};
    return false;
  }
  // Cut before the comparison below: a request for 20000 must compare equal to the stored 10000,
  // or the take would start again at every frame.
  wanted = std::min(wanted, max_take_frames);
  // A new request, or frames of another geometry: the take starts again.
  if (wanted != t.wanted || !same_geometry(t.g, g))
    t = Take{wanted, 0, g, std::vector<std::uint32_t>(raw.pixels.size(), 0)};
  for (std::size_t i = 0; i < t.sums.size(); ++i) t.sums[i] += raw.pixels[i];
  // True from the completing frame on, so the caller has to reset the take, as finish_dark() and
  // finish_flat() do.
  return ++t.count >= t.wanted;
}

// The dark comes first on purpose of order: when both takes end on the same frame, finish_flat()
// already finds the new dark and subtracts it.
void CorrectionImages::feed_takes(const Frame& raw, const FrameGeometry& g) {
  std::lock_guard<std::mutex> lk(take_mx_);
  if (take(dark_take_, cam_->corr_dark_take_.value(), raw, g)) finish_dark(g);
  if (take(flat_take_, cam_->corr_flat_take_.value(), raw, g)) finish_flat(g);
}

void CorrectionImages::finish_dark(const FrameGeometry& g) {
  const int n = dark_take_.count;
  CorrectionImage dark = image_of(g, averaged(dark_take_.sums, n), "");
  dark.frames = n;
  // Frame count and time go in before the source and name are made, since both functions are given
  // the image.
  dark.taken_us = clock::now_us();
  dark.source = taken_source("dark", dark);
  dark.name = taken_name(dark);
  dark_take_ = Take{};
  // Done before mx_ is taken, so that prepare() doesn't wait while the image is being kept.
  keep_correction_image(*cam_, "dark", dark, dark.values);
  const std::string said = dark.source;
  {
    std::lock_guard<std::mutex> lk(mx_);
    dark_taken_ = std::move(dark);
    dark_kept_why_.clear();
    // Makes prepare() build a new setup at the next frame instead of reusing the cached one.
    ++generation_;
  }
  // Ends the request; left above 0, it would start another take with the next frame. By now the
  // image is in place.
  cam_->corr_dark_take_.set_value(0);
  // 2 selects the image taken last in dark_in_use(), so a fresh dark is used without a further
  // step.
  if (cam_->corr_dark_.value() != 2) cam_->corr_dark_.set_value(2);
  printftostderr(cam_->name(), "correction: %s (%s)", said.c_str(), geometry_text(g).c_str());
}

void CorrectionImages::finish_flat(const FrameGeometry& g) {
  const int n = flat_take_.count;
  std::vector<float> flat = averaged(flat_take_.sums, n);
  flat_take_ = Take{};
  std::string less;
  {
    // dark_in_use() may rebuild background_, and its result points into members guarded by mx_, so
    // the lock is held until the subtraction is done.
    std::lock_guard<std::mutex> lk(mx_);
    std::vector<float> dark;
    // Without a dark in use, or with one that doesn't fit, the flat keeps its offset and `less`
    // stays empty. A pixel averaging 1100 with a dark of 100 goes on as 1000.
    if (const CorrectionImage* d = dark_in_use(); d && values_for(*d, g, &dark, nullptr)) {
      for (std::size_t i = 0; i < flat.size(); ++i) flat[i] -= dark[i];
      less = d->source;
    }
  }
  CorrectionImage taken = image_of(g, flat_gains(flat), "");
  taken.frames = n;
  taken.taken_us = clock::now_us();
  taken.less = less;
  taken.source = taken_source("flat field", taken);
  taken.name = taken_name(taken);
  // What is kept is the averaged flat itself, not the gains: load_kept() runs flat_gains() on what
  // it reads, and kept gains would be inverted there.
  keep_correction_image(*cam_, "flat", taken, flat);
  const std::string said = taken.source;
  {
    std::lock_guard<std::mutex> lk(mx_);
    flat_taken_ = std::move(taken);
    flat_kept_why_.clear();
    ++generation_;
  }
  cam_->corr_flat_take_.set_value(0);
  if (cam_->corr_flat_.value() != 2) cam_->corr_flat_.set_value(2);
  printftostderr(cam_->name(), "correction: %s (%s)", said.c_str(), geometry_text(g).c_str());
}

// The dark and flat taken last, kept in the data directory: looked for once
// per data directory, and used when they fit the sensor.
void CorrectionImages::load_kept() {
  // The + 1 keeps the number from being 0, so a kept_gen_ of 0 can't pass for a directory already
  // searched.
  const std::uint64_t gen = Server::instance().data_dir_generation() + 1;
  if (kept_gen_ == gen) return;
  // Noted before the search, so a missing or unreadable image isn't looked for again at each
  // frame.
  kept_gen_ = gen;
  const struct {
    const char* kind;
    CorrectionImage* image;
    std::string* why;
    bool flat;
  } kept[] = {{"dark", &dark_taken_, &dark_kept_why_, false}, {"flat", &flat_taken_, &flat_kept_why_, true}};
  for (const auto& k : kept) {
    // An image in memory wins over the kept one, also after a change of the data directory.
    if (!k.image->values.empty()) continue;  // one taken meanwhile
    CorrectionImage img;
    k.why->clear();
    // A reason left in `why` is what missing() later shows in place of "no dark taken yet" or its
    // flat counterpart.
    if (!load_correction_image(*cam_, k.kind, &img, k.why)) continue;
    if (k.flat) img.values = flat_gains(img.values);
    *k.image = std::move(img);
    ++generation_;
  }
}

// The file is read where the data directory is, never beyond it (a link
// leading out is refused too).
void CorrectionImages::follow_flat_file() {
  const std::string text = cam_->corr_flat_file_.value();
  if (text == flat_file_text_) return;
  // Remembered before the file is read: a file that fails isn't tried again at each frame, and one
  // replaced under the same name isn't read again until the text changes.
  flat_file_text_ = text;
  // Emptied first, so that each early return below leaves no flat rather than the previous file's.
  flat_file_ = CorrectionImage{};
  ++generation_;
  if (text.empty() || !check_correction_file(text, nullptr)) return;
  std::error_code ec;
  const fs::path dir = fs::weakly_canonical(cam_->data_directory(), ec);
  const fs::path path = fs::weakly_canonical(dir / text, ec);
  // Compares component by component, not as strings: for the directory /data/cam the path
  // /data/cam2/f.tif stops at "cam2" and is refused, though its text begins alike.
  const auto [end, _] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  if (ec || end != dir.end()) {
    printftostderr(cam_->name(), "correction: the flat field %s lies outside the data directory", text.c_str());
    return;
  }
  int w = 0, h = 0;
  std::vector<std::uint16_t> px;
  if (!read_tiff16(cam_->name(), path.string(), &w, &h, &px, false)) return;
  std::vector<float> flat(px.begin(), px.end());
  flat_file_.width = w, flat_file_.height = h;
  // A flat of the whole sensor fits every unbinned region; any other fits
  // frames of its geometry, taken as that of the frames in force.
  flat_file_.whole_sensor = w == cam_->detector_width && h == cam_->detector_height;
  flat_file_.size_only = !flat_file_.whole_sensor;
  flat_file_.values = flat_gains(flat);
  flat_file_.source = "the flat field " + text;
  flat_file_.name = "file " + text;
}

// 1 selects the background image, 2 the dark taken last, anything else none. Call it under mx_;
// the pointer is good only while the lock is held.
const CorrectionImage* CorrectionImages::dark_in_use() {
  switch (cam_->corr_dark_.value()) {
    case 1: {
      std::shared_ptr<const CalibImage> img = cam_->calib_image();
      if (!img || img->bytes_per_pixel != 2) return nullptr;
      // A change is told by the pointer. background_of_ keeps the old image alive, so a new one
      // can't turn up at the same address and go unnoticed.
      if (img != background_of_) {
        background_of_ = img;
        background_ = CorrectionImage{};
        background_.width = img->width, background_.height = img->height, background_.whole_sensor = true;
        background_.values.assign(img->pixels16(),
                                  img->pixels16() + static_cast<std::size_t>(img->width) * img->height);
        background_.source = "the background image";
        background_.name = "background image";
        ++generation_;
      }
      return &background_;
    }
    case 2:
      return dark_taken_.values.empty() ? nullptr : &dark_taken_;
    default:
      return nullptr;
  }
}

// Like dark_in_use(), with 1 for the file and 2 for the flat taken last; an image without values
// counts as none. The pointer is good only under mx_.
const CorrectionImage* CorrectionImages::flat_in_use() const {
  const int which = cam_->corr_flat_.value();
  const CorrectionImage* f = which == 1 ? &flat_file_ : which == 2 ? &flat_taken_ : nullptr;
  return f && !f->values.empty() ? f : nullptr;
}

namespace {

// Why a chosen dark or flat is not there.
std::string missing(int which_dark, bool dark, const std::string& dark_why, int which_flat, bool flat,
                    const std::string& flat_why) {
  // A chosen image that isn't there stops the whole correction, even when the other is ready; the
  // dark is reported first. An empty result means that what was chosen is present.
  if (which_dark != 0 && !dark) {
    if (which_dark == 1) return "no background image yet (CALIB.MAKE)";
    return dark_why.empty() ? "no dark taken yet (CORR.DARK.TAKE)" : dark_why;
  }
  if (which_flat != 0 && !flat) {
    if (which_flat == 1) return "no flat-field file read (CORR.FLAT.FILE)";
    return flat_why.empty() ? "no flat field taken yet (CORR.FLAT.TAKE)" : flat_why;
  }
  if (!dark && !flat) return "neither a dark nor a flat field chosen (CORR.DARK, CORR.FLAT)";
  return "";
}

}  // namespace

// The dark and gains for frames of geometry `g`, made again when the
// geometry, the choice or an image changed. Under mx_.
std::shared_ptr<const CorrectionSetup> CorrectionImages::prepare(const FrameGeometry& g) {
  // These two and dark_in_use() can raise generation_, so they have to run before it is compared
  // with prepared_ below.
  load_kept();
  follow_flat_file();
  const CorrectionImage* dark = dark_in_use();
  const CorrectionImage* flat = flat_in_use();
  const int which_dark = cam_->corr_dark_.value(), which_flat = cam_->corr_flat_.value();
  if (setup_ && prepared_ == generation_ && same_geometry(setup_->g, g) && prepared_dark_ == which_dark &&
      prepared_flat_ == which_flat)
    return setup_;
  // Noted whether or not the setup will apply, so a mismatch is cached too and isn't worked out
  // afresh at each frame.
  prepared_ = generation_, prepared_dark_ = which_dark, prepared_flat_ = which_flat;
  // A new object each time: setups handed out earlier may still be in use and must not change
  // under their holders.
  auto s = std::make_shared<CorrectionSetup>();
  s->g = g;
  s->what = missing(which_dark, dark, dark_kept_why_, which_flat, flat, flat_kept_why_);
  // Stops at the first image that doesn't fit, whose reason values_for() leaves in s->what.
  if (s->what.empty() && (!dark || values_for(*dark, g, &s->dark, &s->what)) &&
      (!flat || values_for(*flat, g, &s->gain, &s->what))) {
    s->applies = true;
    s->what = (dark ? "less " + dark->source : std::string()) + (dark && flat ? ", " : "") +
              (flat ? "divided by " + flat->source : std::string());
    s->dark_name = dark ? dark->name : "";
    s->flat_name = flat ? flat->name : "";
  }
  // The dark may have been filled before the flat failed; it is dropped so that no half correction
  // remains.
  if (!s->applies) s->dark.clear(), s->gain.clear();
  setup_ = std::move(s);
  return setup_;
}

// The result is not null even when nothing can be applied; `applies` tells. The state is shown
// after mx_ is released.
std::shared_ptr<const CorrectionSetup> CorrectionImages::setup_for(const FrameGeometry& g) {
  std::shared_ptr<const CorrectionSetup> s;
  {
    std::lock_guard<std::mutex> lk(mx_);
    s = prepare(g);
  }
  show_state((s->applies ? "applied: " : "not applied: ") + s->what);
  return s;
}

void CorrectionImages::show_state(const std::string& text) {
  std::lock_guard<std::mutex> lk(state_mx_);
  // Stored even when the text is unchanged; in_force() reads this flag to skip the lock.
  off_shown_.store(text == "off", std::memory_order_relaxed);
  if (text == state_) return;  // a change only: one event, not one a frame
  state_ = text;
  cam_->corr_state_.set_value(text);
}

bool CorrectionImages::taking() const { return cam_->corr_dark_take_.value() > 0 || cam_->corr_flat_take_.value() > 0; }

CorrectionUse CorrectionImages::in_force() {
  CorrectionUse use;
  if (cam_->corr_on_.value() == 0) {
    if (!off_shown_.load(std::memory_order_relaxed)) show_state("off");  // no lock a frame once it is shown
    return use;
  }
  const std::string text = cam_->corr_use_.value();
  {
    std::lock_guard<std::mutex> lk(use_mx_);
    // The text is parsed only when it changes. One that doesn't parse selects no consumer rather
    // than leaving the previous choice in force.
    if (text != use_text_) {
      use_text_ = text;
      if (!parse_correction_use(text, &use_, nullptr)) use_ = CorrectionUse{};  // checked when written
    }
    use = use_;
  }
  // With a consumer selected the state is left alone here; setup_for() then shows it.
  if (!use.any()) show_state("on, but no consumer takes corrected frames (CORR.USE)");
  return use;
}

// Leaves `f` as it is and returns a separate frame. `setup` must apply and be made for the
// geometry of `f`, since prepare() empties the dark and gains of one that doesn't.
std::shared_ptr<const Frame> corrected_frame(const Frame& f, const CorrectionSetup& setup, FramePipeline& pipeline) {
  std::shared_ptr<Frame> c = pipeline.take_frame(f.pixels.size());
  if (!c) c = std::make_shared<Frame>();  // the pool is spent: the queues' own bounds still hold
  c->meta = f.meta;                       // its JSON made afresh, with the correction named
  c->meta.software_correction = setup.what;
  c->meta.correction_dark = setup.dark_name;
  c->meta.correction_flat = setup.flat_name;
  c->meta.json.freeze();
  // The copy keeps the capture id, by which the capture's ledger counts a frame.
  c->capture = f.capture, c->capture_id = f.capture_id, c->stats = f.stats, c->stats_regions = f.stats_regions;
  c->width = f.width, c->height = f.height;
  c->corrected = true;
  // A frame from the pool may come with another size, so it is resized before its pixels are
  // written.
  c->pixels.resize(f.pixels.size());
  setup.correct(f.pixels.data(), f.pixels.size(), c->pixels.mutable_data());
  return c;
}

}  // namespace varox::detail

// Passes no place for the result: the text is only checked here, by the same parser in_force()
// uses.
bool bcam_base::check_correction_use(std::string_view text, std::string* error) {
  return varox::detail::parse_correction_use(text, nullptr, error);
}

bool bcam_base::check_correction_file(std::string_view text, std::string* error) {
  return varox::detail::check_correction_file(text, error);
}
