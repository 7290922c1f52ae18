// Change notification: what a subscriber of a location sees, in which order,
// and what a subscriber that does not keep up is told.
#include <gtest/gtest.h>

#include <thread>

#include "test_location.h"
#include "varox/changes.h"
#include "varox/eq_data.h"
#include "varox/printing.h"
#include "varox/properties.h"

namespace {

using varox::ChangeEvent;
using varox::ChangeKind;
using varox::ChangeSubscription;

class Camera : public TestLocation {
 public:
  Camera() : TestLocation("CAMN") {}
  D_cam_param_int gain{"GAIN gain", 0, 255, this};
  D_string title{"TITLE title", this};
  D_int frames{"FRAMES frames", this};
};

EqData int_req(int v) {
  EqData d;
  d.set(v);
  return d;
}

std::vector<ChangeEvent> take_all(ChangeSubscription& sub) {
  std::vector<ChangeEvent> all;
  for (;;) {
    auto b = sub.take(0);
    EXPECT_EQ(b.lost, 0u);
    if (b.events.empty()) return all;
    for (auto& e : b.events) all.push_back(std::move(e));
  }
}

TEST(Changes, WriteValueInForceWithdrawalAndLineInOrder) {
  varox::LineCapture quiet;  // keeps the lines off standard error
  Camera cam;
  ChangeSubscription sub("CAMN");
  EqAdr adr{"CAMN", "GAIN", "alice@ws1"};
  adr.origin = "http 127.0.0.1";
  EqData in = int_req(42), out;
  cam.gain.set(&adr, &in, &out, &cam);
  ASSERT_EQ(out.error(), 0) << out.get_string();
  cam.gain.set_value(42);  // the camera puts the request in force
  EqData in2 = int_req(7);
  cam.gain.set(&adr, &in2, &out, &cam);
  cam.gain.reset_new_val();  // and withdraws the next one
  varox::printtostderr("CAMN", "cooling started");

  std::vector<ChangeEvent> ev = take_all(sub);
  ASSERT_EQ(ev.size(), 5u);
  const struct {
    ChangeKind kind;
    const char* property;
    const char* text;
    const char* client;
  } want[] = {
      {ChangeKind::write, "GAIN", "42", "alice@ws1"},
      {ChangeKind::in_force, "GAIN", "42", ""},
      {ChangeKind::write, "GAIN", "7", "alice@ws1"},
      {ChangeKind::withdrawn, "GAIN", "42", ""},
      {ChangeKind::line, "", "cooling started", ""},
  };
  for (std::size_t i = 0; i < ev.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ev[i].kind, want[i].kind);
    EXPECT_EQ(ev[i].location, "CAMN");
    EXPECT_EQ(ev[i].property, want[i].property);
    EXPECT_EQ(ev[i].text, want[i].text);
    EXPECT_EQ(ev[i].client, want[i].client);
    if (i > 0) {
      EXPECT_GT(ev[i].seq, ev[i - 1].seq);
    }
  }
  EXPECT_EQ(ev[0].origin, "http 127.0.0.1");
  EXPECT_EQ(ev[0].value.type(), DATA_INT);
  EXPECT_EQ(ev[0].value.get_int(), 42);
}

TEST(Changes, RefusedWritesAndOtherLocationsAreNotSeen) {
  varox::LineCapture quiet;
  Camera cam;
  TestLocation other("OTHER");
  D_int x("X x", &other);
  ChangeSubscription sub("CAMN"), every("");
  EqData bad = int_req(999), out;
  cam.gain.set(nullptr, &bad, &out, &cam);
  EXPECT_EQ(out.error(), out_of_range);
  cam.gain.reset_new_val();  // nothing pending: nothing withdrawn
  x.set_value(3);
  varox::printtostderr("OTHER", "hello");
  EXPECT_TRUE(take_all(sub).empty());
  std::vector<ChangeEvent> all = take_all(every);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].location, "OTHER");
  EXPECT_EQ(all[0].property, "X");
  EXPECT_EQ(all[1].kind, ChangeKind::line);
}

