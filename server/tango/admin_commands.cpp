#include "admin_commands.h"

#include <signal.h>
#include <tango.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <memory>

#include "camera_device.h"
#include "front_end.h"

namespace camtango {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Every admin command but these (Kill, RestartServer, DevRestart, logging
// targets, polling, locking, Init) changes the server and needs the write
// permission, as writes of the camera devices do.
bool admin_command_reads(const std::string& name) {
  static const char* const reading[] = {
      "state",
      "status",
      "queryclass",
      "querydevice",
      "querysubdevice",
      "queryeventchannelior",
      "querywizardclassproperty",
      "querywizarddevproperty",
      "devpollstatus",
      "getloggingtarget",
      "getlogginglevel",
      "devlockstatus",
      "eventsubscriptionchange",
      "zmqeventsubscriptionchange",
      "eventconfirmsubscription",
  };
  const std::string n = lower(name);
  return std::any_of(std::begin(reading), std::end(reading), [&](const char* r) { return n == r; });
}

namespace {

// An admin command behind the write permission.
class GatedCommand : public Tango::Command {
 public:
  GatedCommand(Tango::Command* inner, std::string where)
      : Tango::Command(inner->get_name().c_str(), inner->get_in_type(), inner->get_out_type(),
                       inner->get_in_type_desc().c_str(), inner->get_out_type_desc().c_str(), inner->get_disp_level()),
        inner_(inner),
        where_(std::move(where)) {}
  CORBA::Any* execute(Tango::DeviceImpl* dev, const CORBA::Any& in) override {
    CameraDevice::check_writable(get_name() + where_);
    return inner_->execute(dev, in);
  }
  bool is_allowed(Tango::DeviceImpl* dev, const CORBA::Any& in) override { return inner_->is_allowed(dev, in); }

 private:
  std::unique_ptr<Tango::Command> inner_;
  std::string where_;
};

// The admin device's Kill as the server's clean stop (values kept, the
// sensor warmed up, the configuration written back) rather than the device
// server's immediate exit: this is how a supervisor such as Starter stops
// the server.
class CleanKill : public Tango::Command {
 public:
  CleanKill() : Tango::Command("Kill", Tango::DEV_VOID, Tango::DEV_VOID, "", "", Tango::OPERATOR) {}
  CORBA::Any* execute(Tango::DeviceImpl*, const CORBA::Any&) override {
    CameraDevice::check_writable("Kill on the admin device");
    if (auto& deliver = context().options.deliver_signal) deliver(SIGTERM);
    return insert();
  }
};

}  // namespace

void gate_admin_commands(Tango::DeviceClass& admin_class) {
  std::vector<Tango::Command*>& commands = admin_class.get_command_list();
  for (Tango::Command*& c : commands) {
    if (admin_command_reads(c->get_name())) continue;
    if (lower(c->get_name()) == "kill") {
      delete c;
      c = new CleanKill();
    } else {
      c = new GatedCommand(c, " on the admin device");
    }
  }
}

void gate_init_command(std::vector<Tango::Command*>& commands) {
  for (Tango::Command*& c : commands)
    if (lower(c->get_name()) == "init") c = new GatedCommand(c, "");
}

}  // namespace camtango
