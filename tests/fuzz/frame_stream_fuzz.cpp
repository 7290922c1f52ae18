// Frame-stream messages: the frame header (its own keys and the whole
// metadata inside) and the series-start and series-end messages are valid
// JSON for any metadata and read back as the same values or their safe
// replacement. Input: the frame's width and height, the three counts of the
// series end, then the metadata (frame_meta_input.h).
#include <bit>
#include <cstdint>

#include "frame_meta_input.h"
#include "frame_stream.h"

namespace {

using fuzz::require;
using fuzz::require_integer;
using fuzz::require_text;
using nlohmann::json;

// Builds one frame from the input bytes, has it written as a frame header, a series start and a
// series end, and compares each parsed message with the values that went in. Every message goes
// through the strict parser, then the check of type, version and key count, then a check of each
// remaining key. A mismatch aborts at once, so later checks can rely on the earlier ones.
const json& key(const json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end()) fuzz::finding("a stream message key is missing", k);
  return *it;
}

void require_head(const json& j, const char* type, std::size_t keys) {
  // The exact count makes an added key a finding, since the lookups by name only notice missing
  // ones. A new key in a message needs both its own check and a higher count at the caller: the
  // series start's 5 are type, version, location, run and start_utc_us.
  if (!j.is_object() || j.size() != keys) fuzz::finding("a stream message has other keys", j.dump(-1, ' ', true));
  require(key(j, "type") == type, "wrong message type", type);
  require(key(j, "version") == varox::detail::stream_format_version, "wrong format version");
}

void check_frame_header(const varox::Frame& f) {
  const varox::FrameMeta& m = f.meta;
  const json h = fuzz::parse_strict(varox::detail::stream_frame_header(f), "the frame header is not valid JSON");
  require_head(h, "frame", 18);
  require(key(h, "codec") == "none", "codec");
  require_text(key(h, "location"), m.location, "location");
  require_integer(key(h, "run"), m.run, "run");
  require_integer(key(h, "index"), m.index, "index");
  require_integer(key(h, "frame"), m.frame, "frame");
  require_integer(key(h, "event"), m.event, "event");
  require_integer(key(h, "start_utc_us"), m.start_utc_us, "start_utc_us");
  require_integer(key(h, "readout_utc_us"), m.readout_utc_us, "readout_utc_us");
  require_integer(key(h, "readout_mono_us"), m.readout_mono_us, "readout_mono_us");
  // Width and height are compared with the frame's own fields, not those in the metadata. The two
  // pairs come from different input bytes, so a mix-up shows.
  require_integer(key(h, "width"), f.width, "width");
  require_integer(key(h, "height"), f.height, "height");
  require(key(h, "pixel_type") == "uint16", "pixel type");
  require(key(h, "byte_order") == (std::endian::native == std::endian::little ? "little" : "big"), "byte order");
  // The order matters: hbin 2 and vbin 4 must give [2,4].
  if (key(h, "binning") != json::array({m.hbin, m.vbin})) fuzz::finding("binning", key(h, "binning").dump());
  const json& r = key(h, "region");
  if (!r.is_object() || r.size() != 4) fuzz::finding("region keys", r.dump());
  require_integer(key(r, "x_start"), m.x_start, "x_start");
  require_integer(key(r, "x_end"), m.x_end, "x_end");
  require_integer(key(r, "y_start"), m.y_start, "y_start");
  require_integer(key(r, "y_end"), m.y_end, "y_end");
  // Some values stand both in the header and in this nested object, and each copy is checked.
  fuzz::require_meta(key(h, "meta"), m);
}

}  // namespace

int fuzz_frame_stream_one(const unsigned char* data, std::size_t size) {
  fuzz::ByteReader in(data, size);
  varox::Frame f;
  // The order of these reads is the input layout; changing it gives every saved input another
  // meaning. Bytes past the end read as zero, and the sizes may be zero or negative.
  f.width = in.raw<int>();
  f.height = in.raw<int>();
  // Declarators are initialised from left to right, so the three counts take their bytes in this
  // order.
  const auto sent = in.raw<std::uint64_t>(), lost = in.raw<std::uint64_t>(), expected = in.raw<std::uint64_t>();
  f.meta = fuzz::read_meta(in);
  const varox::FrameMeta& m = f.meta;
  check_frame_header(f);

  const json s = fuzz::parse_strict(varox::detail::stream_series_start(m.location, m.run, m.start_utc_us),
                                    "the series start is not valid JSON");
  require_head(s, "series-start", 5);
  require_text(key(s, "location"), m.location, "location");
  require_integer(key(s, "run"), m.run, "run");
  require_integer(key(s, "start_utc_us"), m.start_utc_us, "start_utc_us");

  // The counts are independent raw values, so sent plus lost need not equal expected, and values
  // up to the 64-bit maximum must come back exactly.
  const json e = fuzz::parse_strict(varox::detail::stream_series_end(m.location, m.run, sent, lost, expected),
                                    "the series end is not valid JSON");
  require_head(e, "series-end", 7);
  require_text(key(e, "location"), m.location, "location");
  require_integer(key(e, "run"), m.run, "run");
  require_integer(key(e, "frames_sent"), sent, "frames_sent");
  require_integer(key(e, "frames_lost"), lost, "frames_lost");
  require_integer(key(e, "frames"), expected, "frames");
  return 0;
}
