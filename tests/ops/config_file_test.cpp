// The configuration file stays its owner's: values written in place, numbers
// that read back the same, saves that leave the old or the new file whole.

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "varox/config.h"
#include "varox/printing.h"
#include "varox/properties.h"

namespace cfg = varox::config;
using ::testing::HasSubstr;

namespace {

// The update tests look up pieces of this text literally and compare results byte for byte, so its
// uneven spacing, trailing comments, quoted # and leading zero are all part of the tests. EXPOSURE
// stands in both camera sections, with double spaces around the equals sign in CAM1 and single
// ones in CAM2, so a search string for one cannot hit the other.
const char* kOwners = R"(# camera of beamline 3
[server]
port = 8801   # fixed

[CAM1]
fct_code = 801
EXPOSURE  =  2.0    # seconds, longer than the default bound
SHUTTER = 1 0 10 10
INIT.PATH = "/etc/cam#1"   # quoted hash

# gain as the operator likes it
EMCCD.GAIN.VAL = 010

[CAM2]
fct_code = 801
EXPOSURE = 0.05
)";

TEST(ConfigUpdate, OnlyChangedValuesAreReplacedInPlace) {
  struct Case {
    const char* what;
    // A value replaces the setting its section already has; an addition goes in only when the key
    // is absent. The last case asks for HBIN = 2 and EXPOSURE = 9 in CAM1: HBIN appears, while
    // EXPOSURE keeps its 2.0.
    cfg::SectionValues values, additions;
    std::string want;  // kOwners with these replacements (from -> to), or the same text
    std::vector<std::pair<std::string, std::string>> edits;
  } cases[] = {
      {"same values in other spellings", {{"CAM1", {{"EXPOSURE", "2"}, {"SHUTTER", "1 0 10 10"},
                                                    {"INIT.PATH", "\"/etc/cam#1\""}, {"EMCCD.GAIN.VAL", "10"}}},
                                           {"CAM2", {{"EXPOSURE", "0.05"}}}}, {}, "", {}},
      {"changed values keep spacing and comments",
       {{"CAM1", {{"EXPOSURE", "3"}, {"INIT.PATH", "\"/opt/q\""}, {"EMCCD.GAIN.VAL", "12"}}}}, {}, "",
       {{"EXPOSURE  =  2.0    # seconds", "EXPOSURE  =  3.0    # seconds"},
        {"INIT.PATH = \"/etc/cam#1\"   # quoted", "INIT.PATH = \"/opt/q\"   # quoted"},
        {"EMCCD.GAIN.VAL = 010", "EMCCD.GAIN.VAL = 12"}}},
      {"a section's values only there", {{"CAM2", {{"EXPOSURE", "0.25"}}}}, {}, "",
       {{"EXPOSURE = 0.05\n", "EXPOSURE = 0.25\n"}}},
      {"additions after the section's last setting, before the next section's comments",
       {}, {{"CAM1", {{"HBIN", "2"}, {"EXPOSURE", "9"}}}, {"CAM2", {{"VBIN", "4"}}}}, "",
       {{"EMCCD.GAIN.VAL = 010\n", "EMCCD.GAIN.VAL = 010\nHBIN = 2\n"}, {"EXPOSURE = 0.05\n", "EXPOSURE = 0.05\nVBIN = 4\n"}}},
  };
  for (const Case& c : cases) {
    // Each case starts from the untouched text. With no edits the result must equal it exactly, so
    // a 2 given for 2.0 or a 10 for 010 must not cause a rewrite.
    std::string want = kOwners;
    for (const auto& [from, to] : c.edits) {
      auto at = want.find(from);
      // A search string that no longer occurs in the text stops the test here, before a bad
      // position reaches replace().
      ASSERT_NE(at, std::string::npos) << c.what << ": " << from;
      want.replace(at, from.size(), to);
    }
    EXPECT_EQ(cfg::update_values(kOwners, c.values, c.additions), want) << c.what;
  }
  // A file without a final newline keeps that; an addition goes before the end.
  EXPECT_EQ(cfg::update_values("[A]\nfct_code = 1\nX = 1", {{"A", {{"X", "2"}}}}, {{"A", {{"Y", "3"}}}}),
            "[A]\nfct_code = 1\nX = 2\nY = 3");
}

