#include "eq_quorin.h"

#include "unbuilt.h"

bool EqFctQuorin::camera_save_data(img_header* hd) {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_get_size(int* wd, int* ht) {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_set_image_header(mirb_image_ext_frame_head* hd) {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_bkg_subst_on() {
  QUORIN_UNBUILT();
}

bool EqFctQuorin::camera_bkg_subst_off() {
  QUORIN_UNBUILT();
}
