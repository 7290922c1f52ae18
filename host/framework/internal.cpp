/*
 * Converts request values to int, float or long double and reads and writes the value texts of a
 * configuration. The conversions first pick the storage class of the data type, then take the
 * first element from the matching array; other types and empty arrays give 0 or an empty optional.
 * The parsers trim their input, return false with a reason on failure, and accept a null error
 * pointer. Nothing here keeps state between calls.
 */
#include "internal.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

#include "data_types.h"

namespace varox::detail {

namespace {
using Cls = Storage;

// Only plain numeric values and arrays convert; four-integer records and
// spectra hold numbers too but are not a numeric value.
Cls numeric_class(int t) {
  // A type without a row counts as not numeric, which leads the conversions below to their default
  // branch.
  const DataTypeRow* r = data_type_row(t);
  return r && r->numeric ? r->storage : Cls::none;
}

// The limits are tested before the cast because casting a double outside the int range is
// undefined. Not-a-number goes first, since it fails both comparisons and would reach the cast. So
// 3e9 gives 2147483647 and -3.9 gives -3.
int saturate_to_int(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 2147483647.0) return std::numeric_limits<int>::max();
  if (d <= -2147483648.0) return std::numeric_limits<int>::min();
  return static_cast<int>(d);  // truncation toward zero
}
}  // namespace

float to_float(double d) {
  // Halfway between the largest float and the next power of two: from there on
  // rounding to nearest gives infinity.
  constexpr double inf_from = 0x1.ffffffp127;
  if (d >= inf_from) return std::numeric_limits<float>::infinity();
  if (d <= -inf_from) return -std::numeric_limits<float>::infinity();
  // Values just above the largest float round down to it: 3.4028235e38 lands here, while 1e39 has
  // already become infinite. Doing this by hand avoids a cast from outside the float range.
  if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::max();
  if (d < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::max();
  return static_cast<float>(d);  // rounds; not-a-number stays not-a-number
}

// Tells a real 0 from the 0 that request_to_int() and request_to_float() return for other types;
// an empty array still counts as numeric.
bool numeric_request(int type) { return numeric_class(type) != Cls::none; }

int request_to_int(const EqData& d) {
  switch (numeric_class(d.type())) {
    case Cls::sig:
      if (d.signed_elements().empty()) return 0;
      // Integers keep their low 32 bits instead of saturating as floating values do.
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(d.signed_elements()[0]));
    case Cls::uns:
      if (d.unsigned_elements().empty()) return 0;
      // An unsigned 4294967295 comes out as -1; request_exact() still shows the original value for
      // a range check.
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(d.unsigned_elements()[0]));
    case Cls::flt:
      if (d.floating_elements().empty()) return 0;
      return saturate_to_int(d.floating_elements()[0]);
    default:
      return 0;
  }
}

float request_to_float(const EqData& d) {
  switch (numeric_class(d.type())) {
    case Cls::sig:
      if (d.signed_elements().empty()) return 0;
      // Large integers round to the nearest float: 16777217 becomes 16777216.
      return static_cast<float>(d.signed_elements()[0]);
    case Cls::uns:
      if (d.unsigned_elements().empty()) return 0;
      return static_cast<float>(d.unsigned_elements()[0]);
    case Cls::flt:
      if (d.floating_elements().empty()) return 0;
      return to_float(d.floating_elements()[0]);
    default:
      return 0;
  }
}

// An empty result means there is no number, which a plain 0 could not express.
std::optional<long double> request_exact(const EqData& d) {
  switch (numeric_class(d.type())) {
    case Cls::sig:
      if (d.signed_elements().empty()) return std::nullopt;
      return static_cast<long double>(d.signed_elements()[0]);
    case Cls::uns:
      if (d.unsigned_elements().empty()) return std::nullopt;
      return static_cast<long double>(d.unsigned_elements()[0]);
    case Cls::flt:
      if (d.floating_elements().empty()) return std::nullopt;
      return static_cast<long double>(d.floating_elements()[0]);
    default:
      return std::nullopt;
  }
}

// Strips blanks, tabs and carriage returns at both ends, but not newlines. The result is a view
// into s and must not outlive its characters.
std::string_view trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

