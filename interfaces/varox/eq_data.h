// Request and reply data of client access to properties: a typed value (single
// value, array, four-integer record, text, spectrum or multi-location record)
// with an error state.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

struct IIII;

// Data types of request data.
enum EqDataType : int {
  DATA_NULL = 0,
  DATA_INT = 1,
  DATA_FLOAT = 2,
  DATA_STRING = 3,
  DATA_BOOL = 4,
  DATA_DOUBLE = 6,
  DATA_IIII = 14,
  DATA_SPECTRUM = 19,  // description text, start, increment and float samples
  DATA_SHORT = 25,
  DATA_LONG = 26,
  DATA_USHORT = 27,
  DATA_UINT = 28,
  DATA_ULONG = 29,
  DATA_MULTI = 31,  // reply of a multi-location read: i, f1, f2, time, location, index
  DATA_A_FLOAT = 100,
  DATA_A_INT = 105,
  DATA_A_DOUBLE = 110,
  DATA_A_BOOL = 111,
  DATA_A_SHORT = 113,
  DATA_A_LONG = 114,
  DATA_A_USHORT = 116,
  DATA_A_UINT = 117,
  DATA_A_ULONG = 118,
};

// Error codes of client access.
enum eq_errors : int {
  eq_ok = 0,
  ill_location = 1,
  ill_property = 2,
  device_offline = 3,
  not_writable = 4,
  ill_parameter = 5,
  out_of_range = 6,
  wrong_data_type = 7,
  no_event_buffers = 8,
  no_event_data = 9,
  no_data = 10,
  ill_selector = 11,
  archive_failed = 12,
};

// Readable text of an error code ("unknown error <code>" for codes not listed).
std::string get_error_string(int code);

// Name of a data type ("int", "float", "a_long", ...; "type <n>" when unknown).
std::string data_type_name(int type);

class EqData {
 public:
  EqData() = default;

  int type() const { return type_; }
  // Number of elements: 1 for single values, the element count of arrays and
  // spectra, 4 for a four-integer record, 1 for text and multi records, 0 when empty.
  std::size_t length() const;
  bool is_array() const { return type_ >= 100; }

  void init();  // empty, no error

  // ---- setting a value (each clears the error state) ----
  void set(int v);          // DATA_INT
  void set(float v);        // DATA_FLOAT
  void set(double v);       // DATA_DOUBLE
  void set_bool(bool v);    // DATA_BOOL
  void set_short(std::int16_t v);
  void set_long(std::int64_t v);
  void set_ushort(std::uint16_t v);
  void set_uint(std::uint32_t v);
  void set_ulong(std::uint64_t v);
  void set(const IIII& v);  // DATA_IIII
  void set_iiii(int i1, int i2, int i3, int i4);
  void set_string(const std::string& s);  // DATA_STRING
  void set(const std::string& s) { set_string(s); }
  void set(const char* s) { set_string(s ? s : ""); }
  // Signed integer types, single or array: DATA_INT, DATA_BOOL, DATA_SHORT,
  // DATA_LONG, DATA_IIII (4 elements), DATA_A_INT, DATA_A_BOOL, DATA_A_SHORT,
  // DATA_A_LONG. Elements are narrowed to the width of the type.
  void set_ints(int type, const std::vector<std::int64_t>& v);
  // Unsigned types: DATA_USHORT, DATA_UINT, DATA_ULONG and their arrays.
  void set_uints(int type, const std::vector<std::uint64_t>& v);
  // Floating types: DATA_FLOAT, DATA_DOUBLE, DATA_A_FLOAT, DATA_A_DOUBLE
  // (float types are rounded to float).
  void set_floats(int type, const std::vector<double>& v);
  void set_spectrum(const std::string& descr, float start, float increment, const std::vector<float>& v);
  // Multi-location record (DATA_MULTI).
  void set(int i, float f1, float f2, long time, const std::string& location, int index);

  // ---- reading ----
  // Element `i` converted: integers as such (unsigned 64-bit values wrap), floating
  // values truncated toward zero (saturated at the limits, not-a-number gives 0).
  std::int64_t get_long(std::size_t i = 0) const;
  std::uint64_t get_ulong(std::size_t i = 0) const;
  int get_int(std::size_t i = 0) const;  // low 32 bits of get_long
  double get_double(std::size_t i = 0) const;
  float get_float(std::size_t i = 0) const;
  IIII get_iiii() const;
  // Raw element storage for the type class: signed (ints, bools, shorts, longs,
  // IIII), unsigned (ushort, uint, ulong), floating (float, double, spectrum).
  const std::vector<std::int64_t>& signed_elements() const { return ai_; }
  const std::vector<std::uint64_t>& unsigned_elements() const { return au_; }
  const std::vector<double>& floating_elements() const { return ad_; }
  // The value as text; with the error state set, the error text.
  std::string get_string() const;
  // Spectrum parts.
  float spectrum_start() const { return start_; }
  float spectrum_increment() const { return inc_; }
  const std::string& spectrum_descr() const { return str_; }
  // Multi-location record parts.
  int multi_int() const { return m_i_; }
  float multi_f1() const { return m_f1_; }
  float multi_f2() const { return m_f2_; }
  long multi_time() const { return m_time_; }
  const std::string& multi_location() const { return str_; }
  int multi_index() const { return m_index_; }

  // ---- error state ----
  int error() const { return err_; }
  void error(int code, const std::string& text);
  const std::string& error_text() const { return err_text_; }

  // Same type, value and error state (a not-a-number never equals itself).
  friend bool operator==(const EqData&, const EqData&) = default;

 private:
  void reset(int type);
  int type_ = DATA_NULL;
  int err_ = 0;
  std::string err_text_;
  std::vector<std::int64_t> ai_;
  std::vector<std::uint64_t> au_;
  std::vector<double> ad_;
  std::string str_;
  float start_ = 0, inc_ = 0;
  int m_i_ = 0;
  float m_f1_ = 0, m_f2_ = 0;
  long m_time_ = 0;
  int m_index_ = 0;
};
