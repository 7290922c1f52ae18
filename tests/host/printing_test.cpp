// Diagnostic lines and text buffers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "varox/printing.h"
#include "varox/text_buf.h"

namespace {

// Redirects standard error into a file for the scope's lifetime.
class StderrToFile {
 public:
  // The flush sends text buffered earlier to the old target. A duplicate of descriptor 2 is kept
  // for restoring it, and fd can be closed because descriptor 2 then refers to the file. mkstemp()
  // writes the real name into tmpl, so path_ is copied after the call.
  StderrToFile() {
    char tmpl[] = "/tmp/varox_stderr_XXXXXX";
    int fd = mkstemp(tmpl);
    path_ = tmpl;
    std::fflush(stderr);
    saved_ = dup(2);
    dup2(fd, 2);
    close(fd);
  }
  // Restores standard error once and returns what the file holds. A second call, such as the
  // destructor's, skips the restoring, and the file exists until the destructor unlinks it.
  std::string finish() {
    if (saved_ >= 0) {
      // Text still buffered has to reach the file before descriptor 2 points elsewhere.
      std::fflush(stderr);
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
    }
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  ~StderrToFile() {
    finish();
    unlink(path_.c_str());
  }

 private:
  std::string path_;
  // -1 once standard error has been restored.
  int saved_ = -1;
};

TEST(Printing, LineIsNameBlankText) {
  StderrToFile err;
  {
    // With true the capture also passes the lines on, so they can be checked both here and in the
    // file.
    varox::LineCapture cap(true);
    varox::printftostderr("CAM1", "set_hs(): HS is out of limit %d: (%d %d)\n", 5, 0, 3);
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_EQ(cap.lines()[0].name, "CAM1");
    // The newline that ends the format is not part of the recorded text.
    EXPECT_EQ(cap.lines()[0].text, "set_hs(): HS is out of limit 5: (0 3)");
    EXPECT_EQ(cap.lines()[0].flags, 0u);
    varox::printtostderr("CAM2", "flagged", 2147483648u);
    EXPECT_EQ(cap.lines()[1].flags, 2147483648u);
  }
  // Each line: time, level, then the name and the text as they were printed.
  const std::string out = err.finish();
  // Either level is accepted for both lines; this test fixes only the shape of a line, its name
  // and its text.
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (INFO|WARNING) (CAM1 set_hs\(\): HS is out of limit 5: \(0 3\)|CAM2 flagged))");
  std::istringstream lines(out);
  std::string l;
  int n = 0;
  while (std::getline(lines, l)) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    ++n;
  }
  EXPECT_EQ(n, 2) << out;
}

