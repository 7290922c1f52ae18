// The base camera property set shared by camera classes.
#include "varox/bcam.h"

#include "varox/printing.h"

bcam::bcam() = default;

// Members and bases are destroyed only after this body has run, so name() can still be used here.
bcam::~bcam() { varox::printftostderr(name(), "~bcam() called"); }

void bcam::init_param() {
  // Base parameters come first; without the qualifier the call would resolve to this method again
  // and recurse without end.
  bcam_base::init_param();
  gain_.new_init();
  phosphordecay_.new_init();
  mcpgain_.new_init();
  loops_.new_init();
  exposure_.new_init();
  gate_delay_.new_init();
  gate_width_.new_init();
  gate_step_.new_init();
  gate_mode_.new_init();
  mcp_gate_.new_init();
  shutter_.new_init();
  temp_set_.new_init();
}
