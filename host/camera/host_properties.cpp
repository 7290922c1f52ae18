// Host properties of the camera base: the status word (STS) and the regions
// of interest of the ROI file writer (ROIS).
#include <ostream>

#include "varox/bcam_base.h"
#include "varox/eq_data.h"

// ---- D_sts ----

D_sts::D_sts(const char* text, D_gen_sts* word, EqFct* location) : D_fct(text, location), word_(word) {}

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

// ---- D_rois ----

void D_rois::set(EqAdr* adr, EqData* in, EqData* out, EqFct* loc) {
  if (in && in->error() == 0 && in->type() == DATA_STRING) {
    std::string why;
    if (!varox::parse_rois(in->get_string(), nullptr, &why)) {
      if (out) out->error(ill_parameter, name() + ": " + why);
      return;
    }
  }
  D_string::set(adr, in, out, loc);
}

bool D_rois::read_config(const std::string& text, std::string* error) {
  const std::string old = value();
  if (!D_string::read_config(text, error)) return false;
  std::string why;
  if (!varox::parse_rois(value(), nullptr, &why)) {
    set_value(old);
    if (error) *error = why;
    return false;
  }
  return true;
}

std::vector<varox::Roi> D_rois::rois() const {
  std::vector<varox::Roi> out;
  if (!varox::parse_rois(value(), &out, nullptr)) out.clear();
  return out;
}
