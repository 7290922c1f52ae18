// Camera base: image buffers, ready flag and event numbers, consumers, status
// text, timing histograms, the STS property, init and sender registration.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <cmath>
#include <limits>
#include <thread>

#include "fake_camera.h"
#include "varox/eq_data.h"

using fake::FakeCamera;

// Drives a FakeCamera, and the shared varox::Server behind it, through the base class's calls and
// checks the state each one leaves: buffers, ready flag, event number, status word, location
// table. Every test but the last builds its own camera, so per-camera state starts fresh, while
// the server and the static sender_loc outlive a test; a test that changes the server's switch or
// update period sets it back. camera_create_all_buffers() returns true on failure, hence the
// ASSERT_FALSE around calls that must succeed. The last test signals a second thread instead of
// using a camera.
TEST(Buffers, CreatedForTheFullDetectorAndKeptWhenLargeEnough) {
  FakeCamera cam;
  ASSERT_FALSE(cam.camera_create_all_buffers(100, 50, 2));
  ASSERT_NE(cam.image_buf, nullptr);
  ASSERT_NE(cam.image_copy_buf, nullptr);
  ASSERT_NE(cam.output_buf, nullptr);
  // The size is that of one buffer: 100 x 50 x 2 = 10000 bytes, or 5000 pixels of 16 bits, so
  // index 4999 is the last one.
  EXPECT_EQ(cam.buffer_bytes, 100u * 50u * 2u);
  EXPECT_EQ(cam.bytes_per_pixel.load(), 2);
  // The whole buffer is usable (no under-allocation).
  cam.image_buf[100 * 50 - 1] = 7;
  cam.output_buf[100 * 50 - 1] = 7;
  cam.image_copy_buf[100 * 50 - 1] = 7;

  // Bring-up again with the same or a smaller detector: buffers stay, so a
  // camera thread that still holds them never writes into freed memory.
  std::uint16_t* a = cam.image_buf;
  ASSERT_FALSE(cam.camera_create_all_buffers(100, 50, 2));
  EXPECT_EQ(cam.image_buf, a);
  // Needs only 200 bytes, which the existing 10000 cover; buffer_bytes keeps the allocated size
  // and does not drop to the request.
  ASSERT_FALSE(cam.camera_create_all_buffers(10, 10, 2));
  EXPECT_EQ(cam.image_buf, a);
  EXPECT_EQ(cam.buffer_bytes, 100u * 50u * 2u);

  // A larger detector gets larger buffers.
  ASSERT_FALSE(cam.camera_create_all_buffers(200, 100, 2));
  EXPECT_EQ(cam.buffer_bytes, 200u * 100u * 2u);
  // Goes through the member again, since the pointer in `a` may no longer be valid once the
  // buffers have grown.
  cam.image_buf[200 * 100 - 1] = 1;
}

TEST(Buffers, InvalidSizesFailAndLeaveTheBuffersAlone) {
  FakeCamera cam;
  // Starts from working buffers, so a refused request has something it could damage.
  ASSERT_FALSE(cam.camera_create_all_buffers(16, 16, 2));
  std::uint16_t* before = cam.image_buf;
  // A side of 65536 is refused even where the total is small (65536 x 16 x 2 is 2 MiB). 65535 x
  // 65535 x 2 is 8589672450 bytes, too much for 32-bit arithmetic, so a wrapped product must not
  // pass as a small size.
  struct Case {
    int w, h, bpp;
  } cases[] = {{0, 50, 2}, {100, 0, 2}, {-1, 50, 2}, {100, -5, 2}, {100, 50, 0}, {100, 50, 5},
               {65536, 16, 2}, {16, 65536, 2}, {65535, 65535, 2},
               {std::numeric_limits<int>::max(), std::numeric_limits<int>::max(), 4}};
  for (const Case& c : cases) {
    EXPECT_TRUE(cam.camera_create_all_buffers(c.w, c.h, c.bpp)) << c.w << " x " << c.h << " x " << c.bpp;
    EXPECT_EQ(cam.image_buf, before);
    EXPECT_EQ(cam.buffer_bytes, 16u * 16u * 2u);
  }
}

