// The statistics consumer of the frame pipeline on a fake camera: every frame
// handed over reaches it whatever SAVE.IMAGE says, the published values are
// the frame's statistics, a frame it cannot take is counted, updates keep to
// STATS.RATE, and a region's sum outside its limits raises the alarm.
#include <gtest/gtest.h>

#include <cmath>

#include "fake_camera.h"
#include "frame_stats.h"
#include "stats_history.h"
#include "stats_stage.h"
#include "varox/eq_data.h"
#include "varox/frame.h"

using fake::FakeCamera;
using fake::TempDir;
namespace vd = varox::detail;

namespace {

// Drives the consumer from the outside: a Fixture owns a fake camera, a test sets the statistics
// properties, hands over frames with known pixels, waits until the consumer is idle and then reads
// what was published. Slot 0 holds the whole frame and the slots after it the regions in the order
// they were written. Reading before the wait could find the values of an earlier frame. The last
// test works on the history ring alone, without a camera.
constexpr int W = 64, H = 48;
// An hour of clock time (seconds of real time at the tests' clock scale).
constexpr std::int64_t kWaitMs = 3600 * 1000;

struct Fixture {
  Fixture() : cam("STATSCAM", W, H) {
    varox::Server::instance().set_data_dir(dir.path());
    cam.save_files_.set_value(0);  // no files: the statistics alone want every frame
    cam.online();
    cam.bit_depth = 16;
  }
  // The server is one shared instance, so the directory set by the constructor would otherwise
  // stay set for the next test.
  ~Fixture() { varox::Server::instance().set_data_dir(""); }

  // Writes as a client would, so the property's own checks run. The result is 0 when the text is
  // taken; otherwise `why` holds the reason.
  int write(D_fct& p, const std::string& text) { return fake::client_write(p, text, &cam, &why); }
  // A frame whose pixels follow `seed`, handed over as the camera class does.
  std::vector<std::uint16_t> frame(int seed, int w = W, int h = H) {
    std::vector<std::uint16_t> px(static_cast<std::size_t>(w) * h);
    // Values stay within 100..999: with seed 0, pixel (0,0) is 100 and (1,0) is 107; with seed 1,
    // pixel (0,0) is 131.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        px[static_cast<std::size_t>(y) * w + x] = static_cast<std::uint16_t>(100 + (x * 7 + y * 13 + seed * 31) % 900);
    std::copy(px.begin(), px.end(), cam.image_buf);
    // Counted up before the hand-over, since the published frame number is this counter: the fifth
    // frame of a fresh fixture is number 5.
    cam.frame_counter_.set_value(cam.frame_counter_.value() + 1);
    EXPECT_EQ(cam.camera_write_image_to_file(w, h, 2, cam.image_buf, nullptr), 0);
    return px;
  }
  std::vector<double> values(int slot) { return cam.stats_values_[slot].values(); }

  // Members are destroyed in reverse order, so the camera goes before the directory it was given.
  TempDir dir;
  FakeCamera cam;
  std::string why;
};

}  // namespace