TEST(Printing, TextAndJsonLines) {
  // Microseconds since 1970. Lines show milliseconds, cut and not rounded, so .123456 becomes
  // .123.
  const std::int64_t t = 1778148000123456;  // 2026-05-07T10:00:00.123456Z
  using varox::LogFormat;
  // Marks a line whose words say nothing about its level. The cases with flags 0 get theirs from
  // the text, so "Error:" gives ERROR and "acquiring" gives INFO.
  const unsigned warn = varox::level_flag(varox::LogLevel::warning);
  struct Case {
    std::string name, text;
    unsigned flags;
    LogFormat format;
    std::string want;
  } cases[] = {
      {"CAM1", "acquiring", 0, LogFormat::text, "2026-05-07T10:00:00.123Z INFO CAM1 acquiring"},
      {"CAM1", "GetStatus failed: Error: DRV_ERROR", 0, LogFormat::text,
       "2026-05-07T10:00:00.123Z ERROR CAM1 GetStatus failed: Error: DRV_ERROR"},
      {"", "no name", warn, LogFormat::text, "2026-05-07T10:00:00.123Z WARNING no name"},
      // A client's newline or stray byte cannot start a forged line.
      {"CAM1", "path /a\nCAM1 EXPOSURE changed\xff", 0, LogFormat::text,
       "2026-05-07T10:00:00.123Z INFO CAM1 path /a\\x0aCAM1 EXPOSURE changed\\xff"},
      {"CAM1", "caf\xc3\xa9 \"q\" \\ end\x01", 0, LogFormat::json,
       "{\"time\":\"2026-05-07T10:00:00.123Z\",\"level\":\"info\",\"name\":\"CAM1\",\"text\":\"caf\xc3\xa9 "
       R"(\"q\" \\ end\u0001"})"},
      {"CAM\x80", "Error: x", 0, LogFormat::json,
       R"({"time":"2026-05-07T10:00:00.123Z","level":"error","name":"CAM\u0080","text":"Error: x"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(varox::format_line(t, c.name, c.text, c.flags, c.format), c.want);
  // Times before 1970 go down to the earlier millisecond: -1 microsecond is .999 of the last
  // second of 1969, not midnight.
  EXPECT_EQ(varox::iso8601_utc(-1), "1969-12-31T23:59:59.999Z");
}

// The level is the server's: marked by the printer, or read from the status
// a line ends with and its own words; never from quoted text (a client's
// value, a camera's name), and a change-log line is information whatever it
// quotes.
TEST(Printing, LevelsComeFromTheStatusAndNeverFromQuotedText) {
  using L = varox::LogLevel;
  // Lines with this flag stay at info even where the same words would otherwise raise the level.
  const unsigned change_log = varox::kChangeLogLine;
  const struct {
    const char* text;
    unsigned flags;
    L want;
  } cases[] = {
      {"camera_set_fast_ext_trigger() failed: OK", 0, L::warning},
      {"camera_set_fan_mode() failed: NOT supported", 0, L::warning},
      {"camera_change_on_chip_mode() failed: Acquiring", 0, L::error},
      {"set_hs(): SetHSSpeed(0, 9) failed, Error: P2 invalid", 0, L::error},
      {"change_on_chip_mode(): Failed to set it: Error: Unknown ERROR", 0, L::error},
      {"cannot write the file", 0, L::error},
      {"Not supported AC_FEATURES_MIDFANCONTROL", 0, L::warning},
      {"camera up", 0, L::info},
      {"MODEL changed from \"\" to \"a\\nERROR camera on fire\" by api@127.0.0.1:5", change_log, L::info},
      {"MODEL changed from \"x\" to \"warning: spoof\" by tango@h", change_log, L::info},
      {"model \"ERROR \\\" failed\" reported", 0, L::info},  // an escaped quote does not end the text
      {"model \"x\" failed: P1 invalid", 0, L::error},
      {"camera_set_x() failed: OK", varox::level_flag(L::error), L::error},  // the printer's mark holds
  };
  // With flags 0, "failed" alone does not decide: followed by "OK" or "NOT supported" it is a
  // warning, by "Acquiring" or "P1 invalid" an error.
  for (const auto& c : cases) EXPECT_EQ(varox::level_of(c.text, c.flags), c.want) << c.text;
  // The JSON line's level is the same one: a client's words do not set it there either.
  EXPECT_EQ(varox::format_line(1778148000123456, "CAM1", "MODEL changed from \"\" to \"warning: spoof\" by api@h",
                               change_log, varox::LogFormat::json),
            R"({"time":"2026-05-07T10:00:00.123Z","level":"info","name":"CAM1","text":"MODEL changed from \"\" to )"
            R"(\"warning: spoof\" by api@h"})");
}

// Characters some readers take for a line break (NEL, the line and
// paragraph separators, the other C1 controls) are escaped in both formats.
TEST(Printing, LineBreakingCharactersAreEscaped) {
  const std::int64_t t = 1778148000123456;
  const std::string text = "a\u2028b\u2029c\u0085d\u009f e\u00e9";
  EXPECT_EQ(varox::format_line(t, "CAM1", text, 0, varox::LogFormat::text),
            "2026-05-07T10:00:00.123Z INFO CAM1 a\\u2028b\\u2029c\\u0085d\\u009f e\u00e9");
  const std::string json = varox::format_line(t, "CAM1", text, 0, varox::LogFormat::json);
  // In the raw string the backslashes are literal characters, so this looks for the written
  // escapes and not for the characters themselves.
  EXPECT_NE(json.find(R"("text":"a\u2028b\u2029c\u0085d\u009f e)"), std::string::npos) << json;
}

TEST(Printing, JsonFormatOnStandardError) {
  StderrToFile err;
  varox::set_log_format(varox::LogFormat::json);
  varox::printtostderr("CAM1", "one");
  // The format outlasts this test, so it is set back for the tests that run later in the same
  // process.
  varox::set_log_format(varox::LogFormat::text);
  const std::string out = err.finish();
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\{"time":"[0-9T:.-]+Z","level":"info","name":"CAM1","text":"one"\}\n)")))
      << out;
  varox::LogFormat f;
  EXPECT_TRUE(varox::parse_log_format("json", &f));
  EXPECT_FALSE(varox::parse_log_format("xml", &f));
}

