// CAPTURE.COUNT and its ledger: a capture is complete only once every
// consumer has finished with its frames (the file writer has written or
// failed each, and closed the file of a per-run format under its final
// name; the stream has sent or lost each it took). Then CAPTURE.LEDGER gets
// what happened, and CAPTURE.DONE goes to 1 after it, in one step.
#include <nlohmann/json.hpp>

#include "services.h"
#include "varox/bcam_base.h"
#include "varox/frame.h"

namespace {

using Capture = bcam_base::Services::Capture;

// Files listed in one ledger at most (a per-frame format makes one a frame).
constexpr std::size_t max_listed_files = 10000;

std::string ledger_json(const Capture& c) {
  const std::uint64_t acquired = static_cast<std::uint64_t>(c.submitted);
  const std::uint64_t stream_lost = c.to_stream - std::min(c.to_stream, c.stream_sent);
  // Frames of the same run written before the capture may settle with its
  // own: the counts are the capture's frames at most.
  const std::uint64_t written = std::min(c.written, c.to_writer);
  const std::uint64_t errors = std::min(c.file_errors, c.to_writer - written);
  nlohmann::json j = {
      {"capture", c.id},
      {"run", c.run},
      {"frames_requested", c.n},
      {"frames_acquired", acquired},
      {"frames_written", written},
      {"frames_dropped", c.dropped},
      {"file_errors", errors},
      {"frames_streamed", c.stream_sent},
      {"frames_lost", stream_lost},
      {"consumers",
       {{"file_writer", {{"frames", acquired}, {"written", written}, {"dropped", c.dropped}, {"errors", errors}}},
        {"stream", {{"on", c.stream_on}, {"frames", c.to_stream}, {"sent", c.stream_sent}, {"lost", stream_lost}}}}},
      {"files", c.files},
      {"files_total", c.files_total},
  };
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void add_file(Capture& c, const std::string& file) {
  if (file.empty()) return;
  ++c.files_total;
  if (c.files.size() < max_listed_files) c.files.push_back(file);
}

// Completes the capture when nothing of it is left in any consumer.
// Called with capture_mx held.
void try_complete(bcam_base& cam, bcam_base::Services& s) {
  Capture& c = s.capture;
  if (!c.active || c.submitted < c.n || c.dropped + c.taken < static_cast<std::uint64_t>(c.n)) return;
  if (c.to_writer > 0 && c.closed_run < c.last_run) return;  // a file may still have its temporary name
  if (c.stream_sent + c.stream_failed < c.stream_queued) return;
  c.active = false;
  s.capture_active = false;
  cam.capture_ledger_.set_value(ledger_json(c));
  cam.capture_done_.set_value(1);
}

}  // namespace

namespace varox::detail {

std::uint64_t take_capture_slot(bcam_base& cam, bcam_base::Services& s, bool* complete) {
  *complete = false;
  if (!s.capture_active.load()) return 0;
  std::lock_guard<std::mutex> lk(s.capture_mx);
  Capture& c = s.capture;
  *complete = c.active && c.submitted >= c.n;
  if (!c.active || *complete) return 0;
  if (++c.submitted == c.n) cam.start_.set_value(0);  // acquisition stops after this one
  return c.id;
}

void capture_frame_to_writer(bcam_base& cam, bcam_base::Services& s, std::uint64_t id, std::uint64_t run) {
  std::lock_guard<std::mutex> lk(s.capture_mx);
  Capture& c = s.capture;
  if (!c.active || c.id != id) return;
  if (c.run == 0) c.run = run;
  c.last_run = std::max(c.last_run, run);
  ++c.to_writer;
  try_complete(cam, s);
}

void capture_frame_handed(bcam_base& cam, bcam_base::Services& s, std::uint64_t id, bool announced, bool queued,
                          bool stream_on, bool to_stream) {
  std::lock_guard<std::mutex> lk(s.capture_mx);
  Capture& c = s.capture;
  if (!c.active || c.id != id) return;
  if (!queued) {
    // Announced to the writer but not queued (queue full), or never announced (no pool frame).
    if (announced && c.to_writer > 0) --c.to_writer;
    ++c.dropped;
  }
  if (stream_on) {
    c.stream_on = true;
    ++c.to_stream;
    if (to_stream) ++c.stream_queued;
  }
  try_complete(cam, s);
}

}  // namespace varox::detail

void bcam_base::request_capture(int count) {
  Services& s = *services_;
  std::lock_guard<std::mutex> lk(s.capture_mx);
  const std::uint64_t id = s.capture.id + 1;
  s.capture = Services::Capture{};
  s.capture.id = id;
  s.capture.active = count > 0;
  s.capture.n = count > 0 ? count : 0;
  s.capture_active = s.capture.active;
  capture_done_.set_value(count > 0 ? 0 : 1);
  if (s.capture.active) start_.set_value(1);
}

void bcam_base::capture_frame_taken(const varox::Frame& frame) {
  if (frame.capture_id == 0) return;
  Services& s = *services_;
  std::lock_guard<std::mutex> lk(s.capture_mx);
  Capture& c = s.capture;
  if (!c.active || c.id != frame.capture_id) return;
  ++c.taken;
  try_complete(*this, s);
}

void bcam_base::capture_writer_result(std::uint64_t run, std::uint64_t settled, std::uint64_t lost,
                                      const std::vector<std::string>& files, bool closed) {
  Services& s = *services_;
  std::lock_guard<std::mutex> lk(s.capture_mx);
  Capture& c = s.capture;
  if (!c.active || c.run == 0 || run < c.run) return;
  c.written += settled;
  c.file_errors += lost;
  for (const std::string& f : files) add_file(c, f);
  if (closed) c.closed_run = std::max(c.closed_run, run);
  try_complete(*this, s);
}

void bcam_base::capture_frame_streamed(const varox::Frame& frame, bool sent) {
  if (frame.capture_id == 0) return;
  Services& s = *services_;
  std::lock_guard<std::mutex> lk(s.capture_mx);
  Capture& c = s.capture;
  if (!c.active || c.id != frame.capture_id) return;
  ++(sent ? c.stream_sent : c.stream_failed);
  try_complete(*this, s);
}
