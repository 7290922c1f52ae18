// Status codes: their texts, publication, and the failed-setter line.
#include <algorithm>
#include <atomic>
#include <iterator>
#include <cstring>
#include <string>
#include <thread>

#include "quorin_fixture.h"

namespace {

using quorin_test::QuorinTest;

class StatusTextTest : public QuorinTest {
 protected:
  std::string translate(int code) {
    cam().sdk_ret = code;
    return cam().cam_error_set();
  }
};

TEST_F(StatusTextTest, KnownUnknownAndServerCodes) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {20002, "OK"},
      {3, "Shutting down"},
      {4, "OFF"},
      {5, "Setting UP"},
      {20001, "GENERAL ERROR"},
      {20013, "ACK error"},
      {20035, "Temperature is not stabilized"},  // the longest text
      {20039, "Temparature not supported"},
      {20054, "GPIB e3rror"},
      {20072, "Acquiring"},
      {20073, "Idle"},
      {20075, "Not initialized"},
      {20083, "P7 invalid"},
      {20121, "NO handle"},
      {20131, "FPGA voltage error"},
      {20990, "No CAMERA error"},
      {20991, "NOT supported"},
      // No entry: outside the table and inside its gaps.
      {0, "Unknown ERROR"},
      {6, "Unknown ERROR"},
      {-1, "Unknown ERROR"},
      {20000, "Unknown ERROR"},
      {20016, "Unknown ERROR"},
      {20025, "Unknown ERROR"},
      {20084, "Unknown ERROR"},
      {20120, "Unknown ERROR"},
      {20992, "Unknown ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(translate(c.code), c.text);
    EXPECT_EQ(cam().error_text.str(), c.text);
    EXPECT_EQ(cam().error_code_.value(), c.code);
    auto* published = property_as<D_cam_param_str_const>("ERROR.TEXT");
    ASSERT_NE(published, nullptr);
    EXPECT_EQ(published->value(), c.text);
  }
  EXPECT_TRUE(lines().empty()) << "translation prints nothing";
}

TEST_F(StatusTextTest, EveryCodeOfTheTableHasItsOwnText) {
  // The 74 codes that have an entry; each translates to something other than
  // the fallback, and the lookup is by exact key.
  const int codes[] = {3,     4,     5,     20001, 20002, 20003, 20004, 20005, 20006, 20007, 20008, 20009, 20010,
                       20011, 20012, 20013, 20014, 20015, 20017, 20018, 20019, 20020, 20021, 20022, 20023, 20024,
                       20026, 20033, 20034, 20035, 20036, 20037, 20038, 20039, 20040, 20049, 20050, 20051, 20052,
                       20053, 20054, 20064, 20065, 20066, 20067, 20068, 20069, 20070, 20071, 20072, 20073, 20074,
                       20075, 20076, 20077, 20078, 20079, 20080, 20081, 20082, 20083, 20089, 20090, 20091, 20115,
                       20116, 20117, 20118, 20119, 20121, 20130, 20131, 20990, 20991};
  static_assert(std::size(codes) == 74);
  int known = 0;
  for (int code = -10; code < 21000; ++code) {
    std::string t = translate(code);
    bool listed = std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
    if (listed) {
      EXPECT_NE(t, "Unknown ERROR") << code;
      EXPECT_LE(t.size(), 29u) << code;
      ++known;
    } else if (t != "Unknown ERROR") {
      ADD_FAILURE() << "code " << code << " has unexpected text " << t;
    }
  }
  EXPECT_EQ(known, 74);
}

TEST_F(StatusTextTest, VerifyReportsOnlyFailures) {
  cam().sdk_ret = 20013;
  EXPECT_EQ(cam().verify(0, "camera_set_gain()"), 0);
  EXPECT_TRUE(lines().empty());
  EXPECT_NE(cam().error_code_.value(), 20013) << "verify(0) translates nothing";

  EXPECT_EQ(cam().verify(1, "camera_set_gain()"), 1);
  EXPECT_EQ(lines(), std::vector<std::string>{"camera_set_gain() failed: ACK error"});
  EXPECT_EQ(capture().lines().back().name, "CAM1");
  EXPECT_EQ(cam().error_code_.value(), 20013);

  cam().sdk_ret = 20002;
  EXPECT_EQ(cam().verify(1, "camera_set_param(CAM_PRM_HSPEED, (void*)indx)"), 1);
  EXPECT_TRUE(printed("camera_set_param(CAM_PRM_HSPEED, (void*)indx) failed: OK"));
  EXPECT_EQ(cam().verify(7, "x()"), 7);
}

// Both camera threads translate codes; each must print the text of its own code.
TEST_F(StatusTextTest, TextReturnedToAThreadIsNotOverwrittenByTheOtherThread) {
  std::atomic<bool> go{false};
  std::atomic<int> wrong{0};
  auto worker = [&](int code, const char* expect) {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < 20000; ++i) {
      // The code and the translation are not atomic together (one sdk_ret per
      // object), so only the pointer's stability is checked: whatever text a
      // thread got stays what it was while the other thread keeps translating.
      cam().sdk_ret = code;
      char* t = cam().cam_error_set();
      std::string first = t;
      for (int k = 0; k < 3; ++k) std::this_thread::yield();
      if (first != t) ++wrong;
      if (first != expect && first != "OK" && first != "ACK error") ++wrong;
    }
  };
  std::thread a(worker, 20002, "OK");
  std::thread b(worker, 20013, "ACK error");
  go = true;
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
