// A location's channel: what each producer writes, the reason of a
// withdrawal, the numbered lines with their levels, and the routes.

#include "hub.h"
#include "routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "plain_location.h"
#include "service.h"
#include "varox/camera_server.h"
#include "varox/printing.h"

using camserver::events::Channel;
using camserver::events::Event;
using camserver::events::HubOptions;
using nlohmann::json;

namespace {

// The payload without its time stamp (every event has one).
json data_of(const Event& e) {
  // Malformed JSON throws here, and the test of texts that are not UTF-8 relies on that. The time
  // stays in log events because a test checks its value; elsewhere it goes, so that payloads
  // compare as whole objects.
  json j = json::parse(e.data);
  EXPECT_TRUE(j.contains("time")) << e.data;
  if (e.type != "log") j.erase("time");
  return j;
}

// Reading from position 0 takes nothing out of the journal, so a test may call this repeatedly and
// index into the result. The limit of 1000 is far above what these tests write.
std::vector<Event> all(Channel& ch) { return ch.events().read_after(0, 1000).events; }

}  // namespace

TEST(Channel, WritesValuesAndWithdrawalsWithTheReasonPrintedBeforeIt) {
  Channel ch("CAM1", HubOptions{});
  ch.written("HIGHCAP.MODE", 1, 0, "api@127.0.0.1:5000");
  // The stamp is in microseconds since the epoch: 1'700'000'000.123 s is the 22:13:20.123Z
  // expected below. No level is passed; the channel sets it.
  ch.printed("Not supported AC_SETFUNCTION_HIGHCAPACITY", 1'700'000'000'123'000);
  // Only the name and the value kept are passed. The requested 1 in the event comes from the
  // earlier written() and the reason from the line printed just before, so the order of these
  // calls matters.
  ch.withdrawn("HIGHCAP.MODE", 0);
  ch.in_force("EXPOSURE", 0.2, 0.2);
  ch.image(5, 17, 40, 512, 512);
  ch.online(false);

  std::vector<Event> ev = all(ch);
  ASSERT_EQ(ev.size(), 6u);
  std::vector<std::string> types;
  for (const Event& e : ev) types.push_back(e.type);
  EXPECT_EQ(types, (std::vector<std::string>{"write", "log", "withdrawn", "value", "image", "offline"}));
  EXPECT_EQ(data_of(ev[0]), (json{{"name", "HIGHCAP.MODE"}, {"requested", 1}, {"value", 0}, {"by", "api@127.0.0.1:5000"}}));
  EXPECT_EQ(data_of(ev[1])["level"], "warning");
  EXPECT_EQ(data_of(ev[1])["time"], "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(data_of(ev[2]), (json{{"name", "HIGHCAP.MODE"}, {"value", 0}, {"requested", 1},
                                  {"reason", "Not supported AC_SETFUNCTION_HIGHCAPACITY"}}));
  EXPECT_EQ(data_of(ev[4]), (json{{"seq", 5}, {"frame", 17}, {"event", 40}, {"width", 512}, {"height", 512}}));
  EXPECT_EQ(data_of(ev[5])["online"], false);
}

TEST(Channel, ValuesStoredAgainUnchangedAreNoEventsUnlessTheyAnswerAWrite) {
  Channel ch("CAM1", HubOptions{});
  // The third argument is the requested value; null stands for a property without one. The first
  // value of a name is always an event here, as there is nothing to compare it with.
  ch.in_force("ERROR.CODE", 20002, nullptr);
  ch.in_force("ERROR.CODE", 20002, nullptr);  // unchanged: no event
  ch.in_force("EXPOSURE", 0.05, 0.05);
  ch.in_force("EXPOSURE", 0.05, 0.2);         // the request changed
  ch.written("EXPOSURE", 0.05, 0.05, "api@x");
  ch.in_force("EXPOSURE", 0.05, 0.05);        // unchanged, but the camera's answer to the write
  // The write was answered by the call before, so this repeat is silent again. Of the eight calls,
  // this one and the second ERROR.CODE 20002 leave no event, which gives the six expected.
  ch.in_force("EXPOSURE", 0.05, 0.05);
  ch.in_force("ERROR.CODE", 20013, nullptr);
  std::vector<std::string> seen;
  for (const Event& e : all(ch)) seen.push_back(e.type + " " + data_of(e)["name"].get<std::string>());
  EXPECT_EQ(seen, (std::vector<std::string>{"value ERROR.CODE", "value EXPOSURE", "value EXPOSURE", "write EXPOSURE",
                                            "value EXPOSURE", "value ERROR.CODE"}));
}

