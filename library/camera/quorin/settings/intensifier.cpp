#include "eq_quorin.h"

#include "unbuilt.h"

bool EqFctQuorin::camera_set_gain() {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_set_gate() {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_set_gate_mode() {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_set_mcp_gate() {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_set_mcp_gain() {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_ddg_gate_step() {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_ddg_insertion_delay() {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_ddg_intelligate() {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_ddg_times() {
  QUORIN_UNBUILT();
}
