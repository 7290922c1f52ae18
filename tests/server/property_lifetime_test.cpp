// The API over properties that a location creates at bring-up and deletes at
// shutdown: requests read them while they exist and find them gone after,
// never a deleted one (the sanitizer builds catch a use after free).

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "varox/camera_server.h"
#include "varox/properties.h"

using nlohmann::json;

namespace {

// Brings its speed table up and takes it down again, as a camera's bring-up
// and shutdown do: the entries are complete before they are added, taken out
// with rem_property() and then deleted.
class TableLocation : public EqFct {
 public:
  TableLocation() { set_name("CAMT"); }
  ~TableLocation() override { shut_down(); }
  int fct_code() override { return 801; }
  void update() override {}
  void online() override {}

  void bring_up(int round) {
    for (int i = 0; i < kEntries; ++i) {
      auto* p = new D_cam_param_float_const(("HS" + std::to_string(i) + " Horizontal speed MHz").c_str(), nullptr);
      p->set_value(static_cast<float>(round) + 0.5f * static_cast<float>(i));
      table_[i] = p;
      add_property(p);
    }
    count_.set_value(kEntries);
  }
  void shut_down() {
    count_.set_value(0);
    for (auto*& p : table_) {
      if (!p) continue;
      rem_property(p);
      delete p;
      p = nullptr;
    }
  }

  static constexpr int kEntries = 8;
  D_cam_param_int_const count_{"HS.NUM number of horizontal speeds", this};
  D_cam_param_float exposure_{"EXPOSURE exposure in sec", 0.0f, 10.0f, this};

 private:
  D_cam_param_float_const* table_[kEntries] = {};
};

// What the clients saw of the table entries.
struct Seen {
  std::atomic<bool> stop{false};
  std::atomic<int> found{0}, gone{0}, listed_with_table{0}, bad{0};
};

// Reads one table entry and writes another until stopped.
void read_and_write_entries(int port, Seen& seen) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_keep_alive(true);
  while (!seen.stop) {
    auto r = cli.Get("/api/locations/CAMT/properties/HS0");
    if (!r) {
      ++seen.bad;
      continue;
    }
    if (r->status == 200) {
      json j = json::parse(r->body);
      if (j["name"] != "HS0" || j["kind"] != "float_const" || !j["value"].is_number()) ++seen.bad;
      ++seen.found;
    } else if (r->status == 404) {
      ++seen.gone;
    } else {
      ++seen.bad;
    }
    // A write to a table entry is refused (read-only) or finds it gone.
    auto w = cli.Put("/api/locations/CAMT/properties/HS1", R"({"value": 1.5})", "application/json");
    if (!w || (w->status != 403 && w->status != 404)) ++seen.bad;
  }
}

// Lists the location's properties until stopped.
void list_entries(int port, Seen& seen) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_keep_alive(true);
  while (!seen.stop) {
    auto r = cli.Get("/api/locations/CAMT/properties");
    if (!r || r->status != 200) {
      ++seen.bad;
      continue;
    }
    json all = json::parse(r->body);
    int entries = 0;
    for (const auto& p : all)
      if (p["name"].get<std::string>().rfind("HS", 0) == 0 && p["name"] != "HS.NUM") ++entries;
    if (entries > 0) ++seen.listed_with_table;
  }
}

TEST(PropertyLifetime, RequestsWhileTheTableComesAndGoes) {
  varox::Server srv;
  TableLocation loc;
  srv.add_location(&loc);
  camserver::ApiServer api(srv, camserver::ApiOptions{});
  std::string err;
  ASSERT_TRUE(api.bind(&err)) << err;
  api.start();
  const int port = api.port();

  Seen seen;
  std::vector<std::thread> clients;
  clients.emplace_back(read_and_write_entries, port, std::ref(seen));
  clients.emplace_back(read_and_write_entries, port, std::ref(seen));
  clients.emplace_back(list_entries, port, std::ref(seen));
  for (int round = 0; round < 300; ++round) {
    loc.bring_up(round);
    std::this_thread::yield();
    loc.shut_down();
  }
  // Up once more until both kinds of request have met the table.
  loc.bring_up(0);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((seen.found.load() == 0 || seen.listed_with_table.load() == 0) && std::chrono::steady_clock::now() < limit)
    std::this_thread::yield();
  seen.stop = true;
  for (auto& t : clients) t.join();
  api.stop();
  srv.remove_location(&loc);

  EXPECT_EQ(seen.bad.load(), 0);
  EXPECT_GT(seen.found.load(), 0);
  EXPECT_GT(seen.listed_with_table.load(), 0);
}

}  // namespace
