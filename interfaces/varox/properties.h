// Property kinds of the framework built on the property base and the typed value property.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "varox/d_value.h"
#include "varox/ring.h"
#include "varox/text_buf.h"

// Plain numeric properties, writable by clients.
using D_int = varox::D_value<int>;
using D_float = varox::D_value<float>;

// Archive history of a numeric property: a bounded record of (time, value, status) samples.
class D_hist {
 public:
  struct Sample {
    std::int64_t seconds;
    int milliseconds;
    double value;
    int status;
  };
  explicit D_hist(std::size_t capacity = 4096, int data_type = 0);
  virtual ~D_hist();
  // Records one sample; *err becomes 126 when the value's type does not fit the archive.
  void fill_hist(int v, int status, std::int64_t seconds, int milliseconds, int* err);
  void fill_hist(float v, int status, std::int64_t seconds, int milliseconds, int* err);
  std::vector<Sample> samples() const;  // oldest first, at most `capacity`
  std::size_t count() const;             // samples ever recorded
  void clear();
  // Automatic initialisation of the archive: marks it initialised (samples are
  // recorded in either state).
  virtual void auto_init();
  bool initialised() const;
  void dynamic(int d);
  int get_dynamic() const;
  void conf_process(EqFct* location, int mode);  // remembers the location name and mode
  std::string location_name() const;
  int data_type() const { return data_type_; }
  std::size_t capacity() const { return capacity_; }

 private:
  void record(double v, int status, std::int64_t s, int ms);
  mutable std::mutex mx_;
  std::size_t capacity_;
  int data_type_;
  int dynamic_ = 0;
  bool initialised_ = false;
  int conf_mode_ = -1;
  std::string location_;
  varox::Ring<Sample> ring_;  // allocated whole at construction
};

// Text property.
class D_string : public D_fct {
 public:
  D_string(const char* text, EqFct* location);
  void set_value(const std::string& v);
  std::string value() const;
  // Whether the text is empty, without copying it or taking its lock.
  bool empty() const { return empty_.load(std::memory_order_acquire); }
  void get(EqAdr* adr, EqData* in, EqData* out, EqFct* loc) override;
  void set(EqAdr* adr, EqData* in, EqData* out, EqFct* loc) override;
  void get_publication_data(EqData& d) override;
  int data_type() const override;
  const char* kind() const override { return "string"; }
  void write(std::ostream& s) override;
  bool read_config(const std::string& text, std::string* error) override;

 protected:
  int check_value(const EqData& in, std::string* why) const override;

 private:
  mutable std::mutex mx_;
  std::string value_;
  std::atomic<bool> empty_{true};  // value_.empty(), written with it under mx_
};

// Histogram of timing samples (milliseconds), read-only for clients.
class D_spectrum : public D_fct {
 public:
  D_spectrum(const char* text, int size, EqFct* location, bool dynamic);
  void set_descr_value(const char* descr);
  std::string descr_value() const;
  void fill(double sample);           // adds one sample
  std::vector<double> samples() const;  // the recorded samples, oldest first (at most `size`)
  std::size_t count() const;          // samples ever added
  void clear_samples();
  std::size_t size() const { return size_; }
  struct Stats {
    std::size_t n = 0;  // samples recorded (at most `size`)
    double min = 0, max = 0, mean = 0, last = 0;
  };
  Stats stats() const;  // over the recorded samples
  // Every sample added since the property was made, cleared or not: their
  // number and their sum (what a summary of the durations needs).
  struct Totals {
    std::uint64_t count = 0;
    double sum = 0;
  };
  Totals totals() const;
  void get(EqAdr* adr, EqData* in, EqData* out, EqFct* loc) override;
  void get_publication_data(EqData& d) override;
  void set(EqAdr* adr, EqData* in, EqData* out, EqFct* loc) override;
  int data_type() const override;
  bool writable() const override { return false; }
  const char* kind() const override { return "spectrum"; }
  void write(std::ostream& s) override;
  bool read_config(const std::string& text, std::string* error) override;

 private:
  mutable std::mutex mx_;
  std::size_t size_;
  std::string descr_value_;
  varox::Ring<double> ring_;  // `size` slots, allocated whole at construction
  Totals totals_;
};

// Record of four integers.
struct IIII {
  int i1_data = 0, i2_data = 0, i3_data = 0, i4_data = 0;
  friend bool operator==(const IIII&, const IIII&) = default;
};

namespace varox {
// Requested four-integer record: a lock instead of an atomic.
template <>
class Requested<IIII> {
 public:
  operator IIII() const { return load(); }
  Requested& operator=(const IIII& v) {
    std::lock_guard<std::mutex> lk(mx_);
    v_ = v;
    return *this;
  }
  IIII load() const {
    std::lock_guard<std::mutex> lk(mx_);
    return v_;
  }

 private:
  mutable std::mutex mx_;
  IIII v_{};
};
}  // namespace varox

