#include "varox/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "internal.h"
#include "varox/eq_fct.h"
#include "varox/printing.h"

namespace varox::config {

namespace {

[[noreturn]] void fail(const std::string& path, int line, const std::string& msg) {
  throw ConfigError(path + ":" + std::to_string(line) + ": " + msg);
}

// The line without its comment; throws on an unterminated text.
std::string strip_comment(const std::string& line, const std::string& path, int lineno) {
  bool in_quotes = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (in_quotes) {
      if (c == '\\') ++i;
      else if (c == '"') in_quotes = false;
    } else if (c == '"') {
      in_quotes = true;
    } else if (c == '#') {
      return line.substr(0, i);
    }
  }
  if (in_quotes) fail(path, lineno, "text not closed by a double quote");
  return line;
}

bool has_blank(std::string_view s) { return s.find_first_of(" \t") != std::string_view::npos; }

}  // namespace

const Entry* Location::find(const std::string& property) const {
  for (const Entry& e : entries)
    if (e.name == property) return &e;
  return nullptr;
}

const Location* File::find(const std::string& location) const {
  for (const Location& l : locations)
    if (l.name == location) return &l;
  return nullptr;
}

int File::server_int(const std::string& key, int fallback) const {
  auto it = server.find(key);
  if (it == server.end()) return fallback;
  int v = 0;
  std::string err;
  if (!detail::parse_int(it->second, &v, &err)) fail(path, server_line.at(key), "server setting " + key + ": " + err);
  return v;
}

double File::server_double(const std::string& key, double fallback) const {
  auto it = server.find(key);
  if (it == server.end()) return fallback;
  float v = 0;
  std::string err;
  if (!detail::parse_float(it->second, &v, &err)) fail(path, server_line.at(key), "server setting " + key + ": " + err);
  return v;
}

std::string File::server_string(const std::string& key, const std::string& fallback) const {
  auto it = server.find(key);
  if (it == server.end()) return fallback;
  std::string_view t = detail::trim(it->second);
  if (!t.empty() && t.front() == '"') {
    std::string v, err;
    if (!detail::unquote(t, &v, &err)) fail(path, server_line.at(key), "server setting " + key + ": " + err);
    return v;
  }
  return std::string(t);
}

File parse_text(const std::string& text, const std::string& path) {
  File f;
  f.path = path;
  enum { none, server, location } where = none;
  bool seen_server = false;
  std::set<std::string> names;  // properties of the current location section
  std::istringstream in(text);
  std::string raw;
  int lineno = 0;
  while (std::getline(in, raw)) {
    ++lineno;
    std::string stripped = strip_comment(raw, path, lineno);
    std::string_view line = detail::trim(stripped);
    if (line.empty()) continue;
    if (line.front() == '[') {
      if (line.back() != ']') fail(path, lineno, "section header needs a closing ']'");
      std::string_view name = detail::trim(line.substr(1, line.size() - 2));
      if (name.empty() || has_blank(name) || name.find_first_of("[]") != std::string_view::npos)
        fail(path, lineno, "bad section name \"" + std::string(name) + "\"");
      if (where == location && f.locations.back().fct_code == 0 && names.empty())
        fail(path, f.locations.back().line,
             "section [" + f.locations.back().name + "] has no fct_code");
      if (name == "server") {
        if (seen_server) fail(path, lineno, "second [server] section");
        seen_server = true;
        where = server;
      } else {
        if (f.find(std::string(name))) fail(path, lineno, "second section [" + std::string(name) + "]");
        Location l;
        l.name = std::string(name);
        l.line = lineno;
        f.locations.push_back(std::move(l));
        names.clear();
        where = location;
      }
      continue;
    }
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) fail(path, lineno, "expected NAME = value or [section]");
    std::string key(detail::trim(line.substr(0, eq)));
    std::string value(detail::trim(line.substr(eq + 1)));
    if (key.empty()) fail(path, lineno, "a setting without a name");
    if (has_blank(key)) fail(path, lineno, "bad name \"" + key + "\" (names have no blanks)");
    if (value.empty()) fail(path, lineno, "property " + key + ": no value after '='");
    if (where == none) fail(path, lineno, "property " + key + ": setting outside a section");
    if (where == server) {
      if (f.server.count(key)) fail(path, lineno, "server setting " + key + " given twice");
      f.server[key] = value;
      f.server_line[key] = lineno;
      continue;
    }
    Location& l = f.locations.back();
    if (key == "fct_code") {
      if (l.fct_code != 0 || !names.empty())
        fail(path, lineno, "fct_code must be the first setting of section [" + l.name + "], and only once");
      std::string err;
      int code = 0;
      if (!detail::parse_int(value, &code, &err)) fail(path, lineno, "fct_code: " + err);
      if (code <= 0) fail(path, lineno, "fct_code: must be a positive function code");
      l.fct_code = code;
      continue;
    }
    if (l.fct_code == 0)
      fail(path, lineno, "property " + key + ": section [" + l.name + "] must start with fct_code");
    if (!names.insert(key).second)
      fail(path, lineno, "property " + key + ": given twice in section [" + l.name + "]");
    l.entries.push_back(Entry{key, value, lineno});
  }
  if (where == location && f.locations.back().fct_code == 0)
    fail(path, f.locations.back().line, "section [" + f.locations.back().name + "] has no fct_code");
  return f;
}

