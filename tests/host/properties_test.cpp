// Property kinds: camera parameters with requests and bounds, read-only kinds,
// text, four-integer records, histograms and archive histories.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <thread>

#include "test_location.h"
#include "varox/bcam_base.h"
#include "varox/eq_data.h"
#include "varox/printing.h"
#include "varox/properties.h"

namespace {

// Properties are built directly, without a server: a request goes in as one EqData through set(),
// and the error code or text comes back in a second. Camera parameters keep two values apart.
// new_val with the changed flag holds what a client asked for, value() holds what set_value last
// put in force, and set, new_init and reset_new_val move data between them. The other kinds are
// checked for what they refuse, how their text form reads back and which samples they keep. Tests
// with threads check that concurrent use loses no sample and tears no record.
EqData int_req(int v) {
  EqData d;
  d.set(v);
  return d;
}

// GoogleTest builds a fresh fixture for each test, so a moved bound or a pending request does not
// reach the next one. loc stays declared before the properties: members are destroyed in reverse
// order, so the location outlives the properties that were given its address.
class CamParam : public ::testing::Test {
 protected:
  TestLocation loc{"CAM1"};
  D_cam_param_int gain{"CAMGAIN (0 - 255)", 0, 255, &loc};
  D_cam_param_float exposure{"EXPOSURE exposure in sec", 0.0f, 1.0f, &loc};
  // The eight numbers are the four lower bounds followed by the four upper ones, so the first
  // field runs from 0 to 1 and the second from 0 to 5.
  D_cam_param_iiii shutter{"SHUTTER shutter parameters", 0, 0, 0, 0, 1, 5, 1000, 1000, &loc};
};

TEST_F(CamParam, ClientWriteLandsInTheRequest) {
  gain.set_value(10);
  EqData in = int_req(100), out;
  gain.set(nullptr, &in, &out, &loc);
  EXPECT_EQ(out.error(), 0);
  EXPECT_EQ(gain.new_val.load(), 100);
  EXPECT_TRUE(gain.changed);
  EXPECT_EQ(gain.value(), 10);  // the value in force is the camera's business

  EqData fin, fout;
  fin.set(0.25);
  exposure.set(nullptr, &fin, &fout, &loc);
  EXPECT_EQ(fout.error(), 0);
  EXPECT_FLOAT_EQ(exposure.new_val.load(), 0.25f);
  EXPECT_TRUE(exposure.changed);
  EXPECT_EQ(exposure.value(), 0.0f);
}

TEST_F(CamParam, RefusedWritesChangeNothing) {
  // 7 is a marker that no case sends, so a refused write that still stored something would show.
  gain.new_val = 7;
  gain.changed = false;
  struct Case {
    const char* what;
    std::function<void(EqData&)> make;
    int code;
  };
  // The bounds have to be checked on the wide value. (1LL << 32) + 5 has 5 in its low 32 bits, so
  // narrowing it to int first would turn it into an acceptable 5. The last case carries a valid 5
  // and is still refused, because its error is set.
  const std::vector<Case> cases = {
      {"above the upper bound", [](EqData& d) { d.set(256); }, out_of_range},
      {"below the lower bound", [](EqData& d) { d.set(-1); }, out_of_range},
      {"long that would wrap into range", [](EqData& d) { d.set_long((1LL << 32) + 5); }, out_of_range},
      {"double beyond int", [](EqData& d) { d.set(1e12); }, out_of_range},
      {"text", [](EqData& d) { d.set_string("12"); }, wrong_data_type},
      {"four integers", [](EqData& d) { d.set_iiii(1, 2, 3, 4); }, wrong_data_type},
      {"empty array", [](EqData& d) { d.set_ints(DATA_A_INT, {}); }, wrong_data_type},
      {"no data", [](EqData& d) { d.init(); }, wrong_data_type},
      {"erroneous input", [](EqData& d) { d.set(5); d.error(2, "x"); }, ill_parameter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EqData in, out;
    c.make(in);
    gain.set(nullptr, &in, &out, &loc);
    EXPECT_EQ(out.error(), c.code);
    // Refusals name the property, except for erroneous input, where the message speaks of the
    // input instead.
    EXPECT_NE(out.get_string().find(c.code == ill_parameter ? "erroneous" : "CAMGAIN"), std::string::npos)
        << out.get_string();
    EXPECT_EQ(gain.new_val.load(), 7);
    EXPECT_FALSE(gain.changed);
  }
  EqData in = int_req(300), out;
  gain.set(nullptr, &in, &out, &loc);
  EXPECT_EQ(out.get_string(), "CAMGAIN: 300 is out of bounds [0, 255]");
}

TEST_F(CamParam, FloatBoundsRefuseNotANumberAndHugeValues) {
  // Not-a-number compares false with both bounds, so a check of the form "below min or above max"
  // would let it through. 1e300 does not fit a float and has to be refused before it is narrowed.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), 1.5, -0.001, 1e300}) {
    SCOPED_TRACE(bad);
    EqData in, out;
    in.set(bad);
    exposure.set(nullptr, &in, &out, &loc);
    EXPECT_EQ(out.error(), out_of_range);
    EXPECT_FALSE(exposure.changed);
  }
  EqData in, out;
  in.set(1.0f);  // the bound itself is allowed
  exposure.set(nullptr, &in, &out, &loc);
  EXPECT_EQ(out.error(), 0);
  EXPECT_EQ(exposure.new_val.load(), 1.0f);
}

TEST_F(CamParam, BoundsCanMove) {
  exposure.set_max(600.0f);
  EXPECT_EQ(exposure.get_max(), 600.0f);
  EqData in, out;
  // 30 is accepted only because the upper bound moved from 1 to 600; below, 5 is refused only
  // because the lower bound of gain moved from 0 to 10.
  in.set(30.0f);
  exposure.set(nullptr, &in, &out, &loc);
  EXPECT_EQ(out.error(), 0);
  gain.set_min(10);
  EXPECT_EQ(gain.get_min(), 10);
  EqData gi = int_req(5), go;
  gain.set(nullptr, &gi, &go, &loc);
  EXPECT_EQ(go.error(), out_of_range);
}

TEST_F(CamParam, SetValueClearsChangedOnlyWhenTheRequestIsMet) {
  gain.new_val = 50;
  gain.changed = true;
  // A value in force other than the request leaves the request pending: 40 does not answer the
  // wish for 50, so changed has to survive until 50 is set.
  gain.set_value(40);
  EXPECT_TRUE(gain.changed);
  EXPECT_EQ(gain.value(), 40);
  gain.set_value(50);
  EXPECT_FALSE(gain.changed);

  exposure.new_val = std::numeric_limits<float>::quiet_NaN();
  exposure.changed = true;
  exposure.set_value(0.5f);
  EXPECT_TRUE(exposure.changed);  // not-a-number never equals

  IIII want{1, 2, 3, 4};
  shutter.new_val = want;
  shutter.changed = true;
  // Differs from the request in the last field only, so a comparison that stopped early would
  // clear changed wrongly.
  IIII other{1, 2, 3, 5};
  shutter.set_value(&other);
  EXPECT_TRUE(shutter.changed);
  shutter.set_value(&want);
  EXPECT_FALSE(shutter.changed);
  EXPECT_EQ(shutter.value(), want);
}

TEST_F(CamParam, NewInitRequestsTheConfiguredValueWithinBounds) {
  struct Case {
    int configured, lo, hi, request;
  };
  // The upper bound is applied last: with bounds 0 and -1, 5 passes the lower one and is then cut
  // to -1. The result is thus defined even when the bounds are crossed, which std::clamp does not
  // allow.
  for (Case c : {Case{100, 0, 255, 100}, Case{300, 0, 255, 255}, Case{-5, 0, 255, 0}, Case{5, 0, -1, -1}}) {
    SCOPED_TRACE(c.configured);
    std::string err;
    // Reading the configuration does not apply the bounds. 300 stays the value in force, and only
    // the request made by new_init is cut to 255.
    ASSERT_TRUE(gain.read_config(std::to_string(c.configured), &err));
    gain.set_min(c.lo);
    gain.set_max(c.hi);
    // The pass before left the flag set, so it is cleared to prove that new_init raises it.
    gain.changed = false;
    gain.new_init();
    EXPECT_EQ(gain.new_val.load(), c.request);
    EXPECT_TRUE(gain.changed);  // the configured value is requested, to be applied
    EXPECT_EQ(gain.value(), c.configured);
  }
  // Not-a-number cannot be clamped by comparison, so the request falls back to the lower bound, 0.
  exposure.set_value(std::numeric_limits<float>::quiet_NaN());
  exposure.new_init();
  EXPECT_EQ(exposure.new_val.load(), 0.0f);
  exposure.set_value(7.0f);
  exposure.new_init();
  EXPECT_EQ(exposure.new_val.load(), 1.0f);

  // Each field is clamped on its own: 2 becomes 1 and 5000 becomes 1000, while 3 and 10 are within
  // bounds and stay.
  IIII cfg{2, 3, 5000, 10};
  shutter.set_value(&cfg);
  shutter.changed = false;
  shutter.new_init();
  EXPECT_EQ(shutter.new_val.load(), (IIII{1, 3, 1000, 10}));
  EXPECT_TRUE(shutter.changed);
}

TEST_F(CamParam, ResetNewValWithdrawsTheRequest) {
  gain.set_value(12);
  gain.new_val = 99;
  gain.changed = true;
  // The value in force is copied back over the request, 12 over 99, and with both equal nothing is
  // left to apply.
  gain.reset_new_val();
  EXPECT_EQ(gain.new_val.load(), 12);
  EXPECT_FALSE(gain.changed);
  IIII v{1, 1, 1, 1};
  shutter.set_value(&v);
  shutter.new_val = IIII{0, 0, 0, 0};
  shutter.changed = true;
  shutter.reset_new_val();
  EXPECT_EQ(shutter.new_val.load(), v);
  EXPECT_FALSE(shutter.changed);
}

TEST_F(CamParam, FourIntegerRequestsAreCheckedFieldByField) {
  EqData in, out;
  // Three fields sit on their upper bound and the last on its lower one, so both ends count as
  // allowed.
  in.set_iiii(1, 5, 1000, 0);
  shutter.set(nullptr, &in, &out, &loc);
  EXPECT_EQ(out.error(), 0);
  EXPECT_EQ(shutter.new_val.load(), (IIII{1, 5, 1000, 0}));
  EXPECT_TRUE(shutter.changed);
  EXPECT_EQ(shutter.value(), (IIII{0, 0, 0, 0}));

  shutter.changed = false;
  EqData arr, aout;
  // A plain integer array is taken as a record too, provided it has exactly four elements; three
  // are refused below as a wrong type.
  arr.set_ints(DATA_A_INT, {0, 1, 2, 3});
  shutter.set(nullptr, &arr, &aout, &loc);
  EXPECT_EQ(aout.error(), 0);
  EXPECT_EQ(shutter.new_val.load(), (IIII{0, 1, 2, 3}));

  shutter.changed = false;
  struct Case {
    std::function<void(EqData&)> make;
    int code;
  };
  // The first three cases break one field each: 2 is above 1, 6 is above 5 and -1 is below 0. In
  // the last, 1LL << 40 has only zeros in its low 32 bits, so narrowing before the check would
  // accept it as 0.
  for (const Case& c : {Case{[](EqData& d) { d.set_iiii(2, 0, 0, 0); }, out_of_range},
                        Case{[](EqData& d) { d.set_iiii(0, 6, 0, 0); }, out_of_range},
                        Case{[](EqData& d) { d.set_iiii(0, 0, 0, -1); }, out_of_range},
                        Case{[](EqData& d) { d.set_ints(DATA_A_INT, {0, 1, 2}); }, wrong_data_type},
                        Case{[](EqData& d) { d.set(1); }, wrong_data_type},
                        Case{[](EqData& d) { d.set_ints(DATA_A_LONG, {0, 0, 1LL << 40, 0}); }, out_of_range}}) {
    EqData r, o;
    c.make(r);
    shutter.set(nullptr, &r, &o, &loc);
    EXPECT_EQ(o.error(), c.code) << o.get_string();
    // The record accepted before the loop has to survive whole, with no field taken from a refused
    // request.
    EXPECT_EQ(shutter.new_val.load(), (IIII{0, 1, 2, 3}));
    EXPECT_FALSE(shutter.changed);
  }
  EXPECT_EQ(shutter.get_min(), (IIII{0, 0, 0, 0}));
  EXPECT_EQ(shutter.get_max(), (IIII{1, 5, 1000, 1000}));
}

TEST_F(CamParam, LoggedWriteNamesTheRequest) {
  // The capture has to exist before the write, to catch the line it logs. That line gives the
  // value in force, 3, as the old one and the request, 9, as the new one; the user comes from the
  // third part of the address.
  varox::LineCapture cap;
  gain.set_logging(true);
  gain.set_value(3);
  EqAdr adr{"CAM1", "CAMGAIN", "bob@host2"};
  EqData in = int_req(9), out;
  gain.set(&adr, &in, &out, &loc);
  EXPECT_TRUE(cap.contains("CAMGAIN changed from 3 to 9 by bob@host2")) << ::testing::PrintToString(cap.texts());
}

TEST(ReadOnlyKinds, RefuseClientWrites) {
  TestLocation loc;
  D_cam_param_int_const ic("MAX.WIDTH width", &loc);
  D_cam_param_float_const fc("TEMP.RB temperature", &loc);
  varox::TextBuf buf;
  buf.set("Cooler off");
  D_cam_param_str_const sc("TEMP.STS cooler status", &buf, 80, &loc);
  ic.set_value(1024);
  fc.set_value(-20.5f);
  // Calls go through the base pointer, so the overrides of each kind are tested. The text property
  // gets an integer and still answers not_writable, so the refusal comes before any check of the
  // type.
  for (D_fct* p : std::vector<D_fct*>{&ic, &fc, &sc}) {
    SCOPED_TRACE(p->name());
    EXPECT_FALSE(p->writable());
    EqData in = int_req(1), out;
    p->set(nullptr, &in, &out, &loc);
    EXPECT_EQ(out.error(), not_writable);
    EXPECT_NE(out.get_string().find(p->name()), std::string::npos);
  }
  EXPECT_EQ(ic.value(), 1024);
  EXPECT_EQ(fc.value(), -20.5f);
  EXPECT_EQ(sc.value(), "Cooler off");
}

TEST(ReadOnlyKinds, TextShowsTheBufferAsItIsNow) {
  varox::TextBuf buf;
  D_cam_param_str_const sc("CAMERA.TYPE type", &buf, 80, nullptr);
  EqData out;
  sc.get(nullptr, nullptr, &out, nullptr);
  EXPECT_EQ(out.type(), DATA_STRING);
  EXPECT_EQ(out.get_string(), "");
  // Only the buffer is written, with no call on the property; the next get has to read it afresh.
  buf.printf("%s %d", "Exa", 3);
  sc.get(nullptr, nullptr, &out, nullptr);
  EXPECT_EQ(out.get_string(), "Exa 3");
  std::ostringstream os;
  sc.write(os);
  EXPECT_EQ(os.str(), "\"Exa 3\"");
  std::string err;
  // The text is well formed, so it is refused for the kind of property and not for its syntax.
  EXPECT_FALSE(sc.read_config("\"x\"", &err));
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(sc.value(), "Exa 3");
  D_cam_param_str_const none("NONE no buffer", nullptr, 80, nullptr);
  EXPECT_EQ(none.value(), "");
}

TEST(StringProperty, ValueClientWriteAndConfigText) {
  TestLocation loc;
  D_string s("INIT.PATH directory", &loc);
  EXPECT_TRUE(s.empty());
  s.set_value("/opt/camera/etc");
  EXPECT_EQ(s.value(), "/opt/camera/etc");
  EXPECT_FALSE(s.empty());
  EqData in, out;
  in.set_string("");
  s.set(nullptr, &in, &out, &loc);
  EXPECT_TRUE(s.empty()) << "a client's write of an empty text";
  in.set_string("/tmp/x");
  s.set(nullptr, &in, &out, &loc);
  EXPECT_EQ(out.error(), 0);
  EXPECT_EQ(s.value(), "/tmp/x");
  EXPECT_FALSE(s.empty());
  EqData num = int_req(5), nout;
  s.set(nullptr, &num, &nout, &loc);
  EXPECT_EQ(nout.error(), wrong_data_type);
  EXPECT_EQ(s.value(), "/tmp/x");

  s.set_value("a \"quoted\" # not a comment \\ end");
  std::ostringstream os;
  s.write(os);
  EXPECT_EQ(os.str(), R"("a \"quoted\" # not a comment \\ end")");
  D_string t("T t", nullptr);
  std::string err;
  EXPECT_TRUE(t.empty());
  ASSERT_TRUE(t.read_config(os.str(), &err)) << err;
  EXPECT_EQ(t.value(), s.value());
  EXPECT_FALSE(t.empty()) << "a configured text";
  for (const char* bad : {"/opt/camera", "\"open", "\"a\"b\"", "\"bad \\q escape\""}) {
    SCOPED_TRACE(bad);
    err.clear();
    EXPECT_FALSE(t.read_config(bad, &err));
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(t.value(), s.value());
  }
}

// A bounded integer refuses every value outside its bounds, by client write
// and by configuration alike, and keeps the one it had.
TEST(BoundedInteger, RefusesValuesOutsideItsBoundsAndKeepsItsValue) {
  TestLocation loc;
  D_bounded_int frames("FILE.FRAMES frames per file", 0, 1000000, &loc);
  frames.set_value(1);
  EqData in = int_req(100), out;
  frames.set(nullptr, &in, &out, &loc);
  EXPECT_EQ(out.error(), 0);
  EXPECT_EQ(frames.value(), 100);
  EqData fraction;
  fraction.set(2.5);
  for (const EqData& bad : {int_req(-1), int_req(1000001), fraction}) {
    EqData refused;
    std::string why;
    EXPECT_NE(frames.check_write(bad, &why), 0);
    frames.set(nullptr, const_cast<EqData*>(&bad), &refused, &loc);
    EXPECT_NE(refused.error(), 0);
    EXPECT_NE(refused.get_string().find("FILE.FRAMES"), std::string::npos) << refused.get_string();
    EXPECT_EQ(frames.value(), 100);
  }
  std::string err;
  EXPECT_TRUE(frames.read_config("0", &err)) << err;
  EXPECT_EQ(frames.value(), 0);
  for (const char* bad : {"-3", "1000001", "ten"}) {
    err.clear();
    EXPECT_FALSE(frames.read_config(bad, &err)) << bad;
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(frames.value(), 0);
  }
}

TEST(FourIntegers, PlainRecordAcceptsClientWrites) {
  D_iiii p("REC record", nullptr);
  EqData in, out;
  in.set_iiii(-1, 2, -3, 4);
  p.set(nullptr, &in, &out, nullptr);
  EXPECT_EQ(out.error(), 0);
  EXPECT_EQ(p.value(), (IIII{-1, 2, -3, 4}));
  std::ostringstream os;
  p.write(os);
  EXPECT_EQ(os.str(), "-1 2 -3 4");
  std::string err;
  EXPECT_TRUE(p.read_config("1 0 0 0", &err));
  EXPECT_EQ(p.value(), (IIII{1, 0, 0, 0}));
  // Too few numbers, too many, a word in place of a number, and nothing at all. A failed read must
  // not store the fields it had already parsed.
  for (const char* bad : {"1 0 0", "1 0 0 0 0", "1 0 x 0", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(p.read_config(bad, &err));
    EXPECT_EQ(p.value(), (IIII{1, 0, 0, 0}));
  }
}

TEST(Spectrum, KeepsTheNewestSamplesInOrder) {
  D_spectrum sp("IMGRATE image rate", 4, nullptr, false);
  sp.set_descr_value("ms per image");
  for (int i = 1; i <= 6; ++i) sp.fill(i * 10.0);
  EXPECT_EQ(sp.count(), 6u);
  EXPECT_EQ(sp.samples(), (std::vector<double>{30, 40, 50, 60}));
  auto st = sp.stats();
  EXPECT_EQ(st.n, 4u);
  EXPECT_DOUBLE_EQ(st.min, 30);
  EXPECT_DOUBLE_EQ(st.max, 60);
  EXPECT_DOUBLE_EQ(st.mean, 45);
  EXPECT_DOUBLE_EQ(st.last, 60);
  EqData out;
  sp.get(nullptr, nullptr, &out, nullptr);
  EXPECT_EQ(out.type(), DATA_SPECTRUM);
  EXPECT_EQ(out.spectrum_descr(), "ms per image");
  EXPECT_EQ(out.floating_elements(), (std::vector<double>{30, 40, 50, 60}));
  EqData in = int_req(1), sout;
  sp.set(nullptr, &in, &sout, nullptr);
  EXPECT_EQ(sout.error(), not_writable);
  EXPECT_FALSE(sp.writable());
  EXPECT_EQ(sp.totals().count, 6u);  // also the samples the ring no longer holds
  EXPECT_DOUBLE_EQ(sp.totals().sum, 210);
  sp.clear_samples();
  EXPECT_TRUE(sp.samples().empty());
  EXPECT_EQ(sp.count(), 0u);
  EXPECT_EQ(sp.totals().count, 6u);  // totals count from the start, cleared or not
}

TEST(Spectrum, FillFromTwoThreads) {
  D_spectrum sp("UPDSETS t", 8192, nullptr, false);
  auto work = [&] {
    for (int i = 0; i < 2000; ++i) sp.fill(i);
  };
  std::thread a(work), b(work);
  for (int i = 0; i < 100; ++i) (void)sp.stats();
  a.join();
  b.join();
  EXPECT_EQ(sp.count(), 4000u);
  EXPECT_EQ(sp.samples().size(), 4000u);
  EXPECT_EQ(sp.totals().count, 4000u);
  EXPECT_DOUBLE_EQ(sp.totals().sum, 2 * 1999.0 * 2000 / 2);
}

TEST(HistoryRecord, BoundedAndTyped) {
  D_hist h(3, DATA_INT);
  int err = 0;
  // The third argument is kept as the seconds: the newest of the three records left, value 4, has
  // 100 + 4 = 104.
  for (int i = 0; i < 5; ++i) h.fill_hist(i, 0, 100 + i, i, &err);
  EXPECT_EQ(err, 0);
  auto s = h.samples();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].value, 2);
  EXPECT_EQ(s[2].value, 4);
  EXPECT_EQ(s[2].seconds, 104);
  EXPECT_EQ(h.count(), 5u);
  // A float does not match the integer type, so it sets the error and is neither stored nor
  // counted.
  h.fill_hist(1.5f, 0, 0, 0, &err);
  EXPECT_EQ(err, 126);
  EXPECT_EQ(h.count(), 5u);
  D_hist any;  // type 0 takes both
  err = 0;
  any.fill_hist(1, 0, 0, 0, &err);
  any.fill_hist(2.5f, 0, 0, 0, &err);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(any.samples().size(), 2u);
}

