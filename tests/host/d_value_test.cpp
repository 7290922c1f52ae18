// The typed value property: conversions, change log, client reads and writes,
// event buffers, history and configuration text.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <sstream>

#include "test_location.h"
#include "varox/clock.h"
#include "varox/eq_data.h"
#include "varox/printing.h"
#include "varox/properties.h"

namespace {

// The value is 2 to the power 31, one more than INT_MAX, so the constant has to be unsigned.
constexpr unsigned kLogFlag = 2147483648u;

// One row of the conversion table: make fills an empty EqData, and the two numbers are what a
// D_int and a D_float must hold after the same request is written to each.
struct ConvCase {
  const char* what;
  std::function<void(EqData&)> make;
  int as_int;
  float as_float;
};

// Every call starts from a new EqData, so nothing that one row sets can carry over into the next.
EqData make(const std::function<void(EqData&)>& f) {
  EqData d;
  f(d);
  return d;
}

// Integers wider than 32 bits keep their low 32 bits: (1 << 32) + 5 becomes 5, and the unsigned
// 3000000000 becomes 3000000000 - 4294967296 = -1294967296. Floating values are cut toward zero
// and held at INT_MAX when too large. The float column converts from the full source value, so the
// same long gives about 4294967301 there. Arrays use their first element, and an empty array or a
// type without a conversion gives 0.
const std::vector<ConvCase>& conversion_cases() {
  static const std::vector<ConvCase> cases = {
      {"int", [](EqData& d) { d.set(7); }, 7, 7.0f},
      {"int negative", [](EqData& d) { d.set(-123456); }, -123456, -123456.0f},
      {"bool", [](EqData& d) { d.set_bool(true); }, 1, 1.0f},
      {"float truncated", [](EqData& d) { d.set(2.9f); }, 2, 2.9f},
      {"float negative truncated toward zero", [](EqData& d) { d.set(-2.9f); }, -2, -2.9f},
      {"double truncated / rounded", [](EqData& d) { d.set(2.9); }, 2, static_cast<float>(2.9)},
      {"double beyond int saturates", [](EqData& d) { d.set(1e12); }, INT_MAX, 1e12f},
      {"double beyond float is infinite", [](EqData& d) { d.set(1e300); }, INT_MAX,
       std::numeric_limits<float>::infinity()},
      {"short sign-extended", [](EqData& d) { d.set_short(-5); }, -5, -5.0f},
      {"long low 32 bits", [](EqData& d) { d.set_long((1LL << 32) + 5); }, 5, 4294967301.0f},
      {"long negative", [](EqData& d) { d.set_long(-1); }, -1, -1.0f},
      {"ushort zero-extended", [](EqData& d) { d.set_ushort(65535); }, 65535, 65535.0f},
      {"uint the 32 bits", [](EqData& d) { d.set_uint(4294967295u); }, -1, 4294967295.0f},
      {"ulong low 32 bits", [](EqData& d) { d.set_ulong(~0ull); }, -1, 18446744073709551615.0f},
      {"a_float first element", [](EqData& d) { d.set_floats(DATA_A_FLOAT, {3.7, 1.0}); }, 3, 3.7f},
      {"a_int first element", [](EqData& d) { d.set_ints(DATA_A_INT, {4, 9, 11}); }, 4, 4.0f},
      {"a_bool first element", [](EqData& d) { d.set_ints(DATA_A_BOOL, {1, 0}); }, 1, 1.0f},
      {"a_double first element", [](EqData& d) { d.set_floats(DATA_A_DOUBLE, {-8.6, 2}); }, -8,
       static_cast<float>(-8.6)},
      {"a_short first element", [](EqData& d) { d.set_ints(DATA_A_SHORT, {-32768, 1}); }, -32768, -32768.0f},
      {"a_long first element low bits", [](EqData& d) { d.set_ints(DATA_A_LONG, {(1LL << 32) + 3, 8}); }, 3,
       4294967299.0f},
      {"a_ushort first element", [](EqData& d) { d.set_uints(DATA_A_USHORT, {40000, 1}); }, 40000, 40000.0f},
      {"a_uint first element", [](EqData& d) { d.set_uints(DATA_A_UINT, {3000000000u}); }, -1294967296,
       3000000000.0f},
      {"a_ulong first element low bits", [](EqData& d) { d.set_uints(DATA_A_ULONG, {(1ull << 32) + 9}); }, 9,
       4294967305.0f},
      {"empty array", [](EqData& d) { d.set_ints(DATA_A_INT, {}); }, 0, 0.0f},
      {"string is another type", [](EqData& d) { d.set_string("12"); }, 0, 0.0f},
      {"iiii is another type", [](EqData& d) { d.set_iiii(5, 6, 7, 8); }, 0, 0.0f},
  };
  return cases;
}

TEST(DValueConversion, ClientWriteConvertsEveryRequestTypeByTheTable) {
  for (const ConvCase& c : conversion_cases()) {
    SCOPED_TRACE(c.what);
    D_int pi("PI int property", nullptr);
    D_float pf("PF float property", nullptr);
    // Some rows expect 0, so both properties start at 99. A write that was skipped would leave 99
    // behind and fail the row.
    pi.set_value(99);
    pf.set_value(99.0f);
    EqData in = make(c.make), out;
    pi.set(nullptr, &in, &out, nullptr);
    EXPECT_EQ(out.error(), 0);
    EXPECT_EQ(pi.value(), c.as_int);
    // The second write gets its own reply, so an error left by the int write could not be mistaken
    // for one from the float write.
    EqData out2;
    pf.set(nullptr, &in, &out2, nullptr);
    EXPECT_EQ(out2.error(), 0);
    // EXPECT_FLOAT_EQ tolerates a few units in the last place, which would accept the largest
    // finite float as infinity. The exact comparison keeps the two apart.
    if (std::isinf(c.as_float))
      EXPECT_EQ(pf.value(), c.as_float);
    else
      EXPECT_FLOAT_EQ(pf.value(), c.as_float);
  }
}

TEST(DValueConversion, BufferedReadsUseTheSameConversion) {
  // value(event, ...) converts what the buffer holds: a float stored in an int
  // property's buffer comes back truncated.
  D_int p("P p", nullptr);
  // The buffer has to exist before the stamped value is set, because values set without a buffer
  // are not kept for later lookup.
  p.set_nbuf(4);
  p.set_value(5, varox::Timestamp{1000000}, 3, varox::sts_ok);
  EXPECT_EQ(p.value(3, 0, 0), 5);
  // This form carries no event number, so it moves the current value to 6 and leaves the entry of
  // event 3 at 5. The two reads below then show which source each overload uses.
  p.set_value(6);
  EXPECT_EQ(p.value(3, 0, 0), 5);
  EXPECT_EQ(p.value(), 6);
}

// cap is declared before loc, so it starts recording before the location is built and stops only
// after the location has been destroyed.
class ChangeLog : public ::testing::Test {
 protected:
  varox::LineCapture cap;
  TestLocation loc{"CAM1"};
};

TEST_F(ChangeLog, IntLineNamesLocationAndClient) {
  D_int p("GAIN gain", &loc);
  p.set_logging(true);
  // The third field names the client and ends up after "by" in the line. The name of the line
  // comes from the location passed to set().
  EqAdr adr{"CAM1", "GAIN", "alice@ws1"};
  EqData in, out;
  in.set(5);
  p.set(&adr, &in, &out, &loc);
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].name, "CAM1");
  EXPECT_EQ(lines[0].text, "GAIN changed from 0 to 5 by alice@ws1");
  EXPECT_EQ(lines[0].flags, kLogFlag);
  // The same value again still logs.
  p.set(&adr, &in, &out, &loc);
  // The capture still holds the first line, so the count is taken on the full text "from 5 to 5",
  // which only the second write can produce.
  EXPECT_EQ(cap.count("GAIN changed from 5 to 5 by alice@ws1"), 1u);
  EXPECT_EQ(p.value(), 5);
}

