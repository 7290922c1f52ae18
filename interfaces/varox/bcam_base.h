// Camera-server base of the framework: the members and services a camera
// location uses (image buffers, output thread, files, calibration image,
// recovery, timing histograms).
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varox/eq_fct.h"
#include "varox/image_pixels.h"
#include "varox/properties.h"
#include "varox/stats_history.h"
#include "varox/text_buf.h"

enum read_mode { CAM_RMODE_FVB = 0, CAM_RMODE_MTRACK = 1, CAM_RMODE_RTRACK = 2, CAM_RMODE_STRACK = 3, CAM_RMODE_IMAGE = 4 };
enum acqusition_mode { CAM_AMODE_SINGLE = 1, CAM_AMODE_ACCUM = 2, CAM_AMODE_KINET = 3, CAM_AMODE_FKINET = 4, CAM_AMODE_TABORT = 5 };
enum shutter_mode {
  CAM_SHMODE_AUTO = 0,
  CAM_SHMODE_OPEN = 1,
  CAM_SHMODE_CLOSE = 2,
  CAM_SHMODE_INVALID = 3,
  CAM_SHMODE_FVB_OPEN = 4,
  CAM_SHMODE_ANY_SER_OPEN = 5
};
enum camera_param { CAM_PRM_VSPEED = 0, CAM_PRM_HSPEED = 1, CAM_PRM_ACTIME = 2, CAM_PRM_KTIME = 3 };

struct mirb_image_header {
  std::int32_t w, h, bpp, compr;
  std::uint32_t usec, sec, frame, frame_req;
  std::uint64_t event_nm;
  std::int32_t error;
};

struct mirb_image_ext_frame_head {
  std::int32_t width, height, aoi_width, aoi_height, x_start, y_start, bpp, ebitpp, hbin, vbin,
      source_format, image_format;
  std::uint32_t frame, event;
  float scale_x, scale_y, image_rotation, fspare2, fspare3, fspare4;
  std::int32_t image_flags, ispare2, ispare3, ispare4, length;
};

struct img_header {
  std::uint32_t trigger;
  mirb_image_header img_prm;
  mirb_image_ext_frame_head img_ext_prm;
};

namespace varox {

// The condition variable of the output hand-off: a std::condition_variable
// that also counts its notifications, so that the output thread can look for
// a hand-off without taking the lock (see the output thread).
class HandoffCond {
 public:
  void notify_one() noexcept {
    count_.fetch_add(1, std::memory_order_release);
    cv_.notify_one();
  }
  void notify_all() noexcept {
    count_.fetch_add(1, std::memory_order_release);
    cv_.notify_all();
  }
  template <class Pred>
  void wait(std::unique_lock<std::mutex>& lk, Pred ready) {
    cv_.wait(lk, ready);
  }
  std::uint64_t notifications() const noexcept { return count_.load(std::memory_order_acquire); }

 private:
  std::condition_variable cv_;
  std::atomic<std::uint64_t> count_{0};
};

// An image a camera location published. Shared as immutable.
struct LatestImage {
  std::uint64_t seq = 0;        // publication number, 0 = nothing published yet
  int width = 0, height = 0;    // binned pixels; height 1 for a spectrum
  bool is_spectrum = false;     // one-line image (full vertical binning, single track)
  std::uint32_t frame = 0;      // FRAME.COUNTER of the image
  std::uint64_t event = 0;      // event number of the image
  std::int64_t time_us = 0;     // clock time at which the image was available
  std::int64_t publish_us = 0;  // clock time of publication
  bool background_subtracted = false;
  bool corrected = false;              // corrected in software (CORR.USE live)
  std::string correction;              // what the correction did ("": raw)
  mirb_image_ext_frame_head header{};  // frame header (geometry, binning, formats, scales)
  ImagePixels pixels;                  // width * height values, row by row (shared with the frame's other consumers)
};

// The calibration (background) image a camera location keeps.
struct CalibImage {
  int width = 0, height = 0, bytes_per_pixel = 0;
  std::vector<std::uint8_t> bytes;  // width * height * bytes_per_pixel
  const std::uint16_t* pixels16() const { return reinterpret_cast<const std::uint16_t*>(bytes.data()); }
};

// Regions of interest as the ROIS property holds them: "x0 y0 x1 y1;..."
// with 1-based inclusive pixel coordinates of the image (binned pixels).
struct Roi {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  friend bool operator==(const Roi&, const Roi&) = default;
};
constexpr int max_rois = 16;
// Parses a ROI list; false with a reason when the text is not valid. An empty
// (or blank) text is a valid empty list.
bool parse_rois(std::string_view text, std::vector<Roi>* out, std::string* error);

}  // namespace varox

