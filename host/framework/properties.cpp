/*
 * Implements the property kinds a client can read or write: texts, four-integer records, sample
 * histories and histograms, numeric camera parameters and read-only values. A client write enters
 * through set(), which opens a RequestScope, refuses missing or erroneous data, runs
 * check_write(), notes and optionally logs the change, and only then stores. Plain texts and
 * records take effect at once through set_value(), which stores under mx_, then stamps and
 * publishes with the lock released. Camera parameters instead keep the client's wish in new_val
 * and raise changed; a later set_value() with an equal value settles the request. Read-only kinds
 * answer set() with not_writable.
 */
#include "varox/properties.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <sstream>

#include "change_notes.h"
#include "internal.h"
#include "varox/eq_data.h"
#include "varox/printing.h"
#include "write_check.h"

namespace {

// Only bit 31 is set (2 to the power 31); it is passed as the flags of the change lines printed
// below.
constexpr unsigned kChangeLogFlag = 2147483648u;

// The same text goes into log lines and, through D_iiii::write(), into the configuration, where
// parse_four_ints() reads it back; field order and separators therefore matter to both, for
// example "1 2 3 4".
std::string iiii_text(const IIII& v) {
  std::ostringstream os;
  os << v.i1_data << ' ' << v.i2_data << ' ' << v.i3_data << ' ' << v.i4_data;
  return os.str();
}

// Refuses erroneous request data the way every property does.
bool refuse_erroneous(EqData* in, EqData* out) {
  // True means refused, with the reason already in `out`. `out` is dereferenced unchecked, so
  // callers replace a null one with a scratch record first.
  if (!in) {
    out->error(ill_parameter, "Cannot assign erroneous input data: no input data");
    return true;
  }
  if (in->error() != 0) {
    out->error(ill_parameter, "Cannot assign erroneous input data: " + in->get_string());
    return true;
  }
  return false;
}

// A four-integer record from a request: DATA_IIII, or an integer array of
// exactly four elements that fit an int.
bool request_iiii(const std::string& name, const EqData& in, IIII* v, EqData* out) {
  int t = in.type();
  bool arr = t == DATA_A_INT || t == DATA_A_LONG || t == DATA_A_SHORT || t == DATA_A_UINT ||
             t == DATA_A_USHORT || t == DATA_A_ULONG;
  // The length counts only for the array types; a DATA_IIII request passes whatever its length. An
  // array of three integers is refused here, before any element is read.
  if (t != DATA_IIII && !(arr && in.length() == 4)) {
    out->error(wrong_data_type, name + ": needs four integers, got " + data_type_name(t) +
                                    " with " + std::to_string(in.length()) + " elements");
    return false;
  }
  int f[4];
  for (std::size_t i = 0; i < 4; ++i) {
    // Both element kinds pass through long double so that one range test serves signed and
    // unsigned data: an unsigned 4294967295 is compared as that number and refused, where a direct
    // cast to int could turn it into -1. `*v` is written only after all four fields have passed,
    // so a refusal leaves it untouched.
    long double x = !in.unsigned_elements().empty()
                        ? static_cast<long double>(in.unsigned_elements()[i])
                        : static_cast<long double>(in.signed_elements()[i]);
    if (x < std::numeric_limits<int>::min() || x > std::numeric_limits<int>::max()) {
      // Fields are numbered from 1 in the message, so i = 0 is reported as field 1.
      out->error(out_of_range, name + ": field " + std::to_string(i + 1) + " does not fit an integer");
      return false;
    }
    f[i] = static_cast<int>(x);
  }
  *v = IIII{f[0], f[1], f[2], f[3]};
  return true;
}

// Callers must log before they store, because they pass value() as the old record. Without a
// location the line is printed under the name "D_value" and carries no user.
void log_iiii_change(const D_fct& p, const IIII& o, const IIII& n, EqFct* loc) {
  std::string line = p.basename() + " changed from " + iiii_text(o) + " to " + iiii_text(n);
  if (loc) {
    line += " by " + varox::get_user_and_host(*loc);
    varox::printtostderr(varox::get_location_name(*loc), line, kChangeLogFlag);
  } else {
    varox::printtostderr("D_value", line, kChangeLogFlag);
  }
}

// Wraps the record in an EqData because note_client_write() takes the written value in that form,
// as it does for texts and numbers.
void note_iiii_write(const D_fct& p, const IIII& v) {
  EqData written;
  written.set(v);
  varox::detail::note_client_write(p, written);
}

// Client write of a numeric camera parameter: checked against type and bounds,
// then stored as the request with `changed` raised. Nothing changes on refusal.
template <class P>
void write_request(P& p, EqAdr* adr, EqData* in, EqData* out, EqFct* loc) {
  // The scope lasts until the function returns, so the checks, notes and log lines below all run
  // while this request is the thread's current one.
  varox::RequestScope scope(adr);
  EqData scratch;
  // A caller may pass no `out`; the refusals below then go to the scratch record and are dropped,
  // while the write is still refused.
  if (!out) out = &scratch;
  if (refuse_erroneous(in, out)) return;
  std::string why;
  if (int code = p.check_write(*in, &why); code != eq_ok) {
    out->error(code, why);
    return;
  }
  using T = typename P::ValueType;
  T nv = varox::detail::request_to<T>(*in);
  EqData written;
  written.set(nv);
  varox::detail::note_client_write(p, written);
  // The old side of the log line is the value in force, not an earlier request still waiting in
  // new_val.
  if (p.logging()) p.value_change_to_log(p.value(), nv, loc);
  // new_val is stored before `changed` is raised, so that code which sees the flag finds the new
  // request and not the previous one. The value in force stays as it is until set_value() is
  // called.
  p.new_val = nv;
  p.changed = true;
}

template <class T>
T limit(T v, T min, T max) {
  // Written as a negated comparison because every comparison with not-a-number is false: `v < min`
  // would let it through, while this form turns it into min. With bounds 0 and 10, 12 becomes 10,
  // -3 becomes 0 and not-a-number becomes 0.
  if (!(v >= min)) v = min;  // also not-a-number
  if (v > max) v = max;
  return v;
}

}  // namespace

