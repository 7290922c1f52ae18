// Flat-field and background correction in software: corrected frames against
// numpy's on the same pixels (a dark and a flat averaged from frames, the
// sensor's background image, a flat-field file), the consumers that take
// corrected frames and those that keep raw ones, and what is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "correction.h"
#include "fake_camera.h"
#include "frame_pipeline.h"
#include "services.h"
#include "varox/eq_data.h"
#include "varox/frame.h"

using fake::FakeCamera;
using fake::TempDir;
using nlohmann::json;
namespace fs = std::filesystem;
namespace vd = varox::detail;

namespace {

constexpr int SW = 64, SH = 40;                // the sensor
constexpr int W = 48, H = 32, XS = 5, YS = 3;  // the frames: a region of it
constexpr std::int64_t kWaitMs = 3600 * 1000;  // an hour of clock time

std::vector<std::uint16_t> pattern(int w, int h, int base, int spread, int seed) {
  std::vector<std::uint16_t> px(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      px[static_cast<std::size_t>(y) * w + x] =
          static_cast<std::uint16_t>(base + (x * 7 + y * 13 + seed * 31) % spread);
  return px;
}

std::shared_ptr<const varox::Frame> frame_of(const std::vector<std::uint16_t>& px, int hbin = 1) {
  auto f = std::make_shared<varox::Frame>();
  f->width = W / hbin, f->height = H;
  f->pixels.assign(px.begin(), px.begin() + static_cast<std::ptrdiff_t>(f->width) * H);
  f->meta.x_start = XS, f->meta.y_start = YS, f->meta.hbin = hbin, f->meta.vbin = 1, f->meta.bit_depth = 16;
  return f;
}

struct Fixture {
  Fixture() : cam("CORRCAM", SW, SH) {
    varox::Server::instance().set_data_dir(dir.path());
    cam.save_files_.set_value(0);
    cam.online();
    cam.detector_width = SW, cam.detector_height = SH;  // as a camera class describes its sensor
  }
  ~Fixture() { varox::Server::instance().set_data_dir(""); }

  int write(D_fct& p, const std::string& text) { return fake::client_write(p, text, &cam, &why); }
  std::string save(const std::string& name, const std::vector<std::uint16_t>& px) {
    const std::string file = dir.path() + "/" + name;
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(px.data()), px.size() * 2);
    return file;
  }

  TempDir dir;
  FakeCamera cam;
  std::string why;
  vd::FramePipeline pipeline{std::size_t{64} << 20};
};

// The frame the consumers of corrected frames take: the corrected copy when
// the correction applies, else the raw one.
std::shared_ptr<const varox::Frame> corrected(vd::CorrectionImages& images,
                                              const std::shared_ptr<const varox::Frame>& raw,
                                              vd::FramePipeline& pipeline) {
  const auto setup = images.setup_for(vd::geometry_of(raw->meta, raw->width, raw->height));
  return setup->applies ? vd::corrected_frame(*raw, *setup, pipeline) : raw;
}

void feed(vd::CorrectionImages& images, const std::shared_ptr<const varox::Frame>& raw) {
  images.feed_takes(*raw, vd::geometry_of(raw->meta, raw->width, raw->height));
}

// numpy's corrected frames for the case, or null (with the reason) without numpy.
json numpy_corrected(const std::string& dir, const json& c, std::string* why) {
  std::ofstream(dir + "/case.json") << c.dump();
  const std::string cmd = "/usr/bin/python3 " QCAM_CORRECTION_CHECKER " " + dir + "/case.json > " + dir + "/numpy.json";
  const int rc = std::system(cmd.c_str());
  if (rc != 0) {
    *why = WIFEXITED(rc) && WEXITSTATUS(rc) == 77 ? "numpy is not installed (python3-numpy)"
                                                  : "the checker failed: " + cmd;
    return nullptr;
  }
  std::ifstream in(dir + "/numpy.json");
  return json::parse(in);
}

// Takes four dark frames, then three flat frames (their dark subtracted), one
// with a pixel below the dark (no gain there), noting them in the case `c`.
void take_dark_and_flat(Fixture& f, vd::CorrectionImages& stage, json* c) {
  f.cam.corr_dark_take_.set_value(4);
  for (int i = 0; i < 4; ++i) {
    const auto px = pattern(W, H, 100, 20, 10 + i);
    (*c)["dark_frames"].push_back(f.save("dark" + std::to_string(i) + ".raw", px));
    feed(stage, frame_of(px));
  }
  EXPECT_EQ(f.cam.corr_dark_take_.value(), 0) << "taken";
  EXPECT_EQ(f.cam.corr_dark_.value(), 2) << "the dark taken is in use";
  f.cam.corr_flat_take_.set_value(3);
  for (int i = 0; i < 3; ++i) {
    auto px = pattern(W, H, 1000, 600, 20 + i);
    px[5] = 50;
    (*c)["flat_frames"].push_back(f.save("flat" + std::to_string(i) + ".raw", px));
    feed(stage, frame_of(px));
  }
  EXPECT_EQ(f.cam.corr_flat_.value(), 2);
}

}  // namespace

