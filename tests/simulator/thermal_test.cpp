// The thermal model: cooling toward the set point with the statuses a camera
// reports, warming, fan modes, drift, readings during acquisition and the
// record of cold shutdowns.
#include <cmath>

#include "sim_fixture.h"

using qcamsim::Family;

namespace {

struct Reading {
  unsigned status;
  float temperature;
};

Reading read_temperature() {
  float t = -999;
  unsigned s = GetTemperatureF(&t);
  return {s, t};
}

// Polls every `step_s` clock seconds for `total_s`; returns the statuses in
// the order they appeared (repeats collapsed).
std::vector<unsigned> status_sequence(double total_s, double step_s, float* last_t = nullptr) {
  std::vector<unsigned> seq;
  for (double t = 0; t <= total_s; t += step_s) {
    Reading r = read_temperature();
    if (seq.empty() || seq.back() != r.status) seq.push_back(r.status);
    if (last_t) *last_t = r.temperature;
    varox::clock::sleep_s(step_s);
  }
  return seq;
}

}  // namespace

TEST_F(SimTest, CoolerReachesTheSetPointThroughTheStatuses) {
  open();  // exa-ultra, 15 C/min at full fan
  Reading r = read_temperature();
  EXPECT_EQ(r.status, QCAM_TEMPERATURE_OFF);
  EXPECT_NEAR(r.temperature, 20.0f, 0.01f);
  ASSERT_EQ(SetTemperature(-60), QCAM_SUCCESS);
  ASSERT_EQ(CoolerON(), QCAM_SUCCESS);
  const std::int64_t start = varox::clock::steady_us();
  // 80 degrees at 15 C/min: between 5 and 6 minutes, then 30 s to stabilise.
  varox::clock::sleep_s(4 * 60);
  r = read_temperature();
  EXPECT_EQ(r.status, QCAM_TEMPERATURE_NOT_REACHED);
  const double elapsed_min = (varox::clock::steady_us() - start) / 60e6;
  EXPECT_NEAR(r.temperature, 20 - 15 * elapsed_min, 1.5) << "cooling rate";
  float last = 0;
  auto seq = status_sequence(6 * 60, 5, &last);
  // In this order, never back; a very late poll may miss the first one.
  const std::vector<unsigned> order{QCAM_TEMPERATURE_NOT_REACHED, QCAM_TEMPERATURE_NOT_STABILIZED,
                                    QCAM_TEMPERATURE_STABILIZED};
  ASSERT_GE(seq.size(), 2u);
  ASSERT_LE(seq.size(), order.size());
  EXPECT_EQ(std::vector<unsigned>(order.end() - static_cast<long>(seq.size()), order.end()), seq);
  EXPECT_NEAR(last, -60.0f, 0.5f);
  EXPECT_NEAR(qcamsim::sensor_temperature(0), last, 0.5f);

  // Fan off on a deep set point: the cooler loses its hold and drifts.
  ASSERT_EQ(SetFanMode(2), QCAM_SUCCESS);
  seq = status_sequence(5 * 60, 5);
  EXPECT_EQ(seq.front(), QCAM_TEMPERATURE_STABILIZED);
  EXPECT_EQ(seq.back(), QCAM_TEMPERATURE_DRIFT);

  // Cooler off: back toward ambient.
  ASSERT_EQ(CoolerOFF(), QCAM_SUCCESS);
  const float before = read_temperature().temperature;
  varox::clock::sleep_s(60);
  r = read_temperature();
  EXPECT_EQ(r.status, QCAM_TEMPERATURE_OFF);
  EXPECT_GT(r.temperature, before + 2.0f);
  EXPECT_LE(r.temperature, 20.0f);
}

TEST_F(SimTest, FanModeSetsTheCoolingRate) {
  // Degrees per minute over about two minutes of cooling from ambient.
  auto rate = [](int fan) {
    qcamsim::reset({{Family::dune, 1}});
    open();
    EXPECT_EQ(SetFanMode(fan), QCAM_SUCCESS);
    EXPECT_EQ(SetTemperature(-90), QCAM_SUCCESS);
    const std::int64_t start = varox::clock::steady_us();
    EXPECT_EQ(CoolerON(), QCAM_SUCCESS);
    varox::clock::sleep_s(120);
    const float t = read_temperature().temperature;
    const double minutes = (varox::clock::steady_us() - start) / 60e6;
    return (20.0 - t) / minutes;
  };
  const double full = rate(0), low = rate(1), off = rate(2);
  EXPECT_NEAR(full, 12.0, 0.5);  // the dune's rate
  EXPECT_NEAR(low, 0.6 * 12.0, 0.5);
  EXPECT_NEAR(off, 0.3 * 12.0, 0.5);
}

TEST_F(SimTest, TemperatureDuringAcquisitionDependsOnTheFamily) {
  use({{Family::kite, 1}});
  ASSERT_EQ(SetAcquisitionMode(5), QCAM_SUCCESS);
  ASSERT_EQ(StartAcquisition(), QCAM_SUCCESS);
  float t = 12345.0f;
  EXPECT_EQ(GetTemperatureF(&t), QCAM_ACQUIRING);
  EXPECT_EQ(t, 12345.0f) << "nothing read";
  ASSERT_EQ(AbortAcquisition(), QCAM_SUCCESS);
  EXPECT_EQ(GetTemperatureF(&t), QCAM_TEMPERATURE_OFF);

  use({{Family::exa, 1}});
  ASSERT_EQ(SetAcquisitionMode(5), QCAM_SUCCESS);
  ASSERT_EQ(StartAcquisition(), QCAM_SUCCESS);
  EXPECT_EQ(GetTemperatureF(&t), QCAM_TEMPERATURE_OFF);
  ASSERT_EQ(AbortAcquisition(), QCAM_SUCCESS);
}

TEST_F(SimTest, ShutDownWhileColdIsRecorded) {
  open();
  qcamsim::set_sensor_temperature(0, 1.9f);
  EXPECT_EQ(ShutDown(), QCAM_SUCCESS);
  EXPECT_EQ(qcamsim::cold_shutdowns(), 1);
  open();
  qcamsim::set_sensor_temperature(0, 2.2f);
  EXPECT_EQ(ShutDown(), QCAM_SUCCESS);
  EXPECT_EQ(qcamsim::cold_shutdowns(), 1);
  // Shutting down an uninitialised camera is harmless and not a fault.
  qcamsim::set_sensor_temperature(0, -50.0f);
  EXPECT_EQ(ShutDown(), QCAM_SUCCESS);
  EXPECT_EQ(qcamsim::cold_shutdowns(), 1);
}

TEST_F(SimTest, SetPointChangeStartsOverAndCoolerCanWarm) {
  open();
  ASSERT_EQ(SetTemperature(10), QCAM_SUCCESS);
  ASSERT_EQ(CoolerON(), QCAM_SUCCESS);
  varox::clock::sleep_s(5 * 60);
  EXPECT_EQ(read_temperature().status, QCAM_TEMPERATURE_STABILIZED);
  ASSERT_EQ(SetTemperature(15), QCAM_SUCCESS);
  EXPECT_EQ(read_temperature().status, QCAM_TEMPERATURE_NOT_REACHED);
  varox::clock::sleep_s(5 * 60);
  Reading r = read_temperature();
  EXPECT_EQ(r.status, QCAM_TEMPERATURE_STABILIZED);
  EXPECT_NEAR(r.temperature, 15.0f, 0.5f);
}
