// Typed value property: one numeric value of type T (int or float) with time
// stamp, event number, publication, optional archive history and event buffers.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>

#include "varox/eq_fct.h"

class D_hist;

namespace varox {

template <class T>
class D_value : public D_fct {
 public:
  using ValueType = T;

  D_value(const char* text, EqFct* location);
  ~D_value() override;

  void get(EqAdr* adr, EqData* in, EqData* out, EqFct* loc) override;
  void set(EqAdr* adr, EqData* in, EqData* out, EqFct* loc) override;
  void get_publication_data(EqData& d) override;
  virtual void get_multi(EqAdr* adr, EqData* in, EqData* out, int* index, const char* location,
                         time_t* time);
  int data_type() const override;
  const char* kind() const override;
  void write(std::ostream& s) override;
  bool read_config(const std::string& text, std::string* error) override;
  virtual void conf_process(EqFct* location, int mode);
  virtual void auto_init();

  virtual T get_value() const { return value_.load(); }
  virtual void set_value(T v);
  virtual void set_value(T v, Timestamp ts, EventId id, ArchiveStatus st);
  virtual T value(std::uint64_t event, time_t seconds, int microseconds);
  virtual T value() const { return value_.load(); }

  // Writes the change-log line "<name> changed from <old> to <new>[ by <user@host>]".
  void value_change_to_log(T old_value, T new_value, EqFct* location) const;

  // Archive history (owned). Samples reach it from every set_value. Set it while
  // the location is configured, before other threads use the property.
  void set_history(std::unique_ptr<D_hist> h, bool archive_enabled);
  D_hist* history() const { return hist_.get(); }

 protected:
  // A single finite number within the range of T (set() itself converts any
  // request as the client-write rules say; fractional values into int are
  // truncated toward zero).
  int check_value(const EqData& in, std::string* why) const override;
  bool arch_en_ = false;
  std::unique_ptr<D_hist> hist_;
  std::atomic<T> value_{};
  std::string filepref_;
  int loghist_ = 0;
  int rblen_ = 0;
};

extern template class D_value<int>;
extern template class D_value<float>;

}  // namespace varox
