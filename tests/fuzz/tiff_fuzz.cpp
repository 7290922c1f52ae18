// Calibration image files: the reader takes any file and either refuses it
// with a line or gives an image whose pixel count is its width times height.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "services.h"
#include "varox/printing.h"

namespace {

// One file per process, rewritten for every input.
const std::string& scratch_path() {
  static const std::string path = [] {
    std::string dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return dir + "/fuzz_tiff_" + std::to_string(::getpid()) + ".tif";
  }();
  return path;
}

bool write_file(const std::string& path, const unsigned char* data, std::size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == size;
}

}  // namespace

int fuzz_tiff_one(const unsigned char* data, std::size_t size) {
  varox::LineCapture quiet;  // refusals are expected: keep them off stderr
  const std::string& path = scratch_path();
  if (!write_file(path, data, size)) return 0;
  int w = -1, h = -1;
  std::vector<std::uint16_t> px;
  const bool ok = varox::detail::read_tiff16("fuzz", path, &w, &h, &px, false);
  ::unlink(path.c_str());
  if (ok) {
    fuzz::require(w > 0 && h > 0, "an image without a size");
    fuzz::require(px.size() == static_cast<std::size_t>(w) * static_cast<std::size_t>(h),
                  "pixel count is not width times height",
                  std::to_string(w) + " x " + std::to_string(h) + ", " + std::to_string(px.size()));
  } else {
    fuzz::require(!quiet.texts().empty(), "a refused file without a line");
  }
  return 0;
}
