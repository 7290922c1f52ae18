// The background image taken with a dedicated exposure: the request, bringing
// the camera to idle, every exit path with its restore list (checked against
// the simulator's call log), the time-outs and the calibration store.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "acq_test_util.h"
#include "quorin_fixture.h"
#include "varox/camera_server.h"

namespace {

using Trace = std::vector<std::string>;

// The calls that show what the background exposure changes and restores.
const std::set<std::string> kTraced = {"SetGateMode", "SetShutterEx", "SetShutter",     "SetAcquisitionMode",
                                       "SetReadMode", "SetImage",     "StartAcquisition", "AbortAcquisition",
                                       "GetAcquiredData16"};

// Formats each logged call as name(arguments) and adds "=code" only when the call did not succeed,
// so comparing traces checks order, arguments and results at once. SetReadMode(4) refused with
// code N becomes "SetReadMode(4)=N". Functions outside kTraced, such as the GetStatus polling, are
// dropped, so the number of polls cannot change a trace.
Trace traced_calls() {
  Trace t;
  for (const auto& c : qcamsim::calls()) {
    if (!kTraced.count(c.function)) continue;
    std::string s = c.function + "(";
    for (std::size_t i = 0; i < c.args.size(); ++i) s += (i ? "," : "") + c.args[i];
    s += ")";
    if (c.result != QCAM_SUCCESS) s += "=" + std::to_string(c.result);
    t.push_back(s);
  }
  return t;
}

// A way the background exposure fails, and what it leaves.
struct ExitCase {
  const char* name;
  // Run after bring-up and after the request is posted, so an error forced for one call hits the
  // background exposure and not the bring-up.
  std::function<void()> fault;
  const char* line;  // prefix of the line that names the failure
  Trace trace;       // traced calls of the whole operation
};

// The values set in bring_up_vega(), the literals in expect_settings_back() and the kRestore
// traces below describe the same state, so a change to one needs the same change in the others.
class Calibration : public acq_test::DataDirTest {
 protected:

  // A Vega (1024 x 1024) in run-till-abort mode, FVB, with a binned region,
  // gate mode 2 and an open shutter: every step of the background exposure
  // has something to change.
  void bring_up_vega(const char* exposure = "0.01") {
    use_cameras({{qcamsim::Family::vega, 30001}});
    // Region and binning differ from the full frame the background uses: 2 x 2 binning over 1 to
    // 512 here, against no binning over 1 to 1024 there. A restore that is left out therefore
    // shows up in the values.
    configure({{"EXPOSURE", exposure},
               {"ACQ.MODE", "5"},
               {"READ.MODE", "0"},
               {"HBIN", "2"},
               {"VBIN", "2"},
               {"X.START", "1"},
               {"X.END", "512"},
               {"Y.START", "1"},
               {"Y.END", "512"},
               {"GTMODE", "2"},
               {"SHUTTER", "0 1 5 5"}});
    bring_up();
    ASSERT_TRUE(is_up()) << quorin_test::join(lines());
    // The expected traces contain SetGateMode, which is only restored on this family, so a wrong
    // camera type must end the test here.
    ASSERT_EQ(cam().camera_type.load(), CAMERA_QUORIN_VEGA);
    // A client's rewrite of the gate mode in force: its setter then acts on
    // every restore, which makes the order of the entries visible.
    cam().gate_mode_.changed = true;
    // Has to come last: the bring-up prints lines and makes SDK calls of its own, which would
    // otherwise appear in the traces compared later.
    clear_lines();
    clear_sdk_calls();
  }

  // Checks the values in force against the configuration of bring_up_vega(). The loop then checks
  // that no different request is left behind: acquisition mode 5 in force with 1 still in new_val
  // would fail.
  void expect_settings_back() {
    EXPECT_EQ(cam().acq_mode_.value(), 5);
    EXPECT_EQ(cam().read_mode_.value(), 0);
    EXPECT_EQ(cam().hbin_.value(), 2);
    EXPECT_EQ(cam().vbin_.value(), 2);
    EXPECT_EQ(cam().x_end_.value(), 512);
    EXPECT_EQ(cam().y_end_.value(), 512);
    EXPECT_EQ(cam().gate_mode_.value(), 2);
    EXPECT_EQ(cam().shutter_.value(), (IIII{0, 1, 5, 5}));
    for (auto* p : {&cam().acq_mode_, &cam().read_mode_, &cam().hbin_, &cam().x_end_, &cam().gate_mode_})
      EXPECT_EQ(p->new_val.load(), p->value()) << p->name();
  }
  // The value, the requested value and the changed flag must all be reset, otherwise the same
  // request could look new to a later cycle.
  void expect_request_consumed() {
    EXPECT_EQ(cam().make_calib_.value(), 0);
    EXPECT_EQ(cam().make_calib_.new_val.load(), 0);
    EXPECT_FALSE(cam().make_calib_.changed.load());
  }

