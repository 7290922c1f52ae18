// A front end for the lifecycle test: a thread of its own that takes change
// batches of every location from the service until stop_front_ends() ends it.
// It prints when it starts and stops, and whether the service still answered
// at its stop.
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "front_ends.h"
#include "service.h"
#include "varox/changes.h"
#include "varox/config.h"

namespace camserver {

namespace {

struct Probe {
  Service* service = nullptr;
  std::vector<std::shared_ptr<varox::ChangeSubscription>> subs;
  std::atomic<bool> stop{false};
  std::atomic<long> batches{0};
  std::atomic<bool> closed{false};  // a subscription was closed while the probe ran
  std::thread thread;
};
Probe* g_probe = nullptr;

void run(Probe* p) {
  while (!p->stop.load()) {
    for (auto& s : p->subs) {
      const varox::ChangeSubscription::Batch b = s->take(50);
      if (b.closed) p->closed = true;
      if (!b.events.empty()) ++p->batches;
    }
  }
}

}  // namespace

bool take_front_end_options(int*, char**, std::string*) { return true; }
const char* front_end_usage() { return ""; }

bool start_front_ends(const FrontEndStart& start, std::string*) {
  g_probe = new Probe;
  g_probe->service = &start.service;
  for (const auto& l : start.file.locations) g_probe->subs.push_back(start.service.subscribe(l.name));
  g_probe->thread = std::thread(run, g_probe);
  std::fprintf(stderr, "probe front end: started\n");
  return true;
}

void stop_front_ends() {
  const bool answers = g_probe->service->locations().ok();
  g_probe->stop = true;
  g_probe->thread.join();
  std::fprintf(stderr, "probe front end: stopped (service answering: %s, subscriptions open: %s)\n",
               answers ? "yes" : "no", g_probe->closed.load() ? "no" : "yes");
  delete g_probe;
  g_probe = nullptr;
}

bool front_ends_need_quick_exit() { return false; }

}  // namespace camserver
