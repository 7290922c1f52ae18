// Small helpers of the frame-path benchmark: percentiles, CPU time, the
// machine's load, cold buffers.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace frame_path {

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

inline double seconds_of(const rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of the process, or of the calling thread.
inline double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return seconds_of(ru);
}
inline double thread_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return seconds_of(ru);
}

// "load 12.3 on 15 cores" from /proc/loadavg.
inline std::string machine_load() {
  double one = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = -1;
    std::fclose(f);
  }
  char text[96];
  std::snprintf(text, sizeof text, "load average %.1f on %ld cores", one, sysconf(_SC_NPROCESSORS_ONLN));
  return text;
}

// Bytes that do not fit the last-level cache: buffers cycled through this
// many bytes are read from memory.
inline std::size_t cold_bytes() {
  long llc = sysconf(_SC_LEVEL3_CACHE_SIZE);
  if (llc <= 0) llc = 32L << 20;
  return std::max<std::size_t>(4 * static_cast<std::size_t>(llc), std::size_t{64} << 20);
}

// The locations' log lines are not the table: FRAME_PATH_BENCH_ECHO=1 shows them.
inline bool echo_lines() { return std::getenv("FRAME_PATH_BENCH_ECHO") != nullptr; }

// Removes a directory tree; a file a writer is still placing is no reason to stop.
inline void remove_tree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

struct Row {
  const char* name;
  int width, height;
  double fps;
};

// The camera rates of the benchmark.
inline const std::vector<Row>& camera_rows() {
  static const std::vector<Row> rows = {{"512x512 56 fps", 512, 512, 56},
                                        {"1024x1024 26 fps", 1024, 1024, 26},
                                        {"128x128 crop 700 fps", 128, 128, 700},
                                        {"FVB 1024 1830/s", 1024, 1, 1830}};
  return rows;
}

// Sections of the table.
void save_image_rows(int frames);
void stream_rows(int frames);
// The stream consumer process (frame_path --consume MODE ENDPOINT COUNT).
int consume_main(int argc, char** argv);

}  // namespace frame_path
