// What the HDF5 writer does to a file it could not end normally.
#pragma once

#include <cstdint>
#include <string>

namespace varox::detail {

// Opens the closed file at `path` again, with the flags of a writer that
// never ended cleared, and cuts every dataset of /entry/data back to at most
// `frames` entries, so that no frame appears that was never written. False
// when the file cannot be opened or changed (a full disk may not take even
// that).
bool hdf5_cut_back(const std::string& path, std::uint64_t frames);

}  // namespace varox::detail