TEST(ConfigUpdate, PlainDecimalsReadBackToTheSameFloat) {
  struct Case {
    float v;
    const char* want;
  } cases[] = {{0.02f, "0.02"}, {2.0f, "2"}, {1e-6f, "0.000001"}, {0.05f, "0.05"}, {-60.0f, "-60"},
               {0.123456789f, "0.12345679"}, {1e9f, "1000000000"}};
  for (const Case& c : cases) EXPECT_EQ(cfg::plain_decimal(c.v), c.want);
  // The fixed seed gives the same sequence of random bits on each run, so a failing value can be
  // met again.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> exp(-30, 30);
  std::uniform_real_distribution<float> mant(-10.0f, 10.0f);
  for (int i = 0; i < 20000; ++i) {
    // Scaling by powers of two from -30 to 30 spreads the values from far below a millionth to
    // about ten thousand million, where ordinary float formatting would turn to exponents.
    const float v = std::ldexp(mant(rng), exp(rng));
    const std::string t = cfg::plain_decimal(v);
    ASSERT_EQ(t.find_first_of("eE"), std::string::npos) << t;
    // The comparison is exact, not within a tolerance: a single lost digit that changes the float
    // would make a saved setting drift.
    ASSERT_EQ(std::strtof(t.c_str(), nullptr), v) << t;
    // Appending e0 changes the spelling but not the number, so same_value has to compare values
    // and not text.
    ASSERT_TRUE(cfg::same_value(t, t + "e0"));
  }
  // 16777217 is 2^24 + 1, which a float cannot hold; compared as floats, both sides would be
  // 16777216 and count as equal.
  EXPECT_FALSE(cfg::same_value("16777217", "16777216"));  // integers compare exactly
  EXPECT_FALSE(cfg::same_value("1 2 3 4", "1 2 3"));
  EXPECT_FALSE(cfg::same_value("\"a\"", "\"b\""));
}

// A temporary directory for file tests.
class Dir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/ops_config_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // A test that stops early can leave the directory without write permission, and its entries
    // could then not be deleted by an ordinary user.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    std::filesystem::remove_all(dir);
  }
  // A file that cannot be opened reads as an empty string, so a missing file shows up as a
  // mismatch in the caller's comparison.
  static std::string read(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void write(const std::string& p, const std::string& text) { std::ofstream(p) << text; }
  // Directory iteration has no defined order, hence the sort. Tests compare the whole list, so a
  // temporary file left behind by a save fails them.
  std::vector<std::string> names() const {
    std::vector<std::string> r;
    for (const auto& e : std::filesystem::directory_iterator(dir)) r.push_back(e.path().filename().string());
    std::sort(r.begin(), r.end());
    return r;
  }
  std::string dir;
};

TEST_F(Dir, SymbolicLinkIsWrittenThroughToItsTarget) {
  std::filesystem::create_directory(dir + "/etc");
  write(dir + "/etc/real.conf", "old\n");
  // The link's relative target is resolved from the directory holding the link, not from the
  // working directory of the test.
  std::filesystem::create_symlink("etc/real.conf", dir + "/cam.conf");
  cfg::save_atomically(dir + "/cam.conf", "new\n");
  // Renaming a new file over the path would turn the link into a regular file and leave the target
  // with its old text; this check and the next rule out both.
  EXPECT_TRUE(std::filesystem::is_symlink(dir + "/cam.conf"));
  EXPECT_EQ(read(dir + "/etc/real.conf"), "new\n");
  EXPECT_EQ(names(), (std::vector<std::string>{"cam.conf", "etc"}));
}

