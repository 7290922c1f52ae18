// The configuration written back: a client's write keeps its line whether it
// came before or after the write-back recorded the values after bring-up.

#include "writeback.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "plain_location.h"
#include "service.h"
#include "varox/camera_server.h"
#include "varox/config.h"

namespace {

class TwoSettings : public test_support::PlainLocation {
 public:
  TwoSettings() : PlainLocation("LOC1") {}

  D_int mode{"GAIN.MODE gain mode", this};
  D_cam_param_int gain{"GAIN.VAL gain", 0, 300, this};
};

const char* kFile = "[server]\nport = 0\n\n[LOC1]\nfct_code = 900\nGAIN.MODE = 1\n";

struct WriteBackRun : ::testing::Test {
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("writeback_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
           std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(dir);
    path = (dir / "cam.conf").string();
    std::ofstream(path) << kFile;
    file = varox::config::parse_text(kFile, path);
    varox::config::apply(file.locations.at(0), loc, path);
    srv.add_location(&loc);
  }
  void TearDown() override {
    srv.remove_location(&loc);
    std::filesystem::remove_all(dir);
  }
  camserver::Answer write(const char* name, double v) { return service.write("LOC1", name, v, client); }

  std::filesystem::path dir;
  std::string path;
  varox::config::File file;
  varox::Server srv;
  TwoSettings loc;
  camserver::Service service{srv};
  camserver::Client client{"test", "10.0.0.7:4242"};
};

TEST_F(WriteBackRun, ClientWritesBeforeAndAfterTheRecordGetTheirLines) {
  struct Case {
    const char* what;
    bool before_record;
  } cases[] = {{"before the values after bring-up are recorded", true}, {"after", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    loc.gain.set_value(0);
    loc.gain.new_val = 0;
    loc.gain.changed = false;
    camserver::WriteBack wb(file, {&loc});
    if (c.before_record) {
      ASSERT_TRUE(write("GAIN.VAL", 20).ok());
    }
    wb.tick();
    if (!c.before_record) {
      ASSERT_TRUE(write("GAIN.VAL", 20).ok());
    }
    EXPECT_EQ(wb.text(), std::string(kFile) + "GAIN.VAL = 20\n");
  }
}

// A stop before the camera is up (the values after bring-up never
// recorded): a configured value beyond the bound before bring-up, which the
// camera's setter limited meanwhile, keeps its line as the owner wrote it.
TEST_F(WriteBackRun, StopBeforeBringUpKeepsAValueTheBoundLimited) {
  const std::string text = std::string(kFile) + "GAIN.VAL = 500\n";
  std::ofstream(path) << text;
  varox::config::File f = varox::config::parse_text(text, path);
  varox::config::apply(f.locations.at(0), loc, path);
  camserver::WriteBack wb(f, {&loc});
  loc.gain.set_value(300);  // the setter put the bound in force
  loc.gain.new_val = 300;
  loc.gain.changed = false;
  EXPECT_EQ(wb.text(), text);
  loc.gain.set_value(120);  // a value of its own is written, as ever
  loc.gain.new_val = 120;
  EXPECT_EQ(wb.text(), std::string(kFile) + "GAIN.VAL = 120\n");
}

TEST_F(WriteBackRun, NothingWrittenGivesTheFileBack) {
  camserver::WriteBack wb(file, {&loc});
  wb.tick();
  EXPECT_EQ(wb.text(), kFile);
}

}  // namespace
