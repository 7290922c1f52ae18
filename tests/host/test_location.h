// A minimal location for framework tests.
#pragma once

#include <string>

#include "varox/eq_fct.h"

// Gives the tests a concrete EqFct with a chosen name and code, whose update and online do
// nothing.
class TestLocation : public EqFct {
 public:
  explicit TestLocation(const std::string& name = "TESTLOC", int code = 801) : code_(code) {
    set_name(name);
  }
  int fct_code() override { return code_; }
  void update() override {}
  void online() override {}

 private:
  int code_;
};