TEST(ReadyFlag, FlagAndEventNumbers) {
  FakeCamera cam;
  cam.camera_set_ready_flag();
  EXPECT_TRUE(cam.ready_flag());
  // deliver() makes this call before it copies new pixels, so the flag is down while the buffer
  // changes.
  cam.camera_reset_ev_param();
  EXPECT_FALSE(cam.ready_flag());
  cam.camera_set_ready_flag();
  cam.camera_unset_ready_flag();
  EXPECT_FALSE(cam.ready_flag());

  // The start value is read, not assumed; only the two calls with true advance it, giving e0 + 2.
  const std::uint64_t e0 = cam.event_number();
  cam.camera_set_ev_num(true);
  cam.camera_set_ev_num(true);
  EXPECT_EQ(cam.event_number(), e0 + 2);
  cam.camera_set_ev_num(false);  // the image keeps the current event
  EXPECT_EQ(cam.event_number(), e0 + 2);
}

// Readiness needs both the camera's own switch and the server-wide one; either being off gives 0.
TEST(Consumers, ExternalReadyFollowsBothSwitches) {
  FakeCamera cam;
  auto& srv = varox::Server::instance();
  EXPECT_EQ(cam.camera_is_external_ready(), 1);
  cam.set_external_ready(false);
  EXPECT_EQ(cam.camera_is_external_ready(), 0);
  cam.set_external_ready(true);
  srv.set_consumers_ready(false);
  EXPECT_EQ(cam.camera_is_external_ready(), 0);
  srv.set_consumers_ready(true);
  EXPECT_EQ(cam.camera_is_external_ready(), 1);
}

TEST(CameraBase, StatusTextAndUpdatePeriod) {
  FakeCamera cam;
  cam.set_camera_status("Setting UP");
  EXPECT_EQ(cam.camera_status_text(), "Setting UP");
  EXPECT_EQ(cam.camera_status_.value(), "Setting UP");
  // A null pointer counts as an empty text.
  cam.set_camera_status(nullptr);
  EXPECT_EQ(cam.camera_status_text(), "");

  auto& srv = varox::Server::instance();
  srv.set_update_period(1999);
  EXPECT_EQ(cam.get_update_period(), 1999);
  // A period of 0 reads back as 1, so a caller never gets a zero period from this setting.
  srv.set_update_period(0);
  EXPECT_EQ(cam.get_update_period(), 1);
  srv.set_update_period(1000);
}

TEST(CameraBase, TimingSpectrumAccumulatesSamples) {
  FakeCamera cam;
  bcam_base::fill_timing_spectrum(&cam.image_send_time_, 1.5);
  bcam_base::fill_timing_spectrum(&cam.image_send_time_, 2.5);
  bcam_base::fill_timing_spectrum(&cam.image_send_time_, std::nan(""));
  bcam_base::fill_timing_spectrum(nullptr, 3.0);
  // Four calls leave two samples: the NaN is dropped and the null histogram is ignored.
  EXPECT_EQ(cam.image_send_time_.count(), 2u);
  EXPECT_EQ(cam.image_send_time_.samples(), (std::vector<double>{1.5, 2.5}));
}

TEST(CameraBase, StsShowsTheStatusWordAndRefusesWrites) {
  FakeCamera cam;
  D_fct* sts = cam.find_property("STS");
  ASSERT_NE(sts, nullptr);
  EXPECT_FALSE(sts->writable());
  EqData out;
  sts->get(nullptr, nullptr, &out, &cam);
  // Masks the single bit, as the rest of the word is not fixed by this test.
  EXPECT_EQ(out.get_int() & (1 << D_gen_sts::BitOnline), 0);
  cam.g_sts.online(true);
  sts->get(nullptr, nullptr, &out, &cam);
  EXPECT_EQ(out.get_int(), static_cast<int>(cam.g_sts.word()));
  EXPECT_NE(out.get_int() & (1 << D_gen_sts::BitOnline), 0);

  EqData in, reply;
  // Writing 0 would clear the online bit if it were accepted, so online() staying true shows that
  // the write had no effect.
  in.set(0);
  sts->set(nullptr, &in, &reply, &cam);
  EXPECT_EQ(reply.error(), not_writable);
  EXPECT_TRUE(cam.g_sts.online());
  std::string err;
  EXPECT_FALSE(sts->read_config("0", &err));
}

