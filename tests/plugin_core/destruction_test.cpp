// Destroying a camera object whose threads still run.
#include <chrono>
#include <thread>

#include "quorin_fixture.h"

namespace {

using quorin_test::QuorinTest;

class DestructionTest : public QuorinTest {};

// Waits up to `limit` of real time for `done`.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A location destroyed while it acquires: the destructor stops the output and
// acquisition threads and waits for the acquisition thread to end before the
// members go (the sanitizer builds catch any use after free), and removes the
// speed and gain properties bring-up made (the leak checker catches a leak).
TEST_F(DestructionTest, WhileAcquiringStopsItsThreadsFirst) {
  auto second = std::make_unique<EqFctQuorin>();
  second->set_name("CAM2");
  second->exposure_.read_config("0.01", nullptr);
  second->acq_mode_.read_config("5", nullptr);
  second->init();
  ASSERT_TRUE(second->camera_up.load());
  ASSERT_NE(second->find_property("HS0"), nullptr);

  second->start_.set_value(1);
  ASSERT_FALSE(second->camera_start_varox_output_thread());
  ASSERT_FALSE(second->camera_start_thread());
  ASSERT_TRUE(eventually([&] { return second->frame_counter_.value() > 2; }));

  second.reset();
  EXPECT_TRUE(printed("Camera  THREAD finished"));
  EXPECT_FALSE(printed("~EqFctQuorin(): acquisition thread did not stop"));
}

// An object that never came up is destroyed without touching the SDK.
TEST_F(DestructionTest, NeverInitialisedTouchesNothing) {
  clear_sdk_calls();
  { EqFctQuorin idle; }
  EXPECT_TRUE(sdk_calls().empty());
}

}  // namespace