TEST(Changes, EveryPropertyKindReportsClientWrites) {
  Camera cam;
  ChangeSubscription sub("CAMN");
  EqAdr adr{"CAMN", "", "bob@h"};
  EqData t, out;
  t.set_string("run 1");
  cam.title.set(&adr, &t, &out, &cam);
  EqData f = int_req(5);
  cam.frames.set(&adr, &f, &out, &cam);
  std::vector<ChangeEvent> ev = take_all(sub);
  ASSERT_EQ(ev.size(), 4u);  // write and value of each
  EXPECT_EQ(ev[0].kind, ChangeKind::write);
  EXPECT_EQ(ev[0].text, "run 1");
  EXPECT_EQ(ev[1].kind, ChangeKind::in_force);
  EXPECT_EQ(ev[1].client, "bob@h");  // put in force by bob's request
  EXPECT_EQ(ev[2].property, "FRAMES");
  EXPECT_EQ(ev[3].text, "5");
}

// A subscriber that never takes keeps the newest events and is told how many
// it lost; the thread producing them is never held up (it finishes all its
// values), and a subscriber that keeps up sees every one.
TEST(Changes, SlowSubscriberLosesTheOldestAndIsToldTheCount) {
  Camera cam;
  ChangeSubscription slow("CAMN", 8), fast("CAMN", 100000);
  constexpr int n = 5000;
  std::thread producer([&] {
    for (int i = 1; i <= n; ++i) cam.frames.set_value(i);
  });
  producer.join();
  EXPECT_EQ(cam.frames.value(), n);

  auto b = slow.take(0);
  EXPECT_EQ(b.lost, static_cast<std::uint64_t>(n - 8));
  ASSERT_EQ(b.events.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(b.events[i].value.get_int(), n - 7 + i);
  EXPECT_EQ(slow.lost_total(), static_cast<std::uint64_t>(n - 8));
  EXPECT_EQ(slow.take(0).lost, 0u);  // told once

  std::vector<ChangeEvent> all = take_all(fast);
  ASSERT_EQ(all.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) ASSERT_EQ(all[i].value.get_int(), i + 1);
}

// A camera storing the same values over and over (an idle acquisition loop)
// must not push the changes out of a small queue: such a subscription is given
// the first value, each change and the answer to each write, nothing else.
TEST(Changes, ChangesOnlySubscriptionIsNotFloodedByUnchangedValues) {
  varox::LineCapture quiet;
  Camera cam;
  ChangeSubscription changes("CAMN", 8, ChangeSubscription::Values::changes), every("CAMN", 100000);
  for (int i = 0; i < 5000; ++i) cam.frames.set_value(5);
  cam.frames.set_value(6);
  for (int i = 0; i < 5000; ++i) cam.frames.set_value(6);
  EqAdr adr{"CAMN", "GAIN", "alice@ws1"};
  EqData in = int_req(0), out;
  cam.gain.set(&adr, &in, &out, &cam);  // a write of the value already in force
  ASSERT_EQ(out.error(), 0) << out.get_string();
  cam.gain.set_value(0);  // answers the write although nothing changed
  cam.gain.set_value(0);

  std::vector<ChangeEvent> ev = take_all(changes);
  const struct {
    ChangeKind kind;
    const char* property;
    const char* text;
  } want[] = {
      {ChangeKind::in_force, "FRAMES", "5"},
      {ChangeKind::in_force, "FRAMES", "6"},
      {ChangeKind::write, "GAIN", "0"},
      {ChangeKind::in_force, "GAIN", "0"},
  };
  ASSERT_EQ(ev.size(), std::size(want));
  for (std::size_t i = 0; i < ev.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ev[i].kind, want[i].kind);
    EXPECT_EQ(ev[i].property, want[i].property);
    EXPECT_EQ(ev[i].text, want[i].text);
  }
  EXPECT_EQ(take_all(every).size(), 10001u + 1u + 2u);  // every store, the write and both answers
}

TEST(Changes, TakeWaitsForAnEventAndCloseEndsTheWait) {
  Camera cam;
  ChangeSubscription sub("CAMN");
  std::thread writer([&] { cam.frames.set_value(1); });
  auto b = sub.take(3600 * 1000);
  writer.join();
  ASSERT_EQ(b.events.size(), 1u);

  std::thread closer([&] { sub.close(); });
  auto c = sub.take(3600 * 1000);
  closer.join();
  EXPECT_TRUE(c.closed);
  cam.frames.set_value(2);
  EXPECT_TRUE(sub.take(0).events.empty());  // nothing queued once closed
}

}  // namespace
