// Command line and [server] settings of camserver.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "varox/config.h"
#include "varox/printing.h"

namespace camserver {

constexpr int kDefaultPort = 8801;

struct CommandLine {
  std::string config_file;
  std::optional<int> port;
  std::optional<std::string> bind;
  std::optional<std::string> data_dir;
  std::optional<std::string> token_file;
  std::optional<long long> frames;
  std::optional<double> seconds;
  bool describe = false;
  int describe_fct_code = 801;
  bool help = false;
  varox::LogFormat log_format = varox::LogFormat::text;
};

// Parses argv. False with a message on a usage error.
bool parse_command_line(int argc, char** argv, CommandLine* out, std::string* error);
const char* usage_text();

// The server's own settings: [server] keys of the configuration, then the
// command line on top.
struct Settings {
  int update_period_ms = 1000;
  std::string bind = "127.0.0.1";
  int port = kDefaultPort;
  std::string data_dir = "data";
  std::string token_file;   // empty: no token, writes open to every accepted client
  std::string plugin_dir;   // empty: ../lib beside the executable
  std::string web_dir;      // empty: the built-in default
  double shutdown_timeout_s = 1800;  // longest wait for the sensor to warm up
  int event_clients = 32;     // event streams open at a time
  int event_clients_per_address = 0;  // of those from one client address (0: a quarter)
  int event_backlog = 4096;   // events each location keeps for slow and returning clients
  int log_lines = 500;        // printed lines each location keeps
  int png_level = 1;          // zlib level of PNG images: speed over size for viewing
  int max_connections = 1024;             // HTTP connections open at a time
  int max_connections_per_address = 256;  // of those from one client address
  std::string stream_socket_dir;          // empty: "sockets" in the data directory
  int frame_memory_mib = 256;  // each camera location's frame pipeline: files half, stream half
  int compression_threads = 0;  // each location's compression threads for compressed files (0: from the cores)
};

// Applies the [server] settings of a configuration. Relative paths are taken
// relative to the configuration file's directory. False with a message naming
// the file, line and key on an unknown key or a value that is not valid.
bool apply_server_section(const varox::config::File& file, Settings* s, std::string* error);
void apply_command_line(const CommandLine& cl, Settings* s);

}  // namespace camserver
