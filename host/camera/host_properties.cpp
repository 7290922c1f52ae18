// Host properties of the camera base: the status word (STS), checked texts
// (regions of interest of the ROI file writer, file format and names) and
// the capture request.
#include <cmath>
#include <ostream>

#include "../framework/internal.h"
#include "../framework/write_check.h"
#include "varox/bcam_base.h"
#include "varox/eq_data.h"

// ---- D_sts ----

D_sts::D_sts(const char* text, D_gen_sts* word, EqFct* location) : D_fct(text, location), word_(word) {}

// Asks word_ at each call and keeps no copy here, so the D_gen_sts object has to stay valid for as
// long as the property is read.
void D_sts::get_publication_data(EqData& d) { d.set(static_cast<int>(word_->word())); }

void D_sts::get(EqAdr*, EqData*, EqData* out, EqFct*) {
  if (out) get_publication_data(*out);
}

void D_sts::set(EqAdr*, EqData*, EqData* out, EqFct*) {
  if (out) out->error(not_writable, name() + ": the status word is kept by the server");
}

int D_sts::data_type() const { return DATA_INT; }

void D_sts::write(std::ostream& s) { s << word_->word(); }

bool D_sts::read_config(const std::string&, std::string* error) {
  if (error) *error = "the status word is kept by the server and cannot be configured";
  return false;
}

// ---- D_checked_string ----

void D_checked_string::set(EqAdr* adr, EqData* in, EqData* out, EqFct* loc) {
  // Only an error-free string is checked here; null, failed or differently typed input goes on
  // unchecked to D_string::set(), which has to answer for it.
  if (in && in->error() == 0 && in->type() == DATA_STRING) {
    std::string why;
    if (!check_(in->get_string(), &why)) {
      if (out) out->error(ill_parameter, name() + ": " + why);
      return;
    }
  }
  D_string::set(adr, in, out, loc);
}

bool D_checked_string::read_config(const std::string& text, std::string* error) {
  // The base class stores the text before the check can see it as a value, so the old value is
  // kept and put back when the check refuses the new one.
  const std::string old = value();
  if (!D_string::read_config(text, error)) return false;
  std::string why;
  if (!check_(value(), &why)) {
    set_value(old);
    if (error) *error = why;
    return false;
  }
  return true;
}

// ---- D_bounded_int ----

int D_bounded_int::check_value(const EqData& in, std::string* why) const {
  return varox::detail::check_int_write(name(), in, lo_, hi_, true, why);
}

void D_bounded_int::set(EqAdr* adr, EqData* in, EqData* out, EqFct* loc) {
  std::string why;
  if (in && in->error() == 0) {
    // A code of 0 means accepted; any other code goes to the caller with its reason, and the
    // stored value stays as it was.
    if (const int code = check_value(*in, &why); code != 0) {
      if (out) out->error(code, why);
      return;
    }
  }
  varox::D_value<int>::set(adr, in, out, loc);
}

bool D_bounded_int::read_config(const std::string& text, std::string* error) {
  int v = 0;
  if (!varox::detail::parse_int(text, &v, error)) return false;
  // Both bounds are themselves allowed: with bounds 0 and 10, 10 is stored while 11 is refused and
  // value_ keeps its former number.
  if (v < lo_ || v > hi_) {
    if (error) *error = text + " is out of bounds [" + std::to_string(lo_) + ", " + std::to_string(hi_) + "]";
    return false;
  }
  value_.store(v);
  return true;
}

// ---- D_capture ----

void D_capture::set(EqAdr* adr, EqData* in, EqData* out, EqFct* loc) {
  // The result of the base class's set() is read from *out below, so a caller that passes no
  // output still needs one here.
  EqData scratch;
  if (!out) out = &scratch;
  const int t = in ? in->type() : DATA_NULL;
  const bool single_number = in && in->error() == 0 && !in->is_array() && in->length() == 1 && t != DATA_STRING &&
                             t != DATA_IIII && t != DATA_SPECTRUM && t != DATA_MULTI;
  // Anything but a single number becomes -1, which the range test below refuses with the same
  // message.
  const double v = single_number ? in->get_double() : -1;
  // Written as a negated condition so that NaN, for which every comparison is false, is refused
  // too. 2.5 fails the floor test, and the upper limit of 1e9 keeps the cast to a 32-bit int
  // exact.
  if (!(v >= 0 && v <= 1e9 && v == std::floor(v))) {
    out->error(ill_parameter, name() + ": a number of frames from 0 to 1000000000 is needed");
    return;
  }
  // The base class gets a plain int whatever numeric type came in: 5.0 arrives there as 5.
  EqData whole;
  whole.set(static_cast<int>(v));
  varox::D_value<int>::set(adr, &whole, out, loc);
  // A write the base class refused must not start a capture. After an accepted one the request
  // uses the stored value; at a location that is no bcam_base the number is stored and nothing is
  // requested.
  if (out->error() != 0) return;
  if (auto* cam = dynamic_cast<bcam_base*>(location())) cam->request_capture(value());
}

// ---- D_ledger ----

void D_ledger::set(EqAdr*, EqData*, EqData* out, EqFct*) {
  if (out) out->error(not_writable, name() + ": kept by the server");
}

bool D_ledger::read_config(const std::string&, std::string* error) {
  if (error) *error = "kept by the server and cannot be configured";
  return false;
}

// ---- D_rois ----

namespace {
bool check_rois(std::string_view text, std::string* error) { return varox::parse_rois(text, nullptr, error); }
}  // namespace

D_rois::D_rois(const char* text, EqFct* location) : D_checked_string(text, check_rois, location) {}

std::vector<varox::Roi> D_rois::rois() const {
  std::vector<varox::Roi> out;
  // A failed parse may leave regions in the list, so it is emptied: the caller gets the regions of
  // a valid text or none, not a part of them.
  if (!varox::parse_rois(value(), &out, nullptr)) out.clear();
  return out;
}
