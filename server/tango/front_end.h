// The Tango side of camtango: the device server of the process, one device
// per configured location, on top of the service.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace camserver {
class Service;
}

namespace camtango {

struct DeviceEntry {
  std::string device;    // "lab/camera/cam1"
  std::string location;  // "CAM1"
};

struct TangoOptions {
  std::string instance;           // server instance: camtango/<instance> in the database
  bool nodb = false;              // no database: fixed endpoint, devices from the configuration
  std::string host = "127.0.0.1"; // nodb: the endpoint's address
  bool endpoint_given = false;    // --tango-host or --tango-port given: with a database, listen only there
  int port = 0;                   // nodb: the endpoint's port (required there)
  bool writable = false;          // writes and commands through Tango allowed (--tango-writable)
  std::vector<DeviceEntry> devices;
  // Takes the simulated camera away (true) or brings it back, when the
  // camera SDK is the simulator and the operator asked for the command; else
  // empty and the device has no SimulateDisconnect command.
  std::function<void(bool)> simulate_disconnect;
  // Handles a signal the device server received in place of the server.
  std::function<void(int)> deliver_signal;
};

// What the device classes find when Tango builds the devices.
struct FrontEndContext {
  camserver::Service* service = nullptr;
  TangoOptions options;
};
FrontEndContext& context();

class TangoFrontEnd {
 public:
  TangoFrontEnd(camserver::Service& service, TangoOptions options);
  ~TangoFrontEnd();
  TangoFrontEnd(const TangoFrontEnd&) = delete;
  TangoFrontEnd& operator=(const TangoFrontEnd&) = delete;

  // Creates the devices and serves requests on a thread of its own. False
  // with a message when the device server cannot start (no database, port
  // taken, a device of the database that no location configures).
  bool start(const std::string& program, std::string* error);
  // The address clients use for a device in no-database mode.
  std::string device_url(const std::string& device) const;

 private:
  std::vector<std::string> tango_argv(const std::string& program) const;
  bool started_ = false;
  std::unique_ptr<struct RunThread> run_;
};

}  // namespace camtango