// ---------------------------------------------------------------- D_hist

// The ring is allocated (and its memory written once) here, so that
// recording neither allocates nor makes the process grow.
D_hist::D_hist(std::size_t capacity, int data_type)
    : capacity_(capacity == 0 ? 1 : capacity), data_type_(data_type), ring_(capacity_) {}

D_hist::~D_hist() = default;

// Samples from all fill_hist() overloads end up here; the time is stored ahead of the value and
// status, unlike the parameter order.
void D_hist::record(double v, int status, std::int64_t s, int ms) {
  std::lock_guard<std::mutex> lk(mx_);
  ring_.push(Sample{s, ms, v, status});
}

// A history created with data type 0 takes both integers and floats; otherwise the type must match
// the overload. On a mismatch nothing is recorded and `err`, if given, receives 126; on success it
// receives 0.
void D_hist::fill_hist(int v, int status, std::int64_t seconds, int milliseconds, int* err) {
  if (data_type_ != 0 && data_type_ != DATA_INT) {
    if (err) *err = 126;
    return;
  }
  record(v, status, seconds, milliseconds);
  if (err) *err = 0;
}

void D_hist::fill_hist(float v, int status, std::int64_t seconds, int milliseconds, int* err) {
  if (data_type_ != 0 && data_type_ != DATA_FLOAT) {
    if (err) *err = 126;
    return;
  }
  record(v, status, seconds, milliseconds);
  if (err) *err = 0;
}

std::vector<D_hist::Sample> D_hist::samples() const {
  std::lock_guard<std::mutex> lk(mx_);
  return ring_.to_vector();
}

// Reports the ring's pushed() figure rather than its size(), so it is no index limit for the
// vector samples() returns.
std::size_t D_hist::count() const {
  std::lock_guard<std::mutex> lk(mx_);
  return ring_.pushed();
}

void D_hist::clear() {
  std::lock_guard<std::mutex> lk(mx_);
  ring_.clear();
}

void D_hist::auto_init() {
  std::lock_guard<std::mutex> lk(mx_);
  initialised_ = true;
}

bool D_hist::initialised() const {
  std::lock_guard<std::mutex> lk(mx_);
  return initialised_;
}

void D_hist::dynamic(int d) {
  std::lock_guard<std::mutex> lk(mx_);
  dynamic_ = d;
}

int D_hist::get_dynamic() const {
  std::lock_guard<std::mutex> lk(mx_);
  return dynamic_;
}