TEST_F(ChangeLog, FloatLineUsesScientificNotation) {
  D_float p("EXPOSURE exposure", &loc);
  p.set_logging(true);
  // A direct set_value() writes no change line even with logging on. The single line expected
  // below therefore belongs to the client write.
  p.set_value(2.5f);
  EqData in, out;
  in.set(1000000.0f);
  // Without an address there is no client to name, and the line ends in "by unknown".
  p.set(nullptr, &in, &out, &loc);
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0].text, "EXPOSURE changed from 2.500000e+00 to 1.000000e+06 by unknown");
  EXPECT_EQ(cap.lines()[0].name, "CAM1");
}

// The direct call writes its line although set_logging() was not called, so the logging switch is
// applied by the client write and not in here. With a null last argument the text ends after the
// new value and has no "by" part.
TEST_F(ChangeLog, WithoutLocationTheNameIsDValue) {
  D_float p("EXPOSURE exposure", nullptr);
  p.value_change_to_log(2.5f, 1.0f, nullptr);
  D_int q("GAIN gain", nullptr);
  q.value_change_to_log(-3, 4, nullptr);
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].name, "D_value");
  EXPECT_EQ(lines[0].text, "EXPOSURE changed from 2.500000e+00 to 1.000000e+00");
  EXPECT_EQ(lines[0].flags, kLogFlag);
  EXPECT_EQ(lines[1].text, "GAIN changed from -3 to 4");
}