  // On a fresh location: the background exposure with the case's fault fails
  // with its line and its calls, stores nothing and restores every setting.
  void expect_exit_path(const ExitCase& c) {
    // A new location for each case, so a background stored earlier cannot make the check that none
    // is present fail.
    recreate_location();
    clear_lines();
    bring_up_vega();
    if (HasFatalFailure()) return;
    // Starts from 1 so that the 0 expected below proves the failing exposure cleared it.
    cam().calib_done_.set_value(1);
    request(cam().make_calib_, 1);
    c.fault();
    // The camera methods return true on failure, so true is the expected result here.
    EXPECT_TRUE(cam().camera_make_calibr());
    // The stuck state has no call count and would outlast this case, so faults are lifted before
    // the checks and the next bring-up.
    qcamsim::set_stuck(0, false);
    qcamsim::clear_forced();
    EXPECT_EQ(lines_starting(c.line).size(), 1u) << quorin_test::join(lines());
    EXPECT_EQ(traced_calls(), c.trace) << quorin_test::join(traced_calls());
    EXPECT_EQ(cam().calib_done_.value(), 0);
    EXPECT_FALSE(cam().calib_image_present());
    expect_request_consumed();
    expect_settings_back();
    // A gate restore that ended with the success code must not be reported as a failure.
    EXPECT_FALSE(printed("make_calibr(): Failed to restore Gate: Error: OK"));
  }
};

// The calls of the background exposure itself on the Vega above.
const Trace kApplyShutter = {"SetShutterEx(1,0,0,0,0)"};
const Trace kRestoreGate = {"SetGateMode(2)"};
const Trace kRestoreShutter = {"SetShutterEx(0,1,5,5,0)"};
const Trace kRestoreAcq = {"SetAcquisitionMode(5)"};
const Trace kRestoreRead = {"SetReadMode(0)"};
// Binning comes first, then the region, with the numbers configured in bring_up_vega().
const Trace kRestoreImage = {"SetImage(2,2,1,512,1,512)"};

Trace cat(std::initializer_list<Trace> parts) {
  Trace t;
  for (const Trace& p : parts) t.insert(t.end(), p.begin(), p.end());
  return t;
}

// A request of -1 or 0 is consumed without touching the camera, and a background that is already
// done stays marked as done.
TEST_F(Calibration, NoRequestOrANonPositiveOneMakesNoCall) {
  bring_up_vega();
  cam().make_calib_.changed = false;
  EXPECT_FALSE(cam().camera_make_calibr());
  EXPECT_TRUE(sdk_names().empty());

  cam().calib_done_.set_value(1);
  for (int req : {-1, 0}) {
    SCOPED_TRACE(req);
    request(cam().make_calib_, req);
    EXPECT_FALSE(cam().camera_make_calibr());
    expect_request_consumed();
    EXPECT_TRUE(sdk_names().empty()) << quorin_test::join(sdk_names());
    EXPECT_EQ(cam().calib_done_.value(), 1);
  }
}

TEST_F(Calibration, BackgroundFromIdleIsStoredAndEverySettingRestored) {
  bring_up_vega();
  request(cam().make_calib_, 1);
  EXPECT_FALSE(cam().camera_make_calibr()) << quorin_test::join(lines());
  // The whole sequence is compared, restore order included: gate, shutter, acquisition mode, read
  // mode, image. The readout size is in pixels, 1024 x 1024 = 1048576.
  EXPECT_EQ(traced_calls(), cat({kApplyShutter,
                                 {"SetAcquisitionMode(1)", "SetReadMode(4)", "SetImage(1,1,1,1024,1,1024)",
                                  "StartAcquisition()", "GetAcquiredData16(1048576)"},
                                 kRestoreGate, kRestoreShutter, kRestoreAcq, kRestoreRead, kRestoreImage}))
      << quorin_test::join(traced_calls());
  EXPECT_EQ(cam().calib_done_.value(), 1);
  expect_request_consumed();
  expect_settings_back();
  EXPECT_EQ(cam().sdk_ret.load(), QCAM_SUCCESS);

  ASSERT_TRUE(cam().calib_image_present());
  auto bkg = cam().calib_image();
  EXPECT_EQ(bkg->width, 1024);
  EXPECT_EQ(bkg->height, 1024);
  EXPECT_EQ(bkg->bytes_per_pixel, 2);
  ASSERT_EQ(bkg->bytes.size(), std::size_t{1024} * 1024 * 2);
  // The copy buffer still holds the frame just read, so the stored bytes can be compared with it:
  // 1048576 pixels of 2 bytes, 2097152 bytes.
  EXPECT_EQ(std::memcmp(cam().image_copy_buf, bkg->bytes.data(), bkg->bytes.size()), 0);
}

TEST_F(Calibration, ExitPathsRestoreWhatTheyChanged) {
  const Trace exposure_steps = {"SetAcquisitionMode(1)", "SetReadMode(4)", "SetImage(1,1,1,1024,1,1024)",
                                "StartAcquisition()"};
  // The full restore list, which applies once the image size has been changed; failures from the
  // start of the exposure onwards all end with it.
  const Trace restore_d = cat({kRestoreGate, kRestoreShutter, kRestoreAcq, kRestoreRead, kRestoreImage});
  const std::string ack = std::to_string(QCAM_ERROR_ACK);
  // Each case fails one step later than the one before, and its restore list grows with it. A
  // failure before the shutter step restores nothing, and a refused step is not itself undone:
  // when SetImage is refused, the read mode is restored but the image is not. The refused image
  // mode is the one case that restores the shutter before the gate.
  std::vector<ExitCase> cases = {
      {"status unreadable", [] { qcamsim::force("GetStatus", QCAM_ERROR_ACK, 1); },
       "make_calibr(): Failed to GetStatus(): Error: ", {}},
      {"abort fails",
       [] {
         // The simulated camera is idle after bring-up, so one scripted busy answer is needed to
         // make the code try an abort at all.
         qcamsim::script_status({QCAM_ACQUIRING});
         qcamsim::force("AbortAcquisition", QCAM_ERROR_ACK, 1);
       },
       "make_calibr(): Failed to AbortAcquisition(): Error: ", {"AbortAcquisition()=" + ack}},
      {"single mode refused", [] { qcamsim::force("SetAcquisitionMode", QCAM_ERROR_ACK, 1); },
       "make_calibr(): Failed to set to SINGLE mode: Error: ",
       cat({kApplyShutter, {"SetAcquisitionMode(1)=" + ack}, kRestoreGate, kRestoreShutter})},
      {"image mode refused", [] { qcamsim::force("SetReadMode", QCAM_ERROR_ACK, 1); },
       "make_calibr(): Failed to set to IMAGE mode: Error: ",
       cat({kApplyShutter, {"SetAcquisitionMode(1)", "SetReadMode(4)=" + ack}, kRestoreShutter, kRestoreGate,
            kRestoreAcq})},
      {"full frame refused", [] { qcamsim::force("SetImage", QCAM_ERROR_ACK, 1); },
       "make_calibr(): Failed to set image size: Error: ",
       cat({kApplyShutter, {"SetAcquisitionMode(1)", "SetReadMode(4)", "SetImage(1,1,1,1024,1,1024)=" + ack},
            kRestoreGate, kRestoreShutter, kRestoreAcq, kRestoreRead})},
      {"start refused", [] { qcamsim::force("StartAcquisition", QCAM_ERROR_ACK, 1); },
       "make_calibr(): Failed to start acquisition: Error: ",
       cat({kApplyShutter,
            {"SetAcquisitionMode(1)", "SetReadMode(4)", "SetImage(1,1,1,1024,1,1024)", "StartAcquisition()=" + ack},
            restore_d})},
      {"readout fails", [] { qcamsim::force("GetAcquiredData16", QCAM_ERROR_ACK, 1); },
       "make_calibr(): Failed to read out image: Error: ",
       cat({kApplyShutter, exposure_steps, {"GetAcquiredData16(1048576)=" + ack}, restore_d})},
      {"camera never finishes", [] { qcamsim::set_stuck(0, true); },
       "make_calibr(): Too long acquiring image, aborting acquisition... loops: 1200 exposure_cur: 0.000000 sec",
       cat({kApplyShutter, exposure_steps, {"AbortAcquisition()"}, restore_d})},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_exit_path(c);
    // A fatal assertion inside the helper only leaves the helper, so the loop has to stop by
    // itself.
    if (HasFatalFailure()) return;
  }
}

TEST_F(Calibration, TimedOutExposureReportsAndReturnsWithoutImage) {
  bring_up_vega();
  qcamsim::set_stuck(0, true);
  request(cam().make_calib_, 1);
  EXPECT_TRUE(cam().camera_make_calibr());
  const int timeout = line_index(
      "make_calibr(): Too long acquiring image, aborting acquisition... loops: 1200 exposure_cur: 0.000000 sec");
  ASSERT_GE(timeout, 0) << quorin_test::join(lines());
  // Each search starts from the previous hit, so the three lines must appear in this order: the
  // time-out, the missing image, the return.
  const int obtain = line_index("make_calibr(): Failed to obtain the image:", timeout);
  ASSERT_GT(obtain, timeout);
  EXPECT_GT(line_index("make_calibr(): returning without image", obtain), obtain);
}

TEST_F(Calibration, LongExposureTimesOutAfterTenTimesTheExposure) {
  bring_up_vega("0.01");
  request(cam().exposure_, 3.0f);
  // No settings cycle runs in this test, so the requested exposure is applied by calling its
  // setter directly.
  ASSERT_FALSE(cam().camera_set_exposure());
  ASSERT_FLOAT_EQ(cam().exposure_.value(), 3.0f);
  qcamsim::set_stuck(0, true);
  request(cam().make_calib_, 1);
  const std::int64_t t0 = varox::clock::steady_us();
  EXPECT_TRUE(cam().camera_make_calibr());
  // Measured on the scaled clock, as the limit is: 10 x 3 s gives 30 s of clock time, which passes
  // much faster in real time.
  const double took_s = (varox::clock::steady_us() - t0) / 1e6;
  auto l = lines_starting("make_calibr(): Too long acquiring image, aborting acquisition... loops: ");
  ASSERT_EQ(l.size(), 1u) << quorin_test::join(lines());
  EXPECT_NE(l[0].find("exposure_cur: 30.000000 sec"), std::string::npos) << l[0];
  EXPECT_GT(took_s, 30.0);
}

TEST_F(Calibration, CameraThatStaysBusyIsGivenUpAfterElevenAborts) {
  bring_up_vega();
  // Twelve busy answers outlast the eleven aborts, so the camera still looks busy after the last
  // one. The aborts are forced to succeed, which is why the failure line ends in "Error: OK".
  qcamsim::script_status(std::vector<int>(12, QCAM_ACQUIRING));
  qcamsim::force("AbortAcquisition", QCAM_SUCCESS, 11);
  request(cam().make_calib_, 1);
  EXPECT_TRUE(cam().camera_make_calibr());
  // Nothing but aborts: the shutter and the modes are left alone until the camera is idle, so
  // there is nothing to restore.
  EXPECT_EQ(traced_calls(), Trace(11, "AbortAcquisition()"));
  EXPECT_TRUE(printed("make_calibr(): Failed to set camera to IDLE status: Error: OK")) << quorin_test::join(lines());
  expect_request_consumed();
  expect_settings_back();
}

TEST_F(Calibration, RunTillAbortSeriesIsAbortedAndResumesAfterwards) {
  bring_up_vega();
  // Takes back the flag set by bring_up_vega(), so the gate setter has nothing to apply and the
  // trace ends with four restore calls instead of five.
  cam().gate_mode_.changed = false;
  ASSERT_FALSE(cam().camera_start_acquisition());
  int sts = 0;
  ASSERT_FALSE(cam().camera_status(&sts));
  ASSERT_EQ(sts, QCAM_ACQUIRING);
  clear_sdk_calls();
  request(cam().make_calib_, 1);
  EXPECT_FALSE(cam().camera_make_calibr()) << quorin_test::join(lines());
  Trace t = traced_calls();
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.front(), "AbortAcquisition()");
  EXPECT_EQ(Trace(t.end() - 4, t.end()),
            cat({kRestoreShutter, kRestoreAcq, kRestoreRead, kRestoreImage}));
  EXPECT_EQ(cam().calib_done_.value(), 1);
  expect_settings_back();
  // The series starts again with the next image, in its own read mode (FVB).
  clear_sdk_calls();
  ASSERT_FALSE(cam().camera_save_data(nullptr)) << quorin_test::join(lines());
  EXPECT_EQ(sdk_count("StartAcquisition"), 1);
  // Full vertical binning gives one value for each of the 1024 columns. A read mode left at image
  // would ask for far more pixels.
  EXPECT_EQ(sdk_calls_of("GetMostRecentImage16").at(0).args, std::vector<std::string>{"1024"});
  ASSERT_FALSE(cam().camera_stop_acquisition());
}

