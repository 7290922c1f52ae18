// The run's counts a file ends with, on the simulated camera: with the file
// writer slowed far behind the camera, a FITS cube of the whole capture
// says how many frames it holds and how many the writer was behind for,
// the same counts as the capture's ledger.
#include <fitsio.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "acq_test_util.h"
#include "varox/camera_server.h"

namespace {

struct CubeCounts {
  long frames = -1;
  long long written = -1, dropped = -1, errors = -1;
};

CubeCounts read_cube(const std::string& path) {
  CubeCounts c;
  fitsfile* f = nullptr;
  int st = 0;
  long naxes[3] = {};
  fits_open_diskfile(&f, path.c_str(), READONLY, &st);
  fits_get_img_size(f, 3, naxes, &st);
  fits_movnam_hdu(f, BINARY_TBL, const_cast<char*>("FRAMES"), 0, &st);
  LONGLONG v[3] = {-1, -1, -1};
  const char* keys[] = {"NWRITTEN", "NDROPPED", "NERRORS"};
  for (int i = 0; i < 3; ++i) fits_read_key_lnglng(f, keys[i], &v[i], nullptr, &st);
  if (st == 0) c = {naxes[2], v[0], v[1], v[2]};
  st = 0;
  if (f) fits_close_file(f, &st);
  return c;
}

class RunCounts : public acq_test::FastDataDirTest {};

TEST_F(RunCounts, ASlowWritersCubeCountsItsFramesAndTheDroppedOnesAsTheLedgerDoes) {
  configure({{"EXPOSURE", "0.01"},
             {"ACQ.MODE", "5"},
             {"READ.MODE", "4"},
             {"HBIN", "1"},
             {"VBIN", "1"},
             {"X.START", "1"},
             {"X.END", "64"},
             {"Y.START", "1"},
             {"Y.END", "32"}});
  if (HasFatalFailure()) return;
  bring_up();
  ASSERT_TRUE(is_up()) << quorin_test::join(lines());
  ASSERT_FALSE(varox::Server::instance().start());
  cam().file_format_.set_value("fits");
  cam().file_frames_.set_value(0);  // the run's frames in one cube
  cam().frame_pool_.set_value(4);
  cam().set_writer_slowdown_us(20000);  // 2 ms of real time a frame: far behind the camera
  constexpr int n = 300;
  acq_test::capture_and_wait_written(cam(), n);
  if (HasFatalFailure()) return;
  const nlohmann::json ledger = nlohmann::json::parse(cam().capture_ledger_.value());
  ASSERT_EQ(ledger["files"].size(), 1u) << ledger.dump();
  const CubeCounts c = read_cube(ledger["files"][0].get<std::string>());
  EXPECT_GT(c.dropped, 0);  // the writer was behind
  EXPECT_EQ(c.frames, ledger["frames_written"].get<long>());
  EXPECT_EQ(c.written, c.frames);
  EXPECT_EQ(c.dropped, ledger["frames_dropped"].get<long long>());
  EXPECT_EQ(c.errors, 0);
  EXPECT_EQ(c.written + c.dropped, n);
}

}  // namespace