// Host property whose mode says how images are sent (1: registered by sender).
class D_sender : public varox::D_value<int> {
 public:
  D_sender(const char* text, EqFct* location) : varox::D_value<int>(text, location) {}
  int get_mode() const { return value(); }
};

// Read-only view of the location's status word (bit 3: online).
class D_sts : public D_fct {
 public:
  D_sts(const char* text, D_gen_sts* word, EqFct* location);
  unsigned value() const { return word_->word(); }
  void get(EqAdr* adr, EqData* in, EqData* out, EqFct* loc) override;
  void set(EqAdr* adr, EqData* in, EqData* out, EqFct* loc) override;  // refused
  void get_publication_data(EqData& d) override;
  int data_type() const override;
  bool writable() const override { return false; }
  const char* kind() const override { return "sts"; }
  void write(std::ostream& s) override;
  bool read_config(const std::string& text, std::string* error) override;

 private:
  D_gen_sts* word_;
};

// Text property whose every value (client write or configuration) is checked
// by `check`; a refused text changes nothing.
class D_checked_string : public D_string {
 public:
  using Check = bool (*)(std::string_view text, std::string* error);
  D_checked_string(const char* text, Check check, EqFct* location) : D_string(text, location), check_(check) {}
  void set(EqAdr* adr, EqData* in, EqData* out, EqFct* loc) override;
  bool read_config(const std::string& text, std::string* error) override;

 private:
  Check check_;
};

// Integer property whose every value (client write or configuration) lies
// within [lo, hi]; a value outside is refused and changes nothing.
class D_bounded_int : public varox::D_value<int> {
 public:
  D_bounded_int(const char* text, int lo, int hi, EqFct* location)
      : varox::D_value<int>(text, location), lo_(lo), hi_(hi) {}
  void set(EqAdr* adr, EqData* in, EqData* out, EqFct* loc) override;
  bool read_config(const std::string& text, std::string* error) override;
  int get_min() const { return lo_; }
  int get_max() const { return hi_; }

 protected:
  int check_value(const EqData& in, std::string* why) const override;

 private:
  int lo_, hi_;
};

// CAPTURE.COUNT: a client write of N asks for exactly N frames written from now on.
class D_capture : public varox::D_value<int> {
 public:
  D_capture(const char* text, EqFct* location) : varox::D_value<int>(text, location) {}
  void set(EqAdr* adr, EqData* in, EqData* out, EqFct* loc) override;
};

// Read-only text kept by the server (CAPTURE.LEDGER).
class D_ledger : public D_string {
 public:
  D_ledger(const char* text, EqFct* location) : D_string(text, location) {}
  void set(EqAdr* adr, EqData* in, EqData* out, EqFct* loc) override;  // refused
  bool writable() const override { return false; }
  bool read_config(const std::string& text, std::string* error) override;  // refused
};

// Regions of interest for the ROI file writer: a text "x0 y0 x1 y1;..." that
// is checked on every write; an invalid text is refused and changes nothing.
class D_rois : public D_checked_string {
 public:
  D_rois(const char* text, EqFct* location);
  const char* kind() const override { return "string"; }
  std::vector<varox::Roi> rois() const;  // the regions in force (empty when none)
};

namespace varox {
struct Frame;
}

class bcam_base;

// The camera class's "write each image to a file" switch as it reads it
// (save_image_): on while any consumer of every frame is on (SAVE.IMAGE, a
// capture, the frame stream), so that every frame reaches the host's frame
// pipeline; what goes to disk the file writer decides from SAVE.IMAGE and
// CAPTURE.COUNT alone. Not a property of the location: clients see SAVE.IMAGE.
class D_frame_handoff : public varox::D_value<int> {
 public:
  explicit D_frame_handoff(const bcam_base* cam)
      : varox::D_value<int>("FRAME.HANDOFF every frame to the host's frame pipeline", nullptr), cam_(cam) {}
  using varox::D_value<int>::value;
  int value() const override;

 private:
  const bcam_base* cam_;
};