TEST(StatsConsumer, EveryFrameWithoutFilesAndThePublishedValuesAreItsStatistics) {
  Fixture f;
  EXPECT_EQ(f.cam.save_image_.value(), 0) << "nothing wants every frame yet";
  f.cam.stats_on_.set_value(1);
  EXPECT_EQ(f.cam.save_image_.value(), 1) << "the statistics want every frame";
  // An offset and a binning make region coordinates differ from pixel indexes. 64 columns binned
  // by 2 from 5 span 5..132, and 48 rows from 3 span 3..50: "beam" lies inside, "off" far outside.
  f.cam.x_start_.set_value(5), f.cam.y_start_.set_value(3), f.cam.hbin_.set_value(2), f.cam.vbin_.set_value(1);
  ASSERT_EQ(f.write(f.cam.stats_regions_, "beam 20 10 60 30; off 1000 1000 1010 1010"), 0) << f.why;
  std::vector<std::uint16_t> last;
  // Waiting after each frame leaves the queue empty for the next, which is why exactly five are
  // computed and none skipped.
  for (int i = 0; i < 5; ++i) {
    last = f.frame(i);
    ASSERT_TRUE(f.cam.wait_stats_idle(kWaitMs));
  }
  EXPECT_EQ(f.cam.stats_frames_computed(), 5u);
  EXPECT_EQ(f.cam.stats_frames_.value(), 5);
  EXPECT_EQ(f.cam.stats_skipped_.value(), 0);
  EXPECT_TRUE(f.dir.path().empty() || !std::filesystem::exists(f.cam.data_directory())) << "no file written";

  // The expected values come from the same computer run directly on the returned pixels, so the
  // comparison can be exact. The geometry and the region must match what the camera was given
  // above; the alarm is ok because no limits are set.
  varox::FrameMeta m;
  m.x_start = 5, m.y_start = 3, m.hbin = 2, m.vbin = 1, m.bit_depth = 16;
  const vd::FrameGeometry g = vd::geometry_of(m, W, H);
  vd::StatsComputer c;
  const vd::StatsRegion beam{"beam", 20, 10, 60, 30};
  const std::vector<double> want_frame = vd::stats_values(c.compute(last.data(), g, nullptr), vd::Alarm::ok, 5);
  const std::vector<double> want_beam = vd::stats_values(c.compute(last.data(), g, &beam), vd::Alarm::ok, 5);
  for (auto [slot, want] : {std::pair{0, want_frame}, std::pair{1, want_beam}}) {
    const std::vector<double> got = f.values(slot);
    ASSERT_EQ(got.size(), want.size()) << slot;
    // NaN never equals itself, so two NaNs are accepted as a match explicitly.
    for (std::size_t k = 0; k < got.size(); ++k)
      EXPECT_TRUE(got[k] == want[k] || (std::isnan(got[k]) && std::isnan(want[k])))
          << "slot " << slot << " " << vd::stats_field_name(static_cast<int>(k)) << ": " << got[k] << " vs " << want[k];
  }
  EXPECT_EQ(want_beam[vd::f_cover], 0);
  const std::vector<double> off = f.values(2);
  ASSERT_EQ(off.size(), static_cast<std::size_t>(vd::stats_field_count));
  EXPECT_EQ(off[vd::f_cover], static_cast<int>(vd::Cover::outside)) << "a region off the frame is empty";
  EXPECT_EQ(off[vd::f_pixels], 0);
  EXPECT_TRUE(std::isnan(off[vd::f_sum]) && std::isnan(off[vd::f_mean]));
  EXPECT_TRUE(f.values(3).empty()) << "no third region";
}

TEST(StatsConsumer, FramesItCannotTakeAreCountedAndTheCameraNeverWaits) {
  Fixture f;
  // One frame has 64 * 48 * 2 = 6144 bytes of pixels, so 1 MiB has room for at most 170 of the
  // 3000 frames.
  varox::Server::instance().set_frame_memory(std::size_t{1} << 20);  // a queue of a few frames
  f.cam.stats_on_.set_value(1);
  ASSERT_EQ(f.write(f.cam.stats_regions_, "a 1 1 64 48;b 2 2 30 30;c 3 3 40 40;d 4 4 50 40"), 0) << f.why;
  constexpr int n = 3000;
  // No wait between frames, so the consumer may fall behind. How many are skipped depends on the
  // machine; only the sum of computed and skipped is fixed.
  for (int i = 0; i < n; ++i) f.frame(i);
  ASSERT_TRUE(f.cam.wait_stats_idle(kWaitMs));
  EXPECT_EQ(f.cam.stats_frames_computed() + static_cast<std::uint64_t>(f.cam.stats_skipped_.value()),
            static_cast<std::uint64_t>(n))
      << "every frame computed or counted as skipped";
  EXPECT_EQ(f.cam.stats_frames_.value(), static_cast<int>(f.cam.stats_frames_computed()));
  // The budget belongs to the shared server and would carry over into later tests.
  varox::Server::instance().set_frame_memory(vd::default_frame_memory);
}

