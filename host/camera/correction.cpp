#include "correction.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>

#include "frame_pipeline.h"
#include "services.h"  // read_tiff16
#include "varox/bcam_base.h"
#include "varox/frame.h"
#include "varox/printing.h"

namespace fs = std::filesystem;

namespace varox::detail {

namespace {

constexpr int max_take_frames = 10000;  // 65535 x 10000 fits the 32-bit sums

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

CorrectionImage image_of(const FrameGeometry& g, std::vector<float> values, std::string source) {
  CorrectionImage c;
  c.width = g.width, c.height = g.height, c.x_start = g.x_start, c.y_start = g.y_start, c.hbin = g.hbin,
  c.vbin = g.vbin;
  c.values = std::move(values);
  c.source = std::move(source);
  return c;
}

std::vector<float> averaged(const std::vector<std::uint32_t>& sums, int count) {
  std::vector<float> v(sums.size());
  for (std::size_t i = 0; i < sums.size(); ++i) v[i] = static_cast<float>(static_cast<double>(sums[i]) / count);
  return v;
}

}  // namespace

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
    else {
      if (error) *error = "\"" + w + "\" is none of stats, files, stream";
      return false;
    }
  }
  if (out) *out = use;
  return true;
}

bool check_correction_file(std::string_view text, std::string* error) {
  auto fail = [&](const char* why) {
    if (error) *error = why;
    return false;
  };
  if (text.empty()) return true;
  const fs::path p{std::string(text)};
  if (p.is_absolute()) return fail("the flat-field file is a path relative to the location's data directory");
  for (const fs::path& part : p)
    if (part == "..") return fail("the flat-field file's path may not leave the data directory (..)");
  return true;
}

