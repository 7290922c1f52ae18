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
// `NAME = value` line per property (NAME is the property's name) or front-end
// setting of the location (`tango_device`). Texts are in
// double quotes (escapes \" \\ \n \t \r), four-integer records are four numbers.
// A '#' outside a quoted text starts a comment.
#pragma once

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class EqFct;
class D_fct;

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
  // Settings of the location for the server's front ends rather than for a
  // property (`tango_device = lab/camera/cam1`), by key; not in `entries`.
  std::map<std::string, Entry> settings;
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

// Bounds of what is read as a configuration file.
constexpr std::size_t kMaxFileBytes = 4u << 20;
constexpr std::size_t kMaxLineBytes = 64u << 10;

// The text of a configuration file as it is stored (a UTF-8 byte-order mark
// included). Throws ConfigError naming the file when it is not a regular
// file (a FIFO, a device, a directory), is larger than kMaxFileBytes, holds a
// line longer than kMaxLineBytes or cannot be read. Never blocks on a FIFO.
std::string read_file(const std::string& path);
// `text` without a leading UTF-8 byte-order mark.
std::string_view without_bom(std::string_view text);

// Parses a file / a text (`path` names it in messages). Throws ConfigError.
File parse_file(const std::string& path);
File parse_text(const std::string& text, const std::string& path);

// Applies a location section to a constructed location (before init()): checks
// the function code and the section name against the location, then sets each
// property through its read_config and finally runs every property's
// conf_process and auto_init. Every unknown property and every value that
// cannot be parsed is reported; when there is any, ConfigError is thrown with
// all of them (one per line) and the location must not be started. A line
// setting a read-only property is an error too; a value outside its
// property's bounds is kept with a warning line (file, line, value, bounds):
// the camera may widen the bounds at bring-up. Camera parameters the section
// does not set are limited to their bounds.
void apply(const Location& section, EqFct& location, const std::string& path);

// Whether a camera parameter's value in force is within its bounds (other
// properties have none); `bounds` gets them as text ("1 ... 64").
bool within_bounds(D_fct* p, std::string* bounds);
// The same for a value text of the property's kind (false when it is no value).
bool text_within_bounds(D_fct* p, const std::string& text, std::string* bounds);
// The value in force limited to the bounds, as value text ("" without bounds).
std::string limited_text(D_fct* p);

// The section of a location with its current values (EqFct::write).
std::string write_location(EqFct& location);

// A whole file: the [server] settings, then each location's section.
std::string write_file(const std::map<std::string, std::string>& server,
                       const std::vector<EqFct*>& locations);

// Values by location section, then by property name (value texts as in a file).
using SectionValues = std::map<std::string, std::map<std::string, std::string>>;

// The configuration `text` with values written in place: a `NAME = value`
// line of a section in `values` whose value differs gets the new value; its
// comment, spacing and position stay. A property of `additions` that has no
// line in its section is added after the section's last setting. Every other
// byte of the text is kept.
std::string update_values(const std::string& text, const SectionValues& values, const SectionValues& additions = {});

// Whether two value texts mean the same value (numbers compared as numbers,
// so "0.050" equals "5e-2", texts compared unquoted).
bool same_value(const std::string& a, const std::string& b);

// The shortest plain decimal that reads back as the same float: 0.02f gives
// "0.02", 2.0f gives "2", 1e-6f gives "0.000001".
std::string plain_decimal(float v);

// Removes temporary files that an interrupted save_atomically of `path` left
// (`<path>.tmp.XXXXXX`, regular files only). Returns how many were removed.
int remove_stale_temporaries(const std::string& path);

// Replaces `path` with `text` atomically: writes a temporary file in the same
// directory, flushes it to disk and renames it over `path`. Throws ConfigError
// when any step fails (the old file then stays as it was). A symbolic link is
// followed: its target is replaced and the link stays. A file without write
// permission is not replaced. The new file gets the owner, group and mode of
// the old one; a file with several hard links, or one whose owner or group
// cannot be given to a new file, is written in place instead (its inode
// kept, the room for the text taken before a byte changes).
void save_atomically(const std::string& path, const std::string& text);

}  // namespace varox::config
