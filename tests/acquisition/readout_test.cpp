// Reading one image: waits and time-outs, cancellation, skipped events, the
// image geometry, the hand-off to the output thread, the background request,
// and the small camera operations around it.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "acq_test_util.h"
#include "quorin_fixture.h"
#include "varox/camera_server.h"

namespace {

using acq_test::number_after;

// The tests call camera_save_data() themselves, one call per image, and play the output thread
// with its two flags. In this class's tests true from a camera call means failure or no image, so
// a good readout is ASSERT_FALSE.
class Readout : public acq_test::DataDirTest {
 protected:

  // exa-ultra: 512 x 512 pixels.
  static constexpr int kWidth = 512, kHeight = 512;

  // The defaults are a 10 ms single scan of the whole sensor. Diagnostic lines and the SDK call
  // log are emptied after the bring-up, so a count such as sdk_count("StartAcquisition") == 1
  // covers the test's own readouts only.
  void bring_up_image(const char* exposure = "0.01", const char* acq_mode = "1") {
    configure({{"EXPOSURE", exposure},
               {"ACQ.MODE", acq_mode},
               {"READ.MODE", "4"},
               {"HBIN", "1"},
               {"VBIN", "1"},
               {"X.START", "1"},
               {"X.END", std::to_string(kWidth)},
               {"Y.START", "1"},
               {"Y.END", std::to_string(kHeight)}});
    bring_up();
    ASSERT_TRUE(is_up());
    clear_lines();
    clear_sdk_calls();
  }

  // Plays the output thread: waiting for the next image.
  void output_thread_waits() {
    // Both flags change under output_mutex, as one step. A hand-off sets output_ready and takes
    // output_waiting back, so this must be called again before each image that is to be handed
    // over.
    std::lock_guard<std::mutex> lk(cam().output_mutex);
    cam().output_waiting = true;
    cam().output_ready = false;
  }
  // Takes output_mutex itself, so it must not be called while the test holds that lock: std::mutex
  // is not recursive.
  bool handed_over() {
    std::lock_guard<std::mutex> lk(cam().output_mutex);
    return cam().output_ready;
  }
  int skipped() { return cam().skipped_events_.value(); }

  // The first time-out line, or an empty string when the wait did not time out. Tests use the
  // empty string to show that a readout ended for another reason.
  std::string timeout_line() {
    auto l = lines_starting("save_data(): Too long acquiring image, aborting acquisition... loops: ");
    return l.empty() ? std::string() : l.front();
  }
};

// Watches the first calls of the process (see FirstOfProcess).
using ReadoutFirstCall = quorin_test::FirstOfProcess<Readout>;

TEST_F(Readout, SingleScanReadsTheRegionAndHandsItOver) {
  bring_up_image();
  output_thread_waits();
  ASSERT_FALSE(cam().camera_save_data(nullptr)) << quorin_test::join(lines());
  EXPECT_EQ(cam().pixel_count_.value(), kWidth * kHeight);
  EXPECT_EQ(cam().image_width.load(), kWidth);
  EXPECT_EQ(cam().image_height.load(), kHeight);
  auto reads = sdk_calls_of("GetAcquiredData16");
  // The read is asked for in pixels, not bytes: 512 x 512 = 262144.
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].args, std::vector<std::string>{std::to_string(kWidth * kHeight)});
  EXPECT_EQ(sdk_count("StartAcquisition"), 1);
  EXPECT_EQ(skipped(), 0);

  // Held to the end of the test, because the flags, the geometry and output_buf belong together
  // under this lock. The flags are read directly for that reason, not through handed_over().
  std::lock_guard<std::mutex> lk(cam().output_mutex);
  EXPECT_TRUE(cam().output_ready);
  EXPECT_FALSE(cam().output_waiting);
  EXPECT_EQ(cam().output_width, kWidth);
  EXPECT_EQ(cam().output_height, kHeight);
  EXPECT_FALSE(cam().output_is_spectrum);
  // Two bytes a pixel, so 524288 bytes are compared in each buffer.
  const std::size_t bytes = std::size_t{kWidth} * kHeight * 2;
  EXPECT_EQ(std::memcmp(cam().output_buf, cam().image_buf, bytes), 0);
  EXPECT_EQ(std::memcmp(cam().image_copy_buf, cam().image_buf, bytes), 0);
  // The simulator numbers its frames in the first pixels.
  EXPECT_EQ(qcamsim::decode_frame_number(cam().output_buf, std::size_t{kWidth} * kHeight), 1u);
}

