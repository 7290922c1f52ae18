// Read mode, acquisition mode, image geometry, single track, crop mode and
// track parameters against the simulated cameras.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings_fixture.h"

namespace settings_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Calls the read mode, acquisition mode, geometry, crop and track setters directly and compares
// the SDK calls, the printed lines and the state of each request afterwards. A request ends in one
// of three ways: settled as the value in force, withdrawn when it is refused or the geometry or
// crop call fails, or still pending when the camera rejects a read or acquisition mode. The image
// setter also hands the rows to the single track on families that have one, and the crop setter
// works from the geometry in force, so geometry has to be applied before crop. Some setters act on
// the first call of the process without a request, which the first-call suites watch.
class ReadModeTest : public SettingsTest {};

// Watches the first calls of the process (see FirstOfProcess).
using ReadModeFirstCallTest = quorin_test::FirstOfProcess<ReadModeTest>;

struct ModeCase {
  int mode;
  // The text expected in read_mode_str. The acquisition setter leaves that text alone.
  const char* name;
};

class ReadModeTableTest : public SettingsTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ReadModeTableTest, KnownModeReachesTheCameraAndNamesTheModeInForce) {
  attach(Family::exa_ultra);  // has every read mode
  const ModeCase c = GetParam();
  cam().error_code_.set_value(777);  // success must not republish a code
  request(cam().read_mode_, c.mode);

  EXPECT_FALSE(cam().camera_set_read_mode());

