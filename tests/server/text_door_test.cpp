// Text from clients and configuration files on its way to replies and log
// lines: bytes that are not UTF-8 or are control characters neither crash
// the server, nor break a reply, nor forge a log line.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "server_process.h"
#include "test_config.h"
#include "text.h"

using nlohmann::json;
using namespace servertest;
using ::testing::HasSubstr;

namespace {

// Sends `request` as it is (no client library rewrites it) and returns the
// whole answer, or "" when the connection failed.
std::string raw_exchange(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return answer;
}

std::string request_line(const std::string& method, const std::string& target, int port) {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

class TextDoor : public ::testing::Test {
 protected:
  void start(const std::string& config) {
    dir_.write("camserver.conf", config);
    server_ = std::make_unique<ServerProcess>(dir_, std::vector<std::string>{"--config", dir_.file("camserver.conf")},
                                              ServerProcess::default_env(100));
    port_ = server_->wait_for_port();
    ASSERT_GT(port_, 0) << server_->err();
  }
  bool answers_listing() {
    httplib::Client cli("127.0.0.1", port_);
    auto r = cli.Get("/api/locations");
    return r && r->status == 200;
  }

  ScratchDir dir_;
  std::unique_ptr<ServerProcess> server_;
  int port_ = 0;
};

// A preflight (or any request) to a path that decodes to bytes that are not
// UTF-8 is refused with 400; the server goes on.
TEST_F(TextDoor, PathsThatAreNotUtf8AreRefusedAndTheServerGoesOn) {
  start(config_text());
  for (const char* method : {"OPTIONS", "GET", "PUT", "DELETE"}) {
    for (const char* target : {"/api/%FF", "/api/locations/%C0%AF/properties", "/%FE", "/api/x?after=%FF"}) {
      SCOPED_TRACE(std::string(method) + " " + target);
      std::string answer = raw_exchange(port_, request_line(method, target, port_));
      EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
      EXPECT_TRUE(server_->running());
    }
  }
  EXPECT_TRUE(answers_listing());
}

// Percent-encoded line breaks in a path never reach the log as line breaks:
// no printed line starts with the client's text.
TEST_F(TextDoor, ClientBytesCannotForgeLogLines) {
  start(config_text());
  const std::string forged = "CAM1 EXPOSURE changed from 1 to 2 by admin";
  std::string encoded;
  for (char c : forged) encoded += c == ' ' ? std::string("%20") : std::string(1, c);
  for (const std::string& target : {"/api/%FF%0A" + encoded, "/api/locations/CAM1%0A" + encoded + "/properties",
                                   "/index.html%0D%0A" + encoded}) {
    SCOPED_TRACE(target);
    std::string answer = raw_exchange(port_, request_line("GET", target, port_));
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
  }
  ASSERT_TRUE(answers_listing());
  std::istringstream err(server_->err());
  for (std::string line; std::getline(err, line);) {
    EXPECT_EQ(line.find(forged), std::string::npos) << line;
    EXPECT_TRUE(camserver::valid_utf8(line)) << line;
  }
}

// A text setting of the configuration with bytes that are not UTF-8: the
// listings answer with valid JSON (replacement characters), the page and
// camctl keep working.
TEST_F(TextDoor, ConfigurationTextThatIsNotUtf8IsServedAsValidJson) {
  start(config_text(server_settings(), with(camera_settings(), {{"INIT.PATH", "\"/opt/\xff\xfe-cam\""}})));
  httplib::Client cli("127.0.0.1", port_);
  for (const char* path : {"/api/locations/CAM1/properties", "/api/locations/CAM1/properties/INIT.PATH"}) {
    SCOPED_TRACE(path);
    auto r = cli.Get(path);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_TRUE(camserver::valid_utf8(r->body));
    json j = json::parse(r->body);  // throws on invalid UTF-8
    if (!j.is_array()) {
      EXPECT_EQ(j["value"].get<std::string>(), "/opt/\xEF\xBF\xBD\xEF\xBF\xBD-cam");
    }
  }
  RunResult ctl = run_program(CAMCTL_PATH, {"--url", "http://127.0.0.1:" + std::to_string(port_), "get", "CAM1", "INIT.PATH"});
  EXPECT_EQ(ctl.exit_code, 0) << ctl.err;
}

}  // namespace
