// Configuration files of the server: the server's own settings and, per
// location, its function code and property values.
//
//   # comment
//   [server]
//   update_period_ms = 1000
//
//   [CAM1]
//   fct_code = 801
//   CAMERA.ID = 0
//   INIT.PATH = "/opt/camera/etc"
//   EXPOSURE = 0.05
//   SHUTTER = 1 0 0 0
//
// One section per location, named by the location, `fct_code` first, then one
// `NAME = value` line per property (NAME is the property's name). Texts are in
// double quotes (escapes \" \\ \n \t \r), four-integer records are four numbers.
// A '#' outside a quoted text starts a comment.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

class EqFct;

namespace varox::config {

// Every problem with a configuration file; the message names the file, the line
// and, where there is one, the property.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Entry {
  std::string name;
  std::string value;  // the value text as written (quotes kept), comment removed
  int line = 0;
};

struct Location {
  std::string name;
  int fct_code = 0;
  int line = 0;  // line of the section header
  std::vector<Entry> entries;  // in file order, fct_code not included
  const Entry* find(const std::string& property) const;
};

struct File {
  std::string path;
  std::map<std::string, std::string> server;  // settings of [server]
  std::map<std::string, int> server_line;     // line of each server setting
  std::vector<Location> locations;            // in file order
  const Location* find(const std::string& location) const;

  // A server setting, or `fallback` when absent; throws ConfigError naming the
  // file and line when the value is not an integer (or not a number).
  int server_int(const std::string& key, int fallback) const;
  double server_double(const std::string& key, double fallback) const;
  std::string server_string(const std::string& key, const std::string& fallback) const;
};

// Parses a file / a text (`path` names it in messages). Throws ConfigError.
File parse_file(const std::string& path);
File parse_text(const std::string& text, const std::string& path);

// Applies a location section to a constructed location (before init()): checks
// the function code and the section name against the location, then sets each
// property through its read_config and finally runs every property's
// conf_process and auto_init. Every unknown property and every value that
// cannot be parsed is reported; when there is any, ConfigError is thrown with
// all of them (one per line) and the location must not be started.
void apply(const Location& section, EqFct& location, const std::string& path);

// The section of a location with its current values (EqFct::write).
std::string write_location(EqFct& location);

// A whole file: the [server] settings, then each location's section.
std::string write_file(const std::map<std::string, std::string>& server,
                       const std::vector<EqFct*>& locations);

// Replaces `path` with `text` atomically: writes a temporary file in the same
// directory, flushes it to disk and renames it over `path`. Throws ConfigError
// when any step fails (the old file then stays as it was).
void save_atomically(const std::string& path, const std::string& text);

}  // namespace varox::config