// Logging is off until set_logging(true) is called. The client write still stores the value, it
// only leaves no line.
TEST_F(ChangeLog, NothingIsLoggedWithLoggingOff) {
  D_int p("GAIN gain", &loc);
  EqData in, out;
  in.set(5);
  p.set(nullptr, &in, &out, &loc);
  EXPECT_TRUE(cap.lines().empty());
  EXPECT_EQ(p.value(), 5);
}

TEST(DValueSet, ErroneousInputIsRefusedAndTheValueStays) {
  varox::LineCapture cap;
  D_int p("GAIN gain", nullptr);
  p.set_logging(true);
  p.set_value(17);
  // The count is taken after set_value(17), which publishes as well. From here on a refused write
  // must add nothing.
  auto before = p.publish_count();
  EqData in, out;
  in.set(3);
  // The input now carries both a usable number and an error. The error decides, so the 3 must not
  // reach the property.
  in.error(3, "device offline at source");
  p.set(nullptr, &in, &out, nullptr);
  EXPECT_EQ(out.error(), ill_parameter);
  // The reply joins a fixed prefix with the text of the source error, which lets the client see
  // where the data went bad.
  EXPECT_EQ(out.get_string(), "Cannot assign erroneous input data: device offline at source");
  EXPECT_EQ(p.value(), 17);
  EXPECT_EQ(p.publish_count(), before);
  EXPECT_TRUE(cap.lines().empty());
}

TEST(DValueSetValue, StampsPublishesAndStoresEventNumber) {
  D_float p("P p", nullptr);
  auto before = p.publish_count();
  // Taken before the value is set, so the stamp the property gives itself can be checked as not
  // earlier than this moment.
  std::int64_t t0 = varox::clock::now_us();
  // The short form supplies neither stamp nor event number: the property stamps itself with the
  // current time and records event 0.
  p.set_value(1.25f);
  EXPECT_EQ(p.value(), 1.25f);
  EXPECT_EQ(p.get_value(), 1.25f);
  EXPECT_EQ(p.publish_count(), before + 1);
  EXPECT_FALSE(p.timestamp().empty());
  EXPECT_GE(p.timestamp().us, t0);
  EXPECT_EQ(p.event_id(), 0u);
  // The long form stores the stamp and the event number exactly as given; 42000000 microseconds
  // are 42 seconds.
  p.set_value(2.0f, varox::Timestamp{42000000}, 77, varox::sts_ok);
  EXPECT_EQ(p.timestamp().us, 42000000);
  EXPECT_EQ(p.event_id(), 77u);
}

TEST(DValueSetValue, FailingPublicationIsDropped) {
  D_int p("P p", nullptr);
  // An exception from a subscriber must not reach the caller of set_value(), and it must not undo
  // the value that was stored.
  p.subscribe([](D_fct&) { throw std::runtime_error("subscriber gone"); });
  EXPECT_NO_THROW(p.set_value(3));
  EXPECT_EQ(p.value(), 3);
}

TEST(DValueSetValue, SubscribersSeeTheNewValue) {
  D_int p("P p", nullptr);
  int seen = -1;
  // The callback reads the property itself and not a copy sent along, so it sees 8 only if the
  // value is stored before subscribers are called. The cast holds because this callback is
  // subscribed to a D_int alone.
  int id = p.subscribe([&](D_fct& f) { seen = static_cast<D_int&>(f).value(); });
  p.set_value(8);
  EXPECT_EQ(seen, 8);
  p.unsubscribe(id);
  p.set_value(9);
  EXPECT_EQ(seen, 8);
}

// ---- event buffers and selectors

