// The Tango device of one camera location: every property as an attribute,
// the newest image, State and Status, the camera commands, and change events
// from the location's change notifications.
#pragma once

#include <tango.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "kinds.h"
#include "names.h"
#include "state.h"

#include "varox/bcam_base.h"
#include "varox/changes.h"

namespace camserver {
class Service;
}  // namespace camserver

namespace camtango {

// Attribute names of the device itself (besides one per property).
inline constexpr const char* kImageAttr = "IMAGE";
inline constexpr const char* kSpectrumAttr = "SPECTRUM";
inline constexpr const char* kImageFrameAttr = "IMAGE_FRAME";
// The exposure time's declared key (Snap waits according to it).
inline constexpr const char* kExposureKey = "exposure_s";

class CameraDevice : public TANGO_BASE_CLASS {
 public:
  CameraDevice(Tango::DeviceClass* cls, const std::string& name, camserver::Service& service,
               std::string location);
  ~CameraDevice() override;

  void init_device() override;
  void delete_device() override;
  Tango::DevState dev_state() override;
  Tango::ConstDevString dev_status() override;

  const std::string& location() const { return location_; }

  // Attribute access (called by Tango under the device's monitor).
  void read_property(const std::string& attr, Tango::Attribute& a);
  void write_property(const std::string& attr, Tango::WAttribute& w);
  void read_image(Tango::Attribute& a, bool spectrum);
  void read_image_frame(Tango::Attribute& a);

  // Commands.
  void start_acquisition(bool on);
  Tango::DevULong snap();
  void take_background();
  void trigger();
  void simulate_disconnect(bool gone);

  // Throws DevFailed (CAM_FORBIDDEN) unless camtango was started with writes
  // through Tango allowed; `what` names the refused write or command.
  static void check_writable(const std::string& what);

 private:
  struct Binding {
    std::string property;
    std::string id;  // its declared key, or its name (quality.h)
    std::string attribute;
    AttrShape shape;
    bool writable = false;
    std::string min, max;  // bounds in force on the attribute ("" none)
    AttrValue value;       // the value being sent
    bool has_sent = false;  // a change event went out
    nlohmann::json sent;    // the value and quality of the last one
    Tango::AttrQuality sent_quality = Tango::ATTR_VALID;
  };

  nlohmann::json property_answer(const std::string& property);  // throws DevFailed on a refusal
  std::string property_named(const std::string& id) const;      // the name of the property with that id
  nlohmann::json values_of(const std::vector<std::string>& ids);  // id -> value, of those the service has
  Tango::AttrQuality quality_of(const Binding& b, const nlohmann::json& prop);
  void wait_for_outcome(varox::ChangeSubscription& watch, const std::string& property, const nlohmann::json& answer);
  void image_loop();
  void push_image(const varox::LatestImage& img);
  void sync_attributes();   // adds and removes attributes to match the property set
  void add_binding(const nlohmann::json& described);
  void update_bounds(Binding& b, const nlohmann::json& prop);
  void push_value(Binding& b);
  void event_loop();
  void note_line(const std::string& text);
  void push_changes(const std::vector<std::string>& properties, bool lines, bool lost);
  std::string client_text();
  void write_named(const std::string& property, const nlohmann::json& value);

  camserver::Service& svc_;
  const std::string location_;
  NameMap names_;
  std::map<std::string, std::unique_ptr<Binding>> bindings_;  // by property, under the device monitor
  std::string status_;                                         // returned by dev_status()
  Tango::DevState last_state_ = Tango::UNKNOWN;

  std::mutex line_mx_;
  std::string last_line_;
  bool missing_triggers_ = false;

  std::shared_ptr<varox::ChangeSubscription> sub_;
  std::atomic<bool> stopping_{false};
  std::thread events_;
  std::thread images_;
  Tango::DevULong pushed_frame_ = 0;  // IMAGE_FRAME as its change event sends it
  AttrValue image_frame_;
  std::vector<Tango::DevUShort> image_;
  Tango::DevULong frame_ = 0;
};

}  // namespace camtango
