// The layers above the camera class know its properties by their
// declarations only: no file in server/ or host/ names one of them or
// includes the SDK header.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quorin_fixture.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<fs::path> sources_below(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string ext = e.path().extension().string();
    if (e.is_regular_file() && (ext == ".cpp" || ext == ".h" || ext == ".cc" || ext == ".hpp")) out.push_back(e.path());
  }
  return out;
}

class NoNamesTest : public quorin_test::QuorinTest {
 protected:
  // The camera class's own properties: those of the object that the camera
  // base did not make.
  std::set<std::string> camera_property_names() {
    std::set<std::string> host;
    for (const varox::PropertyDeclaration& d : bcam_base::host_property_declarations()) host.emplace(d.name);
    std::set<std::string> names;
    for (D_fct* p : cam().properties())
      if (!host.count(p->name())) names.insert(p->name());
    return names;
  }
};

TEST_F(NoNamesTest, ServerAndHostNameNoCameraPropertyAndIncludeNoSdkHeader) {
  const std::set<std::string> names = camera_property_names();
  ASSERT_TRUE(names.count("EXPOSURE") && names.count("EMCCD.GAIN.VAL") && !names.count("HBIN"));
  std::vector<std::string> found;
  for (const char* top : {"server", "host"}) {
    for (const fs::path& f : sources_below(fs::path(SOURCE_DIR) / top)) {
      const std::string rel = fs::relative(f, SOURCE_DIR).string();
      const std::string text = read_file(f);
      if (text.find("qcamsdk.h") != std::string::npos) found.push_back(rel + " includes the SDK header");
      for (const std::string& n : names)
        if (text.find("\"" + n + "\"") != std::string::npos) found.push_back(rel + " names " + n);
    }
  }
  EXPECT_TRUE(found.empty()) << "find the property by its declared key instead (Service::property_with_key):\n"
                             << quorin_test::join(found);
}

}  // namespace