// Read mode 0 gives one value per column: 512 pixels, height 1, and the output is marked as a
// spectrum instead of an image.
TEST_F(Readout, FullVerticalBinningGivesOneLine) {
  configure({{"READ.MODE", "0"}, {"ACQ.MODE", "1"}, {"EXPOSURE", "0.01"}});
  bring_up();
  ASSERT_TRUE(is_up());
  output_thread_waits();
  ASSERT_FALSE(cam().camera_save_data(nullptr)) << quorin_test::join(lines());
  EXPECT_EQ(cam().pixel_count_.value(), kWidth);
  EXPECT_EQ(cam().image_width.load(), kWidth);
  EXPECT_EQ(cam().image_height.load(), 1);
  auto reads = sdk_calls_of("GetAcquiredData16");
  ASSERT_FALSE(reads.empty());
  // The call log was not cleared after this bring-up, so the test looks at the last read and does
  // not count on there being just one.
  EXPECT_EQ(reads.back().args, std::vector<std::string>{std::to_string(kWidth)});
  std::lock_guard<std::mutex> lk(cam().output_mutex);
  EXPECT_TRUE(cam().output_is_spectrum);
  EXPECT_EQ(cam().output_height, 1);
}

// Binning divides the region: columns 1 to 100 by 2 give 50, rows 1 to 50 by 5 give 10, and 50 x
// 10 = 500 pixels are read.
TEST_F(Readout, BinnedRegionGeometry) {
  configure({{"READ.MODE", "4"},
             {"ACQ.MODE", "1"},
             {"EXPOSURE", "0.01"},
             {"X.START", "1"},
             {"X.END", "100"},
             {"Y.START", "1"},
             {"Y.END", "50"},
             {"HBIN", "2"},
             {"VBIN", "5"}});
  bring_up();
  ASSERT_TRUE(is_up());
  clear_sdk_calls();
  ASSERT_FALSE(cam().camera_save_data(nullptr)) << quorin_test::join(lines());
  EXPECT_EQ(cam().pixel_count_.value(), 500);
  EXPECT_EQ(cam().image_width.load(), 50);
  EXPECT_EQ(cam().image_height.load(), 10);
  auto reads = sdk_calls_of("GetAcquiredData16");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].args, std::vector<std::string>{"500"});
}

TEST_F(Readout, NothingIsHandedOverWhileTheOutputThreadIsNotWaiting) {
  configure("SAVE.IMAGE", "1");
  bring_up_image();
  {
    std::lock_guard<std::mutex> lk(cam().output_mutex);
    // A known pattern over the whole output buffer. Without it, a copy made for an output thread
    // that is not waiting could go unnoticed.
    std::memset(cam().output_buf, 0xAB, cam().buffer_bytes);
  }
  ASSERT_FALSE(cam().camera_save_data(nullptr)) << quorin_test::join(lines());
  EXPECT_FALSE(handed_over());
  {
    std::lock_guard<std::mutex> lk(cam().output_mutex);
    const auto* bytes = reinterpret_cast<const unsigned char*>(cam().output_buf);
    std::size_t untouched = 0;
    // Each comparison adds 0 or 1, so the sum is the number of bytes that still hold the pattern.
    // It must be the full buffer size, not just the size of one image.
    for (std::size_t i = 0; i < cam().buffer_bytes; ++i) untouched += bytes[i] == 0xAB;
    EXPECT_EQ(untouched, cam().buffer_bytes);
  }
  // The image was read and written to its file all the same.
  EXPECT_EQ(cam().pixel_count_.value(), kWidth * kHeight);
  // The name and the existence of the file are checked only after this wait, since the readout
  // returns before the file has to be on disk.
  ASSERT_TRUE(cam().wait_files_written(3600 * 1000));  // files are written by the host's writer thread
  const std::string file = cam().last_image_file();
  EXPECT_FALSE(file.empty());
  // rfind with position 0 matches only at the start of the string, so this checks that the file
  // lies under the data directory.
  EXPECT_EQ(file.rfind(data_dir_, 0), 0u) << file;
  EXPECT_TRUE(std::filesystem::exists(file)) << file;
  EXPECT_EQ(lines_starting("save_data(): Failed to create file").size(), 0u);
}

// At 0.5 s the readout gives up by number of polls, and the limit depends on the acquisition mode:
// 1200 loops in mode 1, 6000 in mode 2. The time limit it prints, exposure_cur, is 0 because it
// plays no part here.
TEST_F(Readout, PollLimitForShortExposures) {
  struct Case {
    const char* acq_mode;
    int loops;
  } cases[] = {{"1", 1200}, {"2", 6000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.acq_mode);
    // Each case gets a fresh location, so the skipped-event count starts again at 0 and both cases
    // expect exactly 1.
    recreate_location();
    use_cameras(default_cameras());
    clear_lines();
    bring_up_image("0.5", c.acq_mode);
    // Set after the bring-up, so that only the readout meets a camera that does not finish.
    qcamsim::set_stuck(0, true);
    EXPECT_TRUE(cam().camera_save_data(nullptr));
    const std::string line = timeout_line();
    ASSERT_FALSE(line.empty()) << quorin_test::join(lines());
    EXPECT_EQ(number_after(line, "loops: "), c.loops);
    EXPECT_EQ(number_after(line, "exposure_cur: "), 0.0);
    EXPECT_NE(line.find("exposure_cur: 0.000000 took: "), std::string::npos) << line;
    EXPECT_EQ(skipped(), 1);
    // The camera was stopped and no image was read.
    EXPECT_GE(sdk_count("AbortAcquisition"), 1);
    // A timed-out image must leave no trace of a read: no SDK read call, and a pixel count still
    // at 0 on the fresh location.
    EXPECT_EQ(sdk_count("GetAcquiredData16"), 0);
    EXPECT_EQ(cam().pixel_count_.value(), 0);
  }
}

