#include "eq_quorin.h"

#include "unbuilt.h"

char* EqFctQuorin::cam_error_set() {
  QUORIN_UNBUILT();
}

int EqFctQuorin::verify(int ret, const char* func) {
  QUORIN_UNBUILT();
}
