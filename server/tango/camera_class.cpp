// The Tango class of the camera devices: its commands and the creation of one
// device per configured location.
#include <signal.h>
#include <tango.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "admin_commands.h"
#include "camera_device.h"
#include "front_end.h"
#include "varox/clock.h"

namespace camtango {

namespace {

constexpr const char* kClassName = "QuorinCamera";

class CameraCommand : public Tango::Command {
 public:
  using Fn = std::function<CORBA::Any*(Tango::Command&, CameraDevice&, const CORBA::Any&)>;
  CameraCommand(const char* name, Tango::CmdArgType in, Tango::CmdArgType out, const char* in_desc,
                const char* out_desc, Fn fn)
      : Tango::Command(name, in, out, in_desc, out_desc, Tango::OPERATOR), fn_(std::move(fn)) {}
  CORBA::Any* execute(Tango::DeviceImpl* dev, const CORBA::Any& in) override {
    return fn_(*this, *static_cast<CameraDevice*>(dev), in);
  }
  bool is_allowed(Tango::DeviceImpl*, const CORBA::Any&) override { return true; }

 private:
  Fn fn_;
};

// A command without argument or result.
Tango::Command* void_command(const char* name, const char* what, std::function<void(CameraDevice&)> fn) {
  return new CameraCommand(name, Tango::DEV_VOID, Tango::DEV_VOID, "", what,
                           [fn](Tango::Command& c, CameraDevice& d, const CORBA::Any&) {
                             fn(d);
                             return c.insert();
                           });
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The signals on which the device server would end the process at once.
constexpr int kServerSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

class CameraClass : public Tango::DeviceClass {
 public:
  explicit CameraClass(std::string& name) : Tango::DeviceClass(name) {
    for (int sig : kServerSignals) register_signal(sig);
  }

  // The device server's signal thread lands here. The server handles the
  // signal as its own (a stop is the clean stop, which ends the process);
  // this call never returns, since the device server would end the process
  // right after it. Later signals reach the server's own handlers.
  void signal_handler(long signo) override {
    if (auto& deliver = context().options.deliver_signal) deliver(static_cast<int>(signo));
    for (;;) varox::clock::sleep_us(static_cast<std::int64_t>(3600e6 * varox::clock::scale()));
  }

  void command_factory() override {
    gate_init_command(command_list);  // the class's own Init, there before ours
    command_list.push_back(void_command("Start", "switches the acquisition on", [](CameraDevice& d) { d.start_acquisition(true); }));
    command_list.push_back(void_command("Stop", "switches the acquisition off", [](CameraDevice& d) { d.start_acquisition(false); }));
    command_list.push_back(void_command("TakeBackground", "takes a background (calibration) image",
                                        [](CameraDevice& d) { d.take_background(); }));
    command_list.push_back(void_command("Trigger", "fires a software trigger", [](CameraDevice& d) { d.trigger(); }));
    command_list.push_back(new CameraCommand("Snap", Tango::DEV_VOID, Tango::DEV_ULONG, "",
                                             "frame counter of the image taken",
                                             [](Tango::Command& c, CameraDevice& d, const CORBA::Any&) {
                                               return c.insert(d.snap());
                                             }));
    if (context().options.simulate_disconnect) {
      command_list.push_back(new CameraCommand(
          "SimulateDisconnect", Tango::DEV_BOOLEAN, Tango::DEV_VOID, "true: the simulated camera goes away; false: it comes back", "",
          [](Tango::Command& c, CameraDevice& d, const CORBA::Any& in) {
            Tango::DevBoolean gone = false;
            c.extract(in, gone);
            d.simulate_disconnect(gone);
            return c.insert();
          }));
    }
  }

  void attribute_factory(std::vector<Tango::Attr*>&) override {}  // every attribute is the device's own

  void device_factory(const Tango::DevVarStringArray* names) override {
    const FrontEndContext& ctx = context();
    for (CORBA::ULong i = 0; i < names->length(); ++i) {
      const std::string name = (*names)[i].in();
      auto entry = std::find_if(ctx.options.devices.begin(), ctx.options.devices.end(),
                                [&](const DeviceEntry& s) { return lower(s.device) == lower(name); });
      if (entry == ctx.options.devices.end()) {
        Tango::Except::throw_exception("CAM_NOT_CONFIGURED",
                                       "device " + name + " is registered for this server, but no location of the "
                                       "configuration names it (tango_device)",
                                       "CameraClass::device_factory");
      }
      auto* dev = new CameraDevice(this, name, *ctx.service, entry->location);
      device_list.push_back(dev);
      if (Tango::Util::_UseDb && !Tango::Util::_FileDb)
        export_device(dev);
      else
        export_device(dev, name.c_str());
    }
  }
};

}  // namespace

}  // namespace camtango

// The device server's class list: one class. The admin device (this) is
// built, not yet exported: its commands are gated first.
void Tango::DServer::class_factory() {
  camtango::gate_admin_commands(*get_device_class());
  std::string name = camtango::kClassName;
  add_class(new camtango::CameraClass(name));
}