// Read-only list of numbers a host service keeps (the statistics of a frame
// region): published as a whole, with a change event each time.
class D_numbers_const : public D_fct {
 public:
  D_numbers_const(const char* text, EqFct* location) : D_fct(text, location) {}
  void set_values(const std::vector<double>& v);
  std::vector<double> values() const;
  void get(EqAdr* adr, EqData* in, EqData* out, EqFct* loc) override;
  void set(EqAdr* adr, EqData* in, EqData* out, EqFct* loc) override;  // refused
  void get_publication_data(EqData& d) override;
  int data_type() const override;
  bool writable() const override { return false; }
  const char* kind() const override { return "numbers_const"; }
  void write(std::ostream& s) override;
  bool read_config(const std::string& text, std::string* error) override;  // refused

 private:
  mutable std::mutex mx_;
  std::vector<double> v_;
};

class bcam_base : public EqFct {
 public:
  bcam_base();
  ~bcam_base() override;

  // ---- operations of the camera base (the host implements these) ----
  void init() override;  // camera_unset_ready_flag(), camera_add_to_bcam_list()
  virtual void interrupt_usr1(int sig);
  virtual void init_param();  // new_init() of the camera base's own parameters
  virtual bool camera_make_calibr() { return true; }

  // ---- camera operations, implemented by the camera class ----
  virtual bool camera_select(bool) = 0;
  virtual bool camera_init() = 0;
  virtual bool is_trigger_mode_available() = 0;
  virtual bool camera_start_acquisition() = 0;
  virtual bool camera_stop_acquisition() = 0;
  virtual bool camera_bkg_subst_on() = 0;
  virtual bool camera_bkg_subst_off() = 0;
  virtual bool camera_set_image_header(mirb_image_ext_frame_head* hd) = 0;
  virtual bool camera_status(int* sts) = 0;
  virtual bool camera_is_image_ready(bool mode) = 0;
  virtual bool camera_get_size(int* wd, int* ht) = 0;
  virtual int camera_get_ebit() = 0;
  virtual char* cam_error_set() = 0;
  virtual bool camera_save_data(img_header* hd) = 0;
  virtual int camera_get_max_size() = 0;
  virtual bool camera_start_thread() = 0;
  virtual bool stop_camera_thread() = 0;
  virtual int camera_update_settings() = 0;
  virtual int find_cameras_of_type(int) = 0;
  // Whether acquisition is meant to run: START, or a run the camera takes up
  // again by itself once it is back (START reads 0 in between).
  virtual bool acquisition_wanted() const { return start_.value() != 0; }
  // The lock the camera class holds around each of its settings cycles, or
  // null when it holds none. Requests written together are placed under it,
  // so that no cycle applies part of them.
  virtual std::mutex* settings_cycle_mutex() { return nullptr; }

  // ---- services of the camera base ----
  void set_camera_status(const char* text);
  std::string camera_status_text() const;
  bool camera_create_all_buffers(int width, int height, int bytes_per_pixel);  // true on failure
  void camera_register_by_sender();
  bool camera_start_tcp_thread();            // true on failure
  bool camera_start_varox_output_thread();   // true on failure
  // Ends the output thread (a start revives it); the newest image stays published.
  void camera_stop_varox_output_thread();
  bool camera_start_recovery_thread();       // true on failure
  void do_auto_recovery();
  int camera_is_external_ready();            // 0: consumers not ready
  static void fill_timing_spectrum(D_spectrum* spectrum, double milliseconds);
  void camera_reset_ev_param();
  void camera_set_ready_flag();
  void camera_unset_ready_flag();
  void camera_set_ev_num(bool next);
  void camera_add_to_bcam_list();
  void camera_set_calib_image(int width, int height, int bytes_per_pixel, const void* pixels);
  void camera_store_calib_image();
  void camera_load_calib_image();
  int camera_write_image_to_file(int width, int height, int bytes_per_pixel, const void* pixels,
                                 img_header* hd);  // 0 on success
  int camera_write_rois_to_file(img_header* hd);  // 0 on success
  int get_update_period() const;                  // the server's update period, ms
  static void writer_abrt_handler(int sig);

  static std::mutex img_loc_mx;
  static std::atomic<EqFct*> sender_loc;
  static std::atomic<int> fd_iptimer;  // -1: no interval timer

