// Every committed input of the fuzz targets (seed corpus and the inputs of
// earlier findings) runs through its target in every build, with or without
// libFuzzer: a finding aborts the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_check.h"

namespace {

namespace fs = std::filesystem;

// Pairs a name with a target function, and the parameterised test runs once for each pair. It
// collects the files of that target's two input directories and feeds them to the function one
// after another in this process. A finding calls abort, so it ends the whole test program and the
// inputs after it don't run.
struct Target {
  const char* name;
  int (*one)(const unsigned char*, std::size_t);
};

// The name serves twice, as the directory under each kind and as the test's suffix, so it must be
// unique and hold only letters, digits and underscores.
const Target kTargets[] = {
    {"config", fuzz_config_one},     {"property_json", fuzz_property_json_one}, {"tiff", fuzz_tiff_one},
    {"http", fuzz_http_one},         {"frame_meta", fuzz_frame_meta_one},       {"frame_stream", fuzz_frame_stream_one},
    {"endpoint", fuzz_endpoint_one},
};

std::vector<fs::path> inputs(const std::string& target) {
  std::vector<fs::path> out;
  for (const char* kind : {"corpus", "regressions"}) {
    fs::path dir = fs::path(FUZZ_DATA_DIR) / kind / target;
    // One of the two directories may be absent; the test fails only when both together give no
    // file.
    if (!fs::is_directory(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_regular_file()) out.push_back(e.path());
  }
  return out;
}

void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

class CorpusReplay : public testing::TestWithParam<Target> {};

TEST_P(CorpusReplay, EveryCommittedInputPasses) {
  const std::vector<fs::path> files = inputs(GetParam().name);
  ASSERT_FALSE(files.empty()) << "no seed inputs for " << GetParam().name;
  for (const fs::path& f : files) {
    SCOPED_TRACE(f.string());
    std::ifstream in(f, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(GetParam().one(data.data(), data.size()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Fuzz, CorpusReplay, testing::ValuesIn(kTargets),
                         [](const testing::TestParamInfo<Target>& i) { return std::string(i.param.name); });

}  // namespace
