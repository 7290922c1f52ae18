#include "eq_quorin.h"

#include "unbuilt.h"

bool EqFctQuorin::wait_for_abort(int retries) {
  QUORIN_UNBUILT();
}