TEST_F(Calibration, FailingRestoreStepIsReportedAndTheOthersStillRun) {
  bring_up_vega();
  // A shutter record in force that its setter refuses to apply again.
  IIII bad{0, 3, 5, 5};
  cam().shutter_.set_value(&bad);
  // Value and request get the same bad record, so it counts as the setting in force and is what
  // the restore tries to apply.
  cam().shutter_.new_val = bad;
  request(cam().make_calib_, 1);
  // The image itself was taken, so a failed restore is only reported and the result is still
  // success.
  EXPECT_FALSE(cam().camera_make_calibr());
  EXPECT_EQ(lines_starting("make_calibr(): Failed to restore shutter: Error: ").size(), 1u)
      << quorin_test::join(lines());
  const Trace t = traced_calls();
  ASSERT_GE(t.size(), 4u);
  // The shutter call is missing between gate and acquisition mode because its setter refused the
  // record before reaching the SDK. The size check above keeps t.end() - 4 inside the trace.
  EXPECT_EQ(Trace(t.end() - 4, t.end()), cat({kRestoreGate, kRestoreAcq, kRestoreRead, kRestoreImage}));
  EXPECT_EQ(cam().acq_mode_.value(), 5);
  EXPECT_EQ(cam().hbin_.value(), 2);
  EXPECT_EQ(cam().calib_done_.value(), 1);
}