// The counterpart of the poll limit: with 2 s the readout goes by time, and the limit printed is
// 10 x 2 = 20 s. The exposure is changed through its setter after the bring-up, so the limit must
// follow the value in force, not the configured 0.01.
TEST_F(Readout, LongExposuresGetTenTimesTheExposure) {
  bring_up_image();
  request(cam().exposure_, 2.0f);
  ASSERT_FALSE(cam().camera_set_exposure());
  ASSERT_FLOAT_EQ(cam().exposure_.value(), 2.0f);
  qcamsim::set_stuck(0, true);
  clear_lines();
  EXPECT_TRUE(cam().camera_save_data(nullptr));
  const std::string line = timeout_line();
  ASSERT_FALSE(line.empty()) << quorin_test::join(lines());
  EXPECT_EQ(number_after(line, "exposure_cur: "), 20.0);
  auto took = number_after(line, "took: ");
  ASSERT_TRUE(took.has_value()) << line;
  EXPECT_GE(*took, 20.0);  // printed with two decimals
  EXPECT_EQ(skipped(), 1);
}

TEST_F(Readout, CancellationDuringTheWait) {
  bring_up_image();
  qcamsim::set_stuck(0, true);
  // camera_save_data() blocks this thread while the camera is stuck, so the cancel has to come
  // from a second one. It waits for more than 20 GetStatus calls so that the request arrives while
  // the readout is polling.
  std::thread client([&] {
    acq_test::eventually([&] { return qcamsim::call_count("GetStatus") > 20; });
    cam().cancel_.set_value(1);
  });
  EXPECT_TRUE(cam().camera_save_data(nullptr));
  client.join();
  EXPECT_TRUE(printed("save_data(): Forced cancelation"));
  EXPECT_TRUE(timeout_line().empty());
  // The readout takes the request back itself. Left at 1, it would still be standing when the next
  // image is read.
  EXPECT_EQ(cam().cancel_.value(), 0);
  // A cancelled image is no skipped event, unlike a time-out, which counts one.
  EXPECT_EQ(skipped(), 0);
  EXPECT_GE(sdk_count("CancelWait"), 1);
  EXPECT_GE(sdk_count("AbortAcquisition"), 1);
  int sts = 0;
  // Asked of the SDK directly, to show that the camera itself was stopped and not just the
  // readout's loop.
  ASSERT_EQ(GetStatus(&sts), unsigned{QCAM_SUCCESS});
  EXPECT_EQ(sts, QCAM_IDLE);
}

// The wording tells the checks apart. Status 20074 is "Unexpected" before the start and "Wrong"
// during the wait, and an acquisition already running at entry is "Wrong status: 20072" with no
// start made.
TEST_F(Readout, WrongStatusesSkipTheEvent) {
  struct Case {
    std::vector<int> statuses;
    const char* line;
    int skipped;
    bool started;
  } cases[] = {
      {{QCAM_ACQUIRING}, "save_data(): Wrong status: 20072, Event skipped", 1, false},
      {{QCAM_TEMPCYCLE}, "save_data(): Unexpected status: 20074 Event skipped", 1, false},
      // idle at entry, acquiring after the start, then something else
      {{QCAM_IDLE, QCAM_ACQUIRING, QCAM_TEMPCYCLE}, "save_data(): Wrong status: 20074, event skipped", 1, true},
  };
  bring_up_image();
  int expected_skipped = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    clear_lines();
    clear_sdk_calls();
    qcamsim::script_status(c.statuses);
    EXPECT_TRUE(cam().camera_save_data(nullptr));
    EXPECT_TRUE(printed(c.line)) << quorin_test::join(lines());
    // The location is the same for all cases, so the count adds up: 1, 2, then 3.
    expected_skipped += c.skipped;
    EXPECT_EQ(skipped(), expected_skipped);
    EXPECT_EQ(sdk_count("StartAcquisition"), c.started ? 1 : 0);
    EXPECT_GE(sdk_count("CancelWait"), 1);  // the acquisition was stopped
    EXPECT_EQ(sdk_count("GetAcquiredData16"), 0);
  }
}

