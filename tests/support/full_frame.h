// The simulated camera's whole 512 x 512 sensor, unbinned, one image every
// 10 ms of clock time in single scans: the configuration fault tests start from.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace test_support {

inline const std::vector<std::pair<std::string, std::string>> kFullFrameSingleScans = {
    {"EXPOSURE", "0.01"}, {"READ.MODE", "4"}, {"ACQ.MODE", "1"}, {"HBIN", "1"},   {"VBIN", "1"},
    {"X.START", "1"},     {"X.END", "512"},   {"Y.START", "1"},  {"Y.END", "512"},
};

}  // namespace test_support