TEST(Correction, CorrectedFramesAreNumpysForEachDarkAndFlat) {
  Fixture f;
  vd::CorrectionImages stage(&f.cam);
  json c = {{"width", W}, {"height", H}, {"x_start", XS}, {"y_start", YS}, {"sensor_width", SW}, {"sensor_height", SH}};
  const std::vector<std::uint16_t> background = pattern(SW, SH, 90, 40, 1);
  f.cam.camera_set_calib_image(SW, SH, 2, background.data());
  c["background"] = f.save("background.raw", background);
  // A flat-field file of the whole sensor with a dead pixel (no gain: 0 after correction).
  std::vector<std::uint16_t> flat_file = pattern(SW, SH, 800, 400, 2);
  flat_file[(YS - 1 + 2) * SW + (XS - 1 + 3)] = 0;
  ASSERT_EQ(
      vd::write_tiff16("test", f.dir.path() + "/CORRCAM/flat.tiff", SW, SH, flat_file.data(), SW, "", 0, true, nullptr),
      0);
  c["flat_file"] = f.save("flat_file.raw", flat_file);

  take_dark_and_flat(f, stage, &c);

  // Frames corrected with each choice; a bright one clips at the top, a dark one at 0.
  ASSERT_EQ(f.write(f.cam.corr_use_, "stats, files"), 0) << f.why;
  f.cam.corr_on_.set_value(1);
  const struct {
    int dark, flat;
    const char *dark_name, *flat_name;
    int base, spread;
  } steps[] = {{2, 2, "taken", "taken", 300, 2000},
               {2, 2, "taken", "taken", 64000, 1535},
               {1, 1, "background", "file", 50, 100},
               {0, 2, "none", "taken", 500, 500},
               {1, 0, "background", "none", 80, 60}};
  std::vector<std::shared_ptr<const varox::Frame>> ours;
  for (std::size_t k = 0; k < std::size(steps); ++k) {
    const auto& s = steps[k];
    f.cam.corr_dark_.set_value(s.dark), f.cam.corr_flat_.set_value(s.flat);
    if (s.flat == 1) {
      ASSERT_EQ(f.write(f.cam.corr_flat_file_, "flat.tiff"), 0) << f.why;
    }
    const auto px = pattern(W, H, s.base, s.spread, 40 + static_cast<int>(k));
    c["steps"].push_back(
        {{"frame", f.save("frame" + std::to_string(k) + ".raw", px)}, {"dark", s.dark_name}, {"flat", s.flat_name}});
    const auto raw = frame_of(px);
    const auto out = corrected(stage, raw, f.pipeline);
    EXPECT_NE(out, raw) << k << ": " << f.cam.corr_state_.value();
    EXPECT_TRUE(out->corrected);
    EXPECT_EQ(f.cam.corr_state_.value().rfind("applied: ", 0), 0u) << f.cam.corr_state_.value();
    ours.push_back(out);
  }
  std::string why;
  const json want = numpy_corrected(f.dir.path(), c, &why);
  if (want.is_null()) GTEST_SKIP() << why;
  ASSERT_EQ(want.size(), ours.size());
  for (std::size_t k = 0; k < ours.size(); ++k) {
    ASSERT_EQ(want[k].size(), ours[k]->pixels.size());
    int differ = 0;
    for (std::size_t i = 0; i < ours[k]->pixels.size(); ++i)
      if (ours[k]->pixels[i] != want[k][i].get<int>() && ++differ <= 3)
        ADD_FAILURE() << "step " << k << " pixel " << i << ": " << ours[k]->pixels[i] << ", numpy " << want[k][i];
    EXPECT_EQ(differ, 0) << "step " << k;
  }
  EXPECT_EQ(ours[2]->pixels[2 * W + 3], 0) << "the dead pixel of the flat-field file";
  EXPECT_GT(std::count(ours[1]->pixels.begin(), ours[1]->pixels.end(), 65535), 0) << "clipped at the top";
  EXPECT_GT(std::count(ours[4]->pixels.begin(), ours[4]->pixels.end(), 0), 0) << "clipped at 0 below the dark";
}

