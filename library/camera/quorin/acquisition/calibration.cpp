#include "eq_quorin.h"

#include "unbuilt.h"

bool EqFctQuorin::camera_make_calibr() {
  QUORIN_UNBUILT();
}
