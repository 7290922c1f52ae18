#include "eq_quorin.h"

#include "unbuilt.h"

bool EqFctQuorin::camera_select(bool) {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_init() {
  QUORIN_UNBUILT();
}

void EqFctQuorin::online() {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_get_model(char* model) {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_get_capabilities(void* caps) {
  QUORIN_UNBUILT();
}

int EqFctQuorin::camera_get_max_size() {
  QUORIN_UNBUILT();
}
