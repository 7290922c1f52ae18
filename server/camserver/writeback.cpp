#include "writeback.h"

#include <map>
#include <sstream>

#include "varox/properties.h"

namespace camserver {

namespace {

std::string float_text(float v) {
  std::ostringstream os;
  os.setf(std::ios::scientific);
  os.precision(6);
  os << static_cast<double>(v);
  return os.str();
}

std::string iiii_text(const IIII& v) {
  return std::to_string(v.i1_data) + " " + std::to_string(v.i2_data) + " " + std::to_string(v.i3_data) + " " +
         std::to_string(v.i4_data);
}

// Value text of a pending request, or "" when the property has none.
std::string pending(D_fct* p) {
  if (auto* i = dynamic_cast<D_cam_param_int*>(p)) {
    int r = i->new_val.load();
    if (r != i->value() || i->changed.load()) return std::to_string(r);
  } else if (auto* f = dynamic_cast<D_cam_param_float*>(p)) {
    float r = f->new_val.load();
    if (r != f->value() || f->changed.load()) return float_text(r);
  } else if (auto* q = dynamic_cast<D_cam_param_iiii*>(p)) {
    IIII r = q->new_val.load();
    if (!(r == q->value()) || q->changed.load()) return iiii_text(r);
  }
  return {};
}

}  // namespace

std::string with_pending_requests(const std::string& text,
                                  const std::vector<std::pair<std::string, std::vector<D_fct*>>>& props) {
  std::map<std::string, std::map<std::string, std::string>> requests;  // location -> name -> value
  for (const auto& [loc, list] : props)
    for (D_fct* p : list) {
      std::string v = pending(p);
      if (!v.empty()) requests[loc][p->name()] = v;
    }
  if (requests.empty()) return text;

  std::istringstream in(text);
  std::string out, line;
  const std::map<std::string, std::string>* section = nullptr;
  while (std::getline(in, line)) {
    if (!line.empty() && line.front() == '[' && line.back() == ']') {
      auto it = requests.find(line.substr(1, line.size() - 2));
      section = it == requests.end() ? nullptr : &it->second;
    } else if (section) {
      auto eq = line.find(" = ");
      if (eq != std::string::npos) {
        auto r = section->find(line.substr(0, eq));
        if (r != section->end()) line = r->first + " = " + r->second;
      }
    }
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace camserver
