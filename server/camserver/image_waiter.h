// Image requests waiting for the next publication ("after=SEQ"): one thread
// a camera location waits on behalf of every client that asked, so hundreds
// of waiting clients hold no thread of the transport, and one new image
// answers all of them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "message.h"
#include "service.h"

namespace camserver {

class ImageWaiter {
 public:
  // What a waiting client gets: the newer image, or null when none came
  // within the wait (then `latest_seq` is the newest publication), or the
  // service's refusal.
  using Answer = std::function<void(const FrameAnswer& newer, std::uint64_t latest_seq)>;

  // Waits last at most `wait_ms` of clock time.
  ImageWaiter(const Service& service, std::int64_t wait_ms);
  ~ImageWaiter();
  ImageWaiter(const ImageWaiter&) = delete;
  ImageWaiter& operator=(const ImageWaiter&) = delete;

  // Calls `answer` (on the location's waiting thread) once an image of
  // `location` other than publication `after` is there, or at the end of the
  // wait. After stop(), answers at once with no image.
  void wait(const std::string& location, std::uint64_t after, Answer answer);
  // Answers every waiting client (no image) and joins the threads.
  void stop();

 private:
  struct Waiting {
    std::uint64_t after;
    std::int64_t deadline_us;  // clock time
    Answer answer;
  };
  struct Location {
    std::vector<Waiting> waiting;
    std::thread thread;
  };
  void run(const std::string& location);
  void answer_ready(std::vector<Waiting>& waiting, const FrameAnswer& f);

  const Service& service_;
  const std::int64_t wait_ms_;
  std::mutex mx_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, Location> locations_;
};

}  // namespace camserver
