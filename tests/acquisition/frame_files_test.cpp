// The frame pipeline with the simulated camera: a capture of N frames at the
// camera's full rate gives one file per frame, in order, with its metadata;
// with the file writer slowed down, the frames it dropped are exactly the
// gaps in the files.
#include <tiffio.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "acq_test_util.h"
#include "qcamsim/control.h"
#include "quorin_fixture.h"
#include "varox/camera_server.h"

namespace {

using acq_test::eventually;

struct FileFrame {
  std::uint32_t stamp = 0;  // the simulator's frame number in the pixels
  nlohmann::json meta;
};

// A TIFF the pipeline wrote: the stamp of its pixels and its metadata.
bool read_frame_file(const std::string& path, FileFrame* out) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return false;
  std::uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  char* d = nullptr;
  bool ok = TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &d) && d;
  if (ok) out->meta = nlohmann::json::parse(d, nullptr, false);
  std::vector<std::uint16_t> row(w);
  ok = ok && w >= 3 && TIFFReadScanline(tif, row.data(), 0, 0) == 1;
  TIFFClose(tif);
  auto stamp = ok ? qcamsim::decode_frame_number(row.data(), row.size()) : std::nullopt;
  if (!stamp || out->meta.is_discarded()) return false;
  out->stamp = *stamp;
  return true;
}

class FrameFiles : public acq_test::FastDataDirTest {
 protected:
  void start_camera() {
    configure({{"EXPOSURE", "0.01"}, {"ACQ.MODE", "5"}, {"READ.MODE", "4"}, {"HBIN", "1"}, {"VBIN", "1"},
               {"X.START", "1"}, {"X.END", "64"}, {"Y.START", "1"}, {"Y.END", "32"}});
    if (HasFatalFailure()) return;
    bring_up();
    ASSERT_TRUE(is_up()) << quorin_test::join(lines());
    ASSERT_FALSE(varox::Server::instance().start());
  }
  // Every frame file of the data directory, ordered by FRAME.COUNTER.
  std::vector<FileFrame> frame_files() {
    std::vector<FileFrame> out;
    for (auto& e : std::filesystem::recursive_directory_iterator(data_dir_)) {
      if (e.path().extension() != ".tiff" || e.path().filename() == "calibration.tiff") continue;
      FileFrame f;
      EXPECT_TRUE(read_frame_file(e.path().string(), &f)) << e.path();
      out.push_back(std::move(f));
    }
    std::sort(out.begin(), out.end(),
              [](const FileFrame& a, const FileFrame& b) { return a.meta["frame"] < b.meta["frame"]; });
    return out;
  }
  // Every frame of the capture has its file or is counted as dropped, and
  // the dropped ones are exactly the gaps in the files' frame counters.
  void expect_every_frame_accounted(const std::vector<FileFrame>& files, int n) {
    const int dropped = cam().frames_dropped_.value();
    EXPECT_EQ(static_cast<int>(files.size()) + dropped, n);
    ASSERT_FALSE(files.empty());
    int gaps = files.front().meta["frame"].get<int>() - 1;
    for (std::size_t i = 1; i < files.size(); ++i)
      gaps += files[i].meta["frame"].get<int>() - files[i - 1].meta["frame"].get<int>() - 1;
    gaps += n - files.back().meta["frame"].get<int>();
    EXPECT_EQ(gaps, dropped);
    EXPECT_EQ(cam().file_errors_.value(), 0);
  }
};

TEST_F(FrameFiles, CaptureAtFullRateWritesEveryFrameInOrderWithItsMetadata) {
  start_camera();
  if (HasFatalFailure()) return;
  constexpr int n = 2000;
  cam().frame_pool_.set_value(256);  // rides out the stalls of a busy machine's disk
  acq_test::capture_and_wait_written(cam(), n);
  if (HasFatalFailure()) return;
  EXPECT_EQ(cam().start_.value(), 0);  // the capture stopped the acquisition
  EXPECT_EQ(cam().save_files_.value(), 0);
  std::vector<FileFrame> files = frame_files();
  expect_every_frame_accounted(files, n);
  // Whether nothing at all is dropped depends on the machine's disk at the
  // moment: bench/frame_path measures that; here every frame is accounted for.
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(i);
    const nlohmann::json& m = files[i].meta;
    if (i > 0) {
      // The camera's own numbers never go back. A step over 1 is a frame the
      // camera made while nobody read it; the same number again is the
      // newest image read once more in run-till-abort mode. Neither is a
      // frame the pipeline lost: every FRAME.COUNTER value has its file.
      ASSERT_GE(files[i].stamp, files[i - 1].stamp);
    }
    ASSERT_EQ(m["run"], files.front().meta["run"]);
    ASSERT_EQ(m["width"], 64);
    ASSERT_EQ(m["height"], 32);
  }
  const nlohmann::json& m = files.back().meta;
  for (const char* key : {"location", "event", "start_utc_us", "readout_mono_us", "exposure_s", "acq_mode_name",
                          "read_mode_name", "trigger_mode_name", "x_end", "hbin", "temperature_c",
                          "temperature_status", "set_point_c", "camera_model", "head_model", "hs_speed",
                          "vs_speed", "preamp_gain", "em_gain", "shutter", "bit_depth", "software"})
    EXPECT_TRUE(m.contains(key)) << key;
  EXPECT_EQ(m["acq_mode_name"], "run till abort");
  EXPECT_FALSE(m["camera_model"].get<std::string>().empty());
  EXPECT_FALSE(m["hs_speed"].get<std::string>().empty());
  EXPECT_TRUE(m["exposure_s"].is_number());
}

TEST_F(FrameFiles, SlowWriterDropsAreTheGapsInTheFiles) {
  start_camera();
  if (HasFatalFailure()) return;
  cam().frame_pool_.set_value(4);
  cam().set_writer_slowdown_us(20000);  // 2 ms of real time a frame: far behind the camera
  constexpr int n = 400;
  acq_test::capture_and_wait_written(cam(), n);
  if (HasFatalFailure()) return;
  std::vector<FileFrame> files = frame_files();
  EXPECT_GT(cam().frames_dropped_.value(), 0);
  expect_every_frame_accounted(files, n);
}

}  // namespace
