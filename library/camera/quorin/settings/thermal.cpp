#include "eq_quorin.h"

#include "unbuilt.h"

bool EqFctQuorin::camera_set_cooler_on() {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_set_cooler_off() {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_set_temperature() {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_get_temperature() {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_get_cooler_status() {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_cooler_control() {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_set_fan_mode() {
  QUORIN_UNBUILT();
}