File parse_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ConfigError(path + ": cannot open: " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw ConfigError(path + ": cannot read");
  return parse_text(ss.str(), path);
}

void apply(const Location& section, EqFct& location, const std::string& path) {
  std::vector<std::string> errors;
  auto err = [&](int line, const std::string& msg) {
    errors.push_back(path + ":" + std::to_string(line) + ": " + msg);
  };
  if (section.fct_code != location.fct_code()) {
    err(section.line, "section [" + section.name + "] has fct_code " + std::to_string(section.fct_code) +
                          ", the location has " + std::to_string(location.fct_code()));
  }
  if (location.name().empty()) {
    location.set_name(section.name);
  } else if (location.name() != section.name) {
    err(section.line, "section [" + section.name + "] applied to location " + location.name());
  }
  if (errors.empty()) {
    for (const Entry& e : section.entries) {
      D_fct* p = location.find_property(e.name);
      if (!p) {
        err(e.line, "property " + e.name + ": location [" + section.name + "] has no such property");
        continue;
      }
      std::string why;
      bool ok = false;
      try {
        ok = p->read_config(e.value, &why);
      } catch (const std::exception& ex) {
        printtostderr("read", ex.what(), 2147483648u);
        why = ex.what();
      }
      if (!ok) err(e.line, "property " + e.name + ": " + (why.empty() ? "value not accepted" : why));
    }
  }
  if (!errors.empty()) {
    std::string msg;
    for (const auto& m : errors) msg += (msg.empty() ? "" : "\n") + m;
    throw ConfigError(msg);
  }
  for (D_fct* p : location.properties()) p->conf_process(&location, 0);
  for (D_fct* p : location.properties()) p->auto_init();
}

std::string write_location(EqFct& location) {
  std::ostringstream os;
  location.write(os);
  return os.str();
}

std::string write_file(const std::map<std::string, std::string>& server,
                       const std::vector<EqFct*>& locations) {
  std::ostringstream os;
  os << "[server]\n";
  for (const auto& [k, v] : server) os << k << " = " << v << '\n';
  for (EqFct* l : locations) {
    if (!l) continue;
    os << '\n';
    l->write(os);
  }
  return os.str();
}

void save_atomically(const std::string& path, const std::string& text) {
  if (path.empty()) throw ConfigError("save: no file name");
  std::string dir = ".";
  if (auto slash = path.rfind('/'); slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
  std::string tmpl = path + ".tmp.XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) throw ConfigError(path + ": cannot create a temporary file: " + std::strerror(errno));
  std::string tmp(name.data());
  auto bail = [&](const std::string& what) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw ConfigError(path + ": " + what + ": " + std::strerror(e));
  };
  struct stat st{};
  mode_t mode = 0644;
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (::fchmod(fd, mode) != 0) bail("cannot set the mode of the temporary file");
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      bail("cannot write the temporary file");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) bail("cannot flush the temporary file");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw ConfigError(path + ": cannot close the temporary file: " + std::strerror(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw ConfigError(path + ": cannot replace the file: " + std::strerror(e));
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace varox::config
