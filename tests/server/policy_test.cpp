// Request admission rules of the server on their own: Host and Origin
// headers, the token, and the mapping of URL paths to web files.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "http_policy.h"
#include "server_process.h"

using namespace camserver;
namespace fs = std::filesystem;

namespace {

// Calls the policy functions in process, without a server or a socket, mostly through tables of an
// input and the expected verdict. A HostPolicy is built from the bound address and port and then
// judges header strings. Token files and web paths are tested on real files in a ScratchDir,
// because file modes and symbolic links decide the outcome. Some host rows depend on the machine
// the test runs on, so its name is looked up and put in lower case.
std::string own_host_name() {
  char buf[256] = {};
  // The last byte is held back and stays zero, because gethostname need not terminate a name it
  // had to cut.
  gethostname(buf, sizeof buf - 1);
  std::string s = buf;
  // tolower is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(HostPolicy, AcceptsOnlyNamesOfTheBoundAddress) {
  struct Case {
    std::string bind, host;
    bool accepted;
  };
  const std::string me = own_host_name();
  // The port always takes part: a host without one means 80, which is not 8801, and 99999 is
  // beyond the largest port, 65535. An IPv6 address needs its brackets, since in ::1:8801 the port
  // cannot be told from the address.
  const std::vector<Case> cases = {
      // Loopback: the address itself and localhost, on the bound port.
      {"127.0.0.1", "127.0.0.1:8801", true},
      {"127.0.0.1", "localhost:8801", true},
      {"127.0.0.1", " Localhost:8801 ", true},
      {"127.0.0.1", "127.0.0.1:8802", false},
      {"127.0.0.1", "127.0.0.1", false},  // port 80 implied
      {"127.0.0.1", "127.0.0.2:8801", false},
      {"127.0.0.1", "attacker.example:8801", false},
      {"127.0.0.1", "localhost.attacker.example:8801", false},
      {"127.0.0.1", me + ":8801", false},
      {"127.0.0.1", "127.0.0.1:8801:1", false},
      {"127.0.0.1", "127.0.0.1:", false},
      {"127.0.0.1", "127.0.0.1:99999", false},
      {"127.0.0.1", "", false},
      {"::1", "[::1]:8801", true},
      {"::1", "::1:8801", false},
      {"::1", "localhost:8801", true},
      // A specific address: that address and this machine's name.
      {"192.0.2.7", "192.0.2.7:8801", true},
      {"192.0.2.7", me + ":8801", true},
      {"192.0.2.7", "localhost:8801", false},
      {"192.0.2.7", "192.0.2.8:8801", false},
      // Every interface: any address literal, localhost, this machine's name.
      {"0.0.0.0", "10.20.30.40:8801", true},
      {"0.0.0.0", "[fe80::1]:8801", true},
      {"0.0.0.0", "localhost:8801", true},
      {"0.0.0.0", me + ":8801", true},
      {"0.0.0.0", "camera.attacker.example:8801", false},
      {"0.0.0.0", "10.20.30.40:8800", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("bind " + c.bind + ", Host '" + c.host + "'");
    EXPECT_EQ(HostPolicy(c.bind, 8801).accepts_host(c.host), c.accepted);
  }
}

TEST(HostPolicy, OriginsAreCheckedLikeHosts) {
  // An origin adds a scheme to the host rules. https is refused even with the right host and port,
  // a trailing slash is tolerated, and the text "null", which browsers send for an origin they
  // will not name, is no match.
  HostPolicy p("127.0.0.1", 8801);
  EXPECT_TRUE(p.accepts_origin("http://127.0.0.1:8801"));
  EXPECT_TRUE(p.accepts_origin("http://localhost:8801/"));
  EXPECT_FALSE(p.accepts_origin("http://attacker.example:8801"));
  EXPECT_FALSE(p.accepts_origin("https://127.0.0.1:8801"));
  EXPECT_FALSE(p.accepts_origin("null"));
  EXPECT_FALSE(p.accepts_origin("http://127.0.0.1"));
  EXPECT_FALSE(p.accepts_origin(""));
}

TEST(Token, BearerParsingAndComparison) {
  EXPECT_EQ(bearer_token("Bearer abc"), "abc");
  // The scheme is matched without regard to case and blanks around the token are dropped. Anything
  // but a Bearer header with a token gives an empty string.
  EXPECT_EQ(bearer_token("bearer   abc  "), "abc");
  EXPECT_EQ(bearer_token("Basic abc"), "");
  EXPECT_EQ(bearer_token("abc"), "");
  EXPECT_EQ(bearer_token("Bearer "), "");
  EXPECT_TRUE(secret_equals("abc", "abc"));
  EXPECT_FALSE(secret_equals("abd", "abc"));
  EXPECT_FALSE(secret_equals("ab", "abc"));
  EXPECT_FALSE(secret_equals("abcd", "abc"));
  // This pairs with bearer_token, which returns an empty string when no token was sent: two empty
  // strings must not count as a match, or such a request would pass wherever the secret is empty.
  EXPECT_FALSE(secret_equals("", ""));  // an empty secret never matches
}

TEST(Token, FileMustBePrivateAndNotEmpty) {
  servertest::ScratchDir d;
  std::string err;
  // Only the first line counts and the blanks around it are cut, so the result is s3cret and the
  // second line is ignored.
  d.write("ok", "  s3cret \nsecond line\n", 0600);
  EXPECT_EQ(read_token_file(d.file("ok"), &err), "s3cret");
  EXPECT_EQ(err, "");

  struct Case {
    std::string name, text;
    int mode;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{{"open", "s3cret\n", 0644, "accessible to other users"},
                                         {"group", "s3cret\n", 0640, "accessible to other users"},
                                         {"empty", "\n", 0600, "is empty"}}) {
    SCOPED_TRACE(c.name);
    d.write(c.name, c.text, c.mode);
    // Cleared for each case, so that a message from the one before cannot satisfy the check.
    err.clear();
    EXPECT_EQ(read_token_file(d.file(c.name), &err), "");
    EXPECT_THAT(err, ::testing::HasSubstr(c.message));
  }
  err.clear();
  EXPECT_EQ(read_token_file(d.file("absent"), &err), "");
  EXPECT_THAT(err, ::testing::HasSubstr("cannot read"));
}

TEST(StaticFiles, PathsStayInsideTheWebDirectory) {
  servertest::ScratchDir d;
  fs::create_directories(d.file("web/css"));
  fs::create_directories(d.file("web/empty"));
  d.write("web/index.html", "i");
  d.write("web/css/site.css", "c");
  d.write("web/css/index.html", "ci");
  d.write("web/.env", "hidden");
  d.write("outside.txt", "o");
  // One link leads out of the web directory and one stays within it. Only the first may be
  // refused, so the decision has to rest on where a link ends and not on its being a link.
  fs::create_symlink(d.file("outside.txt"), d.file("web/escape.txt"));
  fs::create_symlink(d.file("web/css/site.css"), d.file("web/inside.css"));
  const fs::path root = d.file("web");
  // Results are compared with the canonical root because resolved paths have their links followed:
  // /inside.css comes back as css/site.css, and the scratch directory may itself lie behind a
  // link.
  const fs::path canon = fs::canonical(root);

  struct Case {
    std::string url;
    std::string file;  // relative to the web directory, "" = refused
  };
  // A directory gives its index.html with or without the final slash, and is refused if it has
  // none. The row with the zero byte passes its length, 11 + 1 + 4 = 16, because a string built
  // from the literal alone would end at /index.html and be accepted.
  const std::vector<Case> cases = {
      {"/", "index.html"},
      {"/index.html", "index.html"},
      {"/css/site.css", "css/site.css"},
      {"//css///site.css", "css/site.css"},
      {"/css/", "css/index.html"},
      {"/css", "css/index.html"},
      {"/inside.css", "css/site.css"},
      {"/../outside.txt", ""},
      {"/css/../../outside.txt", ""},
      {"/css/../index.html", ""},  // no ".." at all
      {"/./index.html", ""},
      {"/.env", ""},
      {"/escape.txt", ""},
      {"/empty/", ""},
      {"/missing.html", ""},
      {"/css\\..\\..\\outside.txt", ""},
      {std::string("/index.html\0.png", 16), ""},
      {"index.html", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.url + "'");
    auto r = resolve_static_path(root, c.url);
    if (c.file.empty()) {
      // The streamed *r is evaluated only when the check fails, and then r does hold a path.
      EXPECT_FALSE(r.has_value()) << *r;
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, canon / c.file);
    }
  }
  EXPECT_EQ(content_type_for("a/index.html"), "text/html; charset=utf-8");
  // The extension is compared without regard to case; one that is not known gets the general
  // binary type.
  EXPECT_EQ(content_type_for("app.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("x.bin"), "application/octet-stream");
}

}  // namespace
