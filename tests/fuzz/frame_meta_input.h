// Frame metadata from fuzz input, and the check that a JSON object holds it.
//
// Input layout, member by member in the order of the tables below (missing
// bytes read as zero): a text is a 16-bit length and that many bytes; a
// number is one selector byte that picks a special value (NaN, infinities,
// extremes, -0) or, past the table, the next 8 bytes as the raw bits of a
// double; integers are their raw bytes; a truth value is one byte (bit 0).
//
// Expected JSON: texts as given when they are valid UTF-8, otherwise with
// every ill-formed subsequence (its maximal subpart) replaced by U+FFFD;
// numbers the camera does not have (NaN, infinities) as null, every other
// number exactly, -0 with its sign; integers exactly.
#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "frame_meta.h"
#include "fuzz_check.h"
#include "varox/frame.h"

namespace fuzz {

class ByteReader {
 public:
  ByteReader(const unsigned char* data, std::size_t size) : p_(data), left_(size) {}

  template <class T>
  T raw() {
    unsigned char b[sizeof(T)] = {};
    const std::size_t n = std::min(sizeof(T), left_);
    if (n > 0) std::memcpy(b, p_, n);
    skip(n);
    T v;
    std::memcpy(&v, b, sizeof(T));
    return v;
  }
  std::string text() {
    const std::size_t n = std::min<std::size_t>(raw<std::uint16_t>(), left_);
    std::string s(reinterpret_cast<const char*>(p_), n);
    skip(n);
    return s;
  }
  double number() {
    static constexpr double kSpecial[] = {
        std::numeric_limits<double>::quiet_NaN(),   -std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity(),    -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::max(),         std::numeric_limits<double>::lowest(),
        std::numeric_limits<double>::min(),         std::numeric_limits<double>::denorm_min(),
        -0.0,                                       0.0,
        0.1,                                        1e-300,
        9007199254740993.0,                         -273.15,
    };
    const unsigned sel = raw<std::uint8_t>();
    if (sel < std::size(kSpecial)) return kSpecial[sel];
    return raw<double>();
  }
  bool truth() { return (raw<std::uint8_t>() & 1) != 0; }

 private:
  void skip(std::size_t n) {
    p_ += n;
    left_ -= n;
  }
  const unsigned char* p_;
  std::size_t left_;
};

// The members of FrameMeta by kind, with their JSON keys.
template <class T>
struct Member {
  const char* key;
  T varox::FrameMeta::*member;
};

using varox::FrameMeta;
inline constexpr Member<std::string> kTextMembers[] = {
    {"location", &FrameMeta::location},
    {"acq_mode_name", &FrameMeta::acq_mode_name},
    {"read_mode_name", &FrameMeta::read_mode_name},
    {"trigger_mode_name", &FrameMeta::trigger_mode_name},
    {"temperature_status", &FrameMeta::temperature_status},
    {"camera_model", &FrameMeta::camera_model},
    {"serial_number", &FrameMeta::serial_number},
    {"head_model", &FrameMeta::head_model},
    {"hs_speed", &FrameMeta::hs_speed},
    {"vs_speed", &FrameMeta::vs_speed},
    {"preamp_gain", &FrameMeta::preamp_gain},
    {"em_gain_mode_name", &FrameMeta::em_gain_mode_name},
    {"shutter", &FrameMeta::shutter},
    {"background_state", &FrameMeta::background_state},
    {"software_correction", &FrameMeta::software_correction},
    {"correction_dark", &FrameMeta::correction_dark},
    {"correction_flat", &FrameMeta::correction_flat},
    {"software", &FrameMeta::software},
};
inline constexpr Member<double> kNumberMembers[] = {
    {"exposure_s", &FrameMeta::exposure_s},       {"accumulation_cycle_s", &FrameMeta::accumulation_cycle_s},
    {"accumulations", &FrameMeta::accumulations}, {"crop_mode", &FrameMeta::crop_mode},
    {"temperature_c", &FrameMeta::temperature_c}, {"set_point_c", &FrameMeta::set_point_c},
    {"em_gain", &FrameMeta::em_gain},             {"em_gain_mode", &FrameMeta::em_gain_mode},
    {"mcp_gain", &FrameMeta::mcp_gain},           {"mcp_gate", &FrameMeta::mcp_gate},
    {"gate_delay", &FrameMeta::gate_delay},       {"gate_width", &FrameMeta::gate_width},
    {"gate_mode", &FrameMeta::gate_mode},
};
inline constexpr Member<int> kIntMembers[] = {
    {"acq_mode", &FrameMeta::acq_mode},         {"read_mode", &FrameMeta::read_mode},
    {"trigger_mode", &FrameMeta::trigger_mode}, {"x_start", &FrameMeta::x_start},
    {"x_end", &FrameMeta::x_end},               {"y_start", &FrameMeta::y_start},
    {"y_end", &FrameMeta::y_end},               {"hbin", &FrameMeta::hbin},
    {"vbin", &FrameMeta::vbin},                 {"width", &FrameMeta::width},
    {"height", &FrameMeta::height},             {"sensor_width", &FrameMeta::sensor_width},
    {"sensor_height", &FrameMeta::sensor_height}, {"bit_depth", &FrameMeta::bit_depth},
};
inline constexpr Member<std::int64_t> kInt64Members[] = {
    {"start_utc_us", &FrameMeta::start_utc_us},       {"start_mono_us", &FrameMeta::start_mono_us},
    {"readout_utc_us", &FrameMeta::readout_utc_us},   {"readout_mono_us", &FrameMeta::readout_mono_us},
    {"frames_lost", &FrameMeta::frames_lost},
};
inline constexpr Member<std::uint64_t> kUint64Members[] = {
    {"run", &FrameMeta::run}, {"event", &FrameMeta::event}, {"index", &FrameMeta::index}};
inline constexpr Member<std::uint32_t> kUint32Members[] = {{"frame", &FrameMeta::frame}};
inline constexpr Member<bool> kBoolMembers[] = {
    {"spectrum", &FrameMeta::spectrum},
    {"intensified", &FrameMeta::intensified},
    {"background_subtracted", &FrameMeta::background_subtracted},
};
inline constexpr std::size_t kMetaKeys = std::size(kTextMembers) + std::size(kNumberMembers) +
                                         std::size(kIntMembers) + std::size(kInt64Members) +
                                         std::size(kUint64Members) + std::size(kUint32Members) +
                                         std::size(kBoolMembers);

inline FrameMeta read_meta(ByteReader& in) {
  FrameMeta m;
  for (const auto& f : kTextMembers) m.*f.member = in.text();
  for (const auto& f : kNumberMembers) m.*f.member = in.number();
  for (const auto& f : kIntMembers) m.*f.member = in.raw<int>();
  for (const auto& f : kInt64Members) m.*f.member = in.raw<std::int64_t>();
  for (const auto& f : kUint64Members) m.*f.member = in.raw<std::uint64_t>();
  for (const auto& f : kUint32Members) m.*f.member = in.raw<std::uint32_t>();
  for (const auto& f : kBoolMembers) m.*f.member = in.truth();
  return m;
}

// The text with each ill-formed UTF-8 subsequence replaced by U+FFFD: at a
// byte that cannot start a character, that byte; at a sequence broken off,
// the bytes before the break (the break itself is read again).
inline std::string utf8_replaced(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    int more = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b < 0x80) {
      out += s[i++];
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF) more = 1;
    else if (b == 0xE0) more = 2, lo = 0xA0;
    else if (b >= 0xE1 && b <= 0xEC) more = 2;
    else if (b == 0xED) more = 2, hi = 0x9F;
    else if (b >= 0xEE && b <= 0xEF) more = 2;
    else if (b == 0xF0) more = 3, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) more = 3;
    else if (b == 0xF4) more = 3, hi = 0x8F;
    std::size_t j = i + 1;
    bool whole = more > 0;
    for (int k = 0; k < more; ++k, ++j) {
      const unsigned char c = j < s.size() ? static_cast<unsigned char>(s[j]) : 0;
      const bool ok = j < s.size() && c >= (k == 0 ? lo : 0x80) && c <= (k == 0 ? hi : 0xBF);
      if (!ok) {
        whole = false;
        break;
      }
    }
    if (whole) out.append(s.substr(i, j - i));
    else out += "\xEF\xBF\xBD";
    i = j;
  }
  return out;
}