TEST(Channel, TextsThatAreNotUtf8AreReplacedNotThrown) {
  Channel ch("CAM1", HubOptions{});
  ch.printed("bad \xff\xfe text", 0);
  // A lead byte without its continuation and a lone continuation byte: the value and the writer's
  // address need the replacement as much as printed text does. By default the JSON library throws
  // when it serializes such bytes.
  ch.written("NAME", "\xc3", "", "api@\x80");
  for (const Event& e : all(ch)) EXPECT_NO_THROW(data_of(e)) << e.data;
  // Each bad byte becomes its own U+FFFD (EF BF BD), hence two in a row for ff fe.
  EXPECT_EQ(data_of(all(ch)[0])["text"], "bad \xEF\xBF\xBD\xEF\xBF\xBD text");
}

class Routes : public ::testing::Test {
 protected:
  // Limits small enough to be reached with a few calls. The share of one address is left unset and
  // comes to one place out of two.
  static HubOptions options() {
    HubOptions o;
    o.log_lines = 3;
    o.max_clients = 2;
    return o;
  }
  // The order of the members matters: the service is built from the server, the hub from both, and
  // ch_ refers to a channel of the hub. They are destroyed in reverse. The hub is not started in
  // these tests.
  varox::Server srv_;  // no locations: the channel comes from the test
  camserver::Service service_{srv_};
  camserver::events::Hub hub_{srv_, service_, options()};
  Channel& ch_ = hub_.add_channel("CAM1");
};

