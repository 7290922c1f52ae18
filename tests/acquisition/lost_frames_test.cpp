// Frames the camera made in run-till-abort but the plug-in never read: the
// camera's count against the frames read gives FRAMES.LOST, which must equal
// the gaps in the frame numbers the simulator stamps into the pixels.
#include <tiffio.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "acq_test_util.h"
#include "qcamsim/control.h"
#include "quorin_fixture.h"
#include "varox/camera_server.h"

namespace {

using acq_test::eventually;

constexpr int kWidth = 64, kHeight = 32;

// The readout driven directly on the manual clock: the camera makes frames
// only while the test moves the clock on, so the test decides exactly how
// many frames come between two readouts.
class LostFrames : public acq_test::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    configure({{"EXPOSURE", "0.01"}, {"ACQ.MODE", "5"}, {"READ.MODE", "4"}, {"HBIN", "1"}, {"VBIN", "1"},
               {"X.START", "1"}, {"X.END", std::to_string(kWidth)}, {"Y.START", "1"},
               {"Y.END", std::to_string(kHeight)}});
    if (HasFatalFailure()) return;
    if (const quorin_sdk::OptionalCalls* calls = library()) cam().sdk_optional = calls;
    testing::internal::CaptureStdout();
    bring_up();
    report_ = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(is_up()) << quorin_test::join(lines());
    varox::clock::set_manual(true);
    period_us_ = std::llround(qcamsim::timings(0).frame_period * 1e6);
    ASSERT_GT(period_us_, 0);
    first_ = qcamsim::frame_stats(0).last_number + 1;
    bring_up_lines_ = lines();
    clear_lines();
  }
  void TearDown() override {
    varox::clock::set_manual(false);
    DataDirTest::TearDown();
  }

  // Lets the camera make `lost` frames nobody reads, then reads one (the
  // newest; with `lost` 0 the readout waits for the next frame). The clock
  // stops half-way between two frames, so no frame is due at the readout.
  std::uint32_t read_after(int lost) {
    if (read_ > 0) varox::clock::advance_us((lost + 1) * period_us_ + (read_ == 1 ? period_us_ / 2 : 0));
    EXPECT_FALSE(cam().camera_save_data(nullptr)) << quorin_test::join(lines());
    ++read_;
    auto stamp = qcamsim::decode_frame_number(cam().image_buf, std::size_t{kWidth} * kHeight);
    EXPECT_TRUE(stamp.has_value());
    return stamp.value_or(0);
  }

  // Reads at once, without moving the clock on.
  std::uint32_t read_now() {
    EXPECT_FALSE(cam().camera_save_data(nullptr)) << quorin_test::join(lines());
    ++read_;
    return qcamsim::decode_frame_number(cam().image_buf, std::size_t{kWidth} * kHeight).value_or(0);
  }

  // Frames the stamps skip from the first frame of the series on.
  static int gaps(const std::vector<std::uint32_t>& stamps, std::uint32_t first) {
    int g = 0;
    std::uint32_t expected = first;
    for (std::uint32_t s : stamps) {
      if (s > expected) g += static_cast<int>(s - expected);
      expected = s + 1;
    }
    return g;
  }

  int lost() { return cam().frames_lost_.value(); }

  // The camera library's optional calls; null: those of the loaded library.
  virtual const quorin_sdk::OptionalCalls* library() { return nullptr; }

  std::string report_;                       // standard output of the bring-up
  std::vector<std::string> bring_up_lines_;  // and its diagnostic lines
  std::int64_t period_us_ = 0;
  std::uint32_t first_ = 1;
  int read_ = 0;
};

TEST_F(LostFrames, CountEqualsTheGapsInTheFrameStamps) {
  const std::vector<int> unread = {0, 3, 0, 0, 1, 7, 0, 2, 0, 12, 0};
  std::vector<std::uint32_t> stamps;
  int made_unread = 0;
  for (std::size_t i = 0; i < unread.size(); ++i) {
    SCOPED_TRACE(i);
    stamps.push_back(read_after(i == 0 ? 0 : unread[i]));
    if (i > 0) made_unread += unread[i];
    // After every readout: the count is the gaps so far, as the simulator
    // itself counts the frames it never delivered.
    EXPECT_EQ(lost(), gaps(stamps, first_));
    EXPECT_EQ(lost(), made_unread);
    EXPECT_EQ(static_cast<int>(qcamsim::frame_stats(0).skipped), lost());
  }
  EXPECT_EQ(lost(), 25);
  EXPECT_EQ(sdk_count("StartAcquisition"), 1);
  EXPECT_EQ(cam().error_code_.value(), QCAM_SUCCESS);
  EXPECT_EQ(cam().skipped_events_.value(), 0) << "a lost frame is no skipped event";
}