TEST_F(Readout, StatusFailuresStopWithoutSkipping) {
  bring_up_image();
  // Before the start.
  qcamsim::force("GetStatus", QCAM_ERROR_ACK, 1);
  EXPECT_TRUE(cam().camera_save_data(nullptr));
  EXPECT_TRUE(printed("save_data(): Failed to get status")) << quorin_test::join(lines());
  EXPECT_EQ(sdk_count("StartAcquisition"), 0);
  EXPECT_GE(sdk_count("CancelWait"), 1);

  // While waiting.
  clear_lines();
  clear_sdk_calls();
  // A camera that does not finish keeps the readout polling until the other thread makes one
  // GetStatus call fail. The failure then comes from the loop, not from the check before the
  // start.
  qcamsim::set_stuck(0, true);
  std::thread fault([&] {
    acq_test::eventually([&] { return qcamsim::call_count("GetStatus") > 10; });
    qcamsim::force("GetStatus", QCAM_ERROR_ACK, 1);
  });
  EXPECT_TRUE(cam().camera_save_data(nullptr));
  fault.join();
  EXPECT_TRUE(printed("save_data(): Failed to get status (loop)")) << quorin_test::join(lines());
  EXPECT_TRUE(timeout_line().empty());
  EXPECT_GE(sdk_count("AbortAcquisition"), 1);
  // Neither failure counts as a skipped event: the status could not be read, which is different
  // from a status that was read and found wrong.
  EXPECT_EQ(skipped(), 0);
}

TEST_F(Readout, FailedStartTakesNoImage) {
  bring_up_image();
  const int pixels_before = cam().pixel_count_.value();
  // The last argument is how many calls fail. With 1 only this start does, which is why the second
  // readout below succeeds with nothing to clear.
  qcamsim::force("StartAcquisition", QCAM_ERROR_ACK, 1);
  EXPECT_TRUE(cam().camera_save_data(nullptr));
  EXPECT_EQ(lines_starting("start_acquisition(): Failed to start acquisition Error: ").size(), 1u);
  EXPECT_EQ(sdk_count("GetAcquiredData16"), 0);
  EXPECT_GE(sdk_count("CancelWait"), 1);
  EXPECT_EQ(skipped(), 0);
  EXPECT_EQ(cam().pixel_count_.value(), pixels_before);
  // The next image works again.
  EXPECT_FALSE(cam().camera_save_data(nullptr));
}

TEST_F(Readout, ReadoutFailureKeepsThePreviousGeometry) {
  bring_up_image();
  ASSERT_FALSE(cam().camera_save_data(nullptr));
  qcamsim::force("GetAcquiredData16", QCAM_ERROR_ACK, 1);
  // The output thread is made to wait before the failing read. Otherwise handed_over() would be
  // false simply because nobody was waiting, and the check would prove nothing.
  output_thread_waits();
  EXPECT_TRUE(cam().camera_save_data(nullptr));
  EXPECT_EQ(lines_starting("save_data(): Failed to copy image16 of size 262144: Error: ").size(), 1u)
      << quorin_test::join(lines());
  // The geometry is still that of the first image, 512 wide and 262144 pixels, so it keeps
  // describing the last image that was really read.
  EXPECT_EQ(cam().image_width.load(), kWidth);
  EXPECT_EQ(cam().pixel_count_.value(), kWidth * kHeight);
  EXPECT_FALSE(handed_over());
  EXPECT_EQ(skipped(), 0);
}

// An image publishes its status and geometry; images that change neither
// write neither again, while any other code published in between (by a
// failure, or by another writer of ERROR.CODE) is replaced by the image's.
TEST_F(Readout, ImageStatusAndPixelCountAreWrittenWhenTheyChange) {
  bring_up_image("0.01", "5");
  // A failure is published first, so the image has something to replace. Without it, a readout
  // that never wrote the status could pass.
  cam().sdk_ret = QCAM_ERROR_ACK;
  cam().cam_error_set();
  ASSERT_FALSE(cam().camera_save_data(nullptr)) << quorin_test::join(lines());
  EXPECT_EQ(cam().error_code_.value(), QCAM_SUCCESS);
  EXPECT_EQ(cam().error_text.str(), "OK");
  EXPECT_EQ(cam().pixel_count_.value(), kWidth * kHeight);

  // Counted after the first image, which had to write. The three like it that follow must leave
  // both publish counts where they are.
  const std::uint64_t code_writes = cam().error_code_.publish_count();
  const std::uint64_t count_writes = cam().pixel_count_.publish_count();
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(cam().camera_save_data(nullptr)) << quorin_test::join(lines());
  EXPECT_EQ(cam().error_code_.publish_count(), code_writes);
  EXPECT_EQ(cam().pixel_count_.publish_count(), count_writes);

  struct Case {
    const char* what;
    void (*publish_other)(EqFctQuorin&);
  };
  // The second case changes the code but leaves the text at "OK". A readout that decided by the
  // text, or by the code it last wrote itself, would miss the change and leave QCAM_NOCAMERA
  // standing.
  const Case cases[] = {
      {"a failure translated in between",
       [](EqFctQuorin& c) {
         c.sdk_ret = QCAM_ERROR_ACK;
         c.cam_error_set();
       }},
      {"the code written without its text", [](EqFctQuorin& c) { c.error_code_.set_value(QCAM_NOCAMERA); }},
  };
  for (const Case& c : cases) {
    c.publish_other(cam());
    ASSERT_FALSE(cam().camera_save_data(nullptr)) << c.what << ": " << quorin_test::join(lines());
    EXPECT_EQ(cam().error_code_.value(), QCAM_SUCCESS) << c.what;
    EXPECT_EQ(cam().error_text.str(), "OK") << c.what;
  }
  ASSERT_FALSE(cam().camera_stop_acquisition());
}