TEST_F(Dir, ReadOnlyFileOrDirectoryKeepsTheOldFile) {
  const std::string p = dir + "/cam.conf";
  write(p, "old\n");
  // This part makes no exception for a superuser: the save must refuse on a file of mode 0444 even
  // where the system would let the process write to it.
  ASSERT_EQ(chmod(p.c_str(), 0444), 0);
  try {
    cfg::save_atomically(p, "new\n");
    ADD_FAILURE() << "a read-only file was replaced";
  } catch (const cfg::ConfigError& e) {
    EXPECT_THAT(e.what(), HasSubstr("cam.conf: not written back: the file is read-only; the old file is kept"));
  }
  EXPECT_EQ(read(p), "old\n");
  // The file becomes writable again so that the directory is the sole obstacle in the next step.
  // The save must then throw and not fall back to writing the file in place.
  ASSERT_EQ(chmod(p.c_str(), 0644), 0);
  // A directory nobody may write to (a superuser still could: skip then).
  ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
  if (access(dir.c_str(), W_OK) != 0) {
    EXPECT_THROW(cfg::save_atomically(p, "new\n"), cfg::ConfigError);
    EXPECT_EQ(read(p), "old\n");
  }
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  EXPECT_EQ(names(), std::vector<std::string>{"cam.conf"});
}

TEST_F(Dir, StaleTemporariesAreRemovedAndNothingElse) {
  const std::string p = dir + "/cam.conf";
  write(p, "x\n");
  for (const char* n : {"cam.conf.tmp.a1B2c3", "cam.conf.tmp.ZZZZZZ", "cam.conf.tmp.long1234", "other.conf.tmp.abcdef",
                        "cam.conf.bak"})
    write(dir + "/" + n, "t\n");
  std::filesystem::create_directory(dir + "/cam.conf.tmp.dirdir");
  // The two that go are regular files named after this configuration with a six-character ending.
  // long1234 has eight characters, other.conf belongs to another file, and dirdir has six but is a
  // directory.
  EXPECT_EQ(cfg::remove_stale_temporaries(p), 2);
  EXPECT_EQ(names(), (std::vector<std::string>{"cam.conf", "cam.conf.bak", "cam.conf.tmp.dirdir", "cam.conf.tmp.long1234",
                                               "other.conf.tmp.abcdef"}));
}

// A process saving two versions in turn, killed at random moments: the file is
// always one of them, whole, and what the kill leaves is cleaned away.
TEST_F(Dir, KilledSaveLeavesTheOldOrTheNewFileWhole) {
  const std::string p = dir + "/cam.conf";
  const std::string a = std::string(kOwners), b = cfg::update_values(kOwners, {{"CAM1", {{"EXPOSURE", "7.5"}}}});
  // The file has to exist before the first round, since a kill may come before the child has saved
  // anything.
  cfg::save_atomically(p, a);
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> wait_us(0, 3000);
  int killed_mid_save = 0;
  for (int round = 0; round < 150; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child loops until it is killed and must never return into the test framework, where it
      // would run the remaining tests a second time. Its first save writes b, as i starts at 0.
      for (int i = 0;; ++i) {
        try {
          cfg::save_atomically(p, i % 2 ? a : b);
        } catch (...) {
          _exit(3);
        }
      }
    }
    usleep(static_cast<useconds_t>(wait_us(rng)));
    // SIGKILL cannot be caught, so no handler or destructor in the child gets to tidy up a
    // half-done save.
    kill(pid, SIGKILL);
    int st = 0;
    // Waiting reaps the child and also makes sure it has stopped writing before the file is read.
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFSIGNALED(st)) << "the saving process failed by itself";
    const std::string now = read(p);
    ASSERT_TRUE(now == a || now == b) << "round " << round << ": a torn file of " << now.size() << " bytes";
    // How many kills hit a save depends on timing, so the sum is printed and not checked; the
    // directory listing after each removal is.
    killed_mid_save += cfg::remove_stale_temporaries(p);
    ASSERT_EQ(names(), std::vector<std::string>{"cam.conf"});
  }
  std::printf("%d of 150 kills left a temporary file (removed)\n", killed_mid_save);
}

