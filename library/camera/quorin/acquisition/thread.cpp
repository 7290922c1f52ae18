#include "eq_quorin.h"

#include "unbuilt.h"

bool EqFctQuorin::camera_start_thread() {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::stop_camera_thread() {
  QUORIN_UNBUILT();
}