TEST_F(Readout, ARegionLargerThanTheBuffersIsNeverRead) {
  bring_up_image();
  // Values in force that no setter would accept: twice the sensor height.
  cam().y_end_.set_value(2 * kHeight);
  // Rows 1 to 1024 of 512 pixels make 524288, twice what the buffers were made for. The readout
  // has to refuse before it calls the SDK, which would otherwise write past the end of image_buf.
  EXPECT_TRUE(cam().camera_save_data(nullptr));
  EXPECT_EQ(sdk_count("GetAcquiredData16"), 0);
  EXPECT_EQ(lines_starting("save_data(): Failed to copy image16 of size 524288: Error: ").size(), 1u)
      << quorin_test::join(lines());
  // No SDK read was made, so this code comes from the plug-in's own size check.
  EXPECT_EQ(cam().sdk_ret.load(), QCAM_ERROR_BUFFSIZE);
}

// The readout keeps the buffers it took until the host replaces them: the
// image after a replacement is read into the new readout buffer and handed
// over from it, and the old one (kept by the host) is left as it was.
TEST_F(Readout, AnImageAfterTheBuffersWereReplacedGoesIntoTheNewOnes) {
  bring_up_image();
  // This first image makes the readout take the buffers in force. Without it there would be no old
  // buffer for the readout to hold on to after the replacement.
  ASSERT_FALSE(cam().camera_save_data(nullptr)) << quorin_test::join(lines());
  std::uint16_t* old_buf = nullptr;
  std::size_t old_bytes = 0;
  {
    std::lock_guard<std::mutex> lk(cam().output_mutex);
    old_buf = cam().image_buf;
    old_bytes = cam().buffer_bytes;
  }
  // Filled after the first image, so any later write to the old buffer shows against the pattern.
  std::memset(old_buf, 0xab, old_bytes);
  ASSERT_FALSE(cam().camera_create_all_buffers(kWidth, 2 * kHeight, 2));
  std::uint16_t *new_buf = nullptr, *new_out = nullptr;
  {
    std::lock_guard<std::mutex> lk(cam().output_mutex);
    new_buf = cam().image_buf;
    new_out = cam().output_buf;
  }
  ASSERT_NE(new_buf, old_buf);

  output_thread_waits();
  ASSERT_FALSE(cam().camera_save_data(nullptr)) << quorin_test::join(lines());
  ASSERT_TRUE(handed_over());
  const std::size_t px = static_cast<std::size_t>(kWidth) * kHeight;
  // It is enough that not every pixel is zero: an image has arrived in the new buffer.
  EXPECT_NE(std::count(new_buf, new_buf + px, std::uint16_t{0}), static_cast<std::ptrdiff_t>(px))
      << "the image is in the new readout buffer";
  EXPECT_EQ(std::memcmp(new_out, new_buf, px * 2), 0) << "and handed over from it";
  // Two 0xab bytes make one 16-bit pixel 0xabab, so all 262144 pixels must still have that value.
  EXPECT_EQ(std::count(old_buf, old_buf + px, std::uint16_t{0xabab}), static_cast<std::ptrdiff_t>(px))
      << "the old readout buffer is not written";
}

