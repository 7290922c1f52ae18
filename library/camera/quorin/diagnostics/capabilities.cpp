#include "eq_quorin.h"

#include "unbuilt.h"

void EqFctQuorin::camera_print_capabilities(void* caps) {
  QUORIN_UNBUILT();
}
