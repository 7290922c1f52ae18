// Pinning the measuring thread of a benchmark to one core, so that the rows
// measured against each other run where the same load meets them.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>

namespace bench {

// The core to measure on: the one `env_name` names when it is set and
// allowed, else the highest core this process may run on.
inline int measuring_cpu(const char* env_name) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
  if (const char* env = std::getenv(env_name)) {
    const int cpu = std::atoi(env);
    if (cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &allowed)) return cpu;
    std::fprintf(stderr, "%s=%s is not a core this process may run on, ignored\n", env_name, env);
  }
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu)
    if (CPU_ISSET(cpu, &allowed)) return cpu;
  return -1;
}

// Keeps the calling thread on `cpu` (nothing when it is negative) while it
// lives, then gives it back the cores it had.
class PinnedToCore {
 public:
  explicit PinnedToCore(int cpu) {
    if (cpu < 0 || pthread_getaffinity_np(pthread_self(), sizeof saved_, &saved_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pinned_ = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
  }
  ~PinnedToCore() {
    if (pinned_) pthread_setaffinity_np(pthread_self(), sizeof saved_, &saved_);
  }
  PinnedToCore(const PinnedToCore&) = delete;
  PinnedToCore& operator=(const PinnedToCore&) = delete;

 private:
  cpu_set_t saved_{};
  bool pinned_ = false;
};

}  // namespace bench