TEST(StatsConsumer, UpdatesKeepToTheRate) {
  Fixture f;
  f.cam.stats_on_.set_value(1);
  f.cam.stats_rate_.set_value(20);
  // Taken after the settings, so that only publications caused by the frames are counted.
  const std::uint64_t before = f.cam.stats_values_[0].publish_count();
  const std::int64_t t0 = varox::clock::steady_us();
  int frames = 0;
  while (varox::clock::steady_us() - t0 < 2'000'000) {  // 2 s of clock time, frames as fast as they go
    f.frame(frames++);
  }
  ASSERT_TRUE(f.cam.wait_stats_idle(kWaitMs));
  // Measured after the wait, so the time covers updates published while the queue drained.
  const double seconds = (varox::clock::steady_us() - t0) / 1e6;
  const std::uint64_t updates = f.cam.stats_values_[0].publish_count() - before;
  // 20 updates a second and two to spare: 2.5 s allow 52.
  EXPECT_LE(updates, static_cast<std::uint64_t>(seconds * 20 + 2)) << frames << " frames in " << seconds << " s";
  EXPECT_GE(updates, 1u);
  EXPECT_EQ(f.values(0)[vd::f_frame], frames) << "the last frame's values are published in the end";
}

TEST(StatsConsumer, AlarmWhenARegionsSumLeavesItsLimits) {
  Fixture f;
  f.cam.stats_on_.set_value(1);
  ASSERT_EQ(f.write(f.cam.stats_regions_, "beam 1 1 10 10"), 0) << f.why;
  // 100 pixels of 100..999: a sum well above 10000.
  ASSERT_EQ(f.write(f.cam.stats_limits_, "beam - 10000; frame 1 -"), 0) << f.why;
  f.frame(1);
  ASSERT_TRUE(f.cam.wait_stats_idle(kWaitMs));
  EXPECT_EQ(f.values(1)[vd::f_alarm], static_cast<int>(vd::Alarm::above));
  EXPECT_EQ(f.values(0)[vd::f_alarm], static_cast<int>(vd::Alarm::ok));
  EXPECT_EQ(f.cam.stats_alarm_.value(), 1);
  // The same kind of sum now lies above a low limit. Another frame is handed over after each
  // change of limits, so that there is an update judged by them.
  ASSERT_EQ(f.write(f.cam.stats_limits_, "beam 10000 -"), 0) << f.why;
  f.frame(2);
  ASSERT_TRUE(f.cam.wait_stats_idle(kWaitMs));
  EXPECT_EQ(f.values(1)[vd::f_alarm], static_cast<int>(vd::Alarm::ok));
  EXPECT_EQ(f.cam.stats_alarm_.value(), 0);
  // 100 pixels of at most 999 sum to 99900 at most, far below 1e9.
  ASSERT_EQ(f.write(f.cam.stats_limits_, "beam 1e9 -"), 0) << f.why;
  f.frame(3);
  ASSERT_TRUE(f.cam.wait_stats_idle(kWaitMs));
  EXPECT_EQ(f.values(1)[vd::f_alarm], static_cast<int>(vd::Alarm::below));
  EXPECT_EQ(f.cam.stats_alarm_.value(), 1);
}

TEST(StatsConsumer, RefusedSettingsChangeNothing) {
  Fixture f;
  ASSERT_EQ(f.write(f.cam.stats_regions_, "beam 1 1 10 10"), 0);
  EXPECT_NE(f.write(f.cam.stats_regions_, "beam 1 1 10"), 0);
  EXPECT_NE(f.why.find("four numbers"), std::string::npos) << f.why;
  EXPECT_EQ(f.cam.stats_regions_.value(), "beam 1 1 10 10");
  std::string error;
  // The configuration takes another way in than a client's write, and must refuse a bad region
  // (here x0 = 5 above x1 = 1) just as well.
  EXPECT_FALSE(f.cam.stats_regions_.read_config("\"a 5 5 1 1\"", &error));
  EXPECT_NE(error.find("x0 <= x1"), std::string::npos) << error;
  EXPECT_EQ(f.cam.stats_regions_.value(), "beam 1 1 10 10");
  // The last case shows that region names are compared without regard to case: BEAM repeats beam.
  const struct {
    const char* text;
    const char* reason;
  } bad[] = {{"beam 5", "a low and a high"},
             {"beam 9 1", "above the high"},
             {"beam x -", "a number or -"},
             {"beam 1 2; BEAM 3 4", "has limits already"}};
  for (const auto& b : bad) {
    EXPECT_NE(f.write(f.cam.stats_limits_, b.text), 0) << b.text;
    EXPECT_NE(f.why.find(b.reason), std::string::npos) << b.text << ": " << f.why;
  }
  EXPECT_NE(f.write(f.cam.stats_values_[0], "1 2 3"), 0) << "the values are read-only";
}