TEST_F(LostFrames, AReaderThatKeepsUpLosesNothing) {
  std::vector<std::uint32_t> stamps;
  for (int i = 0; i < 20; ++i) stamps.push_back(read_after(0));
  EXPECT_EQ(stamps.front(), first_);
  EXPECT_EQ(stamps.back(), first_ + 19);
  EXPECT_EQ(gaps(stamps, first_), 0);
  EXPECT_EQ(lost(), 0);
  // Asked after every readout, and after every wait once a frame of the series was read.
  EXPECT_EQ(sdk_count("GetNumberFramesAcquired"), 20 + 19);
}

TEST_F(LostFrames, ARestartWithinTheRunKeepsTheCountAndANewRunStartsAtZero) {
  read_after(0);
  read_after(4);
  ASSERT_EQ(lost(), 4);
  // A setting changed between images stops the series; the next readout
  // starts a new one, whose camera count starts again at 0.
  ASSERT_FALSE(cam().camera_stop_acquisition());
  read_ = 0;
  read_after(0);
  EXPECT_EQ(lost(), 4);
  read_after(2);
  EXPECT_EQ(lost(), 6);
  EXPECT_EQ(sdk_count("StartAcquisition"), 2);

  // Acquisition switched off (the thread's idle cycle): the count of the run
  // stays readable until the next run starts.
  ASSERT_FALSE(cam().camera_stop_acquisition());
  cam().lost_frames_run_ended();
  EXPECT_EQ(lost(), 6);
  read_ = 0;
  read_after(0);
  EXPECT_EQ(lost(), 0);
  read_after(1);
  EXPECT_EQ(lost(), 1);
}

TEST_F(LostFrames, ACameraThatCannotCountLeavesTheCountAsItIsAndSaysSoOnce) {
  read_after(0);
  read_after(2);
  ASSERT_EQ(lost(), 2);
  qcamsim::force("GetNumberFramesAcquired", QCAM_NOT_SUPPORTED, -1);
  for (int i = 0; i < 5; ++i) read_after(3);  // frames are lost, the camera cannot tell
  EXPECT_EQ(lost(), 2);
  const auto said = lines_starting("save_data(): The camera does not tell how many frames it acquired");
  ASSERT_EQ(said.size(), 1u) << quorin_test::join(lines());
  EXPECT_NE(said[0].find("FRAMES.LOST stays 2"), std::string::npos) << said[0];
  EXPECT_NE(said[0].find("NOT supported"), std::string::npos) << said[0];
  // The images themselves were read: success is what the location shows.
  EXPECT_EQ(cam().error_code_.value(), QCAM_SUCCESS);

  // Once the camera answers again the count is right again.
  qcamsim::clear_forced();
  read_after(1);
  EXPECT_EQ(lost(), 2 + 5 * 3 + 1);
}