TEST_F(Readout, RunTillAbortStartsOnceThenWaitsForFrames) {
  bring_up_image("0.01", "5");
  output_thread_waits();
  ASSERT_FALSE(cam().camera_save_data(nullptr)) << quorin_test::join(lines());
  // Five readouts in all with the one above, served by one StartAcquisition and five reads of the
  // newest image. Restarting for each image would show here as five starts.
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(cam().camera_save_data(nullptr)) << quorin_test::join(lines());
  EXPECT_EQ(sdk_count("StartAcquisition"), 1);
  EXPECT_EQ(sdk_count("GetMostRecentImage16"), 5);
  // The camera outruns the readout here: a wait that reports a frame that may
  // be the one read already is followed by another, for a new frame.
  EXPECT_GE(sdk_count("WaitForAcquisition"), 5);
  EXPECT_EQ(qcamsim::frame_stats(0).duplicated, 0u);
  EXPECT_EQ(sdk_count("GetAcquiredData16"), 0);
  EXPECT_EQ(cam().pixel_count_.value(), kWidth * kHeight);

  qcamsim::force("GetMostRecentImage16", QCAM_ERROR_ACK, 1);
  EXPECT_TRUE(cam().camera_save_data(nullptr));
  EXPECT_EQ(lines_starting("save_data(): Failed to copy image (TABORT) of size 262144: Error: ").size(), 1u);
  ASSERT_FALSE(cam().camera_stop_acquisition());
}

TEST_F(Readout, NextImageBecomesTheBackground) {
  bring_up_image();
  ASSERT_FALSE(cam().calib_image_present());
  request(cam().make_calib_, 1);
  ASSERT_FALSE(cam().camera_save_data(nullptr)) << quorin_test::join(lines());
  EXPECT_EQ(cam().make_calib_.value(), 0);
  // The value and the requested value both go back to 0, so the request does not look pending
  // after it was served.
  EXPECT_EQ(cam().make_calib_.new_val.load(), 0);
  EXPECT_EQ(cam().calib_done_.value(), 1);
  ASSERT_TRUE(cam().calib_image_present());
  auto bkg = cam().calib_image();
  ASSERT_TRUE(bkg);
  EXPECT_EQ(bkg->width, kWidth);
  EXPECT_EQ(bkg->height, kHeight);
  ASSERT_EQ(bkg->bytes.size(), std::size_t{kWidth} * kHeight * 2);
  EXPECT_EQ(std::memcmp(bkg->bytes.data(), cam().image_buf, bkg->bytes.size()), 0);
  EXPECT_EQ(std::memcmp(cam().image_copy_buf, cam().image_buf, bkg->bytes.size()), 0);

  // The request is consumed: the following image is no background.
  const auto first = bkg;
  ASSERT_FALSE(cam().camera_save_data(nullptr));
  // The same pointer as before shows that the second image did not store a background of its own.
  EXPECT_EQ(cam().calib_image(), first);
}

// Only a positive request makes a background. 0 and -1 are still consumed by the next image:
// value, requested value and changed flag are all reset.
TEST_F(Readout, NonPositiveBackgroundRequestsAreCleared) {
  bring_up_image();
  for (int req : {0, -1}) {
    SCOPED_TRACE(req);
    request(cam().make_calib_, req);
    ASSERT_FALSE(cam().camera_save_data(nullptr));
    EXPECT_EQ(cam().make_calib_.value(), 0);
    EXPECT_EQ(cam().make_calib_.new_val.load(), 0);
    EXPECT_FALSE(cam().make_calib_.changed.load());
    EXPECT_FALSE(cam().calib_image_present());
  }
}

TEST_F(Readout, ABackgroundRequestOfAFailedImageIsNotRepeated) {
  bring_up_image();
  request(cam().make_calib_, 1);
  qcamsim::force("GetStatus", QCAM_ERROR_ACK, 1);
  EXPECT_TRUE(cam().camera_save_data(nullptr));
  EXPECT_EQ(cam().make_calib_.value(), 1);
  EXPECT_EQ(cam().make_calib_.new_val.load(), 1);
  // The failed image has used up the changed flag, though the value and the requested value stay
  // at 1. The next image goes by the flag, so it makes no background until a new request sets it
  // again.
  EXPECT_FALSE(cam().make_calib_.changed.load());
  EXPECT_EQ(cam().calib_done_.value(), 0);
  ASSERT_FALSE(cam().camera_save_data(nullptr));
  EXPECT_FALSE(cam().calib_image_present());
  // A new request is served.
  request(cam().make_calib_, 1);
  ASSERT_FALSE(cam().camera_save_data(nullptr));
  EXPECT_TRUE(cam().calib_image_present());
  EXPECT_EQ(cam().make_calib_.value(), 0);
}

TEST_F(Readout, DebugLinesOnlyAtTheirLevels) {
  bring_up_image();
  for (int level : {-3, -2, -1, 0, 3}) {
    SCOPED_TRACE(level);
    cam().debug_level.set_value(level);
    clear_lines();
    ASSERT_FALSE(cam().camera_save_data(nullptr));
    // The two levels are picked out one by one: a higher level such as 0 or 3 does not include
    // these lines, and neither does -1.
    const bool shown = level == -3 || level == -2;
    EXPECT_EQ(printed("Acq.Started"), shown);
    EXPECT_EQ(lines_starting("Waiting for data: Final Status: ").size(), shown ? 1u : 0u);
  }
}