  // ---- host-side interface for the server, its clients and tests ----
  // Whether the camera class's acquisition thread runs. A camera class whose
  // thread may outlive camera_thread_id (it clears the id before it stops
  // touching the object) tells its own flag. The server stops the thread with
  // stop_camera_thread() and destroys the location only once this is false.
  virtual bool acquisition_thread_alive() const;
  // Newest published image, shared without copying its pixels (null before
  // the first); the image never changes while a reader holds it.
  std::shared_ptr<const varox::LatestImage> newest_image() const;
  // Waits (clock time) until an image newer than `seq` is published; true with
  // the image in *out (when not null), false on time-out or when stopping.
  bool wait_for_newest_after(std::uint64_t seq, std::int64_t timeout_ms,
                             std::shared_ptr<const varox::LatestImage>* out = nullptr) const;
  // The same as copies (an empty image with seq 0 before the first).
  varox::LatestImage latest_image() const;
  std::uint64_t latest_image_seq() const;  // publication number of the newest image (0: none yet)
  bool wait_for_image_after(std::uint64_t seq, std::int64_t timeout_ms, varox::LatestImage* out = nullptr) const;
  // Handed-over images the live view did not publish: frames that were read
  // out while the output thread was busy, and images it could not publish
  // because readers held every image of its pool.
  std::uint64_t live_view_skipped() const;
  // ---- frame pipeline (files) ----
  // Whether any consumer of every frame is on: SAVE.IMAGE, a capture, the
  // frame stream (the camera class then hands every frame over).
  bool every_frame_wanted() const;
  // Bytes of frames the pipeline holds (queued, in work, held by stream
  // peers), and its budget (Server::frame_memory()).
  std::size_t frame_bytes_in_use() const;
  std::size_t frame_bytes_budget() const;
  // Bytes of the output buffer's spares: free, held by the output thread, or
  // lent to frames and images instead of a copy of their pixels.
  std::size_t output_spare_bytes() const;
  // Waits until every frame handed to the file writer is written or failed;
  // false on time-out (clock time).
  bool wait_files_written(std::int64_t timeout_ms) const;
  // Waits until every frame handed over is with its consumers (a frame's
  // pixels may still come from the output thread); the time left of
  // `timeout_ms`, or -1 on time-out.
  std::int64_t wait_handoffs_settled(std::int64_t timeout_ms) const;
  // Test switch: the file writer takes at least this long per frame.
  void set_writer_slowdown_us(std::int64_t us);
  // Tests: the correction stage holds the frame it took until released.
  void set_correction_hold(bool hold);
  std::uint64_t current_run() const;  // acquisition run of the frames handed over (0: none yet)
  bool run_is_open(std::uint64_t run) const;
  // Frames of `run` handed to the pipeline so far (0 once a newer run began).
  std::uint64_t run_frames(std::uint64_t run) const;
  // Frame stream: frames sent and lost so far, whether it is bound, and a
  // wait until every frame handed to it is sent or lost (clock time).
  std::uint64_t stream_frames_sent() const;
  std::uint64_t stream_frames_lost() const;
  bool stream_bound() const;
  std::uint64_t stream_peers_refused() const;
  bool wait_stream_idle(std::int64_t timeout_ms) const;
  // Statistics: frames computed so far, and a wait until every frame handed
  // to them is computed and its values published (clock time).
  std::uint64_t stats_frames_computed() const;
  bool wait_stats_idle(std::int64_t timeout_ms) const;
  // The statistics updates published after update `after_seq` (0: every one
  // kept, at most varox::stats_history_updates), oldest first.
  std::vector<varox::StatsUpdate> stats_history(std::uint64_t after_seq = 0) const;
  std::uint64_t stats_last_update() const;  // number of the newest update (0: none yet)
  // Starts a capture of `count` frames (0 cancels one); see CAPTURE.COUNT.
  void request_capture(int count);
  // What the consumers did with the frames of a capture, for its ledger: the
  // file writer took a frame; a writer call put frames of `run` into files or
  // lost them and completed `files` (final names), `closed` when it ended
  // the run's series; the stream sent a frame or lost it.
  void capture_frame_taken(const varox::Frame& frame);
  void capture_writer_result(std::uint64_t run, std::uint64_t settled, std::uint64_t lost,
                             const std::vector<std::string>& files, bool closed);
  void capture_frame_streamed(const varox::Frame& frame, bool sent);
  // This location's consumer switch; camera_is_external_ready() is 1 only when
  // it and the server's Server::consumers_ready() are on (both default on).
  void set_external_ready(bool ready);
  bool ready_flag() const;                 // an image is ready for the consumers
  std::uint64_t event_number() const;      // event number of the current image
  std::uint64_t usr1_interrupts() const;   // interrupt_usr1() calls
  // Whether the location should be online: automatic recovery brings the
  // camera up again only while this is set (init() sets it).
  void set_online_wanted(bool wanted);
  bool online_wanted() const;
  // Deliberate stop: no automatic recovery, online bit cleared (the next
  // update() runs the camera's shutdown sequence).
  void take_offline();
  std::uint64_t recovery_attempts() const;  // bring-up attempts by automatic recovery
  bool calib_image_present() const;
  std::shared_ptr<const varox::CalibImage> calib_image() const;
  bool output_thread_running() const;
  bool recovery_thread_running() const;
  std::string data_directory() const;   // this location's directory in the server's data directory
  std::string calib_file_path() const;  // where the calibration image is stored
  std::string last_image_file() const;  // path of the last image file written ("" when none)
  std::vector<std::string> last_roi_files() const;  // paths of the last ROI files written
  // Stops the host threads of this location (output, recovery) and lets no
  // further host call reach the camera class. Idempotent; Server::remove_location
  // calls it; the owner calls it (or remove_location) before destroying the object.
  void stop_services();

