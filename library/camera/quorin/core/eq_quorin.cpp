#include "eq_quorin.h"

#include "unbuilt.h"

EqFctQuorin::EqFctQuorin() {
  QUORIN_UNBUILT();
}

EqFctQuorin::~EqFctQuorin() {
  QUORIN_UNBUILT();
}

int EqFctQuorin::fct_code() {
  QUORIN_UNBUILT();
}

void EqFctQuorin::init() {
  QUORIN_UNBUILT();
}

void EqFctQuorin::init_param() {
  QUORIN_UNBUILT();
}

void EqFctQuorin::remove_hs_prop() {
  QUORIN_UNBUILT();
}

void EqFctQuorin::remove_preamp_gain_prop() {
  QUORIN_UNBUILT();
}

void EqFctQuorin::remove_vs_prop() {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_get_model(int* model) {
  QUORIN_UNBUILT();
}

int EqFctQuorin::find_cameras_of_type(int) {
  QUORIN_UNBUILT();
}

int EqFctQuorin::camera_get_ebit() {
  QUORIN_UNBUILT();
}

void EqFctQuorin::say(const char* fmt, ...) const {
  QUORIN_UNBUILT();
}

int to_camera_type(std::uint32_t ul_camera_type) {
  QUORIN_UNBUILT();
}
