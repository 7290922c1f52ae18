// The text/event-stream form of events and one client's reader.

#include "sse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using camserver::events::Event;
using camserver::events::Journal;
using camserver::events::SseReader;
using camserver::events::sse_frame;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(SseFormat, EventsHaveIdNameAndDataLines) {
  EXPECT_EQ(sse_frame(Event{7, "value", R"({"name":"EXPOSURE","value":0.2})"}),
            "id: 7\nevent: value\ndata: {\"name\":\"EXPOSURE\",\"value\":0.2}\n\n");
  // A line break in the data cannot end the event or smuggle a field in.
  EXPECT_EQ(sse_frame(Event{8, "log", "a\nid: 99\r\nb"}), "id: 8\nevent: log\ndata: a\ndata: id: 99\ndata: \ndata: b\n\n");
  EXPECT_EQ(sse_frame(Event{9, "bad\nname", "{}"}), "id: 9\ndata: {}\n\n");
}

TEST(SseReader, GivesTheEventsAfterItsPositionThenMissedCountsThenHeartbeats) {
  Journal j(4);
  for (int i = 0; i < 3; ++i) j.append("image", "{}");
  SseReader r(j, 1, 50ms);
  std::string out;
  ASSERT_TRUE(r.next(&out));
  EXPECT_EQ(out, "id: 2\nevent: image\ndata: {}\n\nid: 3\nevent: image\ndata: {}\n\n");
  EXPECT_EQ(r.position(), 3u);

  // Six more while the client did not read: four are held, two are missed.
  for (int i = 0; i < 6; ++i) j.append("image", "{}");
  ASSERT_TRUE(r.next(&out));
  EXPECT_EQ(out.rfind("event: missed\ndata: {\"count\":2,\"resumed_at\":6}\n\nid: 6\n", 0), 0u) << out;
  EXPECT_THAT(out, HasSubstr("id: 9\n"));

  ASSERT_TRUE(r.next(&out));  // nothing new: a heartbeat comment
  EXPECT_EQ(out, ": heartbeat\n\n");
  EXPECT_THAT(SseReader::preamble(), HasSubstr("retry: "));
}

TEST(SseReader, EndsWhenTheServerStops) {
  Journal j(4);
  std::atomic<bool> stopping{false};
  SseReader r(j, 0, 60s, &stopping);
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stopping = true;
  });
  std::string out;
  EXPECT_FALSE(r.next(&out));  // a waiting reader notices the stop
  stopper.join();

  SseReader r2(j, 0, 60s);
  j.close();
  EXPECT_FALSE(r2.next(&out));
}