// Keeps a copy of the location's name instead of the pointer, so location_name() does not depend
// on the location still existing. A null location leaves an empty name.
void D_hist::conf_process(EqFct* location, int mode) {
  std::lock_guard<std::mutex> lk(mx_);
  location_ = location ? location->name() : std::string();
  conf_mode_ = mode;
}

std::string D_hist::location_name() const {
  std::lock_guard<std::mutex> lk(mx_);
  return location_;
}

// ---------------------------------------------------------------- D_string

D_string::D_string(const char* text, EqFct* location) : D_fct(text, location) {}

void D_string::set_value(const std::string& v) {
  {
    // The lock must end with this block: value() and get_publication_data() take mx_ themselves,
    // and std::mutex is not recursive, so reaching them from the calls below with it held would
    // deadlock. empty_ is updated under the same lock to stay in step with the text.
    std::lock_guard<std::mutex> lk(mx_);
    value_ = v;
    empty_.store(value_.empty(), std::memory_order_release);
  }
  set_stamp(varox::launder_timestamp({}), 0);
  // The text is already stored at this point, so an exception from publishing is swallowed;
  // otherwise the caller would see a failure for a value that did change, and note_in_force()
  // would be skipped.
  try {
    publish();
  } catch (...) {
  }
  varox::detail::note_in_force(*this);
}

std::string D_string::value() const {
  std::lock_guard<std::mutex> lk(mx_);
  return value_;
}

void D_string::get_publication_data(EqData& d) { d.set_string(value()); }

void D_string::get(EqAdr*, EqData*, EqData* out, EqFct*) {
  if (out) get_publication_data(*out);
}

void D_string::set(EqAdr* adr, EqData* in, EqData* out, EqFct* loc) {
  varox::RequestScope scope(adr);
  EqData scratch;
  if (!out) out = &scratch;
  if (refuse_erroneous(in, out)) return;
  std::string why;
  if (int code = check_write(*in, &why); code != eq_ok) {
    out->error(code, why);
    return;
  }
  // Taken as a copy, which is then noted, logged and stored, so all three steps see the same text.
  std::string nv = in->get_string();
  {
    EqData written;
    written.set_string(nv);
    varox::detail::note_client_write(*this, written);
  }
  // Has to come before set_value(), since value() must still return the old text. Quoting escapes
  // newlines, so a client's text cannot split the log line.
  if (logging()) {
    std::string line = basename() + " changed from " + varox::detail::quote(value()) + " to " +
                       varox::detail::quote(nv);
    if (loc) {
      line += " by " + varox::get_user_and_host(*loc);
      varox::printtostderr(varox::get_location_name(*loc), line, kChangeLogFlag);
    } else {
      varox::printtostderr("D_value", line, kChangeLogFlag);
    }
  }
  set_value(nv);
}

int D_string::check_value(const EqData& in, std::string* why) const {
  return varox::detail::check_text_write(name(), in, why);
}

int D_string::data_type() const { return DATA_STRING; }

void D_string::write(std::ostream& s) { s << varox::detail::quote(value()); }

// Parses into a local string first, so a malformed text leaves the value as it was. Unlike
// set_value(), this neither stamps nor publishes nor notes the value as in force.
bool D_string::read_config(const std::string& text, std::string* error) {
  std::string v;
  if (!varox::detail::unquote(text, &v, error)) return false;
  std::lock_guard<std::mutex> lk(mx_);
  value_ = std::move(v);
  empty_.store(value_.empty(), std::memory_order_release);
  return true;
}

// ---------------------------------------------------------------- D_spectrum

D_spectrum::D_spectrum(const char* text, int size, EqFct* location, bool dynamic)
    : D_fct(text, location), size_(size > 0 ? static_cast<std::size_t>(size) : 1), ring_(size_) {
  // The ring is allocated here: a sample per image neither allocates nor
  // makes the process grow.
  set_dynamic(dynamic);
}

void D_spectrum::set_descr_value(const char* descr) {
  std::lock_guard<std::mutex> lk(mx_);
  descr_value_ = descr ? descr : "";
}

std::string D_spectrum::descr_value() const {
  std::lock_guard<std::mutex> lk(mx_);
  return descr_value_;
}