TEST(Printing, LongLinesAreNotCut) {
  varox::LineCapture cap;
  // Together with "|7" the line has 2002 characters, so a small fixed buffer would cut off its
  // end.
  std::string big(2000, 'x');
  varox::printftostderr("L", "%s|%d", big.c_str(), 7);
  ASSERT_EQ(cap.texts().size(), 1u);
  EXPECT_EQ(cap.texts()[0], big + "|7");
}

TEST(Printing, CaptureWithoutEchoKeepsStderrQuiet) {
  StderrToFile err;
  {
    // Without an argument the capture does not echo, so the line is recorded and the file stays
    // empty.
    varox::LineCapture cap;
    varox::printftostderr("CAM1", "quiet %s", "line");
    EXPECT_TRUE(cap.contains("quiet line"));
  }
  EXPECT_EQ(err.finish(), "");
}

// A line goes to every capture that is open, so "one" reaches both. After inner is gone, "two"
// still reaches outer.
TEST(Printing, NestedCapturesBothRecordAndStopWhenGone) {
  varox::LineCapture outer;
  {
    varox::LineCapture inner;
    varox::printftostderr("A", "one");
    EXPECT_EQ(inner.count("one"), 1u);
  }
  varox::printftostderr("A", "two");
  EXPECT_EQ(outer.texts(), (std::vector<std::string>{"one", "two"}));
  outer.clear();
  EXPECT_TRUE(outer.lines().empty());
}

TEST(Printing, CaptureFromTwoThreads) {
  varox::LineCapture cap;
  constexpr int kLines = 500;
  auto work = [](const char* who) {
    for (int i = 0; i < kLines; ++i) varox::printftostderr(who, "line %d", i);
  };
  std::thread a(work, "T1"), b(work, "T2");
  // Reads the list while both threads add to it, so that a missing lock can show up.
  for (int i = 0; i < 50; ++i) (void)cap.lines();
  a.join();
  b.join();
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u * kLines);
  int next1 = 0, next2 = 0;
  for (const auto& l : lines) {
    // Refers to the counter of the thread that printed the line. The two threads may interleave in
    // any way, but the lines of each must keep their order with none lost.
    int& next = l.name == "T1" ? next1 : next2;
    ASSERT_TRUE(l.name == "T1" || l.name == "T2") << l.name;
    EXPECT_EQ(l.text, "line " + std::to_string(next));
    ++next;
  }
  EXPECT_EQ(next1, kLines);
  EXPECT_EQ(next2, kLines);
}

TEST(TextBuffer, TruncatesAndFormats) {
  varox::TextBuf b;
  EXPECT_TRUE(b.empty());
  b.set(std::string(100, 'a'));
  // The buffer holds at most 79 characters, and set() and printf() both cut longer text there
  // without failing. Each call replaces the old text.
  EXPECT_EQ(b.str(), std::string(79, 'a'));
  b.printf("%d - %d", -2, 300);
  EXPECT_EQ(b.str(), "-2 - 300");
  b.printf("%s", std::string(200, 'z').c_str());
  EXPECT_EQ(b.str(), std::string(79, 'z'));
  b.clear();
  EXPECT_TRUE(b.empty());
}

TEST(TextBuffer, WrittenAndReadFromTwoThreads) {
  varox::TextBuf b;
  std::thread w([&] {
    for (int i = 0; i < 3000; ++i) b.printf("%s", (i % 2) ? "Cooler on" : "Temperature stabilised");
  });
  for (int i = 0; i < 3000; ++i) {
    std::string s = b.str();
    // A read may come before the first write, hence the empty case. After that it must give one
    // whole text, never a mix of the two.
    ASSERT_TRUE(s.empty() || s == "Cooler on" || s == "Temperature stabilised") << s;
  }
  w.join();
}

}  // namespace

namespace {
TEST(Printing, CaptureLinesOfACall) {
  auto texts = varox::capture_lines([] {
    varox::printftostderr("CAM1", "a %d", 1);
    std::thread t([] { varox::printftostderr("CAM1", "b"); });
    // The join keeps the second line inside the call, so it is recorded although another thread
    // printed it, and always after "a 1".
    t.join();
  });
  EXPECT_EQ(texts, (std::vector<std::string>{"a 1", "b"}));
}
}  // namespace
