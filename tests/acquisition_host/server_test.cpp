// Server object: location table and iterator, update thread.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "fake_camera.h"
#include "varox/clock.h"

using fake::eventually;
using fake::FakeCamera;

namespace {

std::vector<EqFct*> iterate(const char* name = nullptr) {
  std::vector<EqFct*> seen;
  for (int i = 0;; ++i) {
    EqFct* loc = eq_acq(&i, name);
    if (!loc) break;
    seen.push_back(loc);
    eq_rel(i);
  }
  return seen;
}

}  // namespace

TEST(LocationTable, IteratesInOrderAndFindsByName) {
  auto& srv = varox::Server::instance();
  ASSERT_EQ(srv.size(), 0u);
  FakeCamera a("TA"), b("TB"), c("TC");
  srv.add_location(&a);
  srv.add_location(&b);
  srv.add_location(&c);
  EXPECT_EQ(srv.add_location(&b), 1);  // no duplicate
  EXPECT_EQ(iterate(), (std::vector<EqFct*>{&a, &b, &c}));
  EXPECT_EQ(iterate("TB"), (std::vector<EqFct*>{&b}));
  EXPECT_TRUE(iterate("NONE").empty());
  int past = 3;
  EXPECT_EQ(eq_acq(&past, nullptr), nullptr);
  eq_rel(99);  // releasing an index that holds nothing is harmless
  eq_rel(-1);
  EXPECT_FALSE(srv.acquire("NONE"));
}

TEST(LocationTable, RemovalSkipsTheSlotAndKeepsOtherIndices) {
  auto& srv = varox::Server::instance();
  FakeCamera a("RA"), b("RB"), c("RC");
  for (EqFct* l : {static_cast<EqFct*>(&a), static_cast<EqFct*>(&b), static_cast<EqFct*>(&c)}) srv.add_location(l);
  // An iteration in progress holds index 2 while index 1 goes away.
  int i = 2;
  ASSERT_EQ(eq_acq(&i, nullptr), &c);
  EXPECT_TRUE(srv.remove_location(&b));
  EXPECT_FALSE(srv.remove_location(&b));
  eq_rel(i);  // still releases C, not another location
  EXPECT_EQ(iterate(), (std::vector<EqFct*>{&a, &c}));
  // The iterator skips the empty slot and reports where it found the next one.
  int j = 1;
  EXPECT_EQ(eq_acq(&j, nullptr), &c);
  EXPECT_EQ(j, 2);
  eq_rel(j);
  // A location added during an iteration is seen by it.
  FakeCamera d("RD");
  int k = 0;
  ASSERT_EQ(eq_acq(&k, nullptr), &a);
  srv.add_location(&d);
  eq_rel(k);
  std::vector<EqFct*> rest;
  for (++k;; ++k) {
    EqFct* l = eq_acq(&k, nullptr);
    if (!l) break;
    rest.push_back(l);
    eq_rel(k);
  }
  EXPECT_EQ(rest, (std::vector<EqFct*>{&c, &d}));
}

TEST(LocationTable, RemovalWaitsForEveryHolder) {
  auto& srv = varox::Server::instance();
  auto cam = std::make_unique<FakeCamera>("HELD");
  srv.add_location(cam.get());
  varox::LocationRef ref = srv.acquire("HELD");
  ASSERT_TRUE(ref);
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    srv.remove_location(cam.get());
    removed = true;
  });
  // While held, the location stays (and is no longer found by new lookups).
  EXPECT_TRUE(eventually([&] { return !srv.acquire("HELD"); }));
  varox::clock::sleep_ms(2000);
  EXPECT_FALSE(removed.load());
  ref.reset();
  remover.join();
  EXPECT_TRUE(removed.load());
  cam.reset();
}

TEST(LocationTable, ConcurrentIterationAdditionAndRemoval) {
  auto& srv = varox::Server::instance();
  std::atomic<bool> stop{false};
  std::atomic<long> visits{0};
  std::vector<std::thread> walkers;
  for (int t = 0; t < 3; ++t)
    walkers.emplace_back([&] {
      while (!stop) {
        for (int i = 0;; ++i) {
          EqFct* l = eq_acq(&i, nullptr);
          if (!l) break;
          // A held location is alive: its name can be read.
          if (!l->name().empty()) ++visits;
          eq_rel(i);
        }
      }
    });
  for (int round = 0; round < 200; ++round) {
    auto cam = std::make_unique<FakeCamera>("CHURN" + std::to_string(round % 5));
    srv.add_location(cam.get());
    varox::clock::sleep_us(100);
    // ~FakeCamera takes it out of the table first.
  }
  stop = true;
  for (auto& w : walkers) w.join();
  EXPECT_GT(visits.load(), 0);
  EXPECT_EQ(srv.size(), 0u);
}

TEST(UpdateThread, EveryLocationOncePerPeriod) {
  auto& srv = varox::Server::instance();
  // At a lower speed-up, so that scheduling delays stay small against the period.
  varox::clock::set_scale(100);
  srv.set_update_period(1000);
  FakeCamera a("UA"), b("UB");
  srv.add_location(&a);
  srv.add_location(&b);
  const std::int64_t t0 = varox::clock::steady_us();
  ASSERT_FALSE(srv.start());
  EXPECT_FALSE(srv.start());  // already running
  EXPECT_TRUE(eventually([&] { return a.updates.load() >= 8; }));
  srv.stop();
  const std::int64_t t1 = varox::clock::steady_us();
  varox::clock::set_scale(1000);
  EXPECT_FALSE(srv.running());
  // Both locations in every round, nothing after the stop.
  EXPECT_EQ(a.updates.load(), b.updates.load());
  const int n = a.updates.load();
  varox::clock::sleep_ms(3000);
  EXPECT_EQ(a.updates.load(), n);
  // Rounds never closer than half a period (a late round shortens only the
  // next gap), and the clock time spent allows one round per period at most.
  std::vector<std::int64_t> times;
  {
    std::lock_guard<std::mutex> lk(a.times_mx);
    times = a.update_times;
  }
  ASSERT_EQ(times.size(), static_cast<std::size_t>(n));
  for (std::size_t i = 1; i < times.size(); ++i)
    EXPECT_GE(times[i] - times[i - 1], 450 * 1000) << "round " << i;
  EXPECT_LE(n, (t1 - t0) / (1000 * 1000) + 1);
}

TEST(UpdateThread, StopsPromptlyWithALongPeriod) {
  auto& srv = varox::Server::instance();
  srv.set_update_period(24 * 3600 * 1000);  // a day
  FakeCamera a("ULONG");
  srv.add_location(&a);
  ASSERT_FALSE(srv.start());
  EXPECT_TRUE(eventually([&] { return a.updates.load() == 1; }));
  srv.stop();  // returns without waiting for the day to pass
  EXPECT_EQ(a.updates.load(), 1);
  srv.set_update_period(1000);
}

TEST(UpdateThread, UpdateAllOnTheCallingThread) {
  auto& srv = varox::Server::instance();
  FakeCamera a("UALL"), b("UALL2");
  srv.add_location(&a);
  srv.add_location(&b);
  const std::uint64_t r0 = srv.update_rounds();
  srv.update_all();
  srv.update_all();
  EXPECT_EQ(a.updates.load(), 2);
  EXPECT_EQ(b.updates.load(), 2);
  EXPECT_EQ(srv.update_rounds(), r0 + 2);
}
