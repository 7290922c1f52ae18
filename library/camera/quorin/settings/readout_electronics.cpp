#include "eq_quorin.h"

#include "unbuilt.h"

bool EqFctQuorin::camera_set_high_capacity_mode() {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_set_hs() {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_set_vs() {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_set_preamp_gain() {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_set_output_amp() {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_set_emccd_gain_mode() {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_check_emccd_gain_ranges() {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_set_emccd_gain() {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_set_emccd_adv_mode() {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_set_vs_clock_voltage() {
  QUORIN_UNBUILT();
}