TEST_F(Readout, StartAcquisitionClampsTheBaselineWhenItCan) {
  bring_up_image();
  ASSERT_FALSE(cam().camera_start_acquisition());
  auto names = sdk_names();
  ASSERT_EQ(names.size(), 2u) << quorin_test::join(names);
  EXPECT_EQ(names[0], "SetBaselineClamp");
  EXPECT_EQ(sdk_calls_of("SetBaselineClamp")[0].args, std::vector<std::string>{"0"});
  EXPECT_EQ(names[1], "StartAcquisition");
  ASSERT_FALSE(cam().camera_stop_acquisition());

  // Takes the capability away from the plug-in's copy of the camera's abilities. The clamp call
  // must then be left out, as the start does not depend on it.
  cam().caps->ulSetFunctions &= ~AC_SETFUNCTION_BASELINECLAMP;
  clear_sdk_calls();
  ASSERT_FALSE(cam().camera_start_acquisition());
  EXPECT_EQ(sdk_names(), std::vector<std::string>{"StartAcquisition"});
  ASSERT_FALSE(cam().camera_stop_acquisition());
}

TEST_F(Readout, StopAcquisitionSteps) {
  bring_up_image();
  // Nothing running: the abort answers "idle", which is no failure.
  EXPECT_FALSE(cam().camera_stop_acquisition());
  EXPECT_EQ(sdk_names(), (std::vector<std::string>{"CancelWait", "AbortAcquisition", "PrepareAcquisition",
                                                   "GetStatus"}));
  // The SDK answers an abort of an idle camera with QCAM_IDLE instead of success. The stop must
  // accept that, since it also runs when nothing was started.
  EXPECT_EQ(sdk_calls_of("AbortAcquisition")[0].result, unsigned{QCAM_IDLE});
  EXPECT_TRUE(lines().empty()) << quorin_test::join(lines());

  struct Case {
    const char* fn;
    const char* prefix;
  } cases[] = {{"CancelWait", "stop_acquisition(): Failed to cancel wait Error: "},
               {"AbortAcquisition", "stop_acquisition(): Failed to stop acquisition Error: "},
               {"PrepareAcquisition", "stop_acquisition(): Failed to prepare acquisition Error: "}};
  // Each step that fails is reported under its own text and makes the stop return true. Only one
  // call is forced to fail, so a case does not disturb the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fn);
    clear_lines();
    qcamsim::force(c.fn, QCAM_ERROR_ACK, 1);
    EXPECT_TRUE(cam().camera_stop_acquisition());
    EXPECT_EQ(lines_starting(c.prefix).size(), 1u) << quorin_test::join(lines());
  }
  clear_lines();
  // A camera still acquiring after the stop is reported in a line but is not a failure of the
  // stop, which returns false.
  qcamsim::script_status({QCAM_ACQUIRING});
  EXPECT_FALSE(cam().camera_stop_acquisition());
  EXPECT_TRUE(printed("stop_acquisition(): current status: 20072"));
}

TEST_F(Readout, StatusAndImageReadyQueries) {
  bring_up_image();
  int sts = 0;
  EXPECT_FALSE(cam().camera_status(&sts));
  EXPECT_EQ(sts, QCAM_IDLE);
  EXPECT_FALSE(cam().camera_status(nullptr));
  qcamsim::force("GetStatus", QCAM_ERROR_ACK, 1);
  EXPECT_TRUE(cam().camera_status(&sts));
  EXPECT_EQ(lines_starting("camera_status(): Failed to get camera status Error: ").size(), 1u);
  EXPECT_EQ(cam().sdk_ret.load(), QCAM_ERROR_ACK);

  EXPECT_FALSE(cam().camera_is_image_ready(false));
  qcamsim::force("GetStatus", QCAM_ERROR_ACK, 1);
  EXPECT_TRUE(cam().camera_is_image_ready(false));
  // Waiting with nothing running returns at once with "no new data".
  EXPECT_TRUE(cam().camera_is_image_ready(true));
  // One line from the forced failure and one from the wait with nothing running. The first query,
  // on an idle camera, adds none.
  EXPECT_EQ(lines_starting("is_image_ready(): Failed to get camera status Error: ").size(), 2u);
  ASSERT_FALSE(cam().camera_start_acquisition());
  EXPECT_FALSE(cam().camera_is_image_ready(true));
  EXPECT_EQ(cam().sdk_ret.load(), QCAM_SUCCESS);
}