// The camera goes on making frames while the readout runs. A frame that
// completes after the wait for the next frame returned, or during the read
// itself, leaves the camera with a frame event of its own: the next wait
// returns at once, and the newest frame may be the one already read. Every
// image published must still be a frame of its own, and every frame not
// published counted as lost, as the camera itself counts them.
TEST_F(LostFrames, AFrameMadeDuringTheReadoutIsNeverReadTwice) {
  struct Case {
    const char* name;
    const char* after;  // the SDK call after which the camera makes a frame
  };
  const Case cases[] = {
      {"after the wait returned", "WaitForAcquisition"},
      {"after the read", "GetMostRecentImage16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(cam().camera_stop_acquisition());
    read_ = 0;
    const auto before = qcamsim::frame_stats(0);
    const int lost_before = lost();
    std::vector<std::uint32_t> stamps;
    stamps.push_back(read_after(0));
    for (int i = 0; i < 4; ++i) {
      qcamsim::after_next_call(c.after, [this] { varox::clock::advance_us(period_us_); });
      stamps.push_back(read_after(0));
      stamps.push_back(read_now());  // the camera's event is there, a new frame perhaps not
    }
    for (std::size_t i = 1; i < stamps.size(); ++i)
      EXPECT_GT(stamps[i], stamps[i - 1]) << "image " << i << " is frame " << stamps[i] << " again";
    const auto after = qcamsim::frame_stats(0);
    EXPECT_EQ(after.duplicated, before.duplicated) << "frames handed out twice";
    EXPECT_EQ(lost() - lost_before, gaps(stamps, stamps.front()));
    EXPECT_EQ(lost() - lost_before, static_cast<int>(after.skipped - before.skipped));
    EXPECT_EQ(cam().skipped_events_.value(), 0);
    EXPECT_EQ(cam().error_code_.value(), QCAM_SUCCESS) << quorin_test::join(lines());
  }
  EXPECT_EQ(sdk_count("StartAcquisition"), 2);
}

TEST_F(LostFrames, SingleScansLoseNothingAndNeverAsk) {
  cam().acq_mode_.set_value(CAM_AMODE_SINGLE);
  ASSERT_EQ(SetAcquisitionMode(CAM_AMODE_SINGLE), QCAM_SUCCESS);
  for (int i = 0; i < 3; ++i) {
    varox::clock::advance_us(5 * period_us_);
    ASSERT_FALSE(cam().camera_save_data(nullptr)) << quorin_test::join(lines());
  }
  EXPECT_EQ(lost(), 0);
  EXPECT_EQ(sdk_count("GetNumberFramesAcquired"), 0);
}

// A camera library without the frame count, as the camera maker's may be:
// the plug-in says so once at bring-up, FRAMES.LOST reads -1 (unknown)
// throughout, and the run-till-abort readout waits once per image and reads
// the newest frame, with nothing asked of the library it lacks.
class LostFramesWithoutCount : public LostFrames {
 protected:
  const quorin_sdk::OptionalCalls* library() override { return &quorin_sdk::OptionalCalls::none(); }
};

TEST_F(LostFramesWithoutCount, BringUpSaysSoOnceAndTheReportShowsIt) {
  const std::string line =
      "camera_init(): The camera library has no GetNumberFramesAcquired, so it cannot count frames: FRAMES.LOST "
      "reads -1 (unknown)";
  EXPECT_EQ(std::count_if(bring_up_lines_.begin(), bring_up_lines_.end(),
                          [&](const std::string& l) { return l.rfind(line, 0) == 0; }),
            1)
      << quorin_test::join(bring_up_lines_);
  EXPECT_NE(report_.find("Camera library calls:\n   GetNumberFramesAcquired not available\n"), std::string::npos)
      << report_;
  EXPECT_EQ(lost(), -1);
}

TEST_F(LostFrames, BringUpWithTheCountShowsItAvailableAndSaysNothing) {
  EXPECT_NE(report_.find("Camera library calls:\n   GetNumberFramesAcquired available\n"), std::string::npos)
      << report_;
  for (const std::string& l : bring_up_lines_) EXPECT_EQ(l.find("The camera library has no"), std::string::npos) << l;
  EXPECT_EQ(lost(), 0);
}

TEST_F(LostFramesWithoutCount, OneWaitPerImageAndTheCountStaysUnknownAcrossSeriesAndRuns) {
  std::vector<std::uint32_t> stamps;
  for (int unread : {0, 3, 0, 5}) stamps.push_back(read_after(unread));
  EXPECT_EQ(stamps, (std::vector<std::uint32_t>{first_, first_ + 4, first_ + 5, first_ + 11}));
  EXPECT_EQ(lost(), -1);
  // A restart within the run, then a new run: still unknown, never 0.
  ASSERT_FALSE(cam().camera_stop_acquisition());
  read_ = 0;
  read_after(0);
  EXPECT_EQ(lost(), -1);
  ASSERT_FALSE(cam().camera_stop_acquisition());
  cam().lost_frames_run_ended();
  read_ = 0;
  read_after(0);
  read_after(2);
  EXPECT_EQ(lost(), -1);
  EXPECT_EQ(sdk_count("WaitForAcquisition"), 4 + 1 + 2);
  EXPECT_EQ(sdk_count("GetMostRecentImage16"), 4 + 1 + 2);
  EXPECT_EQ(sdk_count("GetNumberFramesAcquired"), 0);
  EXPECT_EQ(cam().error_code_.value(), QCAM_SUCCESS) << quorin_test::join(lines());
  EXPECT_TRUE(lines_starting("save_data(): The camera does not tell").empty()) << quorin_test::join(lines());
}

// Without the count a wait that reports the frame already read cannot be
// told from one that brings a new frame: the readout takes it, one wait per
// image, and the newest frame may be read again (the count's second wait is
// what prevents that where the library has it).
TEST_F(LostFramesWithoutCount, AFrameMadeAfterTheWaitReturnedIsTakenWithoutASecondWait) {
  const auto before = qcamsim::frame_stats(0);
  read_after(0);
  const int waits = sdk_count("WaitForAcquisition");
  qcamsim::after_next_call("WaitForAcquisition", [this] { varox::clock::advance_us(period_us_); });
  const std::uint32_t a = read_after(0);
  const std::uint32_t b = read_now();  // the camera's event is there, no new frame
  EXPECT_EQ(b, a) << "the newest frame, read again";
  EXPECT_EQ(sdk_count("WaitForAcquisition") - waits, 2) << "one wait per image";
  EXPECT_GT(qcamsim::frame_stats(0).duplicated, before.duplicated);
  EXPECT_EQ(lost(), -1);
  EXPECT_EQ(cam().skipped_events_.value(), 0);
}

// The whole path on the running clock: the acquisition thread reads as fast
// as it can while the camera makes frames far faster, and the files of a
// capture carry the count in their metadata.
struct FileFrame {
  std::uint32_t stamp = 0;
  int counter = 0;  // FRAME.COUNTER: the readout's number in the run
  int lost = 0;     // frames_lost of the metadata
};

std::optional<FileFrame> read_frame_file(const std::string& path) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return std::nullopt;
  std::uint32_t w = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  char* d = nullptr;
  nlohmann::json meta;
  bool ok = TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &d) && d;
  if (ok) meta = nlohmann::json::parse(d, nullptr, false);
  std::vector<std::uint16_t> row(w);
  ok = ok && w >= 3 && TIFFReadScanline(tif, row.data(), 0, 0) == 1;
  TIFFClose(tif);
  auto stamp = ok ? qcamsim::decode_frame_number(row.data(), row.size()) : std::nullopt;
  if (!stamp || meta.is_discarded() || !meta.contains("frames_lost")) return std::nullopt;
  return FileFrame{*stamp, meta["frame"].get<int>(), meta["frames_lost"].get<int>()};
}

