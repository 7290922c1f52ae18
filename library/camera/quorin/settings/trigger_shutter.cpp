#include "eq_quorin.h"

#include "unbuilt.h"

bool EqFctQuorin::camera_set_trigger() {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_set_fast_ext_trigger() {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_set_shutter() {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::is_trigger_mode_available() {
  QUORIN_UNBUILT();
}