  // What the camera told at bring-up, published by the camera class: its
  // capability masks and whether its family is intensified (once it knows
  // them), its serial number (once selected). capabilities() is known only
  // while the camera is up; a reader never sees one mask without the other.
  void publish_capabilities(std::uint32_t set_functions, std::uint32_t features, bool intensified);
  varox::CameraCapabilities capabilities() const;
  bool camera_intensified() const;
  void set_camera_serial(const std::string& serial);
  std::string camera_serial() const;
  // Changes after the capabilities or the serial number were published.
  std::uint64_t facts_generation() const { return facts_gen_.load(std::memory_order_acquire); }
  // The declarations of every property the camera base makes, the
  // statistics' included (given at construction).
  static std::span<const varox::PropertyDeclaration> host_property_declarations();

  // ---- members the camera class reads and writes ----
  std::atomic<unsigned char> trigger_mode_flag{1};
  std::atomic<bool> camera_up{false};
  std::atomic<int> image_width{0}, image_height{0};
  std::atomic<bool> swap_image_bytes{false};
  std::atomic<pthread_t> camera_thread_id{0};
  std::atomic<bool> camera_thread_stop{false};

  // Hand-off to the output thread, guarded by output_mutex.
  std::mutex output_mutex;
  varox::HandoffCond output_cond;
  bool output_waiting = false;
  bool output_ready = false;
  int output_width = 0, output_height = 0;
  std::int64_t output_reserved = 0;
  bool output_is_spectrum = false;

  std::atomic<std::uint32_t> updates_since_image{0};
  std::atomic<int> camera_number{0};
  char head_model[256] = {};
  std::atomic<int> sdk_ret{0};
  std::atomic<int> detector_width{0}, detector_height{0};
  std::atomic<int> bit_depth{0};
  std::atomic<int> bytes_per_pixel{2};
  std::atomic<int> pixel_bit_mask{0};

  // Pixel buffers for the full detector, created by camera_create_all_buffers.
  std::uint16_t* image_buf = nullptr;       // readout buffer
  std::uint16_t* image_copy_buf = nullptr;  // copy of each handed-over image / background
  std::uint16_t* output_buf = nullptr;      // copy for the output thread
  std::size_t buffer_bytes = 0;             // size of each of the three buffers
  // A number new in the process each time the buffers are replaced (under
  // output_mutex; 0 before the first): a reader that took them under the
  // lock at one generation may use them unlocked while it stays (replaced
  // buffers are kept until the location goes).
  std::atomic<std::uint64_t> buffers_generation{0};

  varox::TextBuf error_text;
  varox::TextBuf bkg_subst_str;
  std::atomic<bool> bkg_subst_enabled{false};
  varox::TextBuf read_mode_str, trigger_mode_str, fast_ext_trigger_str;
  varox::TextBuf camera_status_str;

