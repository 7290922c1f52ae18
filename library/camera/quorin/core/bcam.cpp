#include "eq_quorin.h"

#include "unbuilt.h"

bcam::bcam() {
  QUORIN_UNBUILT();
}

bcam::~bcam() {
  QUORIN_UNBUILT();
}

void bcam::init_param() {
  QUORIN_UNBUILT();
}
