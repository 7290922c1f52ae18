#include <gtest/gtest.h>

#include "varox/clock.h"

int main(int argc, char** argv) {
  // Seconds of waiting pass in milliseconds.
  varox::clock::set_scale(1000);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
