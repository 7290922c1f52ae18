// Atomic placement of files: written under a temporary name in the final
// directory, then linked or renamed into place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "image_writer.h"

namespace fs = std::filesystem;

namespace varox::detail {

namespace {

// `path` with "_n" in front of its extension.
std::string numbered(const std::string& path, int n) {
  if (n == 0) return path;
  // Only the last dot starts the extension: "d/x.123.raw" with n = 2 becomes "d/x.123_2.raw".
  fs::path p(path);
  return (p.parent_path() / (p.stem().string() + "_" + std::to_string(n) + p.extension().string())).string();
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace

PlacedFile::PlacedFile(std::string path, bool replace) : path_(std::move(path)), replace_(replace) {}

// Until commit() succeeds tmp_ keeps its name, so an object given up early or after an error
// removes its partial file here.
PlacedFile::~PlacedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

bool PlacedFile::open(std::string* error) {
  std::error_code ec;
  const fs::path dir = fs::path(path_).parent_path();
  if (!dir.empty()) fs::create_directories(dir, ec);
  if (ec || (!dir.empty() && !fs::is_directory(dir, ec))) {
    *error = "cannot create the directory " + dir.string() + ": " + (ec ? ec.message() : "not a directory");
    return false;
  }
  std::string tmp = path_ + ".part.XXXXXX";
  // mkstemp fills in the X's with a unique name and creates the file for its owner only, hence the
  // wider mode set below.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    *error = "cannot create " + path_ + ": " + errno_text();
    return false;
  }
  ::fchmod(fd, 0644);
  fd_ = fd;
  tmp_ = std::move(tmp);
  return true;
}

// write() may take fewer bytes than asked: if 600 of 1000 go out, the next round sends the other
// 400. After a false return the file is incomplete and must not be committed.
bool PlacedFile::write_all(const void* bytes, std::size_t n, std::string* error) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  while (n > 0) {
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

bool PlacedFile::commit(std::string* error) {
  if (fd_ >= 0) {
    // Closed before placing, because a write error may only show up here. fd_ is cleared even on
    // failure so the destructor cannot close a reused descriptor number.
    int r = ::close(fd_);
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
  // link() never replaces an existing file: an existing name gets a number.
  for (int n = 0; n < 1000; ++n) {
    // Tries the plain name first, then _1 up to _999. Linking is itself the existence test, so
    // another writer cannot slip in between.
    std::string cand = numbered(path_, n);
    if (::link(tmp_.c_str(), cand.c_str()) == 0) {
      placed_ = cand;
      ::unlink(tmp_.c_str());
      tmp_.clear();
      return true;
    }
    // Other errors, such as a file system without hard links, would not go away with another
    // number.
    if (errno != EEXIST) break;
  }
  *error = "cannot move the file into place as " + path_ + ": " + errno_text();
  return false;
}

}  // namespace varox::detail
