// The output buffer's spares: last in first out, bounded in bytes with the
// buffers lent out, and a buffer of a size no longer in use never back.
#include "buffer_bank.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using varox::detail::BufferBank;

TEST(BufferBank, TheBufferGivenBackLastGoesOutFirst) {
  BufferBank bank(1 << 20);
  bank.set_buffer_bytes(4096);
  BufferBank::Spare a = bank.take(), b = bank.take();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a.bytes(), 4096u);
  std::uint16_t* pa = a.get();
  std::uint16_t* pb = b.get();
  b.reset();
  a.reset();
  EXPECT_EQ(bank.free_buffers(), 2u);
  BufferBank::Spare first = bank.take(), second = bank.take();
  EXPECT_EQ(first.get(), pa);  // given back last
  EXPECT_EQ(second.get(), pb);
}

TEST(BufferBank, ABufferLentOutComesBackWhenItsLastHolderLetsGo) {
  BufferBank bank(1 << 20);
  bank.set_buffer_bytes(4096);
  auto* p = static_cast<std::uint16_t*>(std::calloc(4096, 1));
  std::shared_ptr<const std::uint16_t> lease = bank.lend(p, 4096);
  std::shared_ptr<const void> other = lease;  // a frame and the live view
  EXPECT_EQ(bank.held_bytes(), 4096u);
  lease.reset();
  EXPECT_EQ(bank.free_buffers(), 0u);
  other.reset();
  EXPECT_EQ(bank.free_buffers(), 1u);
  EXPECT_EQ(bank.take().get(), p);
}

TEST(BufferBank, TheBudgetBoundsEveryBufferFreeSpareOrLent) {
  BufferBank bank(3 * 4096);
  bank.set_buffer_bytes(4096);
  std::vector<BufferBank::Spare> out;
  for (int i = 0; i < 3; ++i) out.push_back(bank.take());
  for (const BufferBank::Spare& s : out) EXPECT_TRUE(s);
  EXPECT_FALSE(bank.take());  // a fourth would exceed it
  EXPECT_EQ(bank.held_bytes(), 3u * 4096);
  // A spare swapped for the output buffer leaves the bank, the buffer taken
  // comes in: the count is as it was, and still nothing more is made.
  std::uint16_t* output = out.back().release();
  std::shared_ptr<const std::uint16_t> lent = bank.lend(output, 4096);
  EXPECT_EQ(bank.held_bytes(), 3u * 4096);
  EXPECT_FALSE(bank.take());
  out.clear();
  lent.reset();
  EXPECT_LE(bank.held_bytes(), 3u * 4096);
  bank.set_max_bytes(4096);  // a smaller budget lets the free ones go
  EXPECT_LE(bank.held_bytes(), 4096u);
}

TEST(BufferBank, ABufferOfTheOldSizeNeverComesBack) {
  BufferBank bank(1 << 20);
  bank.set_buffer_bytes(4096);
  BufferBank::Spare kept = bank.take(), freed = bank.take();
  std::shared_ptr<const std::uint16_t> lent = bank.lend(kept.release(), 4096);
  freed.reset();
  EXPECT_EQ(bank.free_buffers(), 1u);
  bank.set_buffer_bytes(16384);
  EXPECT_EQ(bank.free_buffers(), 0u);  // the free one of the old size is gone
  lent.reset();                        // and one lent out does not come back
  EXPECT_EQ(bank.free_buffers(), 0u);
  EXPECT_EQ(bank.held_bytes(), 0u);
  BufferBank::Spare next = bank.take();
  ASSERT_TRUE(next);
  EXPECT_EQ(next.bytes(), 16384u);
  std::memset(next.get(), 0xff, next.bytes());  // all of it is the new size
}

TEST(BufferBank, ALentBufferOutlivesTheBank) {
  std::shared_ptr<const std::uint16_t> lent;
  {
    BufferBank bank(1 << 20);
    bank.set_buffer_bytes(64);
    BufferBank::Spare s = bank.take();
    s.get()[3] = 7;
    lent = bank.lend(s.release(), 64);
  }
  EXPECT_EQ(lent.get()[3], 7);
  lent.reset();  // freed then, with the bank's state
}
