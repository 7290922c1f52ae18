/*
 * Gives each test its own camera location and takes it down again, whatever state the test left it
 * in. SetUp puts the clock, the simulator and the line capture in place before it creates the
 * location. TearDown, recreate_location() and destroy_location() share teardown_location(), which
 * stops the acquisition thread and removes the dynamic properties before freeing the object. The
 * remaining functions configure that location or search what was captured.
 */
#include "quorin_fixture.h"

#include <atomic>
#include <cstdlib>
#include <sstream>

#include "varox/clock.h"
#include "varox/config.h"

namespace quorin_test {

namespace {
// Counts SetUp runs; recreate_location() does not add to it. FirstOfProcess reads it before the
// base SetUp, so the first test sees 0.
std::atomic<int> made{0};
}  // namespace

int locations_made() { return made.load(); }

void QuorinTest::SetUp() {
  ++made;
  varox::clock::set_scale(kClockScale);
  use_cameras(default_cameras());
  // Only the presence of the variable counts, so setting it to an empty value also turns echo on.
  capture_ = std::make_unique<varox::LineCapture>(std::getenv("QUORIN_TEST_ECHO") != nullptr);
  cam_ = std::make_unique<EqFctQuorin>();
  cam_->set_name("CAM1");
}

void QuorinTest::TearDown() {
  // The location goes first, so the capture still exists while the thread stops.
  teardown_location();
  capture_.reset();
}

void QuorinTest::use_cameras(const std::vector<qcamsim::CameraSpec>& cameras) {
  qcamsim::reset(cameras);
}

void QuorinTest::teardown_location() {
  // Lets TearDown run after destroy_location(), or after a SetUp that failed before creating a
  // location.
  if (!cam_) return;
  // An acquisition thread must not outlive the object it works on.
  if (cam_->camera_thread_id.load() != pthread_t{} || cam_->thread_alive.load()) {
    // Either sign is enough: a recorded thread id or a raised alive flag.
    cam_->stop_camera_thread();
  }
  // The dynamic properties belong to the bring-up/shutdown pair; a test that
  // stops after bring-up leaves them, so remove them here.
  cam_->remove_hs_prop();
  cam_->remove_preamp_gain_prop();
  cam_->remove_vs_prop();
  cam_.reset();
}

void QuorinTest::recreate_location() {
  teardown_location();
  cam_ = std::make_unique<EqFctQuorin>();
  cam_->set_name("CAM1");
}

void QuorinTest::destroy_location() { teardown_location(); }

D_fct* QuorinTest::property(const std::string& name) const {
  return cam_ ? cam_->find_property(name) : nullptr;
}

void QuorinTest::configure(const std::string& name, const std::string& text) {
  D_fct* p = property(name);
  ASSERT_NE(p, nullptr) << "CAM1 has no property " << name;
  std::string error;
  ASSERT_TRUE(p->read_config(text, &error)) << name << " = " << text << ": " << error;
}

void QuorinTest::configure(std::initializer_list<std::pair<std::string, std::string>> items) {
  for (const auto& [name, text] : items) {
    configure(name, text);
    // ASSERT in the inner call leaves only that call, so the loop has to check for the failure
    // itself.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

void QuorinTest::apply_config(const std::string& file_text) {
  try {
    const varox::config::File file = varox::config::parse_text(file_text, "test.conf");
    const varox::config::Location* section = file.find(cam_->name());
    ASSERT_NE(section, nullptr) << "no section [" << cam_->name() << "]";
    varox::config::apply(*section, *cam_, file.path);
  } catch (const varox::config::ConfigError& e) {
    FAIL() << e.what();
  }
}

std::vector<std::string> QuorinTest::lines_starting(const std::string& prefix) const {
  std::vector<std::string> out;
  for (auto& t : lines())
    if (t.rfind(prefix, 0) == 0) out.push_back(t);
  return out;
}

int QuorinTest::line_index(const std::string& text, int from) const {
  auto all = lines();
  // A negative start counts as 0, and one past the end gives -1. To find the next match, pass the
  // previous index plus one.
  for (int i = from < 0 ? 0 : from; i < static_cast<int>(all.size()); ++i)
    if (all[i] == text) return i;
  return -1;
}

std::vector<qcamsim::Call> QuorinTest::sdk_calls_of(const std::string& function) {
  std::vector<qcamsim::Call> out;
  for (auto& c : qcamsim::calls())
    if (c.function == function) out.push_back(c);
  return out;
}

std::string to_string(const qcamsim::Call& c) {
  std::ostringstream s;
  s << c.function << "(";
  for (std::size_t i = 0; i < c.args.size(); ++i) s << (i ? ", " : "") << c.args[i];
  s << ") = " << c.result;
  return s.str();
}

std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Separators go only between items: "a" and "b" give "a\nb" with the default, and an empty
    // list gives an empty text.
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace quorin_test
