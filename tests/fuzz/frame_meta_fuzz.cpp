// Frame metadata JSON: any metadata (texts with any bytes, every double
// including NaN and the infinities, extreme integers) becomes one valid JSON
// object that reads back as the same values or their safe replacement.
#include "frame_meta_input.h"

int fuzz_frame_meta_one(const unsigned char* data, std::size_t size) {
  fuzz::ByteReader in(data, size);
  const varox::FrameMeta m = fuzz::read_meta(in);
  const nlohmann::json j = fuzz::parse_strict(varox::frame_meta_json(m), "the metadata is not valid JSON");
  fuzz::require_meta(j, m);
  return 0;
}
