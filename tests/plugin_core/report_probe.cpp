// Prints the capability report of a fixed record; the terminal test runs it
// with both output streams on a pseudo terminal.
#include <iostream>

#include "eq_quorin.h"

int main() {
  QUORINCAPS c{};
  c.ulSize = sizeof c;
  c.ulAcqModes = 0x1;     // first row available, the others not
  c.ulReadModes = 0x20;   // last row available
  c.ulCameraType = 21;
  c.ulSetFunctions = 0x200000;
  EqFctQuorin cam;
  cam.set_name("PROBE");
  cam.camera_print_capabilities(&c);
  std::cout.flush();
  return 0;
}
