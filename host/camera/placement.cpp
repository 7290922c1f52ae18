// Atomic placement of files: written under a temporary name in the final
// directory, then linked or renamed into place.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "image_writer.h"

namespace fs = std::filesystem;

namespace varox::detail {

namespace {

// `path` with "_n" in front of its extension.
std::string numbered(const std::string& path, int n) {
  // Number 0 leaves the path unchanged; "/d/a.tif" with 2 becomes "/d/a_2.tif". Only the last
  // extension is split off, so "a.b.tif" with 1 becomes "a.b_1.tif".
  if (n == 0) return path;
  fs::path p(path);
  return (p.parent_path() / (p.stem().string() + "_" + std::to_string(n) + p.extension().string())).string();
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace

PlacedFile::PlacedFile(std::string path, bool replace) : path_(std::move(path)), replace_(replace) {}

// An empty tmp_ means the file was placed, so nothing is left to remove; keep_ spares a temporary
// file that could not be given its final name.
PlacedFile::~PlacedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!tmp_.empty() && !keep_) ::unlink(tmp_.c_str());
}

bool PlacedFile::open(std::string* error) {
  std::error_code ec;
  const fs::path dir = fs::path(path_).parent_path();
  if (!dir.empty()) fs::create_directories(dir, ec);
  if (ec || (!dir.empty() && !fs::is_directory(dir, ec))) {
    *error = "cannot create the directory " + dir.string() + ": " + (ec ? ec.message() : "not a directory");
    return false;
  }
  // Sharing the directory of path_ keeps both names on one file system, which rename() and link()
  // need. mkstemp() overwrites the six X's in place, hence the mutable string.
  std::string tmp = path_ + ".part.XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    *error = "cannot create " + path_ + ": " + errno_text();
    return false;
  }
  ::fchmod(fd, 0644);
  // The members are set only once the file exists, so a failed open() leaves the destructor
  // nothing to close or delete.
  fd_ = fd;
  tmp_ = std::move(tmp);
  return true;
}

bool PlacedFile::write_all(const void* bytes, std::size_t n, std::string* error) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  while (n > 0) {
    // write() may take fewer bytes than asked, so the loop advances by what was accepted.
    ssize_t w = ::write(fd_, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      *error = "cannot write " + path_ + ": " + (w < 0 ? errno_text() : std::string("nothing written"));
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool PlacedFile::follow(std::string* error) {
  // Opened before the old descriptor is closed, so on failure fd_ stays as it was. The new one is
  // read-only and starts at offset 0.
  const int fd = ::open(tmp_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + tmp_ + ": " + errno_text();
    return false;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return true;
}

bool PlacedFile::commit(std::string* error) {
  if (fd_ >= 0) {
    int r = ::close(fd_);
    // Cleared even when close() fails, so that the destructor does not close the same number
    // again.
    fd_ = -1;
    if (r != 0) {
      *error = "cannot write " + path_ + ": " + errno_text();
      return false;
    }
  }
  if (replace_) {
    if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
      *error = "cannot move the file into place as " + path_ + ": " + errno_text();
      return false;
    }
    placed_ = path_;
    tmp_.clear();
    return true;
  }
  return link_into_place(path_, error);
}

bool PlacedFile::keep_incomplete(std::string* error) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  keep_ = true;  // under its temporary name if it cannot have the other
  // "/d/a.tif" becomes "/d/a.incomplete.tif", or "/d/a.incomplete_1.tif" when that is taken.
  const fs::path p(path_);
  return link_into_place((p.parent_path() / (p.stem().string() + ".incomplete" + p.extension().string())).string(),
                         error);
}

// link() never replaces an existing file: an existing name gets a number.
bool PlacedFile::link_into_place(const std::string& path, std::string* error) {
  for (int n = 0; n < 1000; ++n) {
    std::string cand = numbered(path, n);
    // link() tests and creates the name in one step, so no other process can take it in between.
    if (::link(tmp_.c_str(), cand.c_str()) == 0) {
      placed_ = cand;
      ::unlink(tmp_.c_str());
      tmp_.clear();
      return true;
    }
    // Any other error would not be cured by another number.
    if (errno != EEXIST) break;
  }
  *error = "cannot move the file into place as " + path + ": " + errno_text();
  return false;
}

std::uint64_t PlacedFile::room() const {
  std::uint64_t room = UINT64_MAX;
  struct statvfs vfs {};
  if (::statvfs(fs::path(path_).parent_path().c_str(), &vfs) == 0)
    room = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  struct rlimit lim {};
  struct stat st {};
  if (::getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    // The limit applies to the whole file size, so what is already in the file counts against it:
    // limit 1000 with 400 written leaves 600. At or past the limit the result is 0, as the
    // unsigned subtraction would wrap.
    const std::uint64_t size = fd_ >= 0 && ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    room = std::min(room, lim.rlim_cur > size ? lim.rlim_cur - size : 0);
  }
  return room;
}

bool PlacedFile::vanished() const {
  struct stat open_st {
  }, named_st{};
  if (fd_ < 0 || ::fstat(fd_, &open_st) != 0) return false;
  if (open_st.st_nlink == 0) return true;
  // The name may exist again but belong to another file; inode and device together tell them
  // apart.
  return ::stat(tmp_.c_str(), &named_st) != 0 || named_st.st_ino != open_st.st_ino || named_st.st_dev != open_st.st_dev;
}

bool PlacedFile::rescue(std::string* error) {
  // The unlinked file's data lives as long as this descriptor, so it is held aside while open()
  // makes a new file.
  const int from = fd_;
  fd_ = -1;
  tmp_.clear();  // the old name is gone (or another file's now)
  bool ok = open(error);
  char buf[1 << 16];
  for (off_t at = 0; ok;) {
    // pread() takes its own position, so the descriptor's offset, left at the end by writing, does
    // not matter.
    const ssize_t n = ::pread(from, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read back " + path_ + ": " + errno_text();
      ok = false;
    }
    if (n <= 0) break;
    ok = write_all(buf, static_cast<std::size_t>(n), error);
    at += n;
  }
  if (from >= 0) ::close(from);
  return ok;
}

}  // namespace varox::detail