TEST_F(Calibration, OtherFamiliesNeverSetTheGateModeAndNoShutterMeansNone) {
  use_cameras({{qcamsim::Family::exa_ultra, 10001}});
  // Both shutter features are removed before bring-up, so the location comes up on a camera that
  // reports no shutter.
  qcamsim::caps(0).ulFeatures &= ~(AC_FEATURES_SHUTTER | AC_FEATURES_SHUTTEREX);
  configure({{"EXPOSURE", "0.01"}, {"ACQ.MODE", "1"}, {"READ.MODE", "4"}, {"GTMODE", "2"}});
  bring_up();
  ASSERT_TRUE(is_up());
  // With the flag set the gate setter would act if it were called, so a count of 0 shows that the
  // family check holds it back.
  cam().gate_mode_.changed = true;
  clear_sdk_calls();
  request(cam().make_calib_, 1);
  EXPECT_FALSE(cam().camera_make_calibr()) << quorin_test::join(lines());
  EXPECT_EQ(sdk_count("SetGateMode"), 0);
  EXPECT_EQ(sdk_count("SetShutter"), 0);
  EXPECT_EQ(sdk_count("SetShutterEx"), 0);
  EXPECT_EQ(cam().calib_done_.value(), 1);
  ASSERT_TRUE(cam().calib_image_present());
  EXPECT_EQ(cam().calib_image()->width, 512);
}

