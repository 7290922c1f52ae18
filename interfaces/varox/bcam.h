// Base camera property set shared by camera classes. Its constructor and
// destructor come with the camera library.
#pragma once

#include "varox/bcam_base.h"

// Extends the camera base with gain, gating, shutter and temperature properties, each constructed
// with this location as its owner. The class stays abstract: a concrete camera must supply both
// model queries and the acquisition operations that bcam_base leaves pure.
class bcam : public bcam_base {
 public:
  bcam();
  ~bcam() override;

  // No buffer length is passed, so caller and implementation must agree on the size; the base's
  // head_model, for instance, holds 256 bytes.
  virtual bool camera_get_model(char* model) = 0;
  virtual bool camera_get_model(int* model) = 0;

  // Replaces bcam_base::init_param() under virtual dispatch, so the base's own parameters are
  // initialised only if that version is called explicitly.
  void init_param() override;

  // Declared ahead of temp_sts_str_, which receives its address, so the text is constructed before
  // that property and destroyed after it.
  varox::TextBuf temp_sts_str;

  D_cam_param_int_const pic_in_buf_{"PICINBUFFER pictures in buffer ", this};
  D_cam_param_int gain_{"CAMGAIN (0 - 255)", 0, 255, this};
  D_cam_param_int phosphordecay_{"PHOSPHORDECAY ", 0, 0, this};
  D_cam_param_int mcpgain_{"MCPGAIN (0 ... 9999)", 0, 9999, this};
  D_cam_param_int loops_{"LOOPS (1 ... 256)", 1, 999, this};
  D_cam_param_float exposure_{"EXPOSURE exposure in sec", 0.0f, 1.0f, this};
  D_cam_param_float gate_delay_{"GTDELAY gate delay in ns(ps)", 0.0f, 1e11f, this};
  D_cam_param_float gate_width_{"GTWIDTH gate width in ns(ps)", 0.0f, 1e11f, this};
  D_cam_param_float gate_step_{"GTSTEP gate step in ns", 0.0f, 1.0f, this};
  D_cam_param_int gate_mode_{"GTMODE gate mode (0-5)", 0, 5, this};
  D_cam_param_int mcp_gate_{"MCPGATE MCP gate (1-on/0-off)", 0, 1, this};
  D_cam_param_iiii shutter_{"SHUTTER shutter parameters", 0, 0, 0, 0, 1, 5, 1000, 1000, this};
  D_cam_param_float temp_set_{"TEMP.SET temperature set point", -120.0f, 50.0f, this};
  D_cam_param_float_const temp_get_{"TEMP.RB temperature read back value", this};
  D_cam_param_float_const temp_min_{"TEMP.MIN min temperature", this};
  D_cam_param_float_const temp_max_{"TEMP.MAX max temperature ", this};
  D_cam_param_str_const temp_sts_str_{"TEMP.STS cooler status", &temp_sts_str, 80, this};
};