class Buffered : public ::testing::Test {
 protected:
  // The buffers are switched on first, since only values set afterwards are kept. Both properties
  // end with a current value that differs from every buffered one, so a test can tell a buffered
  // answer from the current value. pf holds event 1 only.
  void SetUp() override {
    pi.set_nbuf(8);
    pf.set_nbuf(8);
    // event 1 at 1000.000000 s, event 2 at 2000.500000 s
    pi.set_value(11, varox::Timestamp{1000000000}, 1, varox::sts_ok);
    pi.set_value(22, varox::Timestamp{2000500000}, 2, varox::sts_ok);
    pi.set_value(33);  // current value, no event
    pf.set_value(1.5f, varox::Timestamp{1000000000}, 1, varox::sts_ok);
    pf.set_value(2.5f);
  }
  // Sends one request through get() and keeps the error code and text of the reply in the fixture,
  // because the reply itself ends with this call. The cast is needed as get() takes a pointer to
  // non-const input.
  int read_int(const EqData& in) {
    EqData out;
    pi.get(nullptr, const_cast<EqData*>(&in), &out, nullptr);
    last_error = out.error();
    last_text = out.get_string();
    return out.get_int();
  }
  D_int pi{"PI int", nullptr};
  D_float pf{"PF float", nullptr};
  int last_error = 0;
  std::string last_text;
};

TEST_F(Buffered, GetSelectorsOfEveryRequestType) {
  struct Case {
    const char* what;
    std::function<void(EqData&)> make;
    int expect;  // value, or -1000 - error code
  };
  // Up to three elements select by event, seconds and microseconds. With event 0 the time decides,
  // and the answer is the newest entry not later than it: 2000 s + 400000 us lies before event 2
  // at 2000.5 s and gives event 1, while 2000 s + 500000 us hits event 2 exactly. A time before
  // the oldest entry is an error, not the current value.
  const std::vector<Case> cases = {
      {"a_long event", [](EqData& d) { d.set_ints(DATA_A_LONG, {1}); }, 11},
      {"a_long event 2", [](EqData& d) { d.set_ints(DATA_A_LONG, {2}); }, 22},
      {"a_long by seconds", [](EqData& d) { d.set_ints(DATA_A_LONG, {0, 1500}); }, 11},
      {"a_long seconds before microseconds", [](EqData& d) { d.set_ints(DATA_A_LONG, {0, 2000, 400000}); }, 11},
      {"a_long seconds and microseconds", [](EqData& d) { d.set_ints(DATA_A_LONG, {0, 2000, 500000}); }, 22},
      {"a_long before any entry", [](EqData& d) { d.set_ints(DATA_A_LONG, {0, 500}); }, -1000 - no_event_data},
      {"a_long 4 elements: no selector, current value", [](EqData& d) { d.set_ints(DATA_A_LONG, {1, 0, 0, 0}); }, 33},
      {"a_long empty: current value", [](EqData& d) { d.set_ints(DATA_A_LONG, {}); }, 33},
      {"long", [](EqData& d) { d.set_long(2); }, 22},
      {"iiii", [](EqData& d) { d.set_iiii(1, 0, 0, 0); }, 11},
      {"int", [](EqData& d) { d.set(2); }, 22},
      {"float: no selector", [](EqData& d) { d.set(1.0f); }, 33},
      {"unknown event", [](EqData& d) { d.set_ints(DATA_A_LONG, {99}); }, -1000 - no_event_data},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EqData in = make(c.make);
    int v = read_int(in);
    // Coding and decoding use the same formula: for an error code e the table holds -1000 - e, and
    // -1000 - (-1000 - e) is e again. The expected values 11, 22 and 33 stay well clear of that
    // range.
    if (c.expect <= -1000) {
      EXPECT_EQ(last_error, -1000 - c.expect);
      EXPECT_EQ(last_text, get_error_string(-1000 - c.expect));
    } else {
      EXPECT_EQ(last_error, 0);
      EXPECT_EQ(v, c.expect);
    }
  }
}

// A null input counts as a request without a selector and is no error.
TEST_F(Buffered, GetWithoutInputGivesTheCurrentValue) {
  EqData out;
  pi.get(nullptr, nullptr, &out, nullptr);
  EXPECT_EQ(out.error(), 0);
  EXPECT_EQ(out.get_int(), 33);
}

