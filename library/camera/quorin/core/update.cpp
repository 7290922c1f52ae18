#include "eq_quorin.h"

#include "unbuilt.h"

void EqFctQuorin::update() {
  QUORIN_UNBUILT();
}