  // ---- properties of the camera base ----
  D_cam_param_int_const error_code_{"ERROR.CODE last status code", this};  // set by the camera only
  D_cam_param_str_const error_text_{"ERROR.TEXT text of the last status code", &error_text, 80, this};
  D_cam_param_str_const camera_status_{"CAMERA.STATUS camera status", &camera_status_str, 80, this};
  D_cam_param_int ext_trigger_option_{"EXT.TRIGGER.OPTION external trigger option", 0, 1, this};
  D_int camera_id_{"CAMERA.ID camera index or serial number", this};
  D_string init_pat{"INIT.PATH SDK initialisation directory", this};
  D_cam_param_int_const max_width_{"MAX.WIDTH sensor width in pixels", this};
  D_cam_param_int_const max_height_{"MAX.HEIGHT sensor height in pixels", this};
  D_cam_param_int_const bit_depth_{"BIT.DEPTH digitisation depth in bits", this};
  D_cam_param_int_const frame_counter_{"FRAME.COUNTER images delivered", this};
  D_cam_param_float_const image_rate_hz_{"IMAGE.RATE image rate in Hz", this};
  D_string model_{"MODEL camera head model", this};
  D_cam_param_int hbin_{"HBIN horizontal binning", 1, 64, this};
  D_cam_param_int vbin_{"VBIN vertical binning", 1, 64, this};
  D_cam_param_int x_start_{"X.START first column (1-based)", 1, 65535, this};
  D_cam_param_int x_end_{"X.END last column (1-based, inclusive)", 1, 65535, this};
  D_cam_param_int y_start_{"Y.START first row (1-based)", 1, 65535, this};
  D_cam_param_int y_end_{"Y.END last row (1-based, inclusive)", 1, 65535, this};
  D_sender sender_{"SENDER image sender mode", this};
  D_cam_param_int make_calib_{"CALIB.MAKE take a background image (1)", -1, 1, this};
  D_cam_param_int bkg_subst_{"BKG.SUBST background subtraction on(1) off(0)", 0, 1, this};
  D_cam_param_str_const bkg_subst_str_{"BKG.SUBST.NAME background subtraction state", &bkg_subst_str, 80, this};
  D_cam_param_int_const calib_done_{"CALIB.DONE background image taken", this};
  D_int save_files_{"SAVE.IMAGE write each image to a file (1)", this};
  D_frame_handoff save_image_{this};
  D_int save_rois_{"SAVE.ROIS write regions of interest to files (1)", this};
  D_int start_{"START acquisition on(1) off(0)", this};
  D_int cancel_{"CANCEL cancel the running exposure (1)", this};
  D_cam_param_int_const pixel_count_{"PIXEL.COUNT pixels of the last image", this};
  D_cam_param_int trigger_mode_{"TRIGGER.MODE trigger mode", 0, 12, this};
  D_cam_param_str_const trigger_mode_str_{"TRIGGER.MODE.NAME trigger mode in force", &trigger_mode_str, 80, this};
  D_cam_param_int fast_ext_trigger_{"FAST.EXT.TRIGGER fast external trigger on(1) off(0)", 0, 1, this};
  D_cam_param_str_const fast_ext_trigger_str_{"FAST.EXT.TRIGGER.NAME fast external trigger state", &fast_ext_trigger_str, 80, this};
  D_cam_param_int acq_mode_{"ACQ.MODE acquisition mode (1 single, 2 accumulate, 3 kinetic, 4 frame transfer, 5 run till abort)", 1, 5, this};
  D_cam_param_int read_mode_{"READ.MODE read mode (0 FVB, 1 multi track, 2 random track, 3 single track, 4 image)", 0, 4, this};
  D_cam_param_str_const read_mode_str_{"READ.MODE.NAME read mode in force", &read_mode_str, 80, this};
  D_cam_param_int_const skipped_events_{"SKIPPED.EVENTS skipped events and time-outs", this};
  D_spectrum image_send_time_{"IMGSENDTIME image sending time", 8192, this, false};
  D_cam_param_int pinned_on_{"PINNED.ON pinned on", 0, 1, this};
  D_int camera_group{"CAMERA.GROUP exclusive acquisition group (0 none)", this};
  D_int debug_level{"DEBUG.LEVEL verbosity", this};
  D_int no_trigger_hold{"NO.TRIGGER.HOLD hold the missing-trigger count at 0", this};
  D_int image_scale_x_on{"SCALE.X.ON horizontal image scale valid", this};
  D_float image_scale_x{"SCALE.X horizontal image scale", this};
  D_int image_scale_y_on{"SCALE.Y.ON vertical image scale valid", this};
  D_float image_scale_y{"SCALE.Y vertical image scale", this};
  D_sts sts_{"STS location status word (bit 3: online)", &g_sts, this};
  D_rois rois_{"ROIS regions of interest for SAVE.ROIS: x0 y0 x1 y1;... (1-based, inclusive, image pixels)", this};
  // Frame pipeline: files, counters, capture.
  D_checked_string file_format_{file_format_text(), check_file_format, this};
  D_checked_string file_name_{
      "FILE.NAME file-name template below the location's data directory, fields {location} {run} {frame} {index} "
      "{event} {utc} {start} {file}",
      check_file_name, this};
  D_bounded_int file_frames_{
      "FILE.FRAMES frames per file: 1 a file per frame, N up to 1000000 files of N frames (multi-page TIFF, FITS "
      "cube), 0 a file per run (HDF5 and fits-cube: a run's file, N cuts it into files of N)",
      0, 1000000, this};
  D_int frame_pool_{"FRAME.POOL frames the pipeline holds at most (0: as many as the server's frame_memory_mib holds)",
                    this};
  D_cam_param_int_const frames_acquired_{"FRAMES.ACQUIRED frames read out since the server started", this};
  D_cam_param_int_const frames_written_{"FRAMES.WRITTEN frames written to files since the server started", this};
  D_cam_param_int_const frames_dropped_{"FRAMES.DROPPED frames not written because the file writer was behind", this};
  D_cam_param_int_const file_errors_{"FILE.ERRORS frames not written because writing failed", this};
  D_cam_param_int_const writer_queue_{"WRITER.QUEUE frames waiting for the file writer", this};
  D_cam_param_int_const live_skipped_{"LIVE.SKIPPED frames the live view skipped", this};
  D_cam_param_int_const frames_lost_{"FRAMES.LOST frames the camera acquired but nobody read, this run (-1: unknown)",
                                     this};
  D_cam_param_int_const run_number_{"RUN.NUMBER acquisition run of the files being written", this};
  D_capture capture_count_{"CAPTURE.COUNT write N: exactly N frames are written from now on, then acquisition stops (0 cancels)", this};
  D_cam_param_int_const capture_done_{
      "CAPTURE.DONE the requested capture is complete (1): every consumer finished with its frames, every file under "
      "its final name",
      this};
  D_ledger capture_ledger_{
      "CAPTURE.LEDGER JSON of the last completed capture: run, frames acquired, written, streamed, dropped and lost "
      "per consumer, files",
      this};
  // Frame stream (ZeroMQ) of the frames the pipeline gets.
  D_checked_string stream_endpoint_{"STREAM.ENDPOINT ZeroMQ endpoint the frame stream binds, e.g. tcp://127.0.0.1:5555 (empty: off)", check_stream_endpoint, this};
  D_checked_string stream_pattern_{"STREAM.PATTERN frame stream socket: push (each frame to one worker) or pub (to every subscriber)", check_stream_pattern, this};
  D_int stream_hwm_{
      "STREAM.HWM frame stream high-water mark, messages queued per peer (0: 1000; at most 10000; the pixels they hold "
      "stay within the stream's half of frame_memory_mib)",
      this};
  D_int stream_remote_{"STREAM.REMOTE 1 lets STREAM.ENDPOINT bind beyond loopback", this};
  D_checked_string stream_codec_{
      "STREAM.CODEC frame stream data part: none (raw pixels) or blosc (bit-shuffled LZ4, named in each frame header)",
      check_stream_codec, this};
  D_cam_param_int_const stream_sent_{"STREAM.SENT frames the frame stream sent since the server started", this};
  D_cam_param_int_const stream_lost_{
      "STREAM.LOST frames the frame stream did not send (high-water mark reached, memory budget held by peers, queue "
      "full)",
      this};
  D_cam_param_int_const stream_refused_{"STREAM.REFUSED peers disconnected for subscribing past the bound (pub)", this};
  // Statistics of every frame: regions in sensor pixels, the latest values of
  // the whole frame (STATS.FRAME) and of each region (STATS.R1 to STATS.R8).
  D_int stats_on_{"STATS.ON statistics of every frame on(1) off(0)", this};
  D_checked_string stats_regions_{
      "STATS.REGIONS regions for statistics: name x0 y0 x1 y1;... (sensor pixels, 1-based, inclusive; at most 8)",
      check_stats_regions, this};
  D_float stats_rate_{"STATS.RATE updates of the statistics values per second at most (0.1 to 1000)", this};
  D_checked_string stats_limits_{
      "STATS.LIMITS alarm limits of a region's sum: name low high;... (- for none; frame: the whole frame)",
      check_stats_limits, this};
  D_cam_param_int_const stats_frames_{"STATS.FRAMES frames whose statistics were computed since the server started",
                                      this};
  D_cam_param_int_const stats_skipped_{"STATS.SKIPPED frames without statistics because the statistics were behind",
                                       this};
  D_cam_param_int_const stats_alarm_{"STATS.ALARM regions (and the frame) whose sum is outside its limits", this};
  D_numbers_const stats_values_[9] = {
      {"STATS.FRAME statistics of the latest frame: cover (0 inside, 1 clipped, 2 off the frame) alarm (0 ok, 1 "
       "below, 2 above) pixels sum mean min max max_x max_y std centroid_x centroid_y sigma_x sigma_y saturated "
       "frame (positions in sensor pixels)",
       this},
      {"STATS.R1 statistics of region 1 of STATS.REGIONS (as STATS.FRAME; empty: no such region)", this},
      {"STATS.R2 statistics of region 2 of STATS.REGIONS (as STATS.FRAME; empty: no such region)", this},
      {"STATS.R3 statistics of region 3 of STATS.REGIONS (as STATS.FRAME; empty: no such region)", this},
      {"STATS.R4 statistics of region 4 of STATS.REGIONS (as STATS.FRAME; empty: no such region)", this},
      {"STATS.R5 statistics of region 5 of STATS.REGIONS (as STATS.FRAME; empty: no such region)", this},
      {"STATS.R6 statistics of region 6 of STATS.REGIONS (as STATS.FRAME; empty: no such region)", this},
      {"STATS.R7 statistics of region 7 of STATS.REGIONS (as STATS.FRAME; empty: no such region)", this},
      {"STATS.R8 statistics of region 8 of STATS.REGIONS (as STATS.FRAME; empty: no such region)", this},
  };

