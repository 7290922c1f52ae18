// A background request made while a run-till-abort series waits for its
// next frame: that frame becomes the background, and the series runs on.
#include <thread>

#include "acq_test_util.h"
#include "quorin_fixture.h"

namespace {

using acq_test::eventually;

class BackgroundInSeries : public acq_test::DataDirTest {
 protected:
  // exa-ultra 512 x 512, read as a binned region: a full frame would differ.
  void bring_up_series() {
    configure({{"ACQ.MODE", "5"},
               {"READ.MODE", "4"},
               {"HBIN", "2"},
               {"VBIN", "2"},
               {"X.START", "1"},
               {"X.END", "200"},
               {"Y.START", "1"},
               {"Y.END", "100"}});
    bring_up();
    ASSERT_TRUE(is_up());
    // A frame every 1000 s, one second of real time at the fixture's clock:
    // time enough to make the request while the readout waits.
    request(cam().exposure_, 1000.0f);
    cam().camera_update_settings();
    ASSERT_FLOAT_EQ(cam().exposure_.value(), 1000.0f);
  }
};

TEST_F(BackgroundInSeries, ARequestDuringTheWaitIsServedByTheFrameItBrings) {
  bring_up_series();
  if (HasFatalFailure()) return;
  ASSERT_FALSE(cam().camera_save_data(nullptr)) << quorin_test::join(lines());  // starts the series
  cam().camera_update_settings();
  clear_sdk_calls();

  // The next image waits for its frame; the request comes once the readout
  // has looked at the request and is in its wait.
  bool failed = true;
  std::thread acq([&] { failed = cam().camera_save_data(nullptr); });
  ASSERT_TRUE(eventually([] { return sdk_count("GetStatus") >= 1; }));
  request(cam().make_calib_, 1);
  acq.join();
  ASSERT_FALSE(failed) << quorin_test::join(lines());
  EXPECT_EQ(sdk_count("WaitForAcquisition"), 1);

  // That frame is the background, in the series' own geometry.
  EXPECT_EQ(cam().calib_done_.value(), 1);
  EXPECT_EQ(cam().make_calib_.value(), 0);
  EXPECT_FALSE(EqFctQuorin::pending(cam().make_calib_));
  auto bkg = cam().calib_image();
  EXPECT_NE(bkg, nullptr);
  if (bkg) {
    EXPECT_EQ(bkg->width, 100);
    EXPECT_EQ(bkg->height, 50);
  }

  // The cycle after the image leaves the series running: no abort, no
  // dedicated exposure, no restart.
  clear_sdk_calls();
  cam().camera_update_settings();
  EXPECT_EQ(sdk_count("AbortAcquisition"), 0) << quorin_test::join(lines());
  EXPECT_EQ(sdk_count("StartAcquisition"), 0);
  EXPECT_EQ(sdk_count("GetAcquiredData16"), 0);
  int sts = 0;
  ASSERT_FALSE(cam().camera_status(&sts));
  EXPECT_EQ(sts, QCAM_ACQUIRING);
  EXPECT_EQ(cam().acq_mode_.value(), 5);
  ASSERT_FALSE(cam().camera_stop_acquisition());
}

}  // namespace
