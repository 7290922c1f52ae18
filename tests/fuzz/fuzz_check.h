// Checks of the fuzz targets: a broken invariant prints what was seen and
// aborts, which libFuzzer and the corpus replay both report as a finding.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

[[noreturn]] inline void finding(const char* what, const std::string& detail) {
  std::fprintf(stderr, "fuzz finding: %s\n%s\n", what, detail.c_str());
  std::abort();
}

inline void require(bool ok, const char* what, const std::string& detail = {}) {
  if (!ok) finding(what, detail);
}

}  // namespace fuzz

// Entry points of the targets (one per source file), shared by the libFuzzer
// binaries and the corpus replay test.
int fuzz_config_one(const unsigned char* data, std::size_t size);
int fuzz_property_json_one(const unsigned char* data, std::size_t size);
int fuzz_tiff_one(const unsigned char* data, std::size_t size);
int fuzz_http_one(const unsigned char* data, std::size_t size);
int fuzz_frame_meta_one(const unsigned char* data, std::size_t size);
int fuzz_frame_stream_one(const unsigned char* data, std::size_t size);
int fuzz_endpoint_one(const unsigned char* data, std::size_t size);