// Unlike get(), these overloads have no reply to carry an error, so an unknown event such as 42
// quietly yields the current value. 1999 s is still before event 2 and finds event 1.
TEST_F(Buffered, ValueBySelectorFallsBackToTheCurrentValue) {
  EXPECT_EQ(pi.value(1, 0, 0), 11);
  EXPECT_EQ(pi.value(2, 0, 0), 22);
  EXPECT_EQ(pi.value(0, 1999, 0), 11);
  EXPECT_EQ(pi.value(42, 0, 0), 33);
  EXPECT_FLOAT_EQ(pf.value(1, 0, 0), 1.5f);
  EXPECT_FLOAT_EQ(pf.value(5, 0, 0), 2.5f);
}

TEST_F(Buffered, RingKeepsOnlyTheNewestEntries) {
  D_int p("P p", nullptr);
  p.set_nbuf(3);
  // Event e is stamped at e seconds and holds ten times its number. Five events in three places
  // leave events 3, 4 and 5.
  for (int e = 1; e <= 5; ++e) p.set_value(e * 10, varox::Timestamp{e * 1000000LL}, e, varox::sts_ok);
  // The current value becomes -1, which no event holds, so reading -1 means the entry was not
  // found.
  p.set_value(-1);
  EXPECT_EQ(p.value(1, 0, 0), -1);
  EXPECT_EQ(p.value(2, 0, 0), -1);
  EXPECT_EQ(p.value(3, 0, 0), 30);
  EXPECT_EQ(p.value(5, 0, 0), 50);
  // The same event again replaces its entry instead of pushing one out.
  p.set_value(31, varox::Timestamp{3000000}, 3, varox::sts_ok);
  EXPECT_EQ(p.value(3, 0, 0), 31);
  EXPECT_EQ(p.value(4, 0, 0), 40);
}

TEST_F(Buffered, GetMultiIndexBound) {
  EqData in;
  in.set_ints(DATA_A_LONG, {2});
  // Indexes from 4000 up get no answer at all: the output must keep even its type, which is why it
  // is filled with a string beforehand. 3999 is the highest index that is served.
  int index = 4000;
  time_t t = 1234;
  EqData out;
  out.set_string("untouched");
  pi.get_multi(nullptr, &in, &out, &index, "CAM1", &t);
  EXPECT_EQ(out.type(), DATA_STRING);
  EXPECT_EQ(out.get_string(), "untouched");

  index = 3999;
  pi.get_multi(nullptr, &in, &out, &index, "CAM1", &t);
  ASSERT_EQ(out.type(), DATA_MULTI);
  // For an int property the value is given three times, once as integer and twice as float. Time,
  // location and index are taken over from the arguments.
  EXPECT_EQ(out.multi_int(), 22);
  EXPECT_FLOAT_EQ(out.multi_f1(), 22.0f);
  EXPECT_FLOAT_EQ(out.multi_f2(), 22.0f);
  EXPECT_EQ(out.multi_time(), 1234);
  EXPECT_EQ(out.multi_location(), "CAM1");
  EXPECT_EQ(out.multi_index(), 3999);
}