// Adds the sample to the ring and to the running totals under one lock, so readers never find one
// without the other. clear_samples() empties the ring but leaves totals_ alone.
void D_spectrum::fill(double sample) {
  {
    std::lock_guard<std::mutex> lk(mx_);
    ring_.push(sample);
    ++totals_.count;
    totals_.sum += sample;
  }
  set_stamp(varox::launder_timestamp({}), 0);
  try {
    publish();
  } catch (...) {
  }
}

std::vector<double> D_spectrum::samples() const {
  std::lock_guard<std::mutex> lk(mx_);
  return ring_.to_vector();
}

std::size_t D_spectrum::count() const {
  std::lock_guard<std::mutex> lk(mx_);
  return ring_.pushed();
}

D_spectrum::Totals D_spectrum::totals() const {
  std::lock_guard<std::mutex> lk(mx_);
  return totals_;
}

void D_spectrum::clear_samples() {
  std::lock_guard<std::mutex> lk(mx_);
  ring_.clear();
}

// Covers only the samples now in the ring, unlike totals(). A ring holding 2, 9, 4 gives n 3, min
// 2, max 9, mean 15 / 3 = 5 and last 4.
D_spectrum::Stats D_spectrum::stats() const {
  std::lock_guard<std::mutex> lk(mx_);
  Stats st;
  st.n = ring_.size();
  // Returns before ring_[0] and the division by the size, neither of which is valid for an empty
  // ring; n is then 0 and the other fields keep their defaults.
  if (ring_.empty()) return st;
  st.min = st.max = ring_[0];
  double sum = 0;
  for (std::size_t i = 0; i < ring_.size(); ++i) {
    double v = ring_[i];
    st.min = std::min(st.min, v);
    st.max = std::max(st.max, v);
    sum += v;
  }
  st.mean = sum / static_cast<double>(ring_.size());
  st.last = ring_.back();
  return st;
}

// samples() and descr_value() each take mx_, so this must not be called with the lock held. The
// samples are narrowed from double to float for the record.
void D_spectrum::get_publication_data(EqData& d) {
  std::vector<double> s = samples();
  d.set_spectrum(descr_value(), 0.0f, 1.0f, std::vector<float>(s.begin(), s.end()));
}

void D_spectrum::get(EqAdr*, EqData*, EqData* out, EqFct*) {
  if (out) get_publication_data(*out);
}

void D_spectrum::set(EqAdr*, EqData*, EqData* out, EqFct*) {
  if (out) out->error(not_writable, name() + ": the histogram is read-only");
}

int D_spectrum::data_type() const { return DATA_SPECTRUM; }

void D_spectrum::write(std::ostream& s) { s << varox::detail::quote(descr_value()); }

bool D_spectrum::read_config(const std::string&, std::string* error) {
  if (error) *error = "a histogram is read-only and cannot be configured";
  return false;
}

// ---------------------------------------------------------------- D_iiii

D_iiii::D_iiii(const char* text, EqFct* location) : D_fct(text, location) {}

// A null pointer is ignored: nothing is stored, stamped or published. Otherwise the order is that
// of D_string::set_value(), with the lock released before publishing.
void D_iiii::set_value(IIII* v) {
  if (!v) return;
  {
    std::lock_guard<std::mutex> lk(mx_);
    value_ = *v;
  }
  set_stamp(varox::launder_timestamp({}), 0);
  try {
    publish();
  } catch (...) {
  }
  varox::detail::note_in_force(*this);
}

IIII D_iiii::value() const {
  std::lock_guard<std::mutex> lk(mx_);
  return value_;
}

void D_iiii::get_publication_data(EqData& d) { d.set(value()); }

void D_iiii::get(EqAdr*, EqData*, EqData* out, EqFct*) {
  if (out) get_publication_data(*out);
}

void D_iiii::set(EqAdr* adr, EqData* in, EqData* out, EqFct* loc) {
  varox::RequestScope scope(adr);
  EqData scratch;
  if (!out) out = &scratch;
  if (refuse_erroneous(in, out)) return;
  std::string why;
  if (int code = check_write(*in, &why); code != eq_ok) {
    out->error(code, why);
    return;
  }
  IIII v;
  // On failure request_iiii() has already put the reason into `out`, so returning is enough.
  if (!request_iiii(name(), *in, &v, out)) return;
  note_iiii_write(*this, v);
  if (logging()) log_iiii_change(*this, value(), v, loc);
  set_value(&v);
}