// Only a bounded regular file is read as a configuration: anything else is
// refused at once with a line naming it (a FIFO without a writer, an endless
// device), and a byte-order mark is no part of the first line.
TEST_F(Dir, OnlyABoundedRegularFileIsReadAndAByteOrderMarkIsSkipped) {
  const std::string fifo = dir + "/fifo", big = dir + "/big.conf", wide = dir + "/wide.conf";
  // Opening a FIFO for reading normally blocks until a writer appears, so a reader that does not
  // look at the file type first would hang here instead of failing.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  write(big, "");
  std::filesystem::resize_file(big, cfg::kMaxFileBytes + 1);
  // The long line is the third, which is why the expected message says :3:. With its leading "# "
  // it exceeds the limit by two bytes, and being a comment does not exempt it.
  write(wide, "[server]\nport = 1\n# " + std::string(cfg::kMaxLineBytes, 'x') + "\n");
  const struct {
    std::string path, says;
  } refused[] = {
      {fifo, fifo + ": is a FIFO, not a regular file"},
      {"/dev/zero", "/dev/zero: is a character device, not a regular file"},
      {dir, dir + ": is a directory, not a regular file"},
      {big, big + ": larger than 4 MiB"},
      {wide, wide + ":3: the line is longer than 64 KiB"},
      {dir + "/missing.conf", dir + "/missing.conf: cannot open: No such file or directory"},
  };
  for (const auto& r : refused) {
    try {
      cfg::parse_file(r.path);
      ADD_FAILURE() << r.path << " was read";
    } catch (const cfg::ConfigError& e) {
      EXPECT_THAT(e.what(), HasSubstr(r.says));
    }
  }
  const std::string bom = "\xEF\xBB\xBF";
  write(dir + "/bom.conf", bom + "[server]\nport = 8801\n[CAM1]\nfct_code = 801\nHBIN = 2\n");
  // If the mark counted as text, the first line would not begin with a bracket and the port would
  // not be found under the server section.
  cfg::File f = cfg::parse_file(dir + "/bom.conf");
  EXPECT_EQ(f.server.at("port"), "8801");
  ASSERT_EQ(f.locations.size(), 1u);
  // Written back, the mark stays where its owner put it.
  EXPECT_EQ(cfg::update_values(cfg::read_file(dir + "/bom.conf"), {{"CAM1", {{"HBIN", "4"}}}}),
            bom + "[server]\nport = 8801\n[CAM1]\nfct_code = 801\nHBIN = 4\n");
}

