// A location of the framework with no camera behind it: tests of what the
// server does with a location's properties and lines declare theirs on it.
#pragma once

#include "varox/eq_fct.h"

namespace test_support {

class PlainLocation : public EqFct {
 public:
  explicit PlainLocation(const char* name) { set_name(name); }
  int fct_code() override { return 900; }
  void update() override {}
  void online() override {}
};

}  // namespace test_support
