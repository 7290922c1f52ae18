#include "eq_quorin.h"

#include "unbuilt.h"

bool EqFctQuorin::camera_set_exposure() {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_set_n_accumulations() {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_set_t_accumulations() {
  QUORIN_UNBUILT();
}

void EqFctQuorin::camera_get_acq_timing() {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_set_param(int type, void* param) {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_get_parameters(float* exp, float* accumulate, float* kinetic) {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_change_on_chip_mode() {
  QUORIN_UNBUILT();
}