  EXPECT_THAT(args_of("SetReadMode"), ElementsAre(ElementsAre(std::to_string(c.mode))));
  EXPECT_EQ(cam().read_mode_str.str(), c.name);
  expect_settled(cam().read_mode_, c.mode);
  // The SDK code is kept internally on success, but the published code is not touched, unlike in
  // the acquisition mode setter.
  EXPECT_EQ(cam().sdk_ret.load(), QCAM_SUCCESS);
  EXPECT_EQ(cam().error_code_.value(), 777);
  EXPECT_THAT(lines(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(AllReadModes, ReadModeTableTest,
                         ::testing::Values(ModeCase{0, "Full Vertical Binning"}, ModeCase{1, "Multi Track"},
                                           ModeCase{2, "Random-Track"}, ModeCase{3, "Single track"},
                                           ModeCase{4, "Full Image Read"}),
                         [](const auto& info) { return "mode_" + std::to_string(info.param.mode); });

// The table runs from 0 to 4, so -1 and 5 are its nearest neighbours on either side. They are
// refused by number alone, before any capability or the camera is asked.
TEST_F(ReadModeTest, NumbersOutsideTheTableAreWithdrawnWithoutSdkCall) {
  attach(Family::exa_ultra);
  for (int mode : {7, -1, 5, 1000}) {
    SCOPED_TRACE(mode);
    clear_lines();
    clear_sdk_calls();
    cam().sdk_ret = 20066;  // left as it was
    request(cam().read_mode_, mode);

    EXPECT_TRUE(cam().camera_set_read_mode());

    EXPECT_THAT(sdk_names(), IsEmpty()) << log_text();
    EXPECT_THAT(lines(), ElementsAre(fmt("Unsupported read mode: %d -> ignored", mode)));
    expect_withdrawn(cam().read_mode_);
    EXPECT_EQ(cam().sdk_ret.load(), 20066);
  }
}

TEST_F(ReadModeTest, ModeTheCameraLacksIsWithdrawnOnceWithoutSdkCall) {
  attach(Family::kite);  // no multi track, no random track
  // Mode 1 is in the table, so it passes the number check and fails on the capability, which has a
  // line of its own.
  request(cam().read_mode_, 1);

  EXPECT_TRUE(cam().camera_set_read_mode());
  EXPECT_FALSE(cam().camera_set_read_mode());  // withdrawn: nothing left to do

  EXPECT_THAT(sdk_names(), IsEmpty()) << log_text();
  EXPECT_THAT(lines(), ElementsAre("Multi Track not available"));
  expect_withdrawn(cam().read_mode_);
}

TEST_F(ReadModeTest, FullImageNeedsItsCapabilityBit) {
  attach(Family::exa_ultra);
  // Takes away just this one bit, so the refusal cannot come from a camera that lacks read modes
  // in general.
  cam().caps->ulReadModes &= ~AC_READMODE_FULLIMAGE;
  request(cam().read_mode_, 4);

  EXPECT_TRUE(cam().camera_set_read_mode());

  EXPECT_EQ(sdk_count("SetReadMode"), 0);
  EXPECT_THAT(lines(), ElementsAre("Full Image Read not available"));
  expect_withdrawn(cam().read_mode_);
}

// An unsupported mode is dropped, but a mode the camera rejects is kept, so that a later call can
// succeed without a new client request. Until then the number and the name in force both stay with
// mode 4.
TEST_F(ReadModeTest, RejectedModeStaysPendingAndIsTriedInEveryCall) {
  attach(Family::exa_ultra);
  cam().read_mode_.set_value(4);
  // The name is a property separate from the number, so it is set by hand to match the 4.
  cam().read_mode_str.set("Full Image Read");
  // The -1 rejects each call until clear_forced(), so all three attempts fail.
  qcamsim::force("SetReadMode", QCAM_P1INVALID, -1);
  request(cam().read_mode_, 3);

  EXPECT_TRUE(cam().camera_set_read_mode());
  EXPECT_TRUE(cam().camera_set_read_mode());
  EXPECT_TRUE(cam().camera_set_read_mode());

  // Every attempt first makes sure nothing is acquiring.
  EXPECT_THAT(sdk_names(), ElementsAre("GetStatus", "SetReadMode", "GetStatus", "SetReadMode", "GetStatus",
                                       "SetReadMode"));
  const std::string line = "set_read_mode(): Failed to set read mode to: 3 Error: P1 invalid";
  EXPECT_THAT(lines(), ElementsAre(line, line, line));
  expect_pending(cam().read_mode_);
  EXPECT_EQ(cam().read_mode_.value(), 4);
  EXPECT_EQ(cam().read_mode_str.str(), "Full Image Read");
  EXPECT_EQ(cam().error_code_.value(), QCAM_P1INVALID);

  // Once the camera takes it, it is applied and settles.
  qcamsim::clear_forced();
  EXPECT_FALSE(cam().camera_set_read_mode());
  expect_settled(cam().read_mode_, 3);
  EXPECT_EQ(cam().read_mode_str.str(), "Single track");
}

TEST_F(ReadModeFirstCallTest, FirstCallAppliesTheValueInForceThenOnlyRequests) {
  attach(Family::dune);
  // The first call of the process has to send this 0 although nobody requested it, so that the
  // camera and the properties start out equal. This needs a process in which the setter has not
  // run yet.
  cam().read_mode_.set_value(0);  // nothing requested

  EXPECT_FALSE(cam().camera_set_read_mode());
  EXPECT_THAT(args_of("SetReadMode"), ElementsAre(ElementsAre("0")));
  EXPECT_EQ(cam().read_mode_str.str(), "Full Vertical Binning");

  clear_sdk_calls();
  EXPECT_FALSE(cam().camera_set_read_mode());
  EXPECT_THAT(sdk_names(), IsEmpty());

  // The value is 0 before and after, so comparing numbers would find no change. The raised flag
  // alone has to open the gate.
  cam().read_mode_.changed = true;  // a client rewrote the same value
  EXPECT_FALSE(cam().camera_set_read_mode());
  EXPECT_EQ(sdk_count("SetReadMode"), 1);
  // A flag left raised would send the same mode again in each later call.
  EXPECT_FALSE(cam().read_mode_.changed.load());
}

TEST_F(ReadModeTest, RunningAcquisitionIsStoppedBeforeTheChange) {
  attach(Family::exa_ultra);
  start_running();
  request(cam().read_mode_, 0);

  EXPECT_FALSE(cam().camera_set_read_mode());

  EXPECT_THAT(sdk_names(), ElementsAre("GetStatus", "AbortAcquisition", "SetReadMode"));
  EXPECT_THAT(lines(), ElementsAre("set_read_mode(): Stopped aquisition to change mode"));
  // The setter leaves the camera idle and does not start the acquisition again.
  EXPECT_EQ(camera_status_now(), QCAM_IDLE);
}

// ---- acquisition mode ----------------------------------------------------------

class AcqModeTableTest : public SettingsTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(AcqModeTableTest, KnownModeReachesTheCameraWithoutStoppingIt) {
  attach(Family::exa_ultra);  // has all five
  const ModeCase c = GetParam();
  // A marker that would be overwritten if this setter wrote its mode name as the read mode setter
  // does.
  cam().read_mode_str.set("before");
  cam().error_code_.set_value(777);
  cam().sdk_ret = 20066;
  request(cam().acq_mode_, c.mode);

  EXPECT_FALSE(cam().camera_set_acquisition_mode());

  // No status poll: the acquisition mode does not stop a running acquisition.
  EXPECT_THAT(sdk_names(), ElementsAre("SetAcquisitionMode"));
  EXPECT_THAT(args_of("SetAcquisitionMode"), ElementsAre(ElementsAre(std::to_string(c.mode))));
  expect_settled(cam().acq_mode_, c.mode);
  EXPECT_EQ(cam().error_code_.value(), QCAM_SUCCESS);  // published
  EXPECT_EQ(cam().read_mode_str.str(), "before");     // the name is kept nowhere
  EXPECT_THAT(lines(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(AllAcqModes, AcqModeTableTest,
                         ::testing::Values(ModeCase{1, "Single Scan"}, ModeCase{2, "Accumulation"},
                                           ModeCase{3, "Kinetic Series"}, ModeCase{4, "Frame Transfer"},
                                           ModeCase{5, "Video (Run Till Abort)"}),
                         [](const auto& info) { return "mode_" + std::to_string(info.param.mode); });

TEST_F(ReadModeTest, AcquisitionNumbersOutsideTheTableAreWithdrawn) {
  attach(Family::exa_ultra);
  // The valid modes run from 1 to 5, so 0 and 6 are the nearest numbers outside. Zero is a valid
  // read mode but not a valid acquisition mode.
  for (int mode : {0, 6, -3}) {
    SCOPED_TRACE(mode);
    clear_lines();
    clear_sdk_calls();
    request(cam().acq_mode_, mode);

    EXPECT_TRUE(cam().camera_set_acquisition_mode());

    EXPECT_THAT(sdk_names(), IsEmpty());
    EXPECT_THAT(lines(), ElementsAre(fmt("Unsupported acquisition mode: %d -> ignored", mode)));
    expect_withdrawn(cam().acq_mode_);
  }
}

TEST_F(ReadModeTest, FrameTransferNeedsTheFrameTransferBitNotFastKinetics) {
  attach(Family::exa_ultra);
  // Replaces the whole set of acquisition bits, so that fast kinetics is present while frame
  // transfer is not. A check of the wrong bit would let mode 4 through here.
  cam().caps->ulAcqModes = AC_ACQMODE_SINGLE | AC_ACQMODE_FASTKINETICS;
  request(cam().acq_mode_, 4);
  EXPECT_TRUE(cam().camera_set_acquisition_mode());
  EXPECT_THAT(lines(), ElementsAre("Frame Transfer Acquisition Mode not available"));
  EXPECT_EQ(sdk_count("SetAcquisitionMode"), 0);
  expect_withdrawn(cam().acq_mode_);

  clear_lines();
  cam().caps->ulAcqModes = AC_ACQMODE_SINGLE | AC_ACQMODE_FRAMETRANSFER;
  // Requested anew, because the refusal above withdrew the first request.
  request(cam().acq_mode_, 4);
  EXPECT_FALSE(cam().camera_set_acquisition_mode());
  EXPECT_THAT(args_of("SetAcquisitionMode"), ElementsAre(ElementsAre("4")));
  EXPECT_THAT(lines(), IsEmpty());
  expect_settled(cam().acq_mode_, 4);
}

TEST_F(ReadModeTest, FrameTransferOnAFamilyWithoutIt) {
  attach(Family::dune);
  request(cam().acq_mode_, 4);
  EXPECT_TRUE(cam().camera_set_acquisition_mode());
  EXPECT_THAT(lines(), ElementsAre("Frame Transfer Acquisition Mode not available"));
  EXPECT_THAT(sdk_names(), IsEmpty());
}

TEST_F(ReadModeTest, RejectedAcquisitionModeStaysPending) {
  attach(Family::exa_ultra);
  // The count of 2 rejects two calls and lets the third reach the camera, with no new request in
  // between.
  qcamsim::force("SetAcquisitionMode", QCAM_INVALID_MODE, 2);
  request(cam().acq_mode_, 5);

  EXPECT_TRUE(cam().camera_set_acquisition_mode());
  EXPECT_TRUE(cam().camera_set_acquisition_mode());
  EXPECT_FALSE(cam().camera_set_acquisition_mode());  // the camera takes it now

  const std::string line = "set_acquisition_mode(): Failed to set acquisition mode to: 5 Error: Invalid mode";
  EXPECT_THAT(lines(), ElementsAre(line, line));
  EXPECT_EQ(sdk_count("SetAcquisitionMode"), 3);
  expect_settled(cam().acq_mode_, 5);
}

// ---- image geometry and single track -------------------------------------------

struct Geometry {
  // The fields follow the argument order of SetImage. Start and end are both included and count
  // from 1, so columns 1 to 200 are 200 columns and give 100 pixels at a binning of 2.
  int hbin, vbin, xs, xe, ys, ye;
};

class ImageTest : public SettingsTest {
 protected:
  // Leaves all six values pending, as client writes would, and the image setter then applies them
  // in a single call.
  void request_geometry(const Geometry& g) {
    request(cam().hbin_, g.hbin);
    request(cam().vbin_, g.vbin);
    request(cam().x_start_, g.xs);
    request(cam().x_end_, g.xe);
    request(cam().y_start_, g.ys);
    request(cam().y_end_, g.ye);
  }
  // Puts the geometry in force without calling the camera. The withdrawal at the end matters: a
  // request left over would look like a change at the next call.
  void set_geometry(const Geometry& g) {
    cam().hbin_.set_value(g.hbin);
    cam().vbin_.set_value(g.vbin);
    cam().x_start_.set_value(g.xs);
    cam().x_end_.set_value(g.xe);
    cam().y_start_.set_value(g.ys);
    cam().y_end_.set_value(g.ye);
    withdraw_all();
  }
  void withdraw_all() {
    EqFctQuorin::withdraw(cam().hbin_, cam().vbin_, cam().x_start_, cam().x_end_, cam().y_start_, cam().y_end_);
  }
  // Checks each value together with its request, so a setting that is right but still pending
  // fails too.
  void expect_geometry(const Geometry& g) {
    expect_settled(cam().hbin_, g.hbin);
    expect_settled(cam().vbin_, g.vbin);
    expect_settled(cam().x_start_, g.xs);
    expect_settled(cam().x_end_, g.xe);
    expect_settled(cam().y_start_, g.ys);
    expect_settled(cam().y_end_, g.ye);
  }
};

// Watches the first calls of the process (see FirstOfProcess).
using ImageFirstCallTest = quorin_test::FirstOfProcess<ImageTest>;

struct FamilyTrack {
  Family family;
  bool single_track;
};

class ImageFamilyTest : public ImageTest, public ::testing::WithParamInterface<FamilyTrack> {};

TEST_P(ImageFamilyTest, GeometryChangeAndTheSingleTrackOfTheFamily) {
  attach(GetParam().family);
  // Rows 101 to 200 give a track height of 200 - 101 = 99 and a centre of 101 + 99 / 2 = 150, with
  // the half cut off. The image has (200 - 101 + 1) / 2 = 50 rows after binning.
  const Geometry g{2, 2, 1, 200, 101, 200};
  request_geometry(g);

  EXPECT_FALSE(cam().camera_set_image());

  EXPECT_THAT(args_of("SetImage"), ElementsAre(ElementsAre("2", "2", "1", "200", "101", "200")));
  if (GetParam().single_track) {
    EXPECT_THAT(sdk_names(), ElementsAre("GetStatus", "SetImage", "SetSingleTrack"));
    EXPECT_THAT(args_of("SetSingleTrack"), ElementsAre(ElementsAre("150", "99")));
    EXPECT_THAT(lines(), ElementsAre("SingelTrack set with: center:150  height: 99"));
  } else {
    EXPECT_THAT(sdk_names(), ElementsAre("GetStatus", "SetImage"));
    EXPECT_THAT(lines(), IsEmpty());
  }
  expect_geometry(g);
  EXPECT_EQ(cam().error_code_.value(), QCAM_SUCCESS);
  const qcamsim::Shape shape = qcamsim::image_shape(0);
  EXPECT_EQ(shape.width, 100);
  EXPECT_EQ(shape.height, 50);
}

INSTANTIATE_TEST_SUITE_P(Families, ImageFamilyTest,
                         ::testing::Values(FamilyTrack{Family::vega, true}, FamilyTrack{Family::dune, true},
                                           FamilyTrack{Family::kite, false}, FamilyTrack{Family::exa, true},
                                           FamilyTrack{Family::exa_ultra, true},
                                           FamilyTrack{Family::norra, false}),
                         [](const auto& info) { return std::string(family_label(info.param.family)); });

// The image call and the single track are gated separately. After the first call any of the six
// values triggers the image, but the track depends on the rows alone and is left out when only
// columns or binning change.
TEST_F(ImageFirstCallTest, OnlyRowChangesReachTheSingleTrackAfterItsFirstCall) {
  attach(Family::exa_ultra);
  set_geometry({1, 1, 1, 512, 1, 512});
  EXPECT_FALSE(cam().camera_set_image());  // first call: both apply
  EXPECT_EQ(sdk_count("SetSingleTrack"), 1);

  clear_sdk_calls();
  EXPECT_FALSE(cam().camera_set_image());  // nothing pending
  EXPECT_THAT(sdk_names(), IsEmpty());

  request(cam().x_end_, 256);  // columns only
  request(cam().hbin_, 2);
  EXPECT_FALSE(cam().camera_set_image());
  EXPECT_THAT(sdk_names(), ElementsAre("GetStatus", "SetImage"));

  clear_sdk_calls();
  request(cam().y_end_, 300);  // a row
  EXPECT_FALSE(cam().camera_set_image());
  EXPECT_THAT(sdk_names(), ElementsAre("GetStatus", "SetImage", "SetSingleTrack"));
  // Height 300 - 1 = 299 and centre 1 + 299 / 2 = 150. The new end row is combined with the start
  // row already in force.
  EXPECT_THAT(args_of("SetSingleTrack"), ElementsAre(ElementsAre("150", "299")));
  expect_geometry({2, 1, 1, 256, 1, 300});
}

struct TrackCase {
  int ys, ye, centre, height;
};

class SingleTrackTest : public SettingsTest, public ::testing::WithParamInterface<TrackCase> {};

// The centre is the start row plus half the difference, and the half is cut toward zero. Rows 10
// to 13 give 10 + 1 = 11, while 13 to 10 give 13 - 1 = 12, where half the sum would give 11 both
// times. Reversed rows are passed on with a negative height.
TEST_P(SingleTrackTest, CentreAndHeightFromTheRequestedRows) {
  attach(Family::dune);
  const TrackCase c = GetParam();
  qcamsim::force("SetSingleTrack", QCAM_SUCCESS);  // accepted whatever the rows
  request(cam().y_start_, c.ys);
  request(cam().y_end_, c.ye);

  EXPECT_FALSE(cam().camera_set_strack());

  EXPECT_THAT(args_of("SetSingleTrack"), ElementsAre(ElementsAre(std::to_string(c.centre), std::to_string(c.height))));
  EXPECT_THAT(lines(), ElementsAre(fmt("SingelTrack set with: center:%d  height: %d", c.centre, c.height)));
  // The single track setter settles both rows itself, so its own result decides whether they are
  // kept.
  expect_settled(cam().y_start_, c.ys);
  expect_settled(cam().y_end_, c.ye);
}

INSTANTIATE_TEST_SUITE_P(Rows, SingleTrackTest,
                         ::testing::Values(TrackCase{100, 200, 150, 100}, TrackCase{100, 201, 150, 101},
                                           TrackCase{200, 100, 150, -100}, TrackCase{1, 1, 1, 0},
                                           TrackCase{10, 13, 11, 3}, TrackCase{13, 10, 12, -3}),
                         [](const auto& info) {
                           return "rows_" + std::to_string(info.param.ys) + "_to_" + std::to_string(info.param.ye);
                         });

// The image call alone decides the return value. When the track fails after it, the binning and
// the columns settle at their new values, and the two rows are withdrawn.
TEST_F(ImageTest, FailedSingleTrackKeepsTheRowsInForceButNotTheImageFailure) {
  attach(Family::exa_ultra);
  set_geometry({1, 1, 1, 512, 1, 512});
  // Gets the first call over with, so that the calls compared later come from the requests.
  EXPECT_FALSE(cam().camera_set_image());
  clear_sdk_calls();
  clear_lines();

  qcamsim::force("SetSingleTrack", QCAM_P2INVALID);
  request_geometry({2, 2, 1, 256, 101, 200});
  EXPECT_FALSE(cam().camera_set_image());

  EXPECT_THAT(sdk_names(), ElementsAre("GetStatus", "SetImage", "SetSingleTrack"));
  EXPECT_THAT(lines(), ElementsAre("set_image(): Failed to set SingelTrack Error: P2 invalid 150:99"));
  // The camera has the new region; the rows in force are the previous ones.
  expect_geometry({2, 2, 1, 256, 1, 512});
  // Rows 101 to 200 at a binning of 2, so (200 - 101 + 1) / 2 = 50.
  EXPECT_EQ(qcamsim::image_shape(0).height, 50);
}

TEST_F(ImageTest, RejectedGeometryIsWithdrawn) {
  attach(Family::kite);
  set_geometry({1, 1, 1, 2048, 1, 2048});
  qcamsim::force("SetImage", QCAM_P3INVALID);
  // None of the six numbers equals the value in force, so a single one slipping through would show
  // in the geometry check.
  request_geometry({4, 2, 9, 100, 20, 80});

  EXPECT_TRUE(cam().camera_set_image());

  EXPECT_THAT(lines(), ElementsAre("camera_set_image: SetImage(4:2:9:100:20:80) failed with 20068 (P3 invalid)"));
  expect_geometry({1, 1, 1, 2048, 1, 2048});
  EXPECT_EQ(cam().error_code_.value(), QCAM_P3INVALID);
  clear_sdk_calls();
  EXPECT_FALSE(cam().camera_set_image());  // nothing left pending
  EXPECT_THAT(sdk_names(), IsEmpty());
}

TEST_F(ImageTest, GeometryTheCameraRefusesByItself) {
  attach(Family::norra);  // 2000 x 256
  set_geometry({1, 1, 1, 2000, 1, 256});
  request_geometry({1, 1, 1, 2000, 1, 4000});  // beyond the sensor

  EXPECT_TRUE(cam().camera_set_image());

  ASSERT_EQ(sdk_count("SetImage"), 1);
  // Which code the camera chooses is left open. The test takes it from the call log and asks only
  // that it is a failure.
  const unsigned code = sdk_calls_of("SetImage")[0].result;
  EXPECT_NE(code, unsigned{QCAM_SUCCESS});
  ASSERT_EQ(lines_starting("camera_set_image: SetImage(1:1:1:2000:1:4000) failed with ").size(), 1u);
  expect_geometry({1, 1, 1, 2000, 1, 256});
}

TEST_F(ImageTest, RunningAcquisitionIsStoppedBeforeTheGeometryChange) {
  // Kite has no single track, so the list of calls ends with SetImage.
  attach(Family::kite);
  set_geometry({1, 1, 1, 2048, 1, 2048});
  start_running();
  request(cam().hbin_, 2);

  EXPECT_FALSE(cam().camera_set_image());

  EXPECT_THAT(sdk_names(), ElementsAre("GetStatus", "AbortAcquisition", "SetImage"));
  EXPECT_THAT(lines(), ElementsAre("set_image(): Stopped aquisition to change mode"));
}

// ---- crop mode -----------------------------------------------------------------

class CropTest : public ImageTest {
 protected:
  // The geometry as the image step leaves it: applied, nothing pending.
  void apply_geometry(const Geometry& g) {
    request_geometry(g);
    ASSERT_FALSE(cam().camera_set_image());
    // Removes the image and single track traces, so that the tests see the crop setter's own calls
    // and lines.
    clear_sdk_calls();
    clear_lines();
  }
};

TEST_F(CropTest, ExtendedCropCallGetsTheRegion) {
  attach(Family::exa_ultra);
  apply_geometry({2, 2, 1, 512, 1, 256});
  request(cam().crop_mode_, 1);

  EXPECT_FALSE(cam().camera_set_crop_mode());

  EXPECT_THAT(sdk_names(), ElementsAre("SetIsolatedCropModeEx"));
  // The height goes before the width, and both count unbinned pixels: 256 rows, then 512 columns,
  // although the binning is 2. The last two numbers are the first column and the first row.
  EXPECT_THAT(args_of("SetIsolatedCropModeEx"), ElementsAre(ElementsAre("1", "256", "512", "2", "2", "1", "1")));
  EXPECT_THAT(lines(), IsEmpty());
  expect_settled(cam().crop_mode_, 1);
  EXPECT_EQ(cam().error_code_.value(), QCAM_SUCCESS);
}

TEST_F(CropTest, RegionOffTheOriginGivesLeftAndBottom) {
  attach(Family::exa_ultra);
  // Rows 51 to 150 make a height of 100 and columns 101 to 300 a width of 200, since both ends are
  // included. Unequal starts and sizes reveal swapped arguments.
  apply_geometry({1, 1, 101, 300, 51, 150});
  request(cam().crop_mode_, 1);
  EXPECT_FALSE(cam().camera_set_crop_mode());
  EXPECT_THAT(args_of("SetIsolatedCropModeEx"), ElementsAre(ElementsAre("1", "100", "200", "1", "1", "101", "51")));
}

TEST_F(CropTest, PlainCropCallWhenOnlyThatExists) {
  attach(Family::exa);  // plain crop mode only
  apply_geometry({2, 2, 1, 512, 1, 256});
  request(cam().crop_mode_, 1);

  EXPECT_FALSE(cam().camera_set_crop_mode());

  EXPECT_THAT(sdk_names(), ElementsAre("SetIsolatedCropMode"));
  // The plain call cannot take a position, so the first column and row are left out. The lines
  // below are printed even though the crop succeeds.
  EXPECT_THAT(args_of("SetIsolatedCropMode"), ElementsAre(ElementsAre("1", "256", "512", "2", "2")));
  EXPECT_THAT(lines(), ElementsAre("Not supported AC_SETFUNCTION_EXTENDED_CROPMODE",
                                   " AC_SETFUNCTION_CROPMODE will be tried insted"));
  expect_settled(cam().crop_mode_, 1);
}

TEST_F(CropTest, NoCropCapabilityIsNotSupported) {
  attach(Family::dune);
  // No geometry is applied first, because the refusal comes before the region is needed.
  request(cam().crop_mode_, 1);

  EXPECT_TRUE(cam().camera_set_crop_mode());

  EXPECT_THAT(sdk_names(), IsEmpty());
  EXPECT_THAT(lines(), ElementsAre("Not supported AC_SETFUNCTION_EXTENDED_CROPMODE",
                                   " AC_SETFUNCTION_CROPMODE will be tried insted",
                                   "Not supported AC_SETFUNCTION_CROPMODE either"));
  expect_settled(cam().crop_mode_, 0);
  // The setter has put this code there itself, as no SDK function was called.
  EXPECT_EQ(cam().sdk_ret.load(), QCAM_NOT_SUPPORTED);
  EXPECT_EQ(cam().error_code_.value(), QCAM_NOT_SUPPORTED);
}

TEST_F(CropTest, FailedCropCallsAreWithdrawn) {
  struct Case {
    Family family;
    const char* function;
    const char* line;
  };
  for (const Case& c : {Case{Family::exa_ultra, "SetIsolatedCropModeEx",
                             "set_crop_mode(): Failed to set extended crop mode to 1: Error: P4 invalid"},
                        Case{Family::exa, "SetIsolatedCropMode",
                             "set_crop_mode(): Failed to set crop mode to 1: Error: P4 invalid"}}) {
    SCOPED_TRACE(c.function);
    attach(c.family);
    qcamsim::force(c.function, QCAM_P4INVALID);
    request(cam().crop_mode_, 1);

    EXPECT_TRUE(cam().camera_set_crop_mode());

    EXPECT_EQ(sdk_count(c.function), 1);
    // Only the last line is compared, because the family with the plain call prints two notes
    // before its failure.
    EXPECT_EQ(lines().back(), c.line);
    expect_settled(cam().crop_mode_, 0);
  }
}

// Only a crop request opens the gate, so a new geometry leaves the camera with the old crop region
// until the next request.
TEST_F(CropTest, GeometryChangeAloneDoesNotReapplyTheCrop) {
  attach(Family::exa_ultra);
  apply_geometry({1, 1, 1, 512, 1, 512});
  request(cam().crop_mode_, 1);
  ASSERT_FALSE(cam().camera_set_crop_mode());
  apply_geometry({1, 1, 1, 256, 1, 256});

  EXPECT_FALSE(cam().camera_set_crop_mode());
  EXPECT_THAT(sdk_names(), IsEmpty());

  request(cam().crop_mode_, 0);
  EXPECT_FALSE(cam().camera_set_crop_mode());
  // The region is read at the time of the call, so even switching the crop off sends the newer 256
  // x 256 and not the 512 x 512 it was switched on with.
  EXPECT_THAT(args_of("SetIsolatedCropModeEx"), ElementsAre(ElementsAre("0", "256", "256", "1", "1", "1", "1")));
}

// ---- multi and random tracks ---------------------------------------------------

TEST_F(ReadModeTest, MultiTrackReportsBottomAndGap) {
  attach(Family::dune);  // 256 rows
  // Values the camera cannot report, so outputs that were never written fail the range checks
  // below.
  int bottom = -1, gap = -1;

  EXPECT_FALSE(cam().camera_set_track_parameters(4, 20, 0, &bottom, &gap));

  EXPECT_THAT(args_of("SetMultiTrack"), ElementsAre(ElementsAre("4", "20", "0")));
  EXPECT_GE(bottom, 1);
  EXPECT_GE(gap, 0);
  // The last row used is the bottom row plus four tracks of 20 rows and the three gaps between
  // them, less one. With bottom 1 and gap 58 that would be row 254.
  EXPECT_LE(bottom + 4 * 20 + 3 * gap - 1, 256);  // the tracks fit on the sensor
  EXPECT_EQ(cam().error_code_.value(), QCAM_SUCCESS);

  // Outputs the caller does not want.
  EXPECT_FALSE(cam().camera_set_track_parameters(2, 10, 0, nullptr, nullptr));
  // Both calls reached the camera, so null outputs only mean that nothing is handed back.
  EXPECT_EQ(sdk_count("SetMultiTrack"), 2);
}

TEST_F(ReadModeTest, MultiTrackFailure) {
  attach(Family::dune);
  int bottom = 0, gap = 0;
  EXPECT_TRUE(cam().camera_set_track_parameters(100, 20, 0, &bottom, &gap));  // 2000 rows on 256
  // The tracks do not fit, yet the SDK is called once: the setter does no arithmetic of its own
  // and leaves the decision to the camera.
  ASSERT_EQ(sdk_count("SetMultiTrack"), 1);
  EXPECT_NE(sdk_calls_of("SetMultiTrack")[0].result, unsigned{QCAM_SUCCESS});
  EXPECT_EQ(lines_starting("set_track_parameters(): Failed to set track parameters Error: ").size(), 1u);
}

TEST_F(ReadModeTest, RandomTracksPassTheListOrRefuseWithoutSdkCall) {
  attach(Family::dune);
  int tracks[4] = {1, 10, 20, 30};

  // A count of zero, a negative count and a missing list are all refused before the SDK could read
  // from the list.
  EXPECT_TRUE(cam().camera_track_param(0, tracks));
  EXPECT_TRUE(cam().camera_track_param(-2, tracks));
  EXPECT_TRUE(cam().camera_track_param(3, nullptr));
  EXPECT_THAT(sdk_names(), IsEmpty());
  EXPECT_THAT(lines(), ElementsAre("track_param(): Invalid parameters", "track_param(): Invalid parameters",
                                   "track_param(): Invalid parameters"));

  clear_lines();
  EXPECT_FALSE(cam().camera_track_param(2, tracks));
  EXPECT_THAT(sdk_names(), ElementsAre("SetRandomTracks"));
  EXPECT_THAT(lines(), IsEmpty());

  // The same valid arguments as before, so the failure can come only from the forced camera
  // answer.
  qcamsim::force("SetRandomTracks", QCAM_P2INVALID);
  EXPECT_TRUE(cam().camera_track_param(2, tracks));
  EXPECT_THAT(lines(), ElementsAre("track_param(): Failed to set Random Tracks: Error: P2 invalid"));
}

}  // namespace
}  // namespace settings_test