TEST(StatsHistory, EachUpdateIsKeptWithTheNamesOfItsRegions) {
  Fixture f;
  f.cam.stats_on_.set_value(1);
  ASSERT_EQ(f.write(f.cam.stats_regions_, "beam 20 10 60 30"), 0) << f.why;
  for (int i = 0; i < 3; ++i) {
    f.frame(i);
    ASSERT_TRUE(f.cam.wait_stats_idle(kWaitMs));
  }
  // Changed while the consumer is idle, so the first three updates keep the old names and the next
  // two carry the new ones.
  ASSERT_EQ(f.write(f.cam.stats_regions_, "a 1 1 10 10; b 5 5 20 20"), 0) << f.why;
  for (int i = 3; i < 5; ++i) {
    f.frame(i);
    ASSERT_TRUE(f.cam.wait_stats_idle(kWaitMs));
  }
  const std::vector<varox::StatsUpdate> h = f.cam.stats_history();
  ASSERT_EQ(h.size(), 5u) << "one update per frame, each published before the next frame";
  const std::vector<std::string> before{"frame", "beam"}, after{"frame", "a", "b"};
  for (std::size_t k = 0; k < h.size(); ++k) {
    EXPECT_EQ(h[k].seq, k + 1);
    EXPECT_EQ(*h[k].names, k < 3 ? before : after) << k;
    // The values are one flat array, a block per name: slot 2 starts at 2 *
    // stats_values_per_region.
    ASSERT_EQ(h[k].values.size(), h[k].names->size() * varox::stats_values_per_region) << k;
    EXPECT_EQ(h[k].values[vd::f_frame], static_cast<double>(k + 1)) << "the frame counter of update " << k;
    if (k) {
      EXPECT_GE(h[k].time_ms, h[k - 1].time_ms);
    }
  }
  // The newest update holds what the properties show.
  for (int slot = 0; slot < 3; ++slot) {
    const std::vector<double> shown = f.values(slot);
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const double kept = h.back().values[slot * varox::stats_values_per_region + i];
      EXPECT_TRUE(kept == shown[i] || (std::isnan(kept) && std::isnan(shown[i]))) << slot << " " << i;
    }
  }
  // Only updates after the given number are returned: after 3 come 4 and 5, after the newest
  // nothing.
  const std::vector<varox::StatsUpdate> newer = f.cam.stats_history(h[2].seq);
  ASSERT_EQ(newer.size(), 2u);
  EXPECT_EQ(newer[0].seq, h[3].seq);
  EXPECT_TRUE(f.cam.stats_history(h.back().seq).empty());
}

TEST(StatsHistory, TheRingKeepsTheNewestUpdatesUpToItsCapacity) {
  // Five updates go into three places, so 1 and 2 are pushed out.
  vd::StatsHistoryRing ring(3);
  auto names = std::make_shared<const std::vector<std::string>>(1, "frame");
  for (int i = 1; i <= 5; ++i) ring.add(i * 100, names, std::vector<double>(varox::stats_values_per_region, i));
  // Asking after 1 gives 3, 4, 5: the lost update 2 shows only as a gap in the numbers. A number
  // beyond the newest gives nothing.
  const struct {
    std::uint64_t after;
    std::vector<std::uint64_t> seqs;
  } cases[] = {{0, {3, 4, 5}}, {1, {3, 4, 5}}, {3, {4, 5}}, {4, {5}}, {5, {}}, {99, {}}};
  for (const auto& c : cases) {
    std::vector<std::uint64_t> got;
    for (const varox::StatsUpdate& u : ring.after(c.after)) {
      got.push_back(u.seq);
      EXPECT_EQ(u.values[0], static_cast<double>(u.seq)) << "values stay with their update";
      EXPECT_EQ(u.time_ms, static_cast<std::int64_t>(u.seq) * 100);
    }
    EXPECT_EQ(got, c.seqs) << "after " << c.after;
  }
  EXPECT_EQ(ring.last_seq(), 5u);
}
