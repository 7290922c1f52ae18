// Configuration files: parsing, errors that name file/line/property, applying a
// section to a location, writing it back and saving atomically.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_location.h"
#include "varox/config.h"
#include "varox/eq_data.h"
#include "varox/printing.h"
#include "varox/properties.h"

namespace cfg = varox::config;

namespace {

const char* kExample = R"(# comment
[server]
update_period_ms = 1000

[CAM1]
fct_code = 801
CAMERA.ID = 0
INIT.PATH = "/opt/camera/etc"   # where the SDK finds its files
EXPOSURE = 0.05
SHUTTER = 1 0 0 0
)";

// A location with properties of every configurable kind.
class ConfLocation : public TestLocation {
 public:
  // The default name and code match the [CAM1] section of kExample, since apply() refuses a
  // section whose code or name differs. An empty name leaves the location to be named by the
  // section.
  explicit ConfLocation(const std::string& name = "CAM1") : TestLocation(name, 801) {}
  // Declared ahead of status, which is given its address: members are destroyed in reverse order,
  // so the buffer outlives the property.
  varox::TextBuf status_buf;
  D_int camera_id{"CAMERA.ID camera index", this};
  D_string init_path{"INIT.PATH SDK directory", this};
  D_cam_param_float exposure{"EXPOSURE exposure in sec", 0.0f, 1.0f, this};
  D_cam_param_iiii shutter{"SHUTTER shutter parameters", 0, 0, 0, 0, 1, 5, 1000, 1000, this};
  D_cam_param_int gain{"CAMGAIN (0 - 255)", 0, 255, this};
  D_float scale{"SCALE.X scale", this};
  D_cam_param_int_const width{"MAX.WIDTH width", this};
  D_cam_param_str_const status{"CAMERA.STATUS status", &status_buf, 80, this};
  D_spectrum rate{"IMGRATE rate", 16, this, false};
};

TEST(ConfigParse, ExampleFile) {
  cfg::File f = cfg::parse_text(kExample, "cams.conf");
  EXPECT_EQ(f.path, "cams.conf");
  EXPECT_EQ(f.server.at("update_period_ms"), "1000");
  EXPECT_EQ(f.server_line.at("update_period_ms"), 3);
  EXPECT_EQ(f.server_int("update_period_ms", 5), 1000);
  EXPECT_EQ(f.server_int("missing", 5), 5);
  ASSERT_EQ(f.locations.size(), 1u);
  const cfg::Location& l = f.locations[0];
  EXPECT_EQ(l.name, "CAM1");
  EXPECT_EQ(l.fct_code, 801);
  EXPECT_EQ(l.line, 5);
  // The section has five settings but four entries: fct_code goes into its own field.
  ASSERT_EQ(l.entries.size(), 4u);
  EXPECT_EQ(l.entries[0].name, "CAMERA.ID");
  EXPECT_EQ(l.entries[0].line, 7);
  // The parser drops the trailing comment but keeps the quotes; they come off only when the value
  // is applied to a property.
  EXPECT_EQ(l.entries[1].value, "\"/opt/camera/etc\"");
  EXPECT_EQ(l.entries[3].value, "1 0 0 0");
  EXPECT_EQ(l.find("EXPOSURE")->value, "0.05");
  // Comparing addresses shows that find() returns the element inside f.locations, not a copy, so
  // the pointer is good only as long as f is.
  EXPECT_EQ(f.find("CAM1"), &l);
  EXPECT_EQ(f.find("CAM2"), nullptr);
}

TEST(ConfigParse, HashInsideQuotesIsText) {
  // In the file the line reads T = "a # b \" c" # real comment. The escaped quote does not close
  // the text, and the stored value keeps its backslash.
  cfg::File f = cfg::parse_text("[C]\nfct_code = 1\nT = \"a # b \\\" c\" # real comment\n", "x");
  EXPECT_EQ(f.locations[0].entries[0].value, "\"a # b \\\" c\"");
}