TEST_F(Buffered, GetMultiSelectors) {
  int index = 7;
  time_t t = 99;
  struct Case {
    const char* what;
    std::vector<std::int64_t> sel;
    bool found;
    int value;
  };
  // The time selectors work as in get(), so 2000.6 s finds event 2. Four elements differ: get()
  // answers the current value 33 there, while get_multi() answers the newest buffered entry, 22.
  const std::vector<Case> cases = {
      {"event", {1}, true, 11},
      {"seconds", {0, 1500}, true, 11},
      {"seconds and microseconds", {0, 2000, 600000}, true, 22},
      {"four elements give event 0: newest entry", {1, 0, 0, 0}, true, 22},
      {"unknown event", {99}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EqData in, out;
    in.set_ints(DATA_A_LONG, c.sel);
    pi.get_multi(nullptr, &in, &out, &index, "L", &t);
    ASSERT_EQ(out.type(), DATA_MULTI);
    if (c.found) {
      EXPECT_EQ(out.multi_int(), c.value);
      EXPECT_FLOAT_EQ(out.multi_f1(), static_cast<float>(c.value));
    } else {
      // A missing entry is reported in the data and not by the type: the integer is INT_MAX and
      // both floats are NaN. NaN equals nothing, itself included, hence isnan().
      EXPECT_EQ(out.multi_int(), 2147483647);
      EXPECT_TRUE(std::isnan(out.multi_f1()));
      EXPECT_TRUE(std::isnan(out.multi_f2()));
    }
    EXPECT_EQ(out.multi_index(), 7);
  }
}

// The integer field stays 0 for a float property; it is not the truncated value, which would be 1
// here.
TEST_F(Buffered, GetMultiOfFloatGivesZeroInteger) {
  int index = 0;
  time_t t = 5;
  EqData in, out;
  in.set_ints(DATA_A_LONG, {1});
  pf.get_multi(nullptr, &in, &out, &index, "L", &t);
  ASSERT_EQ(out.type(), DATA_MULTI);
  EXPECT_EQ(out.multi_int(), 0);
  EXPECT_FLOAT_EQ(out.multi_f1(), 1.5f);
  EXPECT_FLOAT_EQ(out.multi_f2(), 1.5f);
}

TEST_F(Buffered, GetMultiWithoutSelectorAnswersTheCurrentValue) {
  int index = 3;
  time_t t = 5;
  EqData out;
  // With no input at all the answer is the current value 33, not the newest buffered entry 22.
  pi.get_multi(nullptr, nullptr, &out, &index, "L", &t);
  ASSERT_EQ(out.type(), DATA_MULTI);
  EXPECT_EQ(out.multi_int(), 33);
  EXPECT_EQ(out.multi_index(), 3);
}

// Without buffers get() ignores the selector and answers the current value with no error, whereas
// get_multi() marks the entry as missing.
TEST(Unbuffered, SelectorIsIgnoredAndNothingIsBuffered) {
  D_int p("P p", nullptr);
  p.set_value(1, varox::Timestamp{1000000}, 7, varox::sts_ok);
  p.set_value(2);
  EqData in, out;
  in.set_ints(DATA_A_LONG, {7});
  p.get(nullptr, &in, &out, nullptr);
  EXPECT_EQ(out.error(), 0);
  EXPECT_EQ(out.get_int(), 2);
  EXPECT_EQ(p.value(7, 0, 0), 2);
  int index = 0;
  time_t t = 0;
  EqData m;
  p.get_multi(nullptr, &in, &m, &index, "L", &t);
  EXPECT_EQ(m.multi_int(), 2147483647);
  // Switching buffers on later finds nothing from before.
  p.set_nbuf(4);
  EXPECT_EQ(p.value(7, 0, 0), 2);
}

// ---- history

TEST(History, ReceivesMillisecondsAndStatus) {
  D_float p("P p", nullptr);
  // The property takes over ownership of the history. The data type given here has to match the
  // property, or archiving fails.
  p.set_history(std::make_unique<D_hist>(16, DATA_FLOAT), true);
  // The stamp splits into 1234567890 s and 123456 us, and the microseconds are cut to 123 ms.
  p.set_value(1.5f, varox::Timestamp{1234567890123456}, 0, varox::sts_warning);
  p.set_value(2.5f);  // empty stamp and event 0: still archived
  auto s = p.history()->samples();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].seconds, 1234567890);
  EXPECT_EQ(s[0].milliseconds, 123);
  EXPECT_EQ(s[0].status, varox::sts_warning);
  EXPECT_DOUBLE_EQ(s[0].value, 1.5);
  // The empty stamp was replaced by the current time, so the check allows five seconds for a slow
  // run.
  EXPECT_NEAR(static_cast<double>(s[1].seconds), varox::clock::now_us() / 1e6, 5.0);
  EXPECT_DOUBLE_EQ(s[1].value, 2.5);
}

TEST(History, WrongArchiveTypeThrowsAfterTheValueIsStored) {
  D_int p("P p", nullptr);
  p.set_nbuf(4);
  // A float history on an int property is accepted here; the mismatch shows only when a value is
  // archived.
  p.set_history(std::make_unique<D_hist>(16, DATA_FLOAT), true);
  auto before = p.publish_count();
  try {
    p.set_value(5, varox::Timestamp{1000000}, 3, varox::sts_ok);
    FAIL() << "no error raised";
  } catch (const varox::Error& e) {
    EXPECT_STREQ(e.what(), "Archiving failed with wrong archiver data type");
  }
  EXPECT_EQ(p.value(), 5);
  // Archiving comes last: the value is already stored and published when the error is thrown, so a
  // caller that catches it must not assume that nothing changed.
  EXPECT_EQ(p.publish_count(), before + 1);
  EXPECT_TRUE(p.history()->samples().empty());
  // A client write reports the failure on the reply; the value is stored.
  EqData in, out;
  in.set(6);
  // Here the exception does not leave set(). It is turned into the code archive_failed plus the
  // same text on the reply.
  p.set(nullptr, &in, &out, nullptr);
  EXPECT_EQ(p.value(), 6);
  EXPECT_EQ(out.error(), archive_failed);
  EXPECT_EQ(out.get_string(), "Archiving failed with wrong archiver data type");
}