// The null bounds mean this kind has none to pass; D_cam_param_iiii overrides the check with its
// own minimum and maximum records.
int D_iiii::check_value(const EqData& in, std::string* why) const {
  return varox::detail::check_iiii_write(name(), in, nullptr, nullptr, why);
}

int D_iiii::data_type() const { return DATA_IIII; }

void D_iiii::write(std::ostream& s) { s << iiii_text(value()); }

// All four numbers must parse before the lock is taken, so a bad text leaves the old record whole.
// The value is set without stamping or publishing.
bool D_iiii::read_config(const std::string& text, std::string* error) {
  int f[4];
  if (!varox::detail::parse_four_ints(text, f, error)) return false;
  std::lock_guard<std::mutex> lk(mx_);
  value_ = IIII{f[0], f[1], f[2], f[3]};
  return true;
}

// ---------------------------------------------------------------- camera parameters

namespace {

// The behaviour both numeric camera-parameter kinds share.

// Stores through the value property, then clears `changed` when the request
// equals the new value (also when publishing or archiving throws).
template <class P, class T>
void store_and_settle(P& p, T v) {
  // The clearing sits in a destructor so that it also runs while an exception unwinds. It compares
  // with new_val as it is after the store: with a request of 7, a reported 5 leaves `changed`
  // raised, and a later 7 clears it.
  struct Clear {
    P* p;
    T v;
    ~Clear() {
      if (p->new_val.load() == v) p->changed = false;
    }
  } clear{&p, v};
  // The qualified call selects the base class version; a plain p.set_value(v) would come back to
  // this function through the derived override and recurse without end.
  p.varox::template D_value<T>::set_value(v);
}

// The configured value (limited to the bounds) becomes the request.
template <class P>
void request_configured(P& p) {
  // Only the request is limited; value() keeps the configured number until set_value() stores
  // another. With bounds 0 to 100, a configured 120 stays the value while 100 is requested.
  p.new_val = limit(p.value(), p.get_min(), p.get_max());
  p.changed = true;
}

// The request becomes the value in force.
template <class P>
void withdraw_request(P& p) {
  p.new_val = p.value();
  // exchange() lowers the flag and returns its former state in one step, so a withdrawal is noted
  // only if a request was pending; a second call in a row notes nothing.
  if (p.changed.exchange(false)) varox::detail::note_withdrawn(p);
}

}  // namespace

D_cam_param_int::D_cam_param_int(const char* text, int min, int max, EqFct* location)
    : varox::D_value<int>(text, location), min_(min), max_(max) {}

void D_cam_param_int::set_value(int v) { store_and_settle(*this, v); }

void D_cam_param_int::set(EqAdr* adr, EqData* in, EqData* out, EqFct* loc) {
  write_request(*this, adr, in, out, loc);
}

// The bounds are loaded afresh at each check, so a write is judged by the limits that hold at that
// moment.
int D_cam_param_int::check_value(const EqData& in, std::string* why) const {
  return varox::detail::check_int_write(name(), in, min_.load(), max_.load(), true, why);
}

void D_cam_param_int::new_init() { request_configured(*this); }

void D_cam_param_int::reset_new_val() { withdraw_request(*this); }

D_cam_param_float::D_cam_param_float(const char* text, float min, float max, EqFct* location)
    : varox::D_value<float>(text, location), min_(min), max_(max) {}

void D_cam_param_float::set_value(float v) { store_and_settle(*this, v); }

void D_cam_param_float::set(EqAdr* adr, EqData* in, EqData* out, EqFct* loc) {
  write_request(*this, adr, in, out, loc);
}

int D_cam_param_float::check_value(const EqData& in, std::string* why) const {
  return varox::detail::check_float_write(name(), in, min_.load(), max_.load(), why);
}

void D_cam_param_float::new_init() { request_configured(*this); }

void D_cam_param_float::reset_new_val() { withdraw_request(*this); }

// The bounds come as four minima followed by four maxima, not as pairs per field.
D_cam_param_iiii::D_cam_param_iiii(const char* text, int min1, int min2, int min3, int min4, int max1,
                                   int max2, int max3, int max4, EqFct* location)
    : D_iiii(text, location), min_{min1, min2, min3, min4}, max_{max1, max2, max3, max4} {}