TEST(ConfigParse, ErrorsNameFileLineAndProperty) {
  struct Case {
    const char* text;
    std::vector<std::string> expect;  // substrings of the message
  };
  const std::vector<Case> cases = {
      {"[CAM1]\nCAMERA.ID = 0\n", {"t.conf:2:", "CAMERA.ID", "fct_code"}},
      {"CAMERA.ID = 0\n", {"t.conf:1:", "CAMERA.ID", "outside a section"}},
      {"[CAM1]\nfct_code = 801\nEXPOSURE\n", {"t.conf:3:", "NAME = value"}},
      {"[CAM1]\nfct_code = 801\nINIT.PATH = \"/opt\n", {"t.conf:3:", "double quote"}},
      {"[CAM1]\nfct_code = 801\nEXPOSURE = 1\n\nEXPOSURE = 2\n", {"t.conf:5:", "EXPOSURE", "twice"}},
      {"[CAM1]\nfct_code = 801\n[CAM1]\nfct_code = 801\n", {"t.conf:3:", "CAM1"}},
      {"[CAM1]\nfct_code = eight\n", {"t.conf:2:", "fct_code", "not an integer"}},
      {"[CAM1]\nfct_code = 801\nfct_code = 801\n", {"t.conf:3:", "fct_code"}},
      {"[CAM1]\n[CAM2]\nfct_code = 1\n", {"t.conf:1:", "[CAM1]", "no fct_code"}},
      {"[CAM2]\n", {"t.conf:1:", "no fct_code"}},
      {"[CAM 1]\n", {"t.conf:1:", "section name"}},
      {"[CAM1\n", {"t.conf:1:", "]"}},
      {"[CAM1]\nfct_code = 801\nEXPOSURE =\n", {"t.conf:3:", "EXPOSURE", "no value"}},
      {"[CAM1]\nfct_code = 801\nEXPO SURE = 1\n", {"t.conf:3:", "EXPO SURE"}},
      {"[server]\na = 1\n[server]\n", {"t.conf:3:", "[server]"}},
      {"[server]\na = 1\na = 2\n", {"t.conf:3:", "a", "twice"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      cfg::parse_text(c.text, "t.conf");
      // A non-fatal failure, so the remaining cases still run.
      ADD_FAILURE() << "parsed without error";
    } catch (const cfg::ConfigError& e) {
      std::string m = e.what();
      for (const auto& s : c.expect) EXPECT_NE(m.find(s), std::string::npos) << m << " lacks " << s;
    }
  }
}

TEST(ConfigParse, ServerSettingErrors) {
  cfg::File f = cfg::parse_text("[server]\nupdate_period_ms = fast\nname = \"srv 1\"\n", "s.conf");
  try {
    f.server_int("update_period_ms", 1000);
    ADD_FAILURE() << "no error";
  } catch (const cfg::ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("s.conf:2:"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("update_period_ms"), std::string::npos) << e.what();
  }
  EXPECT_EQ(f.server_string("name", ""), "srv 1");
}

TEST(ConfigParse, MissingFileNamesTheFile) {
  try {
    cfg::parse_file("/nonexistent/dir/cams.conf");
    ADD_FAILURE() << "no error";
  } catch (const cfg::ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/dir/cams.conf"), std::string::npos);
  }
}

TEST(ConfigApply, SetsEveryKindBeforeInit) {
  cfg::File f = cfg::parse_text(kExample, "cams.conf");
  ConfLocation loc;
  cfg::apply(f.locations[0], loc, f.path);
  EXPECT_EQ(loc.camera_id.value(), 0);
  EXPECT_EQ(loc.init_path.value(), "/opt/camera/etc");
  // 0.05 has no exact binary form, so the comparison allows a few units of rounding.
  EXPECT_FLOAT_EQ(loc.exposure.value(), 0.05f);
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(loc.shutter.value(), (IIII{1, 0, 0, 0}));
}

TEST(ConfigApply, NameIsTakenFromTheSectionWhenUnset) {
  cfg::File f = cfg::parse_text("[CAMZ]\nfct_code = 801\nCAMERA.ID = 4\n", "c");
  ConfLocation loc("");
  cfg::apply(f.locations[0], loc, "c");
  EXPECT_EQ(loc.name(), "CAMZ");
  EXPECT_EQ(loc.camera_id.value(), 4);
}

TEST(ConfigApply, EveryBadEntryIsReported) {
  const char* text =
      "[CAM1]\n"
      "fct_code = 801\n"
      "CAMERA.ID = 2\n"
      "EXPOSURE = fast\n"
      "NO.SUCH.PROP = 1\n"
      "INIT.PATH = /opt/unquoted\n"
      "SHUTTER = 1 0 0\n"
      "CAMERA.STATUS = \"x\"\n"
      "IMGRATE = \"y\"\n";
  cfg::File f = cfg::parse_text(text, "bad.conf");
  ConfLocation loc;
  try {
    cfg::apply(f.locations[0], loc, f.path);
    FAIL() << "applied without error";
  } catch (const cfg::ConfigError& e) {
    std::string m = e.what();
    // The last two strings stop at the property name, so the wording of the reason for these two
    // kinds is left open.
    for (const char* s : {"bad.conf:4: property EXPOSURE: \"fast\" is not a number",
                          "bad.conf:5: property NO.SUCH.PROP: location [CAM1] has no such property",
                          "bad.conf:6: property INIT.PATH: a text value must be written in double quotes",
                          "bad.conf:7: property SHUTTER: expected four integers, found 3", "bad.conf:8: property CAMERA.STATUS",
                          "bad.conf:9: property IMGRATE"}) {
      EXPECT_NE(m.find(s), std::string::npos) << m << "\nlacks: " << s;
    }
  }
}

TEST(ConfigApply, WrongFunctionCodeOrLocation) {
  ConfLocation loc;
  cfg::File f = cfg::parse_text("[CAM1]\nfct_code = 802\nCAMERA.ID = 1\n", "f.conf");
  EXPECT_THROW(cfg::apply(f.locations[0], loc, "f.conf"), cfg::ConfigError);
  // The entry would have set 1, so 0 shows that the function code is checked before any value is
  // written.
  EXPECT_EQ(loc.camera_id.value(), 0);  // nothing applied
  cfg::File g = cfg::parse_text("[CAM2]\nfct_code = 801\nCAMERA.ID = 1\n", "g.conf");
  try {
    cfg::apply(g.locations[0], loc, "g.conf");
    FAIL();
  } catch (const cfg::ConfigError& e) {
    // A wrong location name is reported at the section header, not at an entry.
    EXPECT_NE(std::string(e.what()).find("g.conf:1:"), std::string::npos) << e.what();
  }
  EXPECT_EQ(loc.camera_id.value(), 0);
}

TEST(ConfigApply, RunsConfProcessAndAutoInit) {
  ConfLocation loc;
  // The property takes ownership of the history. It is attached and made dynamic before apply(),
  // because the checks below expect apply() to have given it the location's name and initialised
  // it.
  loc.scale.set_history(std::make_unique<D_hist>(8, DATA_FLOAT), true);
  loc.scale.set_dynamic(true);
  cfg::File f = cfg::parse_text("[CAM1]\nfct_code = 801\nSCALE.X = 2.5\n", "h.conf");
  cfg::apply(f.locations[0], loc, "h.conf");
  EXPECT_EQ(loc.scale.value(), 2.5f);
  EXPECT_EQ(loc.scale.history()->location_name(), "CAM1");
  EXPECT_EQ(loc.scale.history()->get_dynamic(), 1);
  EXPECT_TRUE(loc.scale.history()->initialised());
}

// A property whose configuration parsing throws: reported on a "read" line and
// as an error, the value stays.
class Throwing : public varox::D_value<int> {
 public:
  using varox::D_value<int>::D_value;
  // Throws something other than ConfigError on purpose: apply() has to catch it, print it and
  // raise its own error type.
  bool read_config(const std::string&, std::string*) override { throw std::runtime_error("lookup broke"); }
};

TEST(ConfigApply, ThrowingLookupPrintsReadLine) {
  varox::LineCapture cap;
  TestLocation loc("CAM1", 801);
  Throwing t("THROWS t", &loc);
  // Differs from the 1 in the file, so the last check can tell a kept value from an applied one.
  t.set_value(4);
  cfg::File f = cfg::parse_text("[CAM1]\nfct_code = 801\nTHROWS = 1\n", "r.conf");
  EXPECT_THROW(cfg::apply(f.locations[0], loc, "r.conf"), cfg::ConfigError);
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].name, "read");
  EXPECT_EQ(lines[0].text, "lookup broke");
  EXPECT_EQ(lines[0].flags, 2147483648u);
  EXPECT_EQ(t.value(), 4);
}