// Parses strictly (invalid UTF-8, raw control characters or trailing text
// are findings).
inline nlohmann::json parse_strict(const std::string& text, const char* what) {
  try {
    return nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    finding(what, std::string(e.what()) + "\n" + text);
  }
}

// The checks build their finding's text only when they fail: the fuzzer
// spends its time in the serialisers, not in messages nobody reads.
inline void require_text(const nlohmann::json& v, const std::string& given, const std::string& key) {
  if (!v.is_string() || v.get_ref<const std::string&>() != utf8_replaced(given))
    finding("a text not as given or safely replaced", key + ": " + v.dump(-1, ' ', true));
}

template <class T>
void require_integer(const nlohmann::json& v, T given, const std::string& key) {
  bool ok = v.is_number_integer();
  if constexpr (std::is_unsigned_v<T>)
    ok = ok && v.is_number_unsigned() && v.get<std::uint64_t>() == given;
  else
    ok = ok && v.get<std::int64_t>() == static_cast<std::int64_t>(given);
  if (!ok) finding("an integer not as given", key + ": " + v.dump() + " for " + std::to_string(given));
}

// Whether metadata declares the key a whole number (written as an integer when it is one).
inline bool integer_key(const std::string& key) {
  for (const auto& [k, type] : varox::detail::declared_meta_keys())
    if (key == k) return type == varox::MetaType::integer;
  return false;
}

inline void require_number(const nlohmann::json& v, double given, const std::string& key) {
  bool ok;
  const bool as_integer = v.is_number_integer() && integer_key(key);
  if (!std::isfinite(given)) ok = v.is_null();
  else
    ok = (v.is_number_float() || as_integer) && v.get<double>() == given &&
         std::signbit(v.get<double>()) == std::signbit(given);
  if (ok) return;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", given);
  finding("a number not as given (or null for none)", key + ": " + v.dump() + " for " + buf);
}

// `j` is the metadata object and holds exactly the members of `m`.
inline void require_meta(const nlohmann::json& j, const FrameMeta& m) {
  if (!j.is_object() || j.size() != kMetaKeys) finding("the metadata object has other keys", j.dump(-1, ' ', true));
  auto at = [&](const char* key) -> const nlohmann::json& {
    auto it = j.find(key);
    if (it == j.end()) finding("a metadata key is missing", key);
    return *it;
  };
  for (const auto& f : kTextMembers) require_text(at(f.key), m.*f.member, f.key);
  for (const auto& f : kNumberMembers) require_number(at(f.key), m.*f.member, f.key);
  for (const auto& f : kIntMembers) require_integer(at(f.key), m.*f.member, f.key);
  for (const auto& f : kInt64Members) require_integer(at(f.key), m.*f.member, f.key);
  for (const auto& f : kUint64Members) require_integer(at(f.key), m.*f.member, f.key);
  for (const auto& f : kUint32Members) require_integer(at(f.key), m.*f.member, f.key);
  for (const auto& f : kBoolMembers)
    require(at(f.key).is_boolean() && at(f.key).get<bool>() == m.*f.member, "a truth value not as given", f.key);
}

}  // namespace fuzz