void D_cam_param_iiii::set_value(IIII* v) {
  if (!v) return;
  // The record is copied first, so the value stored and the value the guard compares are the same
  // even if the caller's record changes meanwhile.
  IIII nv = *v;
  // The same guard as in store_and_settle(), repeated because that template calls
  // D_value<T>::set_value() and this class derives from D_iiii.
  struct Clear {
    D_cam_param_iiii* p;
    IIII v;
    ~Clear() {
      if (p->new_val.load() == v) p->changed = false;
    }
  } clear{this, nv};
  D_iiii::set_value(&nv);
}

// Replaces D_iiii::set(), which would put the record in force at once; here a valid write only
// becomes the request.
void D_cam_param_iiii::set(EqAdr* adr, EqData* in, EqData* out, EqFct* loc) {
  varox::RequestScope scope(adr);
  EqData scratch;
  if (!out) out = &scratch;
  if (refuse_erroneous(in, out)) return;
  std::string why;
  if (int code = check_write(*in, &why); code != eq_ok) {
    out->error(code, why);
    return;
  }
  IIII v;
  if (!request_iiii(name(), *in, &v, out)) return;
  note_iiii_write(*this, v);
  if (logging()) log_iiii_change(*this, value(), v, loc);
  // The request goes in before the flag, as in write_request().
  new_val = v;
  changed = true;
}

void D_cam_param_iiii::new_init() {
  IIII v = value();
  // Each field is limited by its own pair of bounds. If all four range from 0 to 10, the record -3
  // 5 12 10 becomes the request 0 5 10 10.
  v.i1_data = limit(v.i1_data, min_.i1_data, max_.i1_data);
  v.i2_data = limit(v.i2_data, min_.i2_data, max_.i2_data);
  v.i3_data = limit(v.i3_data, min_.i3_data, max_.i3_data);
  v.i4_data = limit(v.i4_data, min_.i4_data, max_.i4_data);
  new_val = v;
  changed = true;
}

// The shared template fits here too, as it needs only value(), new_val and `changed`.
void D_cam_param_iiii::reset_new_val() { withdraw_request(*this); }

int D_cam_param_iiii::check_value(const EqData& in, std::string* why) const {
  return varox::detail::check_iiii_write(name(), in, &min_, &max_, why);
}

IIII D_cam_param_iiii::get_min() const { return min_; }
IIII D_cam_param_iiii::get_max() const { return max_; }

// ---------------------------------------------------------------- read-only kinds

D_cam_param_int_const::D_cam_param_int_const(const char* text, EqFct* location)
    : varox::D_value<int>(text, location) {}

// Refuses without looking at the input, so even a write of the present value is an error; with no
// `out` the refusal is silent.
void D_cam_param_int_const::set(EqAdr*, EqData*, EqData* out, EqFct*) {
  if (out) out->error(not_writable, name() + ": read-only value");
}

D_cam_param_float_const::D_cam_param_float_const(const char* text, EqFct* location)
    : varox::D_value<float>(text, location) {}

void D_cam_param_float_const::set(EqAdr*, EqData*, EqData* out, EqFct*) {
  if (out) out->error(not_writable, name() + ": read-only value");
}

// Without a buffer the property falls back to its own. A buffer passed in is kept as a pointer and
// read at each access, so it must outlive the property. The integer argument is ignored.
D_cam_param_str_const::D_cam_param_str_const(const char* text, varox::TextBuf* buffer, int,
                                             EqFct* location)
    : D_fct(text, location), buf_(buffer ? buffer : &own_) {}

// Reads the buffer at the moment of the call, so a reader gets its present text without any
// set_value() step.
void D_cam_param_str_const::get_publication_data(EqData& d) { d.set_string(buf_->str()); }

void D_cam_param_str_const::get(EqAdr*, EqData*, EqData* out, EqFct*) {
  if (out) get_publication_data(*out);
}

void D_cam_param_str_const::set(EqAdr*, EqData*, EqData* out, EqFct*) {
  if (out) out->error(not_writable, name() + ": read-only text");
}

int D_cam_param_str_const::data_type() const { return DATA_STRING; }

void D_cam_param_str_const::write(std::ostream& s) { s << varox::detail::quote(buf_->str()); }

// Fails for any text, even one that write() produced, and leaves the buffer untouched.
bool D_cam_param_str_const::read_config(const std::string&, std::string* error) {
  if (error) *error = "a read-only text is set by the camera and cannot be configured";
  return false;
}