TEST(ConfigRoundTrip, WriteParseApplyGivesTheSameValues) {
  ConfLocation a;
  a.camera_id.set_value(10001);
  a.init_path.set_value("/opt/cam \"etc\" # not comment\\");
  a.exposure.set_value(0.125f);
  IIII sh{1, 2, 30, 40};
  a.shutter.set_value(&sh);
  a.gain.set_value(77);
  a.scale.set_value(-1.5e-3f);
  // Width and status are given values so that their absence from the written text comes from their
  // kind, not from being empty.
  a.width.set_value(2048);
  a.status_buf.set("should not be written");
  std::string text = cfg::write_file({{"update_period_ms", "500"}}, {&a});
  EXPECT_EQ(text.find("CAMERA.STATUS"), std::string::npos) << text;
  EXPECT_EQ(text.find("IMGRATE"), std::string::npos) << text;
  EXPECT_EQ(text.find("MAX.WIDTH"), std::string::npos) << text;

  cfg::File f = cfg::parse_text(text, "rt.conf");
  EXPECT_EQ(f.server_int("update_period_ms", 0), 500);
  ASSERT_EQ(f.locations.size(), 1u);
  // Built with the same default name and code as a, which the written section carries, so apply()
  // accepts it.
  ConfLocation b;
  cfg::apply(f.locations[0], b, f.path);
  EXPECT_EQ(b.camera_id.value(), 10001);
  EXPECT_EQ(b.init_path.value(), a.init_path.value());
  EXPECT_EQ(b.exposure.value(), 0.125f);
  EXPECT_EQ(b.shutter.value(), sh);
  EXPECT_EQ(b.gain.value(), 77);
  EXPECT_FLOAT_EQ(b.scale.value(), -1.5e-3f);
  // Writing b must reproduce a's text, which also catches a difference the single checks above
  // miss.
  EXPECT_EQ(cfg::write_location(b), cfg::write_location(a));
}