// A save keeps the file its owner's: owner, group and mode of the file it
// replaces, and every hard link sees the new text (one inode).
TEST_F(Dir, SaveKeepsOwnerGroupModeAndHardLinks) {
  const std::string p = dir + "/cam.conf", other = dir + "/other-name.conf";
  write(p, "old\n");
  ASSERT_EQ(link(p.c_str(), other.c_str()), 0);
  struct stat before {};
  ASSERT_EQ(stat(p.c_str(), &before), 0);
  cfg::save_atomically(p, "new\n");
  struct stat after {};
  ASSERT_EQ(stat(p.c_str(), &after), 0);
  // The same inode shows that the text went into the existing file. A rename would have given this
  // path a new inode and left the other name with the old text.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
  EXPECT_EQ(read(other), "new\n");
  cfg::save_atomically(p, "shorter\n");
  EXPECT_EQ(read(other), "shorter\n");

  // The skip comes after the hard-link checks, so those run for every user.
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
  const std::string q = dir + "/owned.conf";
  write(q, "old\n");
  // The owner and group differ from root's own, so a file newly created by root and left as it is
  // would fail the checks below.
  ASSERT_EQ(chown(q.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(q.c_str(), 0640), 0);
  cfg::save_atomically(q, "new\n");
  struct stat st {};
  ASSERT_EQ(stat(q.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(read(q), "new\n");
}

// A user who may write the file but cannot give a new file its group (not a
// member of it) has it written in place: the group stays.
TEST_F(Dir, SaveWritesInPlaceWhenTheGroupCannotBeKept) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  const std::string p = dir + "/cam.conf";
  write(p, "old text\n");
  ASSERT_EQ(chown(p.c_str(), 65534, 0), 0);  // the user nobody, the group root
  ASSERT_EQ(chmod(p.c_str(), 0660), 0);
  // Anyone may create files here, so the group is what stands in the way of a replacement, not the
  // directory.
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  // Giving up root cannot be undone within a process, and the parent still needs it to inspect and
  // remove the files, so a child does the save.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The order matters: changing groups needs root, so the user is switched last. Clearing the
    // supplementary groups ends any membership of group 0, which would otherwise let the child
    // keep the file's group. Exit status 2 means the switch failed, 3 that the save threw.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    try {
      cfg::save_atomically(p, "new\n");
    } catch (...) {
      _exit(3);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(read(p), "new\n");
  EXPECT_EQ(names(), std::vector<std::string>{"cam.conf"});
}

// A small location to configure. The first word of each description is the name used in the file,
// as in EXPOSURE or MAX.WIDTH.
class Loc : public EqFct {
 public:
  int fct_code() override { return 801; }
  void update() override {}
  void online() override {}
  D_cam_param_int hbin{"HBIN horizontal binning", 1, 64, this};
  D_cam_param_float exposure{"EXPOSURE exposure in sec", 0.0f, 1.0f, this};
  // The four lower bounds come first, then the four upper ones: 0 to 1, 0 to 5, and 0 to 1000
  // twice.
  D_cam_param_iiii shutter{"SHUTTER shutter parameters", 0, 0, 0, 0, 1, 5, 1000, 1000, this};
  D_cam_param_int loops{"LOOPS loops", 1, 999, this};
  D_cam_param_int_const max_width{"MAX.WIDTH sensor width", this};
};

TEST(ConfigLoad, BoundsReadOnlyAndDefaults) {
  // A read-only property is refused, naming file and line.
  Loc refused;
  cfg::File ro = cfg::parse_text("[CAM1]\nfct_code = 801\nMAX.WIDTH = 7\n", "cam.conf");
  try {
    cfg::apply(ro.locations[0], refused, "cam.conf");
    ADD_FAILURE() << "a read-only property was configured";
  } catch (const cfg::ConfigError& e) {
    EXPECT_STREQ(e.what(), "cam.conf:3: property MAX.WIDTH: read-only (the camera sets it), not a setting of the file");
  }
  EXPECT_EQ(refused.max_width.value(), 0);

  // Three settings break their bounds: 2.0 is above 1, 100 is above 64, and the second shutter
  // number, 9, is above 5. One number out of range is enough to report the whole shutter setting.
  const std::string text = "[CAM1]\nfct_code = 801\nEXPOSURE = 2.0\nHBIN = 100\nSHUTTER = 1 9 0 0\n";
  cfg::File f = cfg::parse_text(text, "cam.conf");
  Loc loc;
  // The capture has to exist before apply runs, or the warnings would not be collected.
  varox::LineCapture cap;
  cfg::apply(f.locations[0], loc, "cam.conf");
  // The list must match completely, in any order, so an extra warning, such as one about the
  // unconfigured LOOPS, would fail the test.
  EXPECT_THAT(cap.texts(), ::testing::UnorderedElementsAre(
                               "cam.conf:3: property EXPOSURE = 2.0 is outside its bounds 0 ... 1; it is requested "
                               "again once the camera has set its bounds",
                               "cam.conf:4: property HBIN = 100 is outside its bounds 1 ... 64; it is requested again "
                               "once the camera has set its bounds",
                               "cam.conf:5: property SHUTTER = 1 9 0 0 is outside its bounds 0 ... 1, 0 ... 5, 0 ... "
                               "1000, 0 ... 1000; it is requested again once the camera has set its bounds"));
  for (const auto& l : cap.lines()) EXPECT_EQ(varox::level_of(l.text, l.flags), varox::LogLevel::warning);
  EXPECT_EQ(loc.exposure.value(), 2.0f);  // kept for the camera's final bounds
  EXPECT_EQ(loc.hbin.value(), 100);
  EXPECT_EQ(loc.loops.value(), 1);       // not configured: within its bounds
}

}  // namespace