TEST_F(Calibration, BothWaysOfTakingABackgroundFillTheSameStore) {
  bring_up_vega();
  request(cam().make_calib_, 1);
  ASSERT_FALSE(cam().camera_make_calibr());
  auto dedicated = cam().calib_image();
  ASSERT_TRUE(dedicated);

  // The same full frame taken as the next image of an acquisition.
  request(cam().read_mode_, 4);
  // Together with the start values of 1 already configured, these requests turn the 2 x 2 binned
  // half region into the unbinned 1024 x 1024 frame that the dedicated exposure takes.
  request(cam().acq_mode_, 1);
  request(cam().hbin_, 1);
  request(cam().vbin_, 1);
  request(cam().x_end_, 1024);
  request(cam().y_end_, 1024);
  cam().camera_update_settings();
  ASSERT_EQ(cam().read_mode_.value(), 4);
  ASSERT_EQ(cam().hbin_.value(), 1);
  request(cam().make_calib_, 1);
  // With the request pending, the readout itself stores its frame as the background;
  // camera_make_calibr() is not called a second time.
  ASSERT_FALSE(cam().camera_save_data(nullptr)) << quorin_test::join(lines());
  auto from_image = cam().calib_image();
  ASSERT_TRUE(from_image);
  // A different object proves that the readout stored a new background; the size checks below
  // would also pass on the old one.
  EXPECT_NE(from_image, dedicated);
  EXPECT_EQ(from_image->width, dedicated->width);
  EXPECT_EQ(from_image->height, dedicated->height);
  EXPECT_EQ(from_image->bytes_per_pixel, dedicated->bytes_per_pixel);
  EXPECT_EQ(from_image->bytes.size(), dedicated->bytes.size());
  EXPECT_EQ(cam().calib_done_.value(), 1);
}

}  // namespace