// Gives each test its own new directory, so that counting its entries reveals leftover temporary
// files.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/varox_cfg_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  std::string read(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Counts subdirectories as well as files, but does not descend into them.
  std::size_t entries() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
  }
  std::string dir;
};

TEST_F(TempDir, SaveAtomicallyReplacesTheFileAndKeepsItsMode) {
  std::string p = dir + "/cams.conf";
  cfg::save_atomically(p, "first\n");
  EXPECT_EQ(read(p), "first\n");
  ASSERT_EQ(chmod(p.c_str(), 0600), 0);
  cfg::save_atomically(p, kExample);
  EXPECT_EQ(read(p), kExample);
  struct stat st{};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(), 1u);  // no temporary file left
  cfg::File f = cfg::parse_file(p);
  EXPECT_EQ(f.locations.size(), 1u);
}

TEST_F(TempDir, SaveAtomicallyFailureLeavesTheOldFile) {
  std::string p = dir + "/cams.conf";
  cfg::save_atomically(p, "old\n");
  // The parent directory does not exist, so the new content cannot be put there.
  EXPECT_THROW(cfg::save_atomically(dir + "/missing/cams.conf", "x"), cfg::ConfigError);
  // Renaming over a directory fails: the old content stays, no temp file stays.
  std::filesystem::create_directory(dir + "/isdir");
  EXPECT_THROW(cfg::save_atomically(dir + "/isdir", "x"), cfg::ConfigError);
  EXPECT_EQ(read(p), "old\n");
  // The two are cams.conf and isdir; a temporary file left by the failed rename would make three.
  EXPECT_EQ(entries(), 2u);
}

}  // namespace
