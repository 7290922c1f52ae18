// A location with one property of every framework kind, for the fuzz targets
// that feed configuration text and client values to properties.
#pragma once

#include <string>

#include "varox/eq_fct.h"
#include "varox/properties.h"

namespace fuzz {

class FuzzLocation : public EqFct {
 public:
  explicit FuzzLocation(int code = 801) : code_(code) {}
  int fct_code() override { return code_; }
  void update() override {}
  void online() override {}

  D_int count{"COUNT integer", this};
  D_float gain{"GAIN number", this};
  D_string label{"LABEL text", this};
  D_iiii corners{"CORNERS four integers", this};
  D_cam_param_int binning{"BIN camera integer", 1, 64, this};
  D_cam_param_int offset{"OFFSET camera integer, negative allowed", -1000, 1000, this};
  D_cam_param_float exposure{"EXPOSURE camera number", 0.0f, 1.0f, this};
  D_cam_param_float temp{"TEMP.SET camera number", -60.0f, 20.0f, this};
  D_cam_param_iiii shutter{"SHUTTER camera record", 0, 0, 0, 0, 2, 2, 500, 500, this};
  D_cam_param_int_const width{"MAX.WIDTH read-only integer", this};
  D_cam_param_float_const readback{"TEMP.RB read-only number", this};
  D_cam_param_str_const status{"STATUS read-only text", nullptr, 64, this};
  D_spectrum times{"TIMES histogram", 16, this, false};

 private:
  int code_;
};

}  // namespace fuzz
