#include "eq_quorin.h"

#include "unbuilt.h"

bool EqFctQuorin::camera_start_acquisition() {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_stop_acquisition() {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_status(int* sts) {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_is_image_ready(bool mode) {
  QUORIN_UNBUILT();
}