// Four-integer property.
class D_iiii : public D_fct {
 public:
  D_iiii(const char* text, EqFct* location);
  virtual void set_value(IIII* v);
  IIII value() const;
  void get(EqAdr* adr, EqData* in, EqData* out, EqFct* loc) override;
  void set(EqAdr* adr, EqData* in, EqData* out, EqFct* loc) override;
  void get_publication_data(EqData& d) override;
  int data_type() const override;
  const char* kind() const override { return "iiii"; }
  void write(std::ostream& s) override;
  bool read_config(const std::string& text, std::string* error) override;

 protected:
  int check_value(const EqData& in, std::string* why) const override;
  mutable std::mutex mx_;
  IIII value_{};
};

// Camera parameters: a value in force (`value()`), a requested value `new_val`
// that client writes land in, and the flag `changed` raised with each client
// write. The camera object applies requests (and clears `changed`).
class D_cam_param_int : public varox::D_value<int> {
 public:
  D_cam_param_int(const char* text, int min, int max, EqFct* location);
  void set_value(int v) override;  // stores, then clears `changed` when new_val == v
  using varox::D_value<int>::set_value;
  void set(EqAdr* adr, EqData* in, EqData* out, EqFct* loc) override;  // writes the request
  const char* kind() const override { return "cam_param_int"; }
  void new_init();       // requests the configured value (limited to the bounds): changed raised
  void reset_new_val();  // the request becomes the value in force, `changed` cleared
  void set_min(int v) { min_ = v; }
  void set_max(int v) { max_ = v; }
  int get_min() const { return min_; }
  int get_max() const { return max_; }

  varox::Requested<int> new_val;
  std::atomic<bool> changed{false};

 protected:
  int check_value(const EqData& in, std::string* why) const override;  // within [min, max]

 private:
  std::atomic<int> min_, max_;
};

class D_cam_param_float : public varox::D_value<float> {
 public:
  D_cam_param_float(const char* text, float min, float max, EqFct* location);
  void set_value(float v) override;
  using varox::D_value<float>::set_value;
  void set(EqAdr* adr, EqData* in, EqData* out, EqFct* loc) override;
  const char* kind() const override { return "cam_param_float"; }
  void new_init();
  void reset_new_val();
  void set_min(float v) { min_ = v; }
  void set_max(float v) { max_ = v; }
  float get_min() const { return min_; }
  float get_max() const { return max_; }

  varox::Requested<float> new_val;
  std::atomic<bool> changed{false};

 protected:
  int check_value(const EqData& in, std::string* why) const override;  // within [min, max]

 private:
  std::atomic<float> min_, max_;
};

class D_cam_param_iiii : public D_iiii {
 public:
  D_cam_param_iiii(const char* text, int min1, int min2, int min3, int min4, int max1, int max2,
                   int max3, int max4, EqFct* location);
  void set_value(IIII* v) override;  // stores, then clears `changed` when new_val == *v
  void set(EqAdr* adr, EqData* in, EqData* out, EqFct* loc) override;
  const char* kind() const override { return "cam_param_iiii"; }
  void new_init();
  void reset_new_val();
  IIII get_min() const;
  IIII get_max() const;

  varox::Requested<IIII> new_val;
  std::atomic<bool> changed{false};

 protected:
  int check_value(const EqData& in, std::string* why) const override;

 private:
  IIII min_, max_;
};

// Read-only values, set by the camera object only.
class D_cam_param_int_const : public varox::D_value<int> {
 public:
  D_cam_param_int_const(const char* text, EqFct* location);
  void set(EqAdr* adr, EqData* in, EqData* out, EqFct* loc) override;  // refused
  bool writable() const override { return false; }
  const char* kind() const override { return "int_const"; }
};

class D_cam_param_float_const : public varox::D_value<float> {
 public:
  D_cam_param_float_const(const char* text, EqFct* location);
  void set(EqAdr* adr, EqData* in, EqData* out, EqFct* loc) override;  // refused
  bool writable() const override { return false; }
  const char* kind() const override { return "float_const"; }
};

// Read-only text shown from a text buffer of the camera object.
class D_cam_param_str_const : public D_fct {
 public:
  D_cam_param_str_const(const char* text, varox::TextBuf* buffer, int capacity, EqFct* location);
  std::string value() const { return buf_->str(); }
  void get(EqAdr* adr, EqData* in, EqData* out, EqFct* loc) override;
  void set(EqAdr* adr, EqData* in, EqData* out, EqFct* loc) override;  // refused
  void get_publication_data(EqData& d) override;
  int data_type() const override;
  bool writable() const override { return false; }
  const char* kind() const override { return "str_const"; }
  void write(std::ostream& s) override;
  bool read_config(const std::string& text, std::string* error) override;  // refused

 private:
  varox::TextBuf own_;  // shown when no buffer is given
  varox::TextBuf* buf_;
};