TEST(Correction, RefusedSettingsAndFramesItDoesNotFit) {
  Fixture f;
  const struct {
    D_fct* prop;
    const char* text;
    const char* reason;  // null: taken
  } writes[] = {
      {&f.cam.corr_use_, "stats bogus", "none of stats, files, stream, live"},
      {&f.cam.corr_use_, "live stats", nullptr},
      {&f.cam.corr_use_, "files,stream", nullptr},
      {&f.cam.corr_use_, "", nullptr},
      {&f.cam.corr_flat_file_, "/etc/flat.tiff", "relative to the location's data directory"},
      {&f.cam.corr_flat_file_, "../flat.tiff", "may not leave the data directory"},
      {&f.cam.corr_flat_file_, "flats/../../flat.tiff", "may not leave the data directory"},
      {&f.cam.corr_flat_file_, "flats/flat.tiff", nullptr},
  };
  for (const auto& w : writes) {
    const int error = f.write(*w.prop, w.text);
    if (w.reason) {
      EXPECT_NE(error, 0) << w.text;
      EXPECT_NE(f.why.find(w.reason), std::string::npos) << w.text << ": " << f.why;
    } else {
      EXPECT_EQ(error, 0) << w.text << ": " << f.why;
    }
  }

  vd::CorrectionImages stage(&f.cam);
  ASSERT_EQ(f.write(f.cam.corr_use_, "stats"), 0);
  f.cam.corr_on_.set_value(1);
  // A flat-field file reached through a link that leads out of the data directory is not read.
  TempDir elsewhere;
  const std::vector<std::uint16_t> flat = pattern(W, H, 800, 100, 3);
  ASSERT_EQ(vd::write_tiff16("test", elsewhere.path() + "/flat.tiff", W, H, flat.data(), W, "", 0, true, nullptr), 0);
  fs::create_directories(f.cam.data_directory());
  fs::create_symlink(elsewhere.path() + "/flat.tiff", f.cam.data_directory() + "/out.tiff");
  ASSERT_EQ(f.write(f.cam.corr_flat_file_, "out.tiff"), 0) << f.why;
  f.cam.corr_flat_.set_value(1);
  const auto raw = frame_of(pattern(W, H, 300, 100, 4));
  EXPECT_EQ(corrected(stage, raw, f.pipeline), raw);
  EXPECT_EQ(f.cam.corr_state_.value(), "not applied: no flat-field file read (CORR.FLAT.FILE)");

  // The sensor's background image fits unbinned frames only.
  const std::vector<std::uint16_t> background = pattern(SW, SH, 90, 40, 1);
  f.cam.camera_set_calib_image(SW, SH, 2, background.data());
  f.cam.corr_flat_.set_value(0), f.cam.corr_dark_.set_value(1);
  const auto binned = frame_of(pattern(W, H, 300, 100, 5), 2);
  EXPECT_EQ(corrected(stage, binned, f.pipeline), binned);
  EXPECT_EQ(f.cam.corr_state_.value(),
            "not applied: the background image (64 x 40 of the whole sensor) does not fit the frame (24 x 32 from "
            "(5, 3) binned 2 x 1)");
  const auto out = corrected(stage, raw, f.pipeline);
  EXPECT_NE(out, raw) << f.cam.corr_state_.value();
  EXPECT_EQ(f.cam.corr_state_.value(), "applied: less the background image");
  EXPECT_EQ(out->meta.software_correction, "less the background image");
  EXPECT_EQ(out->meta.correction_dark, "background image");
  EXPECT_EQ(out->meta.correction_flat, "");
  f.cam.corr_on_.set_value(0);
  EXPECT_FALSE(stage.in_force().stats);
  EXPECT_EQ(f.cam.corr_state_.value(), "off");
}

