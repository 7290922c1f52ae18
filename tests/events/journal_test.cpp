// The journal of a location's events: numbering, readers at their own
// positions, what a reader that fell behind is told, waits and the stop.

#include "journal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using camserver::events::Event;
using camserver::events::Journal;
using namespace std::chrono_literals;

namespace {

std::vector<std::uint64_t> ids(const Journal::Batch& b) {
  std::vector<std::uint64_t> r;
  for (const Event& e : b.events) r.push_back(e.id);
  return r;
}

void fill(Journal& j, int n) {
  for (int i = 0; i < n; ++i) j.append("value", "{\"i\":" + std::to_string(i) + "}");
}

}  // namespace

TEST(Journal, ReadersReadOnFromTheirOwnPosition) {
  Journal j(8);
  EXPECT_EQ(j.read_after(0, 10).events.size(), 0u);
  fill(j, 3);
  EXPECT_EQ(j.last_id(), 3u);

  Journal::Batch a = j.read_after(0, 10);
  EXPECT_EQ(ids(a), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(a.events[2].data, "{\"i\":2}");
  EXPECT_EQ(a.position, 3u);
  EXPECT_EQ(a.missed, 0u);

  Journal::Batch b = j.read_after(1, 1);  // at most `max`
  EXPECT_EQ(ids(b), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(b.position, 2u);
  EXPECT_TRUE(j.read_after(3, 10).events.empty());
  EXPECT_EQ(j.read_after(3, 10).position, 3u);
}

TEST(Journal, AReaderThatFellBehindIsToldHowManyItMissed) {
  struct Case {
    std::uint64_t position;
    std::uint64_t missed;
    std::uint64_t first;
  };
  Journal j(4);
  fill(j, 10);  // holds 7..10
  for (const Case& c : {Case{0, 6, 7}, Case{2, 4, 7}, Case{6, 0, 7}, Case{8, 0, 9},
                        // a position from an earlier run of the server: from the oldest held
                        Case{500, 6, 7}}) {
    SCOPED_TRACE(c.position);
    Journal::Batch b = j.read_after(c.position, 100);
    EXPECT_EQ(b.missed, c.missed);
    ASSERT_FALSE(b.events.empty());
    EXPECT_EQ(b.events.front().id, c.first);
    EXPECT_EQ(b.events.back().id, 10u);
  }
}

TEST(Journal, WaitsEndOnANewEventOrTheStop) {
  Journal j(4);
  EXPECT_FALSE(j.wait_after(0, 1ms));  // nothing comes: time-out
  std::thread producer([&] { j.append("image", "{}"); });
  EXPECT_TRUE(j.wait_after(0, 10s));
  producer.join();
  EXPECT_TRUE(j.wait_after(0, 0ms));  // already there

  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    j.wait_after(1, 60s);
    woke = true;
  });
  j.close();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(j.closed());
  EXPECT_FALSE(j.wait_after(1, 10s));
}

// Producers on several threads, readers at their own pace: every reader
// gets every id once, in order, and the count of what it missed makes up
// the rest exactly.
TEST(Journal, ConcurrentProducersAndReadersLoseNothingUncounted) {
  constexpr int kProducers = 4, kPerProducer = 2000, kReaders = 3;
  constexpr std::uint64_t kTotal = kProducers * kPerProducer;
  Journal j(256);
  std::vector<std::thread> threads;
  std::vector<std::uint64_t> got(kReaders), missed(kReaders);
  std::vector<bool> ordered(kReaders, true);
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      std::uint64_t pos = 0;
      while (pos < kTotal) {
        j.wait_after(pos, 100ms);
        Journal::Batch b = j.read_after(pos, r == 0 ? 1 : 64);
        missed[r] += b.missed;
        std::uint64_t expect = pos + b.missed + 1;
        for (const Event& e : b.events) {
          if (e.id != expect++) ordered[r] = false;
          ++got[r];
        }
        pos = b.position;
        if (r == 2) std::this_thread::yield();
      }
    });
  }
  for (int p = 0; p < kProducers; ++p) threads.emplace_back([&] { fill(j, kPerProducer); });
  for (auto& t : threads) t.join();
  for (int r = 0; r < kReaders; ++r) {
    SCOPED_TRACE(r);
    EXPECT_TRUE(ordered[r]);
    EXPECT_EQ(got[r] + missed[r], kTotal);
  }
}
