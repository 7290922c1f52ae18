// The bounded ring behind histories, event buffers and event queues.
#include <gtest/gtest.h>

#include <string>

#include "varox/ring.h"

namespace {

// Values are pushed into a small ring beyond its capacity, and what is left is read back oldest
// first. push returns true when a value was dropped, and pushed() counts on past the capacity
// until clear() resets it.
TEST(Ring, KeepsTheNewestValuesOldestFirst) {
  varox::Ring<int> r(3);
  EXPECT_FALSE(r.push(1));
  EXPECT_FALSE(r.push(2));
  EXPECT_FALSE(r.push(3));
  EXPECT_TRUE(r.full());
  EXPECT_TRUE(r.push(4));  // 1 makes room
  EXPECT_TRUE(r.push(5));
  EXPECT_EQ(r.to_vector(), (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(r.front(), 3);
  EXPECT_EQ(r.back(), 5);
  EXPECT_EQ(r.pushed(), 5u);
  EXPECT_EQ(r.take_front(), 3);
  EXPECT_FALSE(r.push(6));
  EXPECT_EQ(r.to_vector(), (std::vector<int>{4, 5, 6}));
  r.clear();
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(r.pushed(), 0u);
}

TEST(Ring, CapacityChangesKeepTheNewest) {
  varox::Ring<std::string> r(4);
  for (const char* s : {"a", "b", "c", "d", "e"}) r.push(s);
  r.set_capacity(2);
  EXPECT_EQ(r.to_vector(), (std::vector<std::string>{"d", "e"}));
  r.set_capacity(3);
  r.push("f");
  EXPECT_EQ(r.to_vector(), (std::vector<std::string>{"d", "e", "f"}));
  r.push("g");
  EXPECT_EQ(r.to_vector(), (std::vector<std::string>{"e", "f", "g"}));
  // With no capacity the pushed value itself is dropped, so push returns true and the ring stays
  // empty.
  varox::Ring<int> none(0);
  EXPECT_TRUE(none.push(1));
  EXPECT_TRUE(none.empty());
}

}  // namespace