// Frames handed over by the camera: the files keep the raw pixels unless
// CORR.USE names them, the statistics take the corrected ones.
TEST(Correction, FilesKeepRawFramesUnlessAskedTheStatisticsTakeCorrectedOnes) {
  Fixture f;
  auto hand_over = [&](const std::vector<std::uint16_t>& px) {
    std::copy(px.begin(), px.end(), f.cam.image_buf);
    f.cam.frame_counter_.set_value(f.cam.frame_counter_.value() + 1);
    EXPECT_EQ(f.cam.camera_write_image_to_file(SW, SH, 2, f.cam.image_buf, nullptr), 0);
    EXPECT_TRUE(f.cam.wait_files_written(kWaitMs));
    EXPECT_TRUE(f.cam.wait_stats_idle(kWaitMs));
  };
  fs::create_directories(f.cam.data_directory());
  auto files = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(f.cam.data_directory()))
      if (e.path().extension() == ".tiff") names.insert(e.path().string());
    return names;
  };
  auto newest_file = [&](std::set<std::string>* seen) {
    std::vector<std::uint16_t> px;
    for (const std::string& name : files())
      if (seen->insert(name).second) {
        int w = 0, h = 0;
        EXPECT_TRUE(vd::read_tiff16("test", name, &w, &h, &px, false)) << name;
      }
    return px;
  };
  // A dark of two frames, taken from the frames the camera hands over even
  // while no consumer wants them (the take wants every frame).
  const auto d1 = pattern(SW, SH, 100, 10, 1), d2 = pattern(SW, SH, 100, 10, 2);
  f.cam.save_files_.set_value(0), f.cam.stats_on_.set_value(0);
  EXPECT_EQ(f.cam.save_image_.value(), 0);
  f.cam.corr_dark_take_.set_value(2);
  EXPECT_EQ(f.cam.save_image_.value(), 1) << "the camera is asked for every frame";
  hand_over(d1), hand_over(d2);
  EXPECT_EQ(f.cam.corr_dark_.value(), 2);
  EXPECT_EQ(f.cam.save_image_.value(), 0);
  f.cam.save_files_.set_value(1), f.cam.stats_on_.set_value(1);
  std::vector<float> dark(d1.size());
  for (std::size_t i = 0; i < dark.size(); ++i) dark[i] = static_cast<float>((d1[i] + d2[i]) / 2.0);
  std::set<std::string> seen = files();

  f.cam.corr_on_.set_value(1);  // CORR.USE "stats" by default
  for (const char* use : {"stats", "stats files"}) {
    ASSERT_EQ(f.write(f.cam.corr_use_, use), 0) << f.why;
    const auto px = pattern(SW, SH, 400, 300, 7);
    hand_over(px);
    std::vector<std::uint16_t> corrected(px.size());
    vd::correct_pixels(px.data(), px.size(), dark.data(), nullptr, corrected.data());
    double sum = 0;
    for (std::uint16_t v : corrected) sum += v;
    EXPECT_EQ(f.cam.stats_values_[0].values()[vd::f_sum], sum) << use << ": the statistics of the corrected pixels";
    EXPECT_EQ(newest_file(&seen), std::string(use) == "stats" ? px : corrected) << use;
  }
}

// Every loop the processor has gives the pixels of plain scalar arithmetic:
// clipped to [0, 65535] (a NaN to 0), rounded to the nearest with ties to
// even, with or without a dark and a flat, over a length that is no multiple
// of a vector's.
TEST(Correction, EveryPixelLoopGivesThePlainArithmeticsPixels) {
  constexpr std::size_t n = 1037;
  std::vector<std::uint16_t> raw(n);
  std::vector<float> dark(n), gain(n);
  for (std::size_t i = 0; i < n; ++i) {
    raw[i] = static_cast<std::uint16_t>((i * 2654435761u) >> 16);
    dark[i] = static_cast<float>(i % 7) * 0.5f + static_cast<float>(i % 3) * 300.0f;  // halves: ties to round
    gain[i] = 0.25f + static_cast<float>(i % 11) * 0.375f;                            // up to 4: some above 65535
  }
  raw[0] = 0, raw[1] = 65535, raw[2] = 3, dark[2] = 0.5f, raw[3] = 4, dark[3] = 0.5f;  // 2.5 -> 2, 3.5 -> 4
  gain[4] = std::numeric_limits<float>::quiet_NaN();
  for (const bool with_dark : {false, true})
    for (const bool with_gain : {false, true}) {
      std::vector<std::uint16_t> want(n);
      for (std::size_t i = 0; i < n; ++i) {
        float v = static_cast<float>(raw[i]);
        if (with_dark) v -= dark[i];
        if (with_gain) v *= gain[i];
        want[i] = std::isnan(v) ? 0 : static_cast<std::uint16_t>(std::nearbyint(std::clamp(v, 0.0f, 65535.0f)));
      }
      for (const auto loop : {vd::CorrectLoop::portable, vd::CorrectLoop::avx2}) {
        if (!vd::correct_loop_available(loop)) continue;
        std::vector<std::uint16_t> out(n);
        vd::correct_pixels_with(loop, raw.data(), n, with_dark ? dark.data() : nullptr,
                                with_gain ? gain.data() : nullptr, out.data());
        EXPECT_EQ(out, want) << "loop " << static_cast<int>(loop) << " dark " << with_dark << " gain " << with_gain;
      }
    }
}
