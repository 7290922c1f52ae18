// The recipes of docs/developing.md name files and tables that exist: a path
// in backticks is a file or directory of the tree, and a table or list name in
// backticks (kName, QUORIN_*, QCAM_*) is defined in the sources. A recipe that
// sends a newcomer to a file or table that moved fails here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

const fs::path kRoot = SOURCE_DIR;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The texts in backticks of the document that match `pattern` as a whole.
std::set<std::string> quoted(const std::string& doc, const std::regex& pattern) {
  std::set<std::string> out;
  static const std::regex code("`([^`\n]+)`");
  for (auto it = std::sregex_iterator(doc.begin(), doc.end(), code); it != std::sregex_iterator(); ++it) {
    const std::string text = (*it)[1].str();
    if (std::regex_match(text, pattern)) out.insert(text);
  }
  return out;
}

// Every source and build file of the tree, joined; tests/lint is left out (its
// fixtures are made-up code).
std::string all_sources() {
  std::string all;
  for (const char* dir : {"interfaces", "library", "host", "server", "simulator", "tests", "scripts"})
    for (const auto& e : fs::recursive_directory_iterator(kRoot / dir)) {
      const std::string ext = e.path().extension().string();
      const bool source = ext == ".cpp" || ext == ".h" || ext == ".py" || ext == ".txt" || ext == ".sh";
      if (e.is_regular_file() && source && e.path().string().find("/tests/lint/") == std::string::npos)
        all += read_file(e.path());
    }
  return all;
}

// A table, a macro or a name the build or the environment gives.
bool defined(const std::string& sources, const std::string& name) {
  for (const std::string& form :
       {"#define " + name, name + "[]", name + " =", name + "{", "\"" + name + "\"", name + ")"})
    if (sources.find(form) != std::string::npos) return true;
  return false;
}

TEST(DevelopingDoc, EveryPathItNamesExists) {
  const std::string doc = read_file(kRoot / "docs/developing.md");
  ASSERT_FALSE(doc.empty());
  // Paths of the tree: a slash, no placeholder (<name>) and no build output.
  const auto paths = quoted(doc, std::regex(R"([A-Za-z0-9_.-]+(/[A-Za-z0-9_.-]+)+/?)"));
  EXPECT_GT(paths.size(), 20u) << "the recipes name their files";
  for (const std::string& p : paths) {
    if (p.rfind("build", 0) == 0) continue;
    // The examples of a new file the recipes create.
    if (p == "host/camera/formats/raw.cpp") continue;
    EXPECT_TRUE(fs::exists(kRoot / p)) << "docs/developing.md names " << p << ", which is not in the tree";
  }
}

TEST(DevelopingDoc, EveryTableItNamesIsDefined) {
  const std::string doc = read_file(kRoot / "docs/developing.md");
  const auto names =
      quoted(doc, std::regex(R"((quorin_declarations::|quorin::)?(k[A-Z][A-Za-z]+|QUORIN_[A-Z_]+|QCAM_[A-Z_]+))"));
  EXPECT_GT(names.size(), 5u) << "the recipes name their tables";
  const std::string sources = all_sources();
  for (std::string name : names) {
    name = name.substr(name.rfind(':') == std::string::npos ? 0 : name.rfind(':') + 1);
    EXPECT_TRUE(defined(sources, name)) << "docs/developing.md names " << name << ", defined nowhere";
  }
}

}  // namespace