TEST(History, ConfProcessAndAutoInitReachTheHistory) {
  TestLocation loc("CAM7");
  D_int p("P p", &loc);
  p.set_history(std::make_unique<D_hist>(4, DATA_INT), false);
  p.set_dynamic(true);
  // conf_process() passes the dynamic flag and the location name on to the history, so
  // set_dynamic() has to come before it.
  p.conf_process(&loc, 2);
  EXPECT_EQ(p.history()->get_dynamic(), 1);
  EXPECT_EQ(p.history()->location_name(), "CAM7");
  p.auto_init();
  EXPECT_FALSE(p.history()->initialised());  // archiving off
  // The second argument switches archiving. With it on, auto_init() also initialises the history,
  // which it left alone above.
  p.set_history(std::make_unique<D_hist>(4, DATA_INT), true);
  p.auto_init();
  EXPECT_TRUE(p.history()->initialised());
}

// ---- configuration text and plain accessors

TEST(DValueText, WriteFormats) {
  D_float f("F f", nullptr);
  D_int i("I i", nullptr);
  f.set_value(1.5f);
  i.set_value(-42);
  std::ostringstream os;
  f.write(os);
  os << ' ';
  i.write(os);
  // The plain number after the two properties shows that writing a float leaves the stream's
  // format as it was. A scientific format left switched on would print 2.500000e-01 here.
  os << ' ' << 0.25;
  EXPECT_EQ(os.str(), "1.500000e+00 -42 0.25");
}

TEST(DValueText, ReadConfigAcceptsOnlyValidNumbers) {
  D_int i("I i", nullptr);
  D_float f("F f", nullptr);
  std::string err;
  EXPECT_TRUE(i.read_config(" 12 ", &err));
  EXPECT_EQ(i.value(), 12);
  // The whole text has to be one int: a fraction, an empty text, a number beyond the int range and
  // a second number are refused, while blanks around a number are accepted.
  for (const char* bad : {"12.5", "abc", "", "99999999999", "1 2"}) {
    SCOPED_TRACE(bad);
    // Cleared for each text, since a message left from the one before would satisfy the check that
    // an error was given.
    err.clear();
    EXPECT_FALSE(i.read_config(bad, &err));
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(i.value(), 12);
  }
  EXPECT_TRUE(f.read_config("1.500000e+00", &err));
  EXPECT_EQ(f.value(), 1.5f);
  EXPECT_TRUE(f.read_config("-3", &err));
  EXPECT_EQ(f.value(), -3.0f);
  // 1e39 is beyond the float maximum of about 3.4e38. Unit suffixes, quotes, nan and inf are
  // refused as well, and the value stays at -3.
  for (const char* bad : {"nan", "inf", "1e39", "0.05s", "\"1\""}) {
    SCOPED_TRACE(bad);
    err.clear();
    EXPECT_FALSE(f.read_config(bad, &err));
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(f.value(), -3.0f);
  }
}

TEST(DValueText, TypesAndPublicationData) {
  D_int i("I i", nullptr);
  D_float f("F f", nullptr);
  EXPECT_EQ(i.data_type(), DATA_INT);
  EXPECT_EQ(f.data_type(), DATA_FLOAT);
  EXPECT_STREQ(i.kind(), "int");
  EXPECT_STREQ(f.kind(), "float");
  i.set_value(4);
  f.set_value(0.5f);
  EqData d;
  i.get_publication_data(d);
  EXPECT_EQ(d.type(), DATA_INT);
  EXPECT_EQ(d.get_int(), 4);
  // The same EqData is filled again, so the second call has to replace the type as well as the
  // value.
  f.get_publication_data(d);
  EXPECT_EQ(d.type(), DATA_FLOAT);
  EXPECT_EQ(d.get_float(), 0.5f);
}

}  // namespace
