// The camera server's HTTP side: the service over the server's locations,
// the routes of the JSON API and the web page, and the transport that
// serves them.
#pragma once

#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "hub.h"

namespace varox {
class Server;
}

namespace camserver {

class Service;

struct ApiOptions {
  std::string bind = "127.0.0.1";
  int port = 0;                    // 0: any free port
  std::string token;               // required for writes when not empty
  std::filesystem::path web_dir;   // empty: no web page
  // Fires a trigger on the camera (the simulator's control interface), or
  // empty when the camera SDK in use has none.
  std::function<void()> fire_trigger;
  // Event-stream clients, the events and printed lines kept per location.
  events::HubOptions events;
  // The readings kept per camera location (GET .../history): one sample per
  // this period (the server's update period), the last hour of them.
  std::int64_t history_period_ms = 1000;
  int png_level = 1;  // zlib level of PNG images (0-9): speed over size for viewing
  // Connections beyond these are answered 503 and closed.
  int max_connections = 1024;
  int max_connections_per_address = 256;
};

class ApiServer {
 public:
  ApiServer(varox::Server& server, ApiOptions options);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Binds the listening socket. False with a message on failure.
  bool bind(std::string* error);
  int port() const { return port_; }
  const std::string& bind_address() const { return opt_.bind; }
  // Serves requests on a thread of its own until stop().
  void start();
  void stop();

  // While set, writes are refused with 503 and this reason (reads go on).
  void refuse_writes(const std::string& reason);

  // The service the routes stand on, for other front ends of the process.
  Service& service();

 private:
  struct Impl;
  ApiOptions opt_;
  int port_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace camserver