TEST_F(Routes, LogLinesAfterANumberWithTheCountOfLinesNoLongerHeld) {
  using camserver::events::log_lines;
  // Five lines with room for three: 3, 4 and 5 are still held.
  for (int i = 1; i <= 5; ++i) ch_.printed("line " + std::to_string(i), 0);
  auto r = log_lines(hub_, "CAM1", std::string("3"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["last"], 5);
  EXPECT_EQ(r.body["missed"], 0);
  ASSERT_EQ(r.body["lines"].size(), 2u);
  EXPECT_EQ(r.body["lines"][0]["seq"], 4);
  EXPECT_EQ(r.body["lines"][0]["text"], "line 4");
  EXPECT_EQ(r.body["lines"][1]["level"], "info");

  r = log_lines(hub_, "CAM1", std::nullopt);  // everything held: 3..5, two gone
  EXPECT_EQ(r.body["lines"].size(), 3u);
  EXPECT_EQ(r.body["missed"], 2);
  // A reader that is up to date gets an empty list, not an error.
  EXPECT_EQ(log_lines(hub_, "CAM1", std::string("5")).body["lines"].size(), 0u);

  EXPECT_EQ(log_lines(hub_, "CAM2", std::nullopt).status, 404);
  // Empty, signed, exponent, not a number, and too large for 64 bits: each is refused rather than
  // read as some position.
  for (const char* bad : {"", "-1", "1e3", "x", "99999999999999999999999"})
    EXPECT_EQ(log_lines(hub_, "CAM1", std::string(bad)).status, 400) << bad;
}

TEST_F(Routes, EventStreamsStartAtTheNextEventOrResumeAndAreLimitedInNumber) {
  using camserver::events::open_events;
  camserver::events::RouteReply refusal;
  ch_.online(true);
  ch_.online(false);

  auto fresh = open_events(hub_, "CAM1", std::nullopt, &refusal, "10.0.0.1");
  ASSERT_TRUE(fresh);
  // Both events so far have ids 1 and 2, so a stream without a last id starts after 2 and skips
  // them.
  EXPECT_EQ(fresh->reader.position(), 2u);
  // One address has its share (here one of the two places), not more.
  EXPECT_FALSE(open_events(hub_, "CAM1", std::nullopt, &refusal, "10.0.0.1"));
  EXPECT_EQ(refusal.status, 503);
  EXPECT_THAT(refusal.body["error"].get<std::string>(),
              ::testing::HasSubstr("too many event clients from this address (at most 1)"));
  // Resuming after 1 leaves event 2 to be delivered, which is read further down. The other address
  // has its own share, so this takes the last place.
  auto resumed = open_events(hub_, "CAM1", std::string("1"), &refusal, "10.0.0.2");
  ASSERT_TRUE(resumed);
  EXPECT_EQ(hub_.open_clients(), 2u);

  // The limit: a third client is refused until one leaves.
  EXPECT_FALSE(open_events(hub_, "CAM1", std::nullopt, &refusal, "10.0.0.3"));
  EXPECT_EQ(refusal.status, 503);
  EXPECT_THAT(refusal.body["error"].get<std::string>(), ::testing::HasSubstr("too many event clients (at most 2)"));
  // Destroying the stream object is what gives its place back.
  fresh.reset();
  EXPECT_EQ(hub_.open_clients(), 1u);
  // The stream returned here is a temporary that ends with the statement, so its place is free
  // again for the checks below.
  EXPECT_TRUE(open_events(hub_, "CAM1", std::nullopt, &refusal, "10.0.0.1"));  // its place is back

  std::string out;
  ASSERT_TRUE(resumed->reader.next(&out));
  EXPECT_EQ(out.rfind("id: 2\nevent: offline\n", 0), 0u) << out;

  EXPECT_FALSE(open_events(hub_, "CAM1", std::string("abc"), &refusal));
  EXPECT_EQ(refusal.status, 400);
  EXPECT_FALSE(open_events(hub_, "NOPE", std::nullopt, &refusal));
  EXPECT_EQ(refusal.status, 404);
  // After the stop even a valid request is refused, although a place is free.
  hub_.stop();
  EXPECT_FALSE(open_events(hub_, "CAM1", std::nullopt, &refusal));
  EXPECT_EQ(refusal.status, 503);
}


// A client that saw something happen (here: a line printed) and then reads
// the log finds the line there, although the hub's own thread passes the
// notifications on when it gets to them.
TEST(LogRoute, HoldsEveryLinePrintedBeforeTheRequest) {
  varox::Server srv;
  test_support::PlainLocation loc("LOC1");
  srv.add_location(&loc);
  {
    // The inner scope ends the hub and the service before the location is taken off the server.
    camserver::Service service{srv};
    camserver::events::Hub hub{srv, service, HubOptions{}};
    hub.start();
    // Many rounds, since a single one could pass by luck if the hub's thread happened to be quick.
    for (int i = 1; i <= 300; ++i) {
      const std::string text = "line " + std::to_string(i);
      varox::printtostderr("LOC1", text);
      auto r = camserver::events::log_lines(hub, "LOC1", std::nullopt);
      ASSERT_EQ(r.status, 200);
      ASSERT_FALSE(r.body["lines"].empty()) << text;
      // Only the newest line is compared, so the check holds even when older lines have been
      // dropped.
      ASSERT_EQ(r.body["lines"].back()["text"], text);
    }
    hub.stop();
  }
  // loc is declared after srv and so destroyed first; it has to be taken off while both still
  // exist.
  srv.remove_location(&loc);
}
