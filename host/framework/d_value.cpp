#include "varox/d_value.h"

#include <cmath>
#include <limits>
#include <ostream>
#include <sstream>

#include "change_notes.h"
#include "internal.h"
#include "varox/eq_data.h"
#include "varox/printing.h"
#include "varox/properties.h"
#include "write_check.h"

namespace varox {

namespace {

constexpr unsigned kChangeLogFlag = 2147483648u;  // bit 31: change-log line

// Key of a buffered event: its number plus a time in seconds and microseconds. The time parts stay
// 0 when the request gives only a number.
struct Selector {
  std::int64_t event, seconds, microseconds;
};

// Selector of a client read. `bad_length_event` is the event number for a
// DATA_A_LONG request of a length other than 1 to 3.
Selector selector_of(const EqData* in, std::int64_t bad_length_event) {
  // No input, like an unsupported type in the outer default below, yields event -1 whatever
  // bad_length_event is.
  if (!in) return {-1, 0, 0};
  switch (in->type()) {
    case DATA_A_LONG: {
      const auto& e = in->signed_elements();
      switch (e.size()) {
        case 1: return {e[0], 0, 0};
        case 2: return {e[0], e[1], 0};
        case 3: return {e[0], e[1], e[2]};
        default: return {bad_length_event, 0, 0};
      }
    }
    case DATA_LONG:
      return {in->get_long(), 0, 0};
    case DATA_IIII: {
      IIII v = in->get_iiii();
      return {v.i1_data, v.i2_data, v.i3_data};
    }
    case DATA_INT:
      return {in->get_int(), 0, 0};
    default:
      return {-1, 0, 0};
  }
}

// Splits microseconds so that the remainder stays within 0 to 999999 for negative times too.
// Division truncates towards zero, so a negative remainder borrows a second: -1500000 gives q = -1
// and r = -500000, which become -2 s and 500000 us.
void split_us(std::int64_t us, std::int64_t* s, std::int64_t* rem) {
  std::int64_t q = us / 1000000, r = us % 1000000;
  if (r < 0) {
    r += 1000000;
    --q;
  }
  *s = q;
  *rem = r;
}

// Declared without a body, so only the int and float specialisations below are usable.
template <class T>
void write_value(std::ostream& s, T v);
template <>
void write_value<int>(std::ostream& s, int v) {
  s << v;
}
template <>
void write_value<float>(std::ostream& s, float v) {
  // These settings stay on the stream; write puts the caller's flags and precision back.
  s.setf(std::ios::scientific, std::ios::floatfield);
  s.precision(6);
  s << static_cast<double>(v);
}

}  // namespace

template <class T>
D_value<T>::D_value(const char* text, EqFct* location) : D_fct(text, location) {}

template <class T>
D_value<T>::~D_value() = default;

template <class T>
int D_value<T>::data_type() const {
  return std::is_same_v<T, int> ? DATA_INT : DATA_FLOAT;
}

template <class T>
const char* D_value<T>::kind() const {
  return std::is_same_v<T, int> ? "int" : "float";
}

template <class T>
void D_value<T>::get_publication_data(EqData& d) {
  d.set(value_.load());
}

template <class T>
void D_value<T>::set_value(T v) {
  set_value(v, Timestamp{}, EventId{}, sts_ok);
}

template <class T>
void D_value<T>::set_value(T v, Timestamp ts, EventId id, ArchiveStatus st) {
  Timestamp t = launder_timestamp(ts);
  EventId e = launder_event_id(id);
  value_.store(v, std::memory_order_release);  // no fence: readers acquire it
  set_stamp(t, e);
  try {
    publish();
  } catch (...) {
    // A failing publication is dropped; the value is stored.
  }
  detail::note_in_force(*this);
  std::int64_t seconds = 0, micro = 0;
  split_us(t.us, &seconds, &micro);
  if (hist_) {
    int err = 0;
    hist_->fill_hist(v, static_cast<int>(st), seconds, static_cast<int>(micro / 1000), &err);
    if (err == 126) throw Error("Archiving failed with wrong archiver data type");
  }
  if (e != 0 && get_nbuf() != 0) {
    EqData d;
    d.set(v);
    set_buf_value(d, e, seconds, micro);
  }
}

template <class T>
T D_value<T>::value(std::uint64_t event, time_t seconds, int microseconds) {
  EqData d;
  int r = get_buf_value(&d, static_cast<std::int64_t>(event), static_cast<std::int64_t>(seconds),
                        microseconds);
  // A failed lookup is not reported here; the caller gets the current value and cannot tell the
  // difference.
  if (r != 0) return value_.load();
  return detail::request_to<T>(d);
}

template <class T>
void D_value<T>::get(EqAdr*, EqData* in, EqData* out, EqFct*) {
  if (!out) return;
  Selector sel = selector_of(in, -1);
  // Without event buffers the selector is ignored and the current value answers the request.
  if (get_nbuf() == 0) {
    get_publication_data(*out);
    return;
  }
  int r = get_buf_value(out, sel.event, sel.seconds, sel.microseconds);
  if (r != 0) out->error(r, get_error_string(r));
}

template <class T>
void D_value<T>::set(EqAdr* adr, EqData* in, EqData* out, EqFct* loc) {
  RequestScope scope(adr);
  EqData scratch;
  if (!out) out = &scratch;
  if (!in) {
    out->error(ill_parameter, "Cannot assign erroneous input data: no input data");
    return;
  }
  // For input in error, get_string returns the error text rather than the values.
  if (in->error() != 0) {
    out->error(ill_parameter, "Cannot assign erroneous input data: " + in->get_string());
    return;
  }
  T nv = detail::request_to<T>(*in);
  {
    EqData written;
    written.set(nv);
    detail::note_client_write(*this, written);
  }
  // Has to run before set_value, while value_ still holds the old value.
  if (logging()) value_change_to_log(value_.load(), nv, loc);
  try {
    set_value(nv);
  } catch (const Error& e) {
    // The new value is already stored here; the reply reports only that archiving failed.
    out->error(archive_failed, e.what());
  }
}

template <class T>
int D_value<T>::check_value(const EqData& in, std::string* why) const {
  // The limits are the whole finite range of T. For float the lower one is -max(), as min() is the
  // smallest positive normal number.
  if constexpr (std::is_same_v<T, int>)
    return detail::check_int_write(name(), in, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(),
                                   false, why);
  else
    return detail::check_float_write(name(), in, -std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                                     why);
}

template <class T>
void D_value<T>::get_multi(EqAdr* adr, EqData* in, EqData* out, int* index, const char* location,
                           time_t* time) {
  int idx = index ? *index : 0;
  // An index of 4000 or more ends the call with out untouched.
  if (idx > 3999) return;
  if (in && in->type() == DATA_A_LONG) {
    // A wrong selector length means event 0 here, whereas get uses -1.
    Selector sel = selector_of(in, 0);
    EqData d;
    int r = get_buf_value(&d, sel.event, sel.seconds, sel.microseconds);
    if (!out) return;
    long t = time ? static_cast<long>(*time) : 0L;
    std::string locname = location ? location : "";
    if (r == 0) {
      // An int goes exactly into the integer field and rounded into both float fields (16777217
      // becomes 16777216). A float leaves the integer field 0.
      T v = detail::request_to<T>(d);
      if constexpr (std::is_same_v<T, int>)
        out->set(v, static_cast<float>(v), static_cast<float>(v), t, locname, idx);
      else
        out->set(0, v, v, t, locname, idx);
    } else {
      // A failed lookup still fills the row, with the largest int and two NaNs as markers, and
      // sets no error code.
      float nan = std::numeric_limits<float>::quiet_NaN();
      out->set(std::numeric_limits<int>::max(), nan, nan, t, locname, idx);
    }
    return;
  }
  D_fct::get_multi(adr, in, out, index, location, time);
}

template <class T>
void D_value<T>::value_change_to_log(T old_value, T new_value, EqFct* location) const {
  std::ostringstream os;
  os << basename() << " changed from ";
  if constexpr (std::is_same_v<T, int>)
    os << old_value << " to " << new_value;
  else
    os << detail::sci6(old_value) << " to " << detail::sci6(new_value);
  if (location) {
    os << " by " << get_user_and_host(*location);
    printtostderr(get_location_name(*location), os.str(), kChangeLogFlag);
  } else {
    printtostderr("D_value", os.str(), kChangeLogFlag);
  }
}

template <class T>
void D_value<T>::write(std::ostream& s) {
  std::ios::fmtflags f = s.flags();
  std::streamsize p = s.precision();
  write_value<T>(s, value_.load());
  s.flags(f);
  s.precision(p);
}

template <class T>
bool D_value<T>::read_config(const std::string& text, std::string* error) {
  // Parsed into a local, so text that fails to parse leaves value_ as it was. Success does not
  // stamp, publish or archive the value.
  T v{};
  bool ok;
  if constexpr (std::is_same_v<T, int>)
    ok = detail::parse_int(text, &v, error);
  else
    ok = detail::parse_float(text, &v, error);
  if (!ok) return false;
  value_.store(v);
  return true;
}

template <class T>
void D_value<T>::conf_process(EqFct* location, int mode) {
  D_fct::conf_process(location, mode);
  if (hist_) {
    hist_->dynamic(dynamic() ? 1 : 0);
    hist_->conf_process(location, mode);
  }
}

template <class T>
void D_value<T>::auto_init() {
  // arch_en_ matters only for this step; set_value fills the history whenever one is attached.
  if (arch_en_ && hist_) hist_->auto_init();
}

// Takes ownership of h and destroys a history attached earlier; a null h detaches it.
template <class T>
void D_value<T>::set_history(std::unique_ptr<D_hist> h, bool archive_enabled) {
  hist_ = std::move(h);
  arch_en_ = archive_enabled;
}

// The member bodies are in this source file, so other translation units link against these two
// instantiations. A further T would also need its own write_value.
template class D_value<int>;
template class D_value<float>;

}  // namespace varox
