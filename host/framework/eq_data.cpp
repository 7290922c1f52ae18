#include "varox/eq_data.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>

#include "data_types.h"
#include "internal.h"
#include "varox/properties.h"

namespace {

using Cls = varox::detail::Storage;

// A type without a table row has storage none: the typed setters refuse it, its length is 0 and it
// reads as 0.
Cls class_of(int t) { return varox::detail::storage_of(t); }

bool is_scalar(int t) {
  const varox::detail::DataTypeRow* r = varox::detail::data_type_row(t);
  return r && r->shape == varox::detail::Shape::scalar;
}

// 64 stands for no narrowing, which is also the answer for an unknown type.
int bits_of(int t) {
  const varox::detail::DataTypeRow* r = varox::detail::data_type_row(t);
  return r ? r->bits : 64;
}

// Keeps the low bits and reads them as signed, so values wrap rather than saturate: 40000 stored
// as DATA_SHORT becomes -25536. A boolean is 1 for any nonzero value.
std::int64_t narrow_signed(int t, std::int64_t v) {
  switch (bits_of(t)) {
    case 32: return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    case 16: return static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
    case 1: return v != 0 ? 1 : 0;
    default: return v;
  }
}

// Wraps in the same way: 70000 stored as DATA_USHORT becomes 4464.
std::uint64_t narrow_unsigned(int t, std::uint64_t v) {
  switch (bits_of(t)) {
    case 32: return static_cast<std::uint32_t>(v);
    case 16: return static_cast<std::uint16_t>(v);
    default: return v;
  }
}

// Truncates towards zero and saturates, because casting a NaN or an out-of-range double to an
// integer is undefined.
std::int64_t trunc_to_i64(double d) {
  if (std::isnan(d)) return 0;
  // This literal rounds to 2^63 as a double, the first value that no longer fits, hence >= and not
  // >.
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::string float_text(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string get_error_string(int code) {
  switch (code) {
    case eq_ok: return "ok";
    case ill_location: return "illegal location";
    case ill_property: return "illegal property";
    case device_offline: return "device offline";
    case not_writable: return "property is read-only";
    case ill_parameter: return "illegal parameter";
    case out_of_range: return "value out of range";
    case wrong_data_type: return "wrong data type";
    case no_event_buffers: return "no event buffers";
    case no_event_data: return "no data for this event";
    case no_data: return "no data";
    case ill_selector: return "illegal event selector";
    case archive_failed: return "archiving failed";
    default: return "unknown error " + std::to_string(code);
  }
}

std::string data_type_name(int t) {
  const varox::detail::DataTypeRow* r = varox::detail::data_type_row(t);
  return r ? r->name : "type " + std::to_string(t);
}

// Clears the error and the values of all storage classes, so nothing of a former type shows
// through. Setters therefore have to call it before they store or report anything.
void EqData::reset(int type) {
  type_ = type;
  err_ = 0;
  err_text_.clear();
  ai_.clear();
  au_.clear();
  ad_.clear();
  str_.clear();
  start_ = inc_ = 0;
  m_i_ = 0;
  m_f1_ = m_f2_ = 0;
  m_time_ = 0;
  m_index_ = 0;
}

void EqData::init() { reset(DATA_NULL); }

// A string or a multi row counts as one element. For a spectrum only the samples count, not the
// description.
std::size_t EqData::length() const {
  switch (class_of(type_)) {
    case Cls::sig: return ai_.size();
    case Cls::uns: return au_.size();
    case Cls::flt: return ad_.size();
    case Cls::str:
    case Cls::multi: return 1;
    default: return 0;
  }
}

void EqData::set(int v) { set_ints(DATA_INT, {v}); }
void EqData::set(float v) { set_floats(DATA_FLOAT, {v}); }
void EqData::set(double v) { set_floats(DATA_DOUBLE, {v}); }
void EqData::set_bool(bool v) { set_ints(DATA_BOOL, {v ? 1 : 0}); }
void EqData::set_short(std::int16_t v) { set_ints(DATA_SHORT, {v}); }
void EqData::set_long(std::int64_t v) { set_ints(DATA_LONG, {v}); }
void EqData::set_ushort(std::uint16_t v) { set_uints(DATA_USHORT, {v}); }
void EqData::set_uint(std::uint32_t v) { set_uints(DATA_UINT, {v}); }
void EqData::set_ulong(std::uint64_t v) { set_uints(DATA_ULONG, {v}); }
void EqData::set(const IIII& v) { set_iiii(v.i1_data, v.i2_data, v.i3_data, v.i4_data); }
// The four parts are separate elements of ai_, so get_long(1) returns i2.
void EqData::set_iiii(int i1, int i2, int i3, int i4) { set_ints(DATA_IIII, {i1, i2, i3, i4}); }

void EqData::set_string(const std::string& s) {
  reset(DATA_STRING);
  str_ = s;
}

// The type fixes the element count: 4 for DATA_IIII, 1 for a scalar, the length of v for an array.
// Surplus input is dropped and missing elements are 0, so DATA_IIII with {7, 2} holds 7 2 0 0. v
// must not refer to this object's own ai_, which reset empties before v is read.
void EqData::set_ints(int type, const std::vector<std::int64_t>& v) {
  if (class_of(type) != Cls::sig) {
    reset(DATA_NULL);
    // Set after reset, which would otherwise wipe the error again.
    error(wrong_data_type, "set_ints: not a signed integer type: " + data_type_name(type));
    return;
  }
  reset(type);
  std::size_t n = v.size();
  if (type == DATA_IIII) n = 4;
  else if (is_scalar(type)) n = 1;
  ai_.assign(n, 0);
  for (std::size_t i = 0; i < n && i < v.size(); ++i) ai_[i] = narrow_signed(type, v[i]);
}

void EqData::set_uints(int type, const std::vector<std::uint64_t>& v) {
  if (class_of(type) != Cls::uns) {
    reset(DATA_NULL);
    error(wrong_data_type, "set_uints: not an unsigned integer type: " + data_type_name(type));
    return;
  }
  reset(type);
  std::size_t n = is_scalar(type) ? 1 : v.size();
  au_.assign(n, 0);
  for (std::size_t i = 0; i < n && i < v.size(); ++i) au_[i] = narrow_unsigned(type, v[i]);
}

void EqData::set_floats(int type, const std::vector<double>& v) {
  // A spectrum has floating storage too, but it needs a description, start and increment, so it is
  // accepted only through set_spectrum.
  if (class_of(type) != Cls::flt || type == DATA_SPECTRUM) {
    reset(DATA_NULL);
    error(wrong_data_type, "set_floats: not a floating type: " + data_type_name(type));
    return;
  }
  reset(type);
  std::size_t n = is_scalar(type) ? 1 : v.size();
  ad_.assign(n, 0.0);
  // ad_ holds doubles, so single precision types are rounded through float here to keep no digits
  // a float could not hold.
  bool single = (type == DATA_FLOAT || type == DATA_A_FLOAT);
  for (std::size_t i = 0; i < n && i < v.size(); ++i)
    ad_[i] = single ? static_cast<double>(varox::detail::to_float(v[i])) : v[i];
}

void EqData::set_spectrum(const std::string& descr, float start, float increment,
                          const std::vector<float>& v) {
  reset(DATA_SPECTRUM);
  str_ = descr;
  start_ = start;
  inc_ = increment;
  ad_.assign(v.begin(), v.end());
}

// Fills a multi row; the location shares str_ with string values and spectrum descriptions.
void EqData::set(int i, float f1, float f2, long time, const std::string& location, int index) {
  reset(DATA_MULTI);
  m_i_ = i;
  m_f1_ = f1;
  m_f2_ = f2;
  m_time_ = time;
  str_ = location;
  m_index_ = index;
}

std::int64_t EqData::get_long(std::size_t i) const {
  switch (class_of(type_)) {
    case Cls::sig: return i < ai_.size() ? ai_[i] : 0;
    // Unsigned values above the signed maximum come out negative; get_ulong returns them intact.
    case Cls::uns: return i < au_.size() ? static_cast<std::int64_t>(au_[i]) : 0;
    case Cls::flt: return i < ad_.size() ? trunc_to_i64(ad_[i]) : 0;
    // A multi row reads as its integer field here but as its first float field in get_double, so
    // the two can differ.
    case Cls::multi: return i == 0 ? m_i_ : 0;
    default: return 0;
  }
}

// Other storage classes go through get_long, so a signed -1 becomes 18446744073709551615.
std::uint64_t EqData::get_ulong(std::size_t i) const {
  if (class_of(type_) == Cls::uns) return i < au_.size() ? au_[i] : 0;
  return static_cast<std::uint64_t>(get_long(i));
}

// Keeps the low 32 bits without saturating: a stored double of 3e9 gives -1294967296.
int EqData::get_int(std::size_t i) const {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(get_ulong(i)));
}

double EqData::get_double(std::size_t i) const {
  switch (class_of(type_)) {
    // Integers beyond 2^53 may be rounded, since a double has 53 significant bits.
    case Cls::sig: return i < ai_.size() ? static_cast<double>(ai_[i]) : 0.0;
    case Cls::uns: return i < au_.size() ? static_cast<double>(au_[i]) : 0.0;
    case Cls::flt: return i < ad_.size() ? ad_[i] : 0.0;
    case Cls::multi: return i == 0 ? m_f1_ : 0.0;
    default: return 0.0;
  }
}

float EqData::get_float(std::size_t i) const { return varox::detail::to_float(get_double(i)); }

IIII EqData::get_iiii() const {
  IIII r;
  r.i1_data = get_int(0);
  r.i2_data = get_int(1);
  r.i3_data = get_int(2);
  r.i4_data = get_int(3);
  return r;
}

std::string EqData::get_string() const {
  if (err_ != 0) return err_text_;
  if (class_of(type_) == Cls::str) return str_;  // without a stream: texts are read for every frame
  std::ostringstream os;
  switch (class_of(type_)) {
    case Cls::sig:
      for (std::size_t i = 0; i < ai_.size(); ++i) os << (i ? " " : "") << ai_[i];
      break;
    case Cls::uns:
      for (std::size_t i = 0; i < au_.size(); ++i) os << (i ? " " : "") << au_[i];
      break;
    case Cls::flt:
      if (type_ == DATA_SPECTRUM) os << str_ << (ad_.empty() ? "" : " ");
      for (std::size_t i = 0; i < ad_.size(); ++i) os << (i ? " " : "") << float_text(ad_[i]);
      break;
    case Cls::str:
      return str_;
    case Cls::multi:
      os << m_i_ << ' ' << float_text(m_f1_) << ' ' << float_text(m_f2_) << ' ' << m_time_ << ' '
         << str_ << ' ' << m_index_;
      break;
    default:
      break;
  }
  return os.str();
}

// Leaves type and values untouched; the error lasts until the next reset or error call.
void EqData::error(int code, const std::string& text) {
  err_ = code;
  err_text_ = text;
}
