#include "eq_quorin.h"

#include "unbuilt.h"

int EqFctQuorin::camera_update_settings() {
  QUORIN_UNBUILT();
}