bool values_for(const CorrectionImage& ref, const FrameGeometry& g, std::vector<float>* out, std::string* why) {
  const std::size_t w = static_cast<std::size_t>(g.width), h = static_cast<std::size_t>(g.height);
  if (ref.size_only) {
    if (ref.width == g.width && ref.height == g.height) {
      *out = ref.values;
      return true;
    }
  } else if (!ref.whole_sensor) {
    if (ref.width == g.width && ref.height == g.height && ref.x_start == g.x_start && ref.y_start == g.y_start &&
        ref.hbin == g.hbin && ref.vbin == g.vbin) {
      *out = ref.values;
      return true;
    }
  } else if (g.hbin == 1 && g.vbin == 1 && !g.one_line && g.x_start >= 1 && g.y_start >= 1 &&
             g.x_start - 1 + g.width <= ref.width && g.y_start - 1 + g.height <= ref.height) {
    out->resize(w * h);
    for (std::size_t y = 0; y < h; ++y) {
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

std::vector<float> flat_gains(const std::vector<float>& flat) {
  double sum = 0;
  for (float v : flat) sum += v;
  const double mean = flat.empty() ? 0 : sum / static_cast<double>(flat.size());
  std::vector<float> gain(flat.size());
  for (std::size_t i = 0; i < flat.size(); ++i)
    gain[i] = flat[i] > 0 ? static_cast<float>(mean / static_cast<double>(flat[i])) : 0.0f;
  return gain;
}

namespace {

// Clipped to [0, 65535], then rounded to the nearest, ties to even: adding and
// taking away 2^23 leaves no fraction in a float of that range (a quarter
// faster than a call of nearbyint per pixel).
inline std::uint16_t clip_round(float v) {
  constexpr float kShift = 8388608.0f;
  v = std::min(std::max(v, 0.0f), 65535.0f);
  return static_cast<std::uint16_t>((v + kShift) - kShift);
}

template <bool Dark, bool Gain>
void correct_loop(const std::uint16_t* raw, std::size_t n, const float* dark, const float* gain, std::uint16_t* out) {
  for (std::size_t i = 0; i < n; ++i) {
    float v = static_cast<float>(raw[i]);
    if constexpr (Dark) v -= dark[i];
    if constexpr (Gain) v *= gain[i];
    out[i] = clip_round(v);
  }
}

}  // namespace

void correct_pixels(const std::uint16_t* raw, std::size_t n, const float* dark, const float* gain, std::uint16_t* out) {
  if (dark && gain)
    correct_loop<true, true>(raw, n, dark, gain, out);
  else if (dark)
    correct_loop<true, false>(raw, n, dark, gain, out);
  else if (gain)
    correct_loop<false, true>(raw, n, dark, gain, out);
  else
    correct_loop<false, false>(raw, n, dark, gain, out);
}

// ---- CorrectionStage --------------------------------------------------------

bool CorrectionStage::take(Take& t, int wanted, const Frame& raw, const FrameGeometry& g) {
  if (wanted <= 0) {
    if (t.wanted) t = Take{};
    return false;
  }
  wanted = std::min(wanted, max_take_frames);
  // A new request, or frames of another geometry: the take starts again.
  if (wanted != t.wanted || !same_geometry(t.g, g))
    t = Take{wanted, 0, g, std::vector<std::uint32_t>(raw.pixels.size(), 0)};
  for (std::size_t i = 0; i < t.sums.size(); ++i) t.sums[i] += raw.pixels[i];
  return ++t.count >= t.wanted;
}

void CorrectionStage::finish_dark(const FrameGeometry& g) {
  const int n = dark_take_.count;
  dark_taken_ = image_of(g, averaged(dark_take_.sums, n), "the dark of " + std::to_string(n) + " frames");
  dark_take_ = Take{};
  ++generation_;
  cam_->corr_dark_take_.set_value(0);
  if (cam_->corr_dark_.value() != 2) cam_->corr_dark_.set_value(2);
  printftostderr(cam_->name(), "correction: %s taken (%s)", dark_taken_.source.c_str(), geometry_text(g).c_str());
}

void CorrectionStage::finish_flat(const FrameGeometry& g) {
  const int n = flat_take_.count;
  std::vector<float> flat = averaged(flat_take_.sums, n);
  std::string source = "the flat field of " + std::to_string(n) + " frames";
  std::vector<float> dark;
  if (const CorrectionImage* d = dark_in_use(); d && values_for(*d, g, &dark, nullptr)) {
    for (std::size_t i = 0; i < flat.size(); ++i) flat[i] -= dark[i];
    source += " less " + d->source;
  }
  flat_taken_ = image_of(g, flat_gains(flat), source);
  flat_take_ = Take{};
  ++generation_;
  cam_->corr_flat_take_.set_value(0);
  if (cam_->corr_flat_.value() != 2) cam_->corr_flat_.set_value(2);
  printftostderr(cam_->name(), "correction: %s taken (%s)", flat_taken_.source.c_str(), geometry_text(g).c_str());
}

// The file is read where the data directory is, never beyond it (a link
// leading out is refused too).
void CorrectionStage::follow_flat_file() {
  const std::string text = cam_->corr_flat_file_.value();
  if (text == flat_file_text_) return;
  flat_file_text_ = text;
  flat_file_ = CorrectionImage{};
  ++generation_;
  if (text.empty() || !check_correction_file(text, nullptr)) return;
  std::error_code ec;
  const fs::path dir = fs::weakly_canonical(cam_->data_directory(), ec);
  const fs::path path = fs::weakly_canonical(dir / text, ec);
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
}

const CorrectionImage* CorrectionStage::dark_in_use() {
  switch (cam_->corr_dark_.value()) {
    case 1: {
      std::shared_ptr<const CalibImage> img = cam_->calib_image();
      if (!img || img->bytes_per_pixel != 2) return nullptr;
      if (img != background_of_) {
        background_of_ = img;
        background_ = CorrectionImage{};
        background_.width = img->width, background_.height = img->height, background_.whole_sensor = true;
        background_.values.assign(img->pixels16(),
                                  img->pixels16() + static_cast<std::size_t>(img->width) * img->height);
        background_.source = "the background image";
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

const CorrectionImage* CorrectionStage::flat_in_use() const {
  const int which = cam_->corr_flat_.value();
  const CorrectionImage* f = which == 1 ? &flat_file_ : which == 2 ? &flat_taken_ : nullptr;
  return f && !f->values.empty() ? f : nullptr;
}

// The dark and gains for frames of geometry `g`, made again when the
// geometry, the choice or an image changed. False (why_ says why) when a
// chosen one does not fit, or nothing is chosen.
bool CorrectionStage::prepare(const FrameGeometry& g) {
  const CorrectionImage* dark = dark_in_use();
  const CorrectionImage* flat = flat_in_use();
  const int which_dark = cam_->corr_dark_.value(), which_flat = cam_->corr_flat_.value();
  if (prepared_ == generation_ && same_geometry(geometry_, g) && prepared_dark_ == which_dark &&
      prepared_flat_ == which_flat)
    return fits_;
  prepared_ = generation_, geometry_ = g, prepared_dark_ = which_dark, prepared_flat_ = which_flat;
  dark_.clear(), gain_.clear(), why_.clear();
  fits_ = false;
  if (which_dark != 0 && !dark)
    why_ = which_dark == 1 ? "no background image yet (CALIB.MAKE)" : "no dark taken yet (CORR.DARK.TAKE)";
  else if (which_flat != 0 && !flat)
    why_ = which_flat == 1 ? "no flat-field file read (CORR.FLAT.FILE)" : "no flat field taken yet (CORR.FLAT.TAKE)";
  else if (!dark && !flat)
    why_ = "neither a dark nor a flat field chosen (CORR.DARK, CORR.FLAT)";
  else if (dark && !values_for(*dark, g, &dark_, &why_))
    dark_.clear();
  else if (flat && !values_for(*flat, g, &gain_, &why_))
    gain_.clear();
  else {
    fits_ = true;
    why_ = (dark ? "less " + dark->source : std::string()) + (dark && flat ? ", " : "") +
           (flat ? "divided by " + flat->source : std::string());
  }
  return fits_;
}

void CorrectionStage::show_state(const std::string& text) {
  if (text == state_) return;  // a change only: one event, not one a frame
  state_ = text;
  cam_->corr_state_.set_value(text);
}

bool CorrectionStage::taking() const { return cam_->corr_dark_take_.value() > 0 || cam_->corr_flat_take_.value() > 0; }

Corrected CorrectionStage::apply(const std::shared_ptr<const Frame>& raw, FramePipeline& pipeline) {
  std::lock_guard<std::mutex> lk(mx_);
  Corrected out{raw, raw, raw};
  const Frame& f = *raw;
  const FrameGeometry g = geometry_of(f.meta, f.width, f.height);
  if (take(dark_take_, cam_->corr_dark_take_.value(), f, g)) finish_dark(g);
  if (take(flat_take_, cam_->corr_flat_take_.value(), f, g)) finish_flat(g);
  CorrectionUse use;
  if (cam_->corr_on_.value() == 0 || !parse_correction_use(cam_->corr_use_.value(), &use, nullptr)) {
    show_state("off");
    return out;
  }
  if (!use.stats && !use.files && !use.stream) {
    show_state("on, but no consumer takes corrected frames (CORR.USE)");
    return out;
  }
  follow_flat_file();
  if (!prepare(g)) {
    show_state("not applied: " + why_);
    return out;
  }
  show_state("applied: " + why_);
  std::shared_ptr<Frame> c = pipeline.take_frame(f.pixels.size());
  if (!c) c = std::make_shared<Frame>();  // the pool is spent: the queues' own bounds still hold
  c->meta = f.meta;                       // its JSON made afresh, with the correction named
  c->meta.software_correction = why_;
  c->meta.json.freeze();
  c->capture = f.capture, c->capture_id = f.capture_id, c->stats = f.stats, c->stats_regions = f.stats_regions;
  c->width = f.width, c->height = f.height;
  c->corrected = true;
  c->pixels.resize(f.pixels.size());
  correct_pixels(f.pixels.data(), f.pixels.size(), dark_.empty() ? nullptr : dark_.data(),
                 gain_.empty() ? nullptr : gain_.data(), c->pixels.data());
  std::shared_ptr<const Frame> shared = std::move(c);
  if (use.stats) out.stats = shared;
  if (use.files) out.files = shared;
  if (use.stream) out.stream = shared;
  return out;
}

}  // namespace varox::detail

bool bcam_base::check_correction_use(std::string_view text, std::string* error) {
  return varox::detail::parse_correction_use(text, nullptr, error);
}

bool bcam_base::check_correction_file(std::string_view text, std::string* error) {
  return varox::detail::check_correction_file(text, error);
}
