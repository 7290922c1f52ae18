// What the frame stream may bind: one endpoint, loopback unless allowed
// beyond, ipc:// only in the socket directory and never over another file.
#include "stream_endpoint.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "varox/camera_server.h"

namespace {

namespace fs = std::filesystem;
using varox::detail::confine_stream_endpoint;
using varox::detail::parse_stream_endpoint;

TEST(StreamEndpoint, OneEndpointOnLoopbackUnlessRemote) {
  const struct {
    const char* endpoint;
    bool remote, ok;
  } cases[] = {
      {"tcp://127.0.0.1:5555", false, true},
      {"tcp://127.3.2.1:*", false, true},
      {"tcp://localhost:5555", false, true},
      {"tcp://lo:5555", false, true},
      {"tcp://[::1]:5555", false, true},
      {"tcp://[::ffff:127.0.0.1]:5555", false, true},
      {"inproc://cam", false, true},
      // lists and source addresses would bind more than the address checked
      {"tcp://127.0.0.1:5555;0.0.0.0:5556", false, false},
      {"tcp://127.0.0.1:5555;0.0.0.0:5556", true, false},
      {"tcp://127.0.0.1:5555,tcp://0.0.0.0:5556", true, false},
      {"tcp://127.0.0.1:5555 ", false, false},
      // a name that merely starts like a loopback address is another host
      {"tcp://127.0.0.1.example.org:5555", false, false},
      {"tcp://127.evil:5555", false, false},
      {"tcp://*:5555", false, false},
      {"tcp://*:5555", true, true},
      {"tcp://0.0.0.0:5555", false, false},
      {"tcp://eth0:5555", false, false},
      {"tcp://192.0.2.7:5555", true, true},
      {"tcp://[::]:5555", false, false},
      {"tcp://[127.0.0.1]:5555", true, false},
      {"tcp://127.0.0.1", false, false},
      {"tcp://127.0.0.1:", false, false},
      {"tcp://127.0.0.1:0", false, false},
      {"tcp://127.0.0.1:65536", false, false},
      {"tcp://127.0.0.1:55x", false, false},
      {"tcp://::1:5555", true, false},
      {"udp://127.0.0.1:5555", false, false},
      {"inproc://", false, false},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(confine_stream_endpoint(c.endpoint, c.remote, &error), c.ok)
        << c.endpoint << " remote " << c.remote << ": " << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty()) << c.endpoint;
    }
  }
  // The check of a written value refuses what can never be bound.
  std::string error;
  EXPECT_FALSE(parse_stream_endpoint("tcp://127.0.0.1:1;0.0.0.0:2", nullptr, &error));
  EXPECT_EQ(error, "the endpoint is one endpoint (no list, no source address, no blanks)");
}

class StreamSocketDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/stream_endpoint_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    varox::Server::instance().set_data_dir(dir_ + "/data");
    varox::set_stream_socket_dir("");
  }
  void TearDown() override {
    varox::set_stream_socket_dir("");
    fs::remove_all(dir_);
  }
  std::string dir_;
};

// ipc:// binds remove what is at the path: only names in the socket
// directory are taken, and never a file that is no socket.
TEST_F(StreamSocketDir, IpcOnlyInTheSocketDirectoryAndNeverOverAFile) {
  const std::string sockets = dir_ + "/data/sockets";
  const std::string config = dir_ + "/cam.conf";
  std::ofstream(config) << "[server]\n";
  std::string error;
  EXPECT_TRUE(confine_stream_endpoint("ipc://" + sockets + "/cam", false, &error)) << error;
  EXPECT_TRUE(fs::is_directory(sockets));  // made when first needed
  std::ofstream(sockets + "/notes.txt") << "keep me\n";
  fs::create_directory(sockets + "/sub");
  fs::create_symlink(config, sockets + "/link");
  fs::create_symlink(dir_, sockets + "/up");
  const std::string refused[] = {
      "ipc://" + config,                    // outside: the configuration file
      "ipc://" + sockets + "/notes.txt",    // inside, but a file
      "ipc://" + sockets + "/link",         // a link to a file outside
      "ipc://" + sockets + "/up/cam.conf",  // through a link out of the directory
      "ipc://" + sockets + "/../cam.conf",  // dot-dot
      "ipc://" + sockets + "/sub/cam",      // a directory below
      "ipc://" + sockets,                   // the directory itself
      "ipc://cam",                          // relative
      "ipc://@abstract",
      "ipc://" + sockets + "/" + std::string(120, 'x'),
  };
  for (const std::string& e : refused) {
    EXPECT_FALSE(confine_stream_endpoint(e, true, &error)) << e;
    EXPECT_FALSE(error.empty());
  }
  EXPECT_TRUE(fs::is_regular_file(config));
  EXPECT_TRUE(fs::is_regular_file(sockets + "/notes.txt"));

  // A socket left by an earlier run is taken again.
  const std::string stale = sockets + "/stale";
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", stale.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(fd);
  EXPECT_TRUE(confine_stream_endpoint("ipc://" + stale, false, &error)) << error;

  // A directory the configuration names instead.
  fs::create_directory(dir_ + "/run");
  varox::set_stream_socket_dir(dir_ + "/run");
  EXPECT_TRUE(confine_stream_endpoint("ipc://" + dir_ + "/run/cam", false, &error)) << error;
  EXPECT_FALSE(confine_stream_endpoint("ipc://" + sockets + "/cam", false, &error));
}

}  // namespace