TEST(Requested, RecordIsReadAndWrittenWhole) {
  varox::Requested<IIII> r;
  std::thread w([&] {
    // All four fields get the same number, so a load that mixed two writes would show as unequal
    // fields.
    for (int i = 0; i < 5000; ++i) r = IIII{i, i, i, i};
  });
  for (int i = 0; i < 5000; ++i) {
    IIII v = r.load();
    ASSERT_TRUE(v.i1_data == v.i2_data && v.i2_data == v.i3_data && v.i3_data == v.i4_data);
  }
  w.join();
}

TEST(CamParamThreads, RequestsAndValuesFromSeveralThreads) {
  TestLocation loc;
  D_cam_param_int p("X x", 0, 1000000, &loc);
  std::thread client([&] {
    for (int i = 0; i < 2000; ++i) {
      EqData in = int_req(i), out;
      p.set(nullptr, &in, &out, &loc);
    }
  });
  std::thread camera([&] {
    for (int i = 0; i < 2000; ++i) {
      // The client may store a newer request between the load and set_value; changed then has to
      // stay set, since the value in force does not meet it.
      p.set_value(p.new_val.load());
      EqData out;
      p.get(nullptr, nullptr, &out, &loc);
    }
  });
  client.join();
  camera.join();
  // The camera thread may finish before the last request. With both threads joined, one more pass
  // applies the final 1999 and clears changed.
  p.set_value(p.new_val.load());
  EXPECT_FALSE(p.changed);
  EXPECT_EQ(p.value(), 1999);
}

}  // namespace
