#include "eq_quorin.h"

#include "unbuilt.h"

bool EqFctQuorin::camera_set_read_mode() {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_set_acquisition_mode() {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_set_image() {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_set_strack() {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_set_track_parameters(int num, int height, int offset, int* botton, int* gap) {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_track_param(int nm, void* param) {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_set_crop_mode() {
  QUORIN_UNBUILT();
}
