// Reading and saving configuration files: what is read is bounded and comes
// from a regular file; a save keeps the file its owner's (owner, group, mode,
// every hard link) and leaves the old or the new text whole where it can.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "varox/config.h"

namespace varox::config {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string errno_text(int e) { return std::strerror(e); }

// What a file that is not a regular one is, for the refusal.
const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Reads the whole of `fd`, at most `limit` bytes; false when there is more.
bool read_bounded(int fd, std::size_t limit, std::string* out, int* error) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = errno;
      return false;
    }
    if (n == 0) return true;
    if (out->size() + static_cast<std::size_t>(n) > limit) return false;
    out->append(buf, static_cast<std::size_t>(n));
  }
}

// The number of the first line longer than `limit` bytes, 0 when none is.
int long_line(std::string_view text, std::size_t limit) {
  int line = 1;
  for (std::size_t from = 0; from < text.size(); ++line) {
    std::size_t nl = text.find('\n', from);
    if (nl == std::string_view::npos) nl = text.size();
    if (nl - from > limit) return line;
    from = nl + 1;
  }
  return 0;
}

std::string directory_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a save replaces: the target of a symbolic link (followed to its
// end), else the path itself.
std::string save_target(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) throw ConfigError(path + ": the symbolic link points to nothing usable: " + std::strerror(errno));
  std::string r(real);
  std::free(real);
  return r;
}

// Writes all of `text` to `fd` from `offset` on; false with errno set on failure.
bool write_all(int fd, const std::string& text, off_t offset = -1) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = offset < 0
                          ? ::write(fd, text.data() + done, text.size() - done)
                          : ::pwrite(fd, text.data() + done, text.size() - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void sync_directory(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// Rewrites the file itself (its inode, so every hard link and the owner,
// group and mode stay). The room for the new text is taken first, so a full
// disk refuses before a byte changes.
void write_in_place(const std::string& given, const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw ConfigError(given + ": cannot open the file to write it in place: " + errno_text(errno));
  auto bail = [&](const std::string& what, bool touched) {
    const int e = errno;
    ::close(fd);
    throw ConfigError(given + ": " + what + ": " + errno_text(e) +
                      (touched ? "; the file may be incomplete" : "; the old file is kept"));
  };
  if (!text.empty()) {
    const int e = ::posix_fallocate(fd, 0, static_cast<off_t>(text.size()));
    if (e != 0 && e != EOPNOTSUPP && e != EINVAL) {
      errno = e;
      bail("no room to write the file in place", false);
    }
  }
  if (!write_all(fd, text, 0)) bail("cannot write the file in place", true);
  if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0) bail("cannot truncate the file", true);
  if (::fsync(fd) != 0) bail("cannot flush the file", true);
  if (::close(fd) != 0) throw ConfigError(given + ": cannot close the file: " + errno_text(errno));
}

// Writes `text` into a new file beside `path` with `st`'s owner, group and
// mode (or 0644 for a new file) and renames it over `path`. False, with
// nothing changed, when the owner or group cannot be given to the new file.
bool replace_by_rename(const std::string& given, const std::string& path, const std::string& text,
                       const struct stat* st) {
  const std::string dir = directory_of(path);
  std::string tmpl = path + ".tmp.XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) throw ConfigError(given + ": cannot create a temporary file in " + dir + ": " + std::strerror(errno));
  const std::string tmp(name.data());
  auto bail = [&](const std::string& what) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw ConfigError(given + ": " + what + ": " + std::strerror(e) + "; the old file is kept");
  };
  if (st && ::fchown(fd, st->st_uid, st->st_gid) != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return false;
  }
  // After the owner: a change of owner may clear the set-id bits.
  if (::fchmod(fd, st ? st->st_mode & 07777 : 0644) != 0) bail("cannot set the mode of the temporary file");
  if (!write_all(fd, text)) bail("cannot write the temporary file");
  if (::fsync(fd) != 0) bail("cannot flush the temporary file");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw ConfigError(given + ": cannot close the temporary file: " + std::strerror(e) + "; the old file is kept");
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw ConfigError(given + ": cannot replace the file: " + std::strerror(e) + "; the old file is kept");
  }
  sync_directory(dir);
  return true;
}

}  // namespace

std::string_view without_bom(std::string_view text) {
  return text.substr(0, kBom.size()) == kBom ? text.substr(kBom.size()) : text;
}

std::string read_file(const std::string& path) {
  // Non-blocking: opening a FIFO must not wait for a writer before it is refused.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw ConfigError(path + ": cannot open: " + errno_text(errno));
  struct stat st {};
  const bool stated = ::fstat(fd, &st) == 0;
  if (!stated || !S_ISREG(st.st_mode)) {
    const char* kind = stated ? kind_of(st.st_mode) : "unreadable";
    ::close(fd);
    throw ConfigError(path + ": is " + std::string(kind) +
                      ", not a regular file; the configuration is read from a file");
  }
  std::string text;
  int error = 0;
  const bool whole =
      static_cast<std::uintmax_t>(st.st_size) <= kMaxFileBytes && read_bounded(fd, kMaxFileBytes, &text, &error);
  ::close(fd);
  if (error != 0) throw ConfigError(path + ": cannot read: " + errno_text(error));
  if (!whole)
    throw ConfigError(path + ": larger than " + std::to_string(kMaxFileBytes >> 20) +
                      " MiB; a configuration file is a few kilobytes");
  if (const int line = long_line(text, kMaxLineBytes))
    throw ConfigError(path + ":" + std::to_string(line) + ": the line is longer than " +
                      std::to_string(kMaxLineBytes >> 10) + " KiB");
  return text;
}

int remove_stale_temporaries(const std::string& path) {
  const std::string target = save_target(path);
  const std::string dir = directory_of(target);
  const std::string prefix =
      target.substr(target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1) + ".tmp.";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string full = dir + "/" + name;
    struct stat st {};
    if (::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(full.c_str()) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

void save_atomically(const std::string& given, const std::string& text) {
  if (given.empty()) throw ConfigError("save: no file name");
  const std::string path = save_target(given);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    replace_by_rename(given, path, text, nullptr);
    return;
  }
  // A file its owner made read-only stays as it is (even for a superuser,
  // who could replace it).
  if ((st.st_mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0)
    throw ConfigError(given + ": not written back: the file is read-only; the old file is kept");
  if (!S_ISREG(st.st_mode)) throw ConfigError(given + ": not written back: not a regular file; the old file is kept");
  // A file with other names is written through its inode, as is one whose
  // owner or group a new file cannot be given.
  if (st.st_nlink > 1 || !replace_by_rename(given, path, text, &st)) write_in_place(given, path, text);
}

}  // namespace varox::config