TEST_F(Readout, DetectorSizeSetsTheRegionLimits) {
  bring_up_image();
  clear_lines();
  int w = 0, h = 0;
  EXPECT_FALSE(cam().camera_get_size(&w, &h));
  EXPECT_EQ(w, kWidth);
  EXPECT_EQ(h, kHeight);
  EXPECT_FALSE(cam().camera_get_size(nullptr, nullptr));
  // A start may go up to 511 and an end up to 512, so the largest start still leaves a column or
  // row after it.
  EXPECT_EQ(cam().x_start_.get_max(), kWidth - 1);
  EXPECT_EQ(cam().x_end_.get_max(), kWidth);
  EXPECT_EQ(cam().y_start_.get_max(), kHeight - 1);
  EXPECT_EQ(cam().y_end_.get_max(), kHeight);
  EXPECT_EQ(cam().x_start_.get_min(), 1);
  // One line for each of the two calls above, the one with null pointers included: it skips the
  // results but still sets the limits.
  EXPECT_EQ(printed_count("get_size(): yend is set 512"), 2u);

  qcamsim::force("GetDetector", QCAM_ERROR_ACK, 1);
  // A value no detector has, to show that a failed query leaves the caller's variable alone.
  w = -5;
  EXPECT_TRUE(cam().camera_get_size(&w, &h));
  EXPECT_EQ(w, -5);
  EXPECT_EQ(lines_starting("get_size(): Failed to get image size: Error: ").size(), 1u);
}

TEST_F(Readout, OneRowSensorPinsTheLastRow) {
  qcamsim::model(0).height = 1;
  bring_up();
  ASSERT_TRUE(is_up()) << quorin_test::join(lines());
  cam().y_end_.set_value(7);
  // A request is left pending on purpose. The size query must overwrite it and clear its changed
  // flag as well as the value, or the 9 could still be applied later to a sensor with one row.
  request(cam().y_end_, 9);
  int w = 0, h = 0;
  EXPECT_FALSE(cam().camera_get_size(&w, &h));
  EXPECT_EQ(h, 1);
  EXPECT_EQ(cam().y_end_.value(), 1);
  EXPECT_EQ(cam().y_end_.new_val.load(), 1);
  EXPECT_FALSE(cam().y_end_.changed.load());
  EXPECT_TRUE(printed("get_size(): yend is set 1"));
}

TEST_F(Readout, ImageHeaderFields) {
  EXPECT_TRUE(cam().camera_set_image_header(nullptr));
  mirb_image_ext_frame_head hd{};
  hd.width = 33;
  // Values the call has to overwrite, while the width of 33 must survive: it fills in its own
  // fields and does not reset the whole header.
  hd.source_format = 7;
  hd.image_format = 7;
  EXPECT_FALSE(cam().camera_set_image_header(&hd));
  EXPECT_EQ(hd.width, 33);
  EXPECT_EQ(hd.source_format, 0);
  EXPECT_EQ(hd.image_format, 0);
  EXPECT_EQ(hd.scale_x, -1.0f);
  EXPECT_EQ(hd.scale_y, -1.0f);
  EXPECT_EQ(hd.image_rotation, 0.0f);
  EXPECT_EQ(hd.image_flags, 18);
  // Only the x switch is turned on. The y scale therefore stays at -1, although a value of 4 is
  // set for it.
  cam().image_scale_x_on.set_value(1);
  cam().image_scale_x.set_value(0.25f);
  cam().image_scale_y.set_value(4.0f);
  EXPECT_FALSE(cam().camera_set_image_header(&hd));
  EXPECT_EQ(hd.scale_x, 0.25f);
  EXPECT_EQ(hd.scale_y, -1.0f);
}

TEST_F(ReadoutFirstCall, BackgroundSubtractionSwitch) {
  // First call applies whatever is requested.
  EXPECT_FALSE(cam().camera_bkg_subst_on());
  EXPECT_FALSE(cam().bkg_subst_enabled.load());
  EXPECT_EQ(cam().bkg_subst_str.str(), "Off");
  // A marker text: with no request pending, a further call must return without writing the text
  // again.
  cam().bkg_subst_str.set("untouched");
  EXPECT_FALSE(cam().camera_bkg_subst_on());
  EXPECT_EQ(cam().bkg_subst_str.str(), "untouched");

  request(cam().bkg_subst_, 1);
  // Neither name forces a state. Both apply the value requested, so off() with a request of 1
  // switches the subtraction on.
  EXPECT_FALSE(cam().camera_bkg_subst_off());  // off() is the same switch
  EXPECT_TRUE(cam().bkg_subst_enabled.load());
  EXPECT_EQ(cam().bkg_subst_.value(), 1);
  EXPECT_FALSE(cam().bkg_subst_.changed.load());
  EXPECT_EQ(cam().bkg_subst_str.str(), "On");
  request(cam().bkg_subst_, 0);
  EXPECT_FALSE(cam().camera_bkg_subst_on());
  EXPECT_FALSE(cam().bkg_subst_enabled.load());
  EXPECT_EQ(cam().bkg_subst_str.str(), "Off");
  // The switch is the plug-in's own state, and the camera is never asked.
  EXPECT_EQ(qcamsim::calls().size(), 0u);
}

}  // namespace