class LostFramesRunning : public acq_test::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    varox::Server::instance().set_update_period(10000);
  }
  void TearDown() override {
    varox::Server::instance().stop();
    DataDirTest::TearDown();
  }
};

TEST_F(LostFramesRunning, FilesCarryTheCountOfTheFramesNobodyRead) {
  // Frame transfer with a tiny exposure: a frame every readout time of the
  // sensor, a few real microseconds on the fast clock.
  configure({{"EXPOSURE", "0.0001"}, {"ACQ.MODE", "5"}, {"READ.MODE", "4"}, {"HBIN", "1"}, {"VBIN", "1"},
             {"X.START", "1"}, {"X.END", std::to_string(kWidth)}, {"Y.START", "1"},
             {"Y.END", std::to_string(kHeight)}});
  if (HasFatalFailure()) return;
  bring_up();
  ASSERT_TRUE(is_up()) << quorin_test::join(lines());
  const std::uint32_t first = qcamsim::frame_stats(0).last_number + 1;
  const int starts = sdk_count("StartAcquisition");
  cam().frame_pool_.set_value(256);
  ASSERT_FALSE(varox::Server::instance().start());

  ASSERT_NO_FATAL_FAILURE(acq_test::capture_and_wait_written(cam(), 300));
  ASSERT_TRUE(eventually([&] { return cam().frame_counter_.value() == 0; }));
  // One series: the camera's count and the stamps start together.
  ASSERT_EQ(sdk_count("StartAcquisition") - starts, 1) << quorin_test::join(lines());

  std::map<int, FileFrame> by_counter;
  for (auto& e : std::filesystem::recursive_directory_iterator(data_dir_)) {
    if (e.path().extension() != ".tiff") continue;
    auto f = read_frame_file(e.path().string());
    ASSERT_TRUE(f.has_value()) << e.path();
    by_counter[f->counter] = *f;
  }
  ASSERT_GT(by_counter.size(), 10u);
  int checked = 0;
  for (auto it = by_counter.begin(); it != by_counter.end(); ++it) {
    const FileFrame& f = it->second;
    SCOPED_TRACE(f.counter);
    // Frames made up to this one that this many readouts cannot have read.
    const int lower = static_cast<int>(f.stamp - first + 1) - f.counter;
    EXPECT_GE(f.lost, std::max(0, lower));
    // The count was taken right after this readout, before the next one: it
    // cannot exceed the frames made up to the next readout's frame.
    auto next = by_counter.find(f.counter + 1);
    if (next == by_counter.end()) continue;
    EXPECT_LE(f.lost, std::max(0, static_cast<int>(next->second.stamp - first + 1) - f.counter));
    ++checked;
  }
  EXPECT_GT(checked, 10);
  // The camera was much faster than the readout.
  const FileFrame& last = by_counter.rbegin()->second;
  EXPECT_GT(last.lost, last.counter) << "fewer frames lost than read";
  EXPECT_GE(cam().frames_lost_.value(), last.lost) << "the count of the run is kept when it ends";
  EXPECT_EQ(cam().skipped_events_.value(), 0);
}

}  // namespace