bool parse_int(std::string_view text, int* out, std::string* error) {
  std::string_view t = trim(text);
  // from_chars() does not accept a leading plus sign, so it is removed first.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  long long v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // Stopping before the end means trailing characters, so "12x" and "1.5" are refused.
  if (t.empty() || r.ec == std::errc::invalid_argument || r.ptr != t.data() + t.size()) {
    if (error) *error = "\"" + std::string(trim(text)) + "\" is not an integer";
    return false;
  }
  // 3000000000 fits long long and fails the comparison; a number too long even for that sets
  // result_out_of_range. Both get the same message, and *out stays untouched.
  if (r.ec == std::errc::result_out_of_range || v < std::numeric_limits<int>::min() ||
      v > std::numeric_limits<int>::max()) {
    if (error) *error = std::string(trim(text)) + " is outside the range of an integer";
    return false;
  }
  *out = static_cast<int>(v);
  return true;
}

bool parse_float(std::string_view text, float* out, std::string* error) {
  std::string_view t = trim(text);
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || r.ec == std::errc::invalid_argument || r.ptr != t.data() + t.size()) {
    if (error) *error = "\"" + std::string(trim(text)) + "\" is not a number";
    return false;
  }
  // from_chars() also reads "inf" and "nan", which the finite test refuses. 1e39 is a valid double
  // but exceeds the largest float.
  if (r.ec == std::errc::result_out_of_range || !std::isfinite(v) ||
      std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max())) {
    if (error) *error = std::string(trim(text)) + " is not a finite single-precision number";
    return false;
  }
  *out = static_cast<float>(v);
  return true;
}

bool parse_four_ints(std::string_view text, int out[4], std::string* error) {
  std::string_view t = trim(text);
  int n = 0;
  while (!t.empty()) {
    std::size_t e = t.find_first_of(" \t");
    std::string_view word = t.substr(0, e);
    // Tested before parsing, so a fifth word is never written past the end of out.
    if (n == 4) {
      if (error) *error = "expected four integers, found more in \"" + std::string(trim(text)) + "\"";
      return false;
    }
    std::string err;
    // Fields are stored as they are read: "1 x 3 4" fails with "field 2: ..." after out[0] has
    // been set.
    if (!parse_int(word, &out[n], &err)) {
      if (error) *error = "field " + std::to_string(n + 1) + ": " + err;
      return false;
    }
    ++n;
    // The rest starts with the separator; trimming it lets several blanks in a row count as one.
    t = e == std::string_view::npos ? std::string_view() : trim(t.substr(e));
  }
  if (n != 4) {
    if (error) *error = "expected four integers, found " + std::to_string(n);
    return false;
  }
  return true;
}

// Writes the form that unquote() reads back. Characters other than these five are copied as they
// are.
std::string quote(std::string_view s) {
  std::string r = "\"";
  for (char c : s) {
    switch (c) {
      case '"': r += "\\\""; break;
      case '\\': r += "\\\\"; break;
      case '\n': r += "\\n"; break;
      case '\t': r += "\\t"; break;
      case '\r': r += "\\r"; break;
      default: r += c;
    }
  }
  r += '"';
  return r;
}

bool unquote(std::string_view text, std::string* out, std::string* error) {
  std::string_view t = trim(text);
  // The length test keeps a single quote character from serving as both opening and closing quote.
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') {
    if (error) *error = "a text value must be written in double quotes";
    return false;
  }
  std::string r;
  for (std::size_t i = 1; i + 1 < t.size(); ++i) {
    char c = t[i];
    if (c == '"') {
      if (error) *error = "unescaped double quote inside the text";
      return false;
    }
    if (c != '\\') {
      r += c;
      continue;
    }
    // A backslash just before the closing quote has nothing to escape: in "ab\" the index is 3,
    // and 3 + 2 reaches the length 5.
    if (i + 2 >= t.size()) {
      if (error) *error = "text ends with a lone backslash";
      return false;
    }
    char n = t[++i];
    switch (n) {
      case '"': r += '"'; break;
      case '\\': r += '\\'; break;
      case 'n': r += '\n'; break;
      case 't': r += '\t'; break;
      case 'r': r += '\r'; break;
      default:
        if (error) *error = std::string("unknown escape \\") + n;
        return false;
    }
  }
  *out = std::move(r);
  return true;
}

// For example, 1234.5 gives 1.234500e+03.
std::string sci6(double v) {
  std::ostringstream os;
  os.setf(std::ios::scientific, std::ios::floatfield);
  os.precision(6);
  os << v;
  return os.str();
}

}  // namespace varox::detail