  // Flat-field and background correction in software (host/camera/correction.h).
  D_int corr_on_{"CORR.ON correct frames in software: subtract the dark, divide by the flat field, clip on(1) off(0)",
                 this};
  D_checked_string corr_use_{
      "CORR.USE consumers that take the corrected frames: any of stats files stream live (the others take them raw)",
      check_correction_use, this};
  D_int corr_dark_{
      "CORR.DARK dark subtracted: 0 none, 1 the background image (CALIB.MAKE), 2 the dark CORR.DARK.TAKE took", this};
  D_int corr_dark_take_{"CORR.DARK.TAKE write N: the next N frames averaged are the dark (CORR.DARK 2), then 0", this};
  D_int corr_flat_{"CORR.FLAT flat field divided by: 0 none, 1 the file CORR.FLAT.FILE, 2 the flat CORR.FLAT.TAKE took",
                   this};
  D_checked_string corr_flat_file_{
      "CORR.FLAT.FILE 16-bit TIFF of the flat field, a path in the location's data directory", check_correction_file,
      this};
  D_int corr_flat_take_{
      "CORR.FLAT.TAKE write N: the next N frames averaged, less the dark, are the flat field (CORR.FLAT 2), then 0",
      this};
  D_ledger corr_state_{"CORR.STATE what the correction does with the frames, or why it cannot", this};
  D_cam_param_int_const corr_skipped_{
      "CORR.SKIPPED frames the correction stage was too far behind to take (lost to the consumers of corrected frames)",
      this};

  struct Services;  // host-side state (output thread, files, calibration store, ...)

 private:
  static bool check_file_format(std::string_view text, std::string* error);
  static const char* file_format_text();  // names the formats registered
  static bool check_file_name(std::string_view text, std::string* error);
  static bool check_stream_endpoint(std::string_view text, std::string* error);
  static bool check_stream_pattern(std::string_view text, std::string* error);
  static bool check_stats_regions(std::string_view text, std::string* error);
  static bool check_stats_limits(std::string_view text, std::string* error);
  static bool check_stream_codec(std::string_view text, std::string* error);
  static bool check_correction_use(std::string_view text, std::string* error);
  static bool check_correction_file(std::string_view text, std::string* error);
  Services* services_ = nullptr;
  mutable std::mutex facts_mx_;
  varox::CameraCapabilities caps_;  // under facts_mx_
  bool intensified_ = false;        // under facts_mx_
  std::string serial_;              // under facts_mx_
  std::atomic<std::uint64_t> facts_gen_{0};
};
