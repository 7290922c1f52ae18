// The configuration written back when the server stops, kept as its owner
// wrote it: only values that differ from the file are replaced, in place.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "varox/config.h"

class D_fct;
class EqFct;

namespace varox {
class ChangeSubscription;
}

namespace camserver {

// Value texts of a location's writable properties as they go into the file:
// the request a camera parameter has not applied yet, else the value in force;
// floats as the shortest plain decimal that reads back the same.
std::map<std::string, std::string> file_values(EqFct& location);

// Makes `text` (a value text of the property's kind) the property's request;
// false for a property that takes no requests or a text that is no value.
bool request_value(D_fct* p, const std::string& text);

class WriteBack {
 public:
  // `file` as loaded (its text is read again at the stop); `locations` in the
  // order of its sections, configured, not yet started.
  WriteBack(varox::config::File file, std::vector<EqFct*> locations);
  ~WriteBack();

  // From the main loop. Once a camera location is up, a configured value its
  // bound refused before bring-up is requested again when the final bound
  // admits it (one line either way; a value still refused keeps its line in
  // the file while the camera uses its limit), and the values after bring-up are
  // recorded: a property without a line in the file gets one at the stop only
  // when its value changed since then.
  void tick();

  // The file text with the values to keep.
  std::string text() const;

 private:
  struct Deferred {
    std::string location, name, value;
    int line = 0;
    std::string limited;  // what the bound before bring-up made of it
  };
  void follow_up(EqFct& loc);

  varox::config::File file_;
  std::string loaded_text_;
  std::vector<EqFct*> locations_;
  std::vector<Deferred> deferred_;
  varox::config::SectionValues baseline_;  // values once up, by location
  varox::config::SectionValues limited_;   // configured values out of the camera's bounds: the value used
  // Client writes before the baseline was recorded (it holds their values):
  // those properties are compared with the values as configured instead.
  varox::config::SectionValues configured_;
  std::map<std::string, std::unique_ptr<varox::ChangeSubscription>> early_writes_;
  std::map<std::string, std::set<std::string>> written_early_;
};

}  // namespace camserver