TEST(CameraBase, InitClearsTheReadyFlagAndJoinsTheLocationTable) {
  auto& srv = varox::Server::instance();
  FakeCamera cam("INITCAM");
  // Raised first, so that the false after init() proves that init() cleared it.
  cam.camera_set_ready_flag();
  cam.init();
  EXPECT_FALSE(cam.ready_flag());
  EXPECT_TRUE(cam.online_wanted());
  varox::LocationRef ref = srv.acquire("INITCAM");
  EXPECT_EQ(ref.get(), &cam);
  EXPECT_EQ(ref.camera(), &cam);
  ref.reset();
  cam.init();  // a second registration does not duplicate the entry
  int n = 0;
  // Each comparison adds 0 or 1, which counts how often this camera is in the table.
  for (EqFct* l : srv.locations()) n += l == &cam;
  EXPECT_EQ(n, 1);
}

TEST(CameraBase, InitParamMakesConfiguredValuesTheRequests) {
  FakeCamera cam;
  cam.hbin_.set_value(4);
  cam.acq_mode_.set_value(5);
  cam.read_mode_.set_value(4);
  cam.init_param();
  EXPECT_EQ(cam.hbin_.new_val.load(), 4);
  EXPECT_EQ(cam.acq_mode_.new_val.load(), 5);
  EXPECT_EQ(cam.read_mode_.new_val.load(), 4);
}

TEST(CameraBase, SenderRegistrationKeepsTheFirstAndIsUndoneOnDestruction) {
  // Precondition: no earlier test has left a sender registered, because the first one registered
  // stays.
  ASSERT_EQ(bcam_base::sender_loc.load(), nullptr);
  {
    // Locals go in reverse order, so b is destroyed before a, the registered sender.
    FakeCamera a("SENDA"), b("SENDB");
    a.camera_register_by_sender();
    EXPECT_EQ(bcam_base::sender_loc.load(), &a);
    b.camera_register_by_sender();
    EXPECT_EQ(bcam_base::sender_loc.load(), &a);
    a.camera_register_by_sender();
    EXPECT_EQ(bcam_base::sender_loc.load(), &a);
  }
  EXPECT_EQ(bcam_base::sender_loc.load(), nullptr);
  EXPECT_LE(bcam_base::fd_iptimer.load(), 0);
}

TEST(CameraBase, InterruptUsr1IsCounted) {
  FakeCamera cam;
  cam.interrupt_usr1(1);
  cam.interrupt_usr1(1);
  EXPECT_EQ(cam.usr1_interrupts(), 2u);
}

TEST(CameraBase, AbortHandlerCutsASleepShortWithoutEndingTheProcess) {
  struct sigaction sa {}, old{};
  // The handler must be in place before any signal is sent, because SIGABRT by default ends the
  // process.
  sa.sa_handler = bcam_base::writer_abrt_handler;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGABRT, &sa, &old), 0);
  // full_sleep starts as true and turns false only when sleep_s() reports a sleep cut short.
  std::atomic<bool> started{false}, full_sleep{true};
  std::thread t([&] {
    sigset_t set;
    // A new thread inherits its creator's signal mask, so SIGABRT is unblocked here explicitly.
    sigemptyset(&set);
    sigaddset(&set, SIGABRT);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    started = true;
    // Long enough (an hour of clock time) that only the signal ends it.
    full_sleep = varox::clock::sleep_s(3600);
  });
  ASSERT_TRUE(fake::eventually([&] { return started.load(); }));
  // The signal may arrive before the sleep has begun: repeat until it cuts one.
  bool cut = fake::eventually(
      [&] {
        // The polling gives up after 600 s of clock time, well before the 3600 s sleep could end
        // by itself.
        pthread_kill(t.native_handle(), SIGABRT);
        return !full_sleep.load();
      },
      600 * 1000);
  // Joined before the old action is restored, so no late SIGABRT reaches this thread under the old
  // handling.
  t.join();
  sigaction(SIGABRT, &old, nullptr);
  EXPECT_TRUE(cut);
}
