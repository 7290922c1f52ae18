// Intensifier gain and gating, gate times and the delay generator.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "settings_readout.h"

namespace {

using qcamsim::Family;
using settings_readout::SettingsTest;
using Setter = bool (EqFctQuorin::*)();
using CamFn = std::function<void(EqFctQuorin&)>;
using CamPred = std::function<bool(EqFctQuorin&)>;

// Declared ahead because the fixture's helpers take these by reference, for which an incomplete
// type is enough. Both structs are defined further down, before the helper bodies that read their
// fields.
struct SuccessCase;
struct FailureCase;

// The helpers treat the camera differently. expect_applied_then_held works on the camera the test
// has already attached, so settings from earlier cases stay in force and the order of cases can
// matter. expect_refused_and_withdrawn attaches a new Vega per case, so its cases are independent.
class IntensifierTest : public SettingsTest {
 protected:
  // On an attached camera: the case's setter applies its request once, holds
  // while nothing is pending, and applies the same values written again.
  void expect_applied_then_held(const SuccessCase& tc);
  // On a fresh Vega whose SDK refuses the case's call: the line, the status,
  // the values unchanged and the requests withdrawn.
  void expect_refused_and_withdrawn(const FailureCase& tc);
};

// ---- refusals for a missing capability or the wrong family -------------------

struct NotSupportedCase {
  const char* name;
  Family family;
  // Adjusts the simulated camera before the setter runs, for instance by clearing a capability
  // bit. Left empty where the family alone brings about the refusal.
  std::function<void(qcamsim::Model&)> tweak;
  Setter setter;
  CamFn request;
  // True while a request handled by the setter is still waiting. With several properties the terms
  // are joined by ||, so a false result proves that none of them is left over.
  CamPred pending;
  // Compared with the complete output, so an additional line fails the case just as a wrong one
  // does.
  const char* line;
};

// Two kinds of guard are covered: a missing capability bit (gain on a Vega with the bit cleared)
// and the wrong camera family. Both must stop the setter before the SDK, publish the status and
// drop the request.
TEST_F(IntensifierTest, NotSupportedRefusalsPublish20991AndWithdrawWithoutAnySdkCall) {
  const std::vector<NotSupportedCase> cases = {
      {"gain on exa", Family::exa, {}, &EqFctQuorin::camera_set_gain,
       [](EqFctQuorin& c) { request(c.gain_, 100); },
       [](EqFctQuorin& c) { return EqFctQuorin::pending(c.gain_); },
       "Not supported AC_SETFUNCTION_MCPGAIN"},
      {"gain on vega without the MCP capability", Family::vega,
       [](qcamsim::Model& m) { m.caps.ulSetFunctions &= ~AC_SETFUNCTION_MCPGAIN; },
       &EqFctQuorin::camera_set_gain, [](EqFctQuorin& c) { request(c.gain_, 100); },
       [](EqFctQuorin& c) { return EqFctQuorin::pending(c.gain_); },
       "Not supported AC_SETFUNCTION_MCPGAIN"},
      {"mcp gate on exa-ultra", Family::exa_ultra, {}, &EqFctQuorin::camera_set_mcp_gate,
       [](EqFctQuorin& c) { request(c.mcp_gate_, 1); },
       [](EqFctQuorin& c) { return EqFctQuorin::pending(c.mcp_gate_); },
       "set_mcp_gate(): Not supported"},
      {"mcp gain on dune", Family::dune, {}, &EqFctQuorin::camera_set_mcp_gain,
       [](EqFctQuorin& c) { request(c.mcpgain_, 300); },
       [](EqFctQuorin& c) { return EqFctQuorin::pending(c.mcpgain_); },
       "set_mcp_gain(): Not supported"},
      {"gate mode on norra", Family::norra, {}, &EqFctQuorin::camera_set_gate_mode,
       [](EqFctQuorin& c) { request(c.gate_mode_, 2); },
       [](EqFctQuorin& c) { return EqFctQuorin::pending(c.gate_mode_); },
       "set_gate_mode(): Not supported"},
      {"gate on kite", Family::kite, {}, &EqFctQuorin::camera_set_gate,
       [](EqFctQuorin& c) {
         // The three gate properties share one setter, so all three are requested here. A refusal
         // that withdrew just one or two of them would be caught by the predicate below.
         request(c.gate_delay_, 1000.0f);
         request(c.gate_width_, 20.0f);
         request(c.gate_step_, 0.5f);
       },
       [](EqFctQuorin& c) {
         return EqFctQuorin::pending(c.gate_delay_) || EqFctQuorin::pending(c.gate_width_) ||
                EqFctQuorin::pending(c.gate_step_);
       },
       "set_gate(): Not supported"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Attaching per case also has to leave the recorded lines and SDK calls empty: nothing is
    // cleared in this loop, yet exactly one line and no call are expected below.
    attach(tc.family, tc.tweak);
    tc.request(cam());
    // Setters return true when a request was refused or failed, and false when it was applied or
    // there was nothing to do.
    EXPECT_TRUE((cam().*tc.setter)());
    EXPECT_EQ(lines(), std::vector<std::string>{tc.line});
    // The status is kept in two places, the internal sdk_ret and the published error_code_
    // property. A setter that updates one without the other would show users a stale result.
    EXPECT_EQ(cam().sdk_ret.load(), QCAM_NOT_SUPPORTED);
    EXPECT_EQ(cam().error_code_.value(), QCAM_NOT_SUPPORTED);
    // A setter acts on pending requests, so one left behind here would be refused and printed
    // again at the next call.
    EXPECT_FALSE(tc.pending(cam()));
    EXPECT_TRUE(sdk_names().empty()) << quorin_test::join(sdk_names());
  }
}

// On a Vega the MCP gain of the delay generator is guarded by the family, not
// by a capability bit.
TEST_F(IntensifierTest, McpGainOnVegaIgnoresTheMcpCapabilityBit) {
  // Clears the same bit that makes camera_set_gain refuse in the table above. Here the request
  // must still go through, because this setter uses SetDDGGain and not SetMCPGain.
  attach(Family::vega, [](qcamsim::Model& m) { m.caps.ulSetFunctions &= ~AC_SETFUNCTION_MCPGAIN; });
  request(cam().mcpgain_, 700);
  EXPECT_FALSE(cam().camera_set_mcp_gain());
  EXPECT_EQ(args_of_only("SetDDGGain"), "700");
  EXPECT_EQ(cam().mcpgain_.value(), 700);
}

// ---- successful applies, then the gate ----------------------------------------

struct SuccessCase {
  const char* name;
  // Pointer to a member function of the camera, called as (cam().*tc.setter)(), so one helper can
  // drive every setter in the tables.
  Setter setter;
  CamFn request;
  std::vector<std::string> calls;  // SDK calls of one apply, in order
  // Checked apart from the call list because an apply may include other calls: for the gain,
  // GetMCPGainRange comes before SetMCPGain, and just the latter carries the requested value.
  std::string main_call;           // the setting call and its arguments
  std::string args;
  CamPred applied;                 // values in force as requested
  CamPred pending;
  std::vector<std::string> lines;  // printed on success
};

// Needs a camera that supports the setting and accepts the value. It clears the recorded calls and
// lines itself, since several cases run one after another on the same camera.
void IntensifierTest::expect_applied_then_held(const SuccessCase& tc) {
  SCOPED_TRACE(tc.name);
  clear_sdk_calls();
  clear_lines();
  cam().sdk_ret = QCAM_P2INVALID;  // success must publish 20002 again
  tc.request(cam());
  EXPECT_FALSE((cam().*tc.setter)());
  // Compares names and order, so a gain sent before its range was queried fails here even though
  // the same two calls were made.
  EXPECT_EQ(sdk_names(), tc.calls);
  EXPECT_EQ(args_of_only(tc.main_call), tc.args);
  EXPECT_TRUE(tc.applied(cam()));
  EXPECT_FALSE(tc.pending(cam()));
  EXPECT_EQ(cam().sdk_ret.load(), QCAM_SUCCESS);
  EXPECT_EQ(cam().error_code_.value(), QCAM_SUCCESS);
  EXPECT_EQ(lines(), tc.lines);

  // Nothing pending: the gate holds, no SDK call.
  clear_sdk_calls();
  // The return value is false here as well as after a successful apply, so it cannot tell the two
  // apart. The empty call list is what proves that the setter held.
  EXPECT_FALSE((cam().*tc.setter)());
  EXPECT_TRUE(sdk_names().empty()) << quorin_test::join(sdk_names());

  // The same values written again (changed flag raised): applied again.
  tc.request(cam());
  // The values now equal those in force. A setter that compared values instead of looking at the
  // changed flag would skip this write and leave the call list empty.
  EXPECT_FALSE((cam().*tc.setter)());
  EXPECT_EQ(sdk_names(), tc.calls);
}

TEST_F(IntensifierTest, VegaAppliesEachIntensifierSettingOnceAndTheGateThenHoldsUntilTheNextWrite) {
  // The gain of 200 has to lie inside the simulated Vega's own MCP gain range, because this test
  // does not set the range and the setter checks against the queried one.
  const std::vector<SuccessCase> cases = {
      {"gain", &EqFctQuorin::camera_set_gain, [](EqFctQuorin& c) { request(c.gain_, 200); },
       {"GetMCPGainRange", "SetMCPGain"}, "SetMCPGain", "200",
       [](EqFctQuorin& c) { return c.gain_.value() == 200; },
       [](EqFctQuorin& c) { return EqFctQuorin::pending(c.gain_); }, {}},
      {"mcp gate", &EqFctQuorin::camera_set_mcp_gate, [](EqFctQuorin& c) { request(c.mcp_gate_, 1); },
       {"SetMCPGating"}, "SetMCPGating", "1",
       [](EqFctQuorin& c) { return c.mcp_gate_.value() == 1; },
       [](EqFctQuorin& c) { return EqFctQuorin::pending(c.mcp_gate_); }, {}},
      {"mcp gain", &EqFctQuorin::camera_set_mcp_gain, [](EqFctQuorin& c) { request(c.mcpgain_, 1234); },
       {"SetDDGGain"}, "SetDDGGain", "1234",
       [](EqFctQuorin& c) { return c.mcpgain_.value() == 1234; },
       [](EqFctQuorin& c) { return EqFctQuorin::pending(c.mcpgain_); }, {}},
      {"gate mode", &EqFctQuorin::camera_set_gate_mode, [](EqFctQuorin& c) { request(c.gate_mode_, 3); },
       {"SetGateMode"}, "SetGateMode", "3",
       [](EqFctQuorin& c) { return c.gate_mode_.value() == 3; },
       [](EqFctQuorin& c) { return EqFctQuorin::pending(c.gate_mode_); }, {}},
  };
  attach(Family::vega);
  // The cases share one camera, which works because each writes its own property and none of these
  // settings blocks another.
  for (const auto& tc : cases) expect_applied_then_held(tc);
}

TEST_F(IntensifierTest, VegaAppliesTheGateAndDelayGeneratorTimesOnceAndTheGateThenHoldsUntilTheNextWrite) {
  const std::vector<SuccessCase> cases = {
      // SetDDGGateTime takes whole picoseconds: 1500.9 is truncated to 1500,
      // while the properties keep the values as requested.
      {"gate times", &EqFctQuorin::camera_set_gate,
       [](EqFctQuorin& c) {
         request(c.gate_delay_, 1500.9f);
         request(c.gate_width_, 250.7f);
         // The step is requested along with the times but does not appear in the SDK arguments
         // \"1500, 250\": SetDDGGateTime takes delay and width. It must still come into force and
         // lose its pending state.
         request(c.gate_step_, 0.5f);
       },
       {"SetDDGGateTime"}, "SetDDGGateTime", "1500, 250",
       [](EqFctQuorin& c) {
         // Exact float comparison is right here: the property must hold the very value that was
         // written, with no arithmetic in between. A property overwritten with the truncated 1500
         // would fail.
         return c.gate_delay_.value() == 1500.9f && c.gate_width_.value() == 250.7f &&
                c.gate_step_.value() == 0.5f;
       },
       [](EqFctQuorin& c) {
         return EqFctQuorin::pending(c.gate_delay_) || EqFctQuorin::pending(c.gate_width_) ||
                EqFctQuorin::pending(c.gate_step_);
       },
       {}},
      {"ddg times", &EqFctQuorin::camera_ddg_times,
       [](EqFctQuorin& c) {
         // Three different values, so that swapped arguments show up: the call must receive them
         // as delayn, delayp, width, which gives \"160, 250, 5000\".
         request(c.ddg_delayn_, 160.0f);
         request(c.ddg_delayp_, 250.0f);
         request(c.ddg_width_, 5000.0f);
       },
       {"SetDDGTimes"}, "SetDDGTimes", "160, 250, 5000",
       [](EqFctQuorin& c) {
         return c.ddg_delayn_.value() == 160.0f && c.ddg_delayp_.value() == 250.0f &&
                c.ddg_width_.value() == 5000.0f;
       },
       [](EqFctQuorin& c) {
         return EqFctQuorin::pending(c.ddg_delayn_) || EqFctQuorin::pending(c.ddg_delayp_) ||
                EqFctQuorin::pending(c.ddg_width_);
       },
       {"ddg_times(): ns: 1.600000e+02 ps: 2.500000e+02  wd: 5.000000e+03"}},
  };
  attach(Family::vega);
  for (const auto& tc : cases) expect_applied_then_held(tc);
}

TEST_F(IntensifierTest, VegaAppliesEachDelayGeneratorSwitchOnceAndTheGateThenHoldsUntilTheNextWrite) {
  // The order of the last two cases matters, as they share a camera. Intelligate cannot be
  // switched on while the insertion delay is 1, so it has to be applied before the insertion delay
  // case sets that value. Swapped, the intelligate case would be refused.
  const std::vector<SuccessCase> cases = {
      {"ddg gate step at its upper limit", &EqFctQuorin::camera_ddg_gate_step,
       [](EqFctQuorin& c) { request(c.ddg_gate_step_, 25.0f); },
       {"SetDDGGateStep"}, "SetDDGGateStep", "25",
       [](EqFctQuorin& c) { return c.ddg_gate_step_.value() == 25.0f; },
       [](EqFctQuorin& c) { return EqFctQuorin::pending(c.ddg_gate_step_); }, {}},
      {"intelligate", &EqFctQuorin::camera_ddg_intelligate,
       [](EqFctQuorin& c) { request(c.ddg_intel_, 1); },
       {"SetDDGIntelligate"}, "SetDDGIntelligate", "1",
       [](EqFctQuorin& c) { return c.ddg_intel_.value() == 1; },
       [](EqFctQuorin& c) { return EqFctQuorin::pending(c.ddg_intel_); }, {}},
      {"insertion delay", &EqFctQuorin::camera_ddg_insertion_delay,
       [](EqFctQuorin& c) { request(c.ddg_ins_delay_, 1); },
       {"SetDDGInsertionDelay"}, "SetDDGInsertionDelay", "1",
       [](EqFctQuorin& c) { return c.ddg_ins_delay_.value() == 1; },
       [](EqFctQuorin& c) { return EqFctQuorin::pending(c.ddg_ins_delay_); }, {}},
  };
  attach(Family::vega);
  for (const auto& tc : cases) expect_applied_then_held(tc);
}

TEST_F(IntensifierTest, WithoutTheDdgGateTimeCapabilitySetGateGetsTheFloatsUnchanged) {
  // With this bit cleared camera_set_gate takes its other branch: SetGate instead of
  // SetDDGGateTime. That call takes all three values as floats, so the step is passed on and
  // nothing is truncated.
  attach(Family::vega, [](qcamsim::Model& m) { m.caps.ulSetFunctions &= ~AC_SETFUNCTION_DDGTIMES; });
  request(cam().gate_delay_, 1500.9f);
  request(cam().gate_width_, 250.5f);
  request(cam().gate_step_, 0.25f);
  EXPECT_FALSE(cam().camera_set_gate());
  EXPECT_EQ(sdk_names(), std::vector<std::string>{"SetGate"});
  EXPECT_EQ(args_of_only("SetGate"), "1500.9, 250.5, 0.25");
  EXPECT_EQ(cam().gate_delay_.value(), 1500.9f);
  EXPECT_EQ(cam().gate_step_.value(), 0.25f);
}

// SetDDGGateTime takes unsigned whole picoseconds: a time with no such value
// (negative beyond truncation, not a number) is refused instead of being
// converted into an arbitrary count.
TEST_F(IntensifierTest, GateTimesWithoutAnUnsignedValueAreRefusedBeforeSetDDGGateTime) {
  // Each pair spoils one value and leaves the other valid: a negative delay, a width that is not a
  // number, an infinite delay. Converting such a float to an unsigned integer is undefined
  // behaviour in C++, so the check has to come before the conversion.
  const std::vector<std::pair<float, float>> cases = {
      {-5.0f, 100.0f}, {100.0f, std::numeric_limits<float>::quiet_NaN()}, {std::numeric_limits<float>::infinity(), 1.0f}};
  attach(Family::vega);
  // Puts 10 in force without raising a request, so that a refused delay can be told apart from one
  // that was stored or reset to 0.
  cam().gate_delay_.set_value(10.0f);
  for (auto [delay, width] : cases) {
    SCOPED_TRACE(std::to_string(delay) + " " + std::to_string(width));
    // The camera is attached once for all pairs, so the line of the previous pair has to go before
    // the count of one is checked.
    clear_lines();
    cam().sdk_ret = QCAM_SUCCESS;
    request(cam().gate_delay_, delay);
    request(cam().gate_width_, width);
    EXPECT_TRUE(cam().camera_set_gate());
    EXPECT_EQ(sdk_count("SetDDGGateTime"), 0);
    // ASSERT rather than EXPECT, because the next statement indexes the first line and would read
    // past the end of an empty vector.
    ASSERT_EQ(lines().size(), 1u);
    // rfind with position 0 tests for a prefix. The rest of the line holds the offending values
    // and is left unchecked.
    EXPECT_EQ(lines()[0].rfind("set_gate(): Gate times out of range delay: ", 0), 0u) << lines()[0];
    EXPECT_EQ(cam().gate_delay_.value(), 10.0f);
    // Both requests must be gone although just one value of the pair was bad: the times are
    // refused together, not one by one.
    EXPECT_FALSE(EqFctQuorin::pending(cam().gate_delay_) || EqFctQuorin::pending(cam().gate_width_));
  }
  // -0.9 truncates toward zero to 0, which is a valid time.
  request(cam().gate_delay_, -0.9f);
  // 7.5 becomes 7, which tells truncation from rounding to 8.
  request(cam().gate_width_, 7.5f);
  clear_sdk_calls();
  EXPECT_FALSE(cam().camera_set_gate());
  EXPECT_EQ(args_of_only("SetDDGGateTime"), "0, 7");
}

// ---- SDK refusals ------------------------------------------------------------

struct FailureCase {
  const char* name;
  std::function<void(qcamsim::Model&)> tweak;
  Setter setter;
  CamFn request;
  // Has to be the call that carries the setting. For the gain this is SetMCPGain, not the range
  // query before it, whose failure is tolerated and handled differently.
  const char* forced;  // SDK function that refuses
  // A new camera starts with these values at 0, so the tables compare with 0. The requested values
  // must differ from 0 or the check would prove nothing.
  CamPred unchanged;   // values in force as before the request
  CamPred pending;
  // Must match to the character, including the double blanks some setters print before \"Error\".
  const char* line;
};

void IntensifierTest::expect_refused_and_withdrawn(const FailureCase& tc) {
  SCOPED_TRACE(tc.name);
  attach(Family::vega, tc.tweak);
  tc.request(cam());
  // The same status is forced for every case, so all expected lines carry the text \"P1 invalid\",
  // and a line without it points to a setter that did not translate its own result.
  qcamsim::force(tc.forced, QCAM_P1INVALID);
  EXPECT_TRUE((cam().*tc.setter)());
  EXPECT_EQ(lines(), std::vector<std::string>{tc.line});
  EXPECT_EQ(cam().sdk_ret.load(), QCAM_P1INVALID);
  EXPECT_EQ(cam().error_code_.value(), QCAM_P1INVALID);
  // A new value may be taken over only after the SDK has accepted it. Storing it earlier would
  // publish a setting the camera does not have.
  EXPECT_TRUE(tc.unchanged(cam()));
  EXPECT_FALSE(tc.pending(cam()));
  // Counts the refused function alone, since the gain also queries its range. One call means the
  // setter does not retry on its own after a refusal.
  EXPECT_EQ(sdk_calls_of(tc.forced).size(), 1u);
}

TEST_F(IntensifierTest, SdkRefusalOfAnIntensifierSettingPrintsTheSetterLineWithTheStatusTextAndWithdraws) {
  // The requested values pass the setters' own checks, so the refusal comes from the forced SDK
  // call and not from an earlier test inside the setter.
  const std::vector<FailureCase> cases = {
      {"gain", {}, &EqFctQuorin::camera_set_gain, [](EqFctQuorin& c) { request(c.gain_, 200); },
       "SetMCPGain", [](EqFctQuorin& c) { return c.gain_.value() == 0; },
       [](EqFctQuorin& c) { return EqFctQuorin::pending(c.gain_); },
       "set_gain(): Failed to set gain 200; Error: P1 invalid"},
      {"mcp gate", {}, &EqFctQuorin::camera_set_mcp_gate, [](EqFctQuorin& c) { request(c.mcp_gate_, 1); },
       "SetMCPGating", [](EqFctQuorin& c) { return c.mcp_gate_.value() == 0; },
       [](EqFctQuorin& c) { return EqFctQuorin::pending(c.mcp_gate_); },
       "set_mcp_gate(): Failed to set MCP gating  Error: P1 invalid param: 1"},
      {"mcp gain", {}, &EqFctQuorin::camera_set_mcp_gain, [](EqFctQuorin& c) { request(c.mcpgain_, 9); },
       "SetDDGGain", [](EqFctQuorin& c) { return c.mcpgain_.value() == 0; },
       [](EqFctQuorin& c) { return EqFctQuorin::pending(c.mcpgain_); },
       "set_mcp_gain(): Failed to set DDG gain  Error: P1 invalid"},
      {"gate mode", {}, &EqFctQuorin::camera_set_gate_mode, [](EqFctQuorin& c) { request(c.gate_mode_, 4); },
       "SetGateMode", [](EqFctQuorin& c) { return c.gate_mode_.value() == 0; },
       [](EqFctQuorin& c) { return EqFctQuorin::pending(c.gate_mode_); },
       "set_gate_mode(): Failed to set gate mode Error: P1 invalid"},
  };
  for (const auto& tc : cases) expect_refused_and_withdrawn(tc);
}

TEST_F(IntensifierTest, SdkRefusalOfTheGateOrDelayGeneratorTimesPrintsTheSetterLineWithTheStatusTextAndWithdraws) {
  const std::vector<FailureCase> cases = {
      {"gate times, delay generator", {}, &EqFctQuorin::camera_set_gate,
       [](EqFctQuorin& c) {
         // Same requests as in the next case. The capability bit alone decides whether
         // SetDDGGateTime or SetGate is called, and the printed line names the one that refused.
         request(c.gate_delay_, 100.0f);
         request(c.gate_width_, 50.0f);
         request(c.gate_step_, 0.5f);
       },
       "SetDDGGateTime",
       [](EqFctQuorin& c) {
         return c.gate_delay_.value() == 0.0f && c.gate_width_.value() == 0.0f && c.gate_step_.value() == 0.0f;
       },
       [](EqFctQuorin& c) {
         return EqFctQuorin::pending(c.gate_delay_) || EqFctQuorin::pending(c.gate_width_) ||
                EqFctQuorin::pending(c.gate_step_);
       },
       "set_gate(): Failed to  SetDDGGateTime Error: P1 invalid"},
      {"gate times, SetGate",
       [](qcamsim::Model& m) { m.caps.ulSetFunctions &= ~AC_SETFUNCTION_DDGTIMES; },
       &EqFctQuorin::camera_set_gate,
       [](EqFctQuorin& c) {
         request(c.gate_delay_, 100.0f);
         request(c.gate_width_, 50.0f);
         request(c.gate_step_, 0.5f);
       },
       "SetGate",
       [](EqFctQuorin& c) {
         return c.gate_delay_.value() == 0.0f && c.gate_width_.value() == 0.0f && c.gate_step_.value() == 0.0f;
       },
       [](EqFctQuorin& c) {
         return EqFctQuorin::pending(c.gate_delay_) || EqFctQuorin::pending(c.gate_width_) ||
                EqFctQuorin::pending(c.gate_step_);
       },
       "set_gate(): Failed to SetGate()  Error: P1 invalid"},
      {"ddg times", {}, &EqFctQuorin::camera_ddg_times,
       [](EqFctQuorin& c) {
         request(c.ddg_delayn_, 16.0f);
         request(c.ddg_delayp_, 25.0f);
         request(c.ddg_width_, 50.0f);
       },
       "SetDDGTimes",
       [](EqFctQuorin& c) {
         // All three times go to the SDK in one call, so a refusal must leave all three as they
         // were, never a mixture of old and new.
         return c.ddg_delayn_.value() == 0.0f && c.ddg_delayp_.value() == 0.0f && c.ddg_width_.value() == 0.0f;
       },
       [](EqFctQuorin& c) {
         return EqFctQuorin::pending(c.ddg_delayn_) || EqFctQuorin::pending(c.ddg_delayp_) ||
                EqFctQuorin::pending(c.ddg_width_);
       },
       "ddg_times(): Failed to set DDG Times Error: P1 invalid"},
  };
  for (const auto& tc : cases) expect_refused_and_withdrawn(tc);
}

TEST_F(IntensifierTest, SdkRefusalOfADelayGeneratorSwitchPrintsTheSetterLineWithTheStatusTextAndWithdraws) {
  // The values lie within the ranges the setters check themselves (2.0 within 0 to 25, the
  // switches at 1), so the request gets as far as the SDK. Each case has a new camera with the
  // insertion delay at 0, so intelligate is not blocked and the order is free, unlike in the
  // success test.
  const std::vector<FailureCase> cases = {
      {"ddg gate step", {}, &EqFctQuorin::camera_ddg_gate_step,
       [](EqFctQuorin& c) { request(c.ddg_gate_step_, 2.0f); }, "SetDDGGateStep",
       [](EqFctQuorin& c) { return c.ddg_gate_step_.value() == 0.0f; },
       [](EqFctQuorin& c) { return EqFctQuorin::pending(c.ddg_gate_step_); },
       "ddg_gate_step(): Failed to set Gate Step Error: P1 invalid"},
      {"insertion delay", {}, &EqFctQuorin::camera_ddg_insertion_delay,
       [](EqFctQuorin& c) { request(c.ddg_ins_delay_, 1); }, "SetDDGInsertionDelay",
       [](EqFctQuorin& c) { return c.ddg_ins_delay_.value() == 0; },
       [](EqFctQuorin& c) { return EqFctQuorin::pending(c.ddg_ins_delay_); },
       "ddg_insertion_delay(): Failed to set Insertion Delay Error: P1 invalid"},
      {"intelligate", {}, &EqFctQuorin::camera_ddg_intelligate,
       [](EqFctQuorin& c) { request(c.ddg_intel_, 1); }, "SetDDGIntelligate",
       [](EqFctQuorin& c) { return c.ddg_intel_.value() == 0; },
       [](EqFctQuorin& c) { return EqFctQuorin::pending(c.ddg_intel_); },
       "ddg_intelligate(): Failed to set Intelligate Error: P1 invalid"},
  };
  for (const auto& tc : cases) expect_refused_and_withdrawn(tc);
}

// ---- the intensifier gain range -----------------------------------------------

struct GainRangeCase {
  const char* name;
  int low, high;     // the camera's MCP gain range
  int range_result;  // forced result of GetMCPGainRange, 0: not forced
  int gain;
  // The opposite of the setter's return value, which is true on refusal.
  bool accepted;
  std::vector<std::string> lines;
};

TEST_F(IntensifierTest, GainIsCheckedAgainstTheQueriedRangeOrZeroTo255BeforeAnySetMCPGain) {
  // Both ends belong to the range: 100 and 3000 pass, 99 and 3001 do not. When the query fails,
  // the setter prints the status as a number and falls back to 0...255. The simulated range is 0
  // to 4095 there, so refusing 256 proves that the fallback was used and not the camera's real
  // limits.
  const std::vector<GainRangeCase> cases = {
      {"low end", 100, 3000, 0, 100, true, {}},
      {"high end", 100, 3000, 0, 3000, true, {}},
      {"below", 100, 3000, 0, 99, false, {"set_gain(): GAIN 99 not in range 100...3000"}},
      {"above", 100, 3000, 0, 3001, false, {"set_gain(): GAIN 3001 not in range 100...3000"}},
      {"negative", 100, 3000, 0, -5, false, {"set_gain(): GAIN -5 not in range 100...3000"}},
      {"query fails, 255 allowed", 0, 4095, QCAM_ERROR_ACK, 255, true,
       {"set_gain(): Unable to query gain range: 20013"}},
      {"query fails, 0 allowed", 0, 4095, QCAM_ERROR_ACK, 0, true,
       {"set_gain(): Unable to query gain range: 20013"}},
      {"query fails, 256 refused", 0, 4095, QCAM_ERROR_ACK, 256, false,
       {"set_gain(): Unable to query gain range: 20013", "set_gain(): GAIN 256 not in range 0...255"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    attach(Family::vega, [&](qcamsim::Model& m) {
      m.mcp_gain_low = tc.low;
      m.mcp_gain_high = tc.high;
    });
    // 150 is not requested by any case, so finding it afterwards means the old gain stayed and
    // finding the requested one means it was applied.
    cam().gain_.set_value(150);
    cam().sdk_ret = QCAM_P3INVALID;  // a refusal leaves the last result alone
    if (tc.range_result) qcamsim::force("GetMCPGainRange", tc.range_result);
    request(cam().gain_, tc.gain);
    EXPECT_EQ(cam().camera_set_gain(), !tc.accepted);
    EXPECT_EQ(lines(), tc.lines);
    // Holds on both paths: an accepted request is used up and a refused one is withdrawn.
    EXPECT_FALSE(EqFctQuorin::pending(cam().gain_));
    if (tc.accepted) {
      EXPECT_EQ(args_of_only("SetMCPGain"), std::to_string(tc.gain));
      EXPECT_EQ(cam().gain_.value(), tc.gain);
    } else {
      // The query is the sole call of a refused gain, also when the query itself failed.
      EXPECT_EQ(sdk_names(), std::vector<std::string>{"GetMCPGainRange"});
      EXPECT_EQ(cam().gain_.value(), 150);
      // In the 256 case this shows too that the failed query does not leave its own status in
      // sdk_ret.
      EXPECT_EQ(cam().sdk_ret.load(), QCAM_P3INVALID);
    }
  }
}

// ---- delay generator range checks -----------------------------------------------

struct DdgRangeCase {
  const char* name;
  Setter setter;
  CamFn request;
  CamPred pending;
  const char* line;
};

TEST_F(IntensifierTest, DelayGeneratorValuesOutsideTheirRangeAreRefusedWithoutSdkCall) {
  // Unlike the capability refusals, these come from the setters' own limits. The gate step allows
  // 0 to 25 including 25, which the success test applies; 25.5 and -0.25 fall outside. The two
  // switches accept 0 and 1.
  const std::vector<DdgRangeCase> cases = {
      {"gate step above 25", &EqFctQuorin::camera_ddg_gate_step,
       [](EqFctQuorin& c) { request(c.ddg_gate_step_, 25.5f); },
       [](EqFctQuorin& c) { return EqFctQuorin::pending(c.ddg_gate_step_); },
       "ddg_gate_step(): Not in DDG gate step range: 25.500000 (0-25s[25ps])"},
      {"gate step below 0", &EqFctQuorin::camera_ddg_gate_step,
       [](EqFctQuorin& c) { request(c.ddg_gate_step_, -0.25f); },
       [](EqFctQuorin& c) { return EqFctQuorin::pending(c.ddg_gate_step_); },
       "ddg_gate_step(): Not in DDG gate step range: -0.250000 (0-25s[25ps])"},
      {"insertion delay 2", &EqFctQuorin::camera_ddg_insertion_delay,
       [](EqFctQuorin& c) { request(c.ddg_ins_delay_, 2); },
       [](EqFctQuorin& c) { return EqFctQuorin::pending(c.ddg_ins_delay_); },
       "ddg_insertion_delay(): Not in DDG insertion delay range: 2 (0,1)"},
      {"insertion delay negative", &EqFctQuorin::camera_ddg_insertion_delay,
       [](EqFctQuorin& c) { request(c.ddg_ins_delay_, -1); },
       [](EqFctQuorin& c) { return EqFctQuorin::pending(c.ddg_ins_delay_); },
       "ddg_insertion_delay(): Not in DDG insertion delay range: -1 (0,1)"},
      {"intelligate 2", &EqFctQuorin::camera_ddg_intelligate,
       [](EqFctQuorin& c) { request(c.ddg_intel_, 2); },
       [](EqFctQuorin& c) { return EqFctQuorin::pending(c.ddg_intel_); },
       "ddg_intelligate(): Not in DDG Intelligate range: 2 (0,1)"},
      {"intelligate on in fast insertion delay mode", &EqFctQuorin::camera_ddg_intelligate,
       [](EqFctQuorin& c) {
         // Written with set_value, so the delay is in force without a pending request of its own.
         // The refusal then depends on the combination, as the intelligate value of 1 is valid by
         // itself.
         c.ddg_ins_delay_.set_value(1);
         request(c.ddg_intel_, 1);
       },
       [](EqFctQuorin& c) { return EqFctQuorin::pending(c.ddg_intel_); },
       "ddg_intelligate(): Not in DDG Intelligate not available in Fast insertion delay mode"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    attach(Family::vega);
    // A marker that must survive: a value refused by the setter's own check never reached the SDK,
    // so the last SDK result stays. The not-supported refusals, in contrast, overwrite it.
    cam().sdk_ret = QCAM_P4INVALID;
    tc.request(cam());
    EXPECT_TRUE((cam().*tc.setter)());
    EXPECT_EQ(lines(), std::vector<std::string>{tc.line});
    EXPECT_FALSE(tc.pending(cam()));
    EXPECT_TRUE(sdk_names().empty()) << quorin_test::join(sdk_names());
    EXPECT_EQ(cam().sdk_ret.load(), QCAM_P4INVALID);
  }
}

// The cycle applies the insertion delay before the intelligate: a request of
// both in one cycle refuses the intelligate; switching it off is allowed.
TEST_F(IntensifierTest, IntelligateSeesTheInsertionDelayAppliedJustBefore) {
  attach(Family::vega);
  request(cam().ddg_ins_delay_, 1);
  request(cam().ddg_intel_, 1);
  // Puts the delay of 1 in force. Were intelligate called first, it would still see 0 and be
  // applied, and the forbidden combination would arise.
  EXPECT_FALSE(cam().camera_ddg_insertion_delay());
  EXPECT_TRUE(cam().camera_ddg_intelligate());
  EXPECT_TRUE(printed("ddg_intelligate(): Not in DDG Intelligate not available in Fast insertion delay mode"));
  EXPECT_EQ(sdk_count("SetDDGIntelligate"), 0);

  // The insertion delay is still 1 here. Just switching on is blocked, so intelligate can be
  // switched off in this mode.
  request(cam().ddg_intel_, 0);
  EXPECT_FALSE(cam().camera_ddg_intelligate());
  EXPECT_EQ(args_of_only("SetDDGIntelligate"), "0");
}

// ---- delay-generator times during acquisition -----------------------------------

TEST_F(IntensifierTest, DdgTimesRefusedWhileAcquiringStopAcquisitionAndTheNextApplyRestartsIt) {
  attach(Family::vega);
  // start_ is the acquisition switch the setter works on: 1 before the attempt, 0 after the stop,
  // 1 again after the retry.
  cam().start_.set_value(1);
  request(cam().ddg_delayp_, 500.0f);

  // First attempt: the camera acquires. Acquisition is switched off and the
  // requests stay for the next cycle.
  qcamsim::force("SetDDGTimes", QCAM_ACQUIRING);
  EXPECT_TRUE(cam().camera_ddg_times());
  EXPECT_EQ(cam().start_.value(), 0);
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "ddg_times(): Failed to set DDG Times Error: Acquiring  trying stop/start acquisition"});
  // The exception to the rule that a refusal withdraws the request. Withdrawn here, the delay
  // would be lost and no later call would switch acquisition on again.
  EXPECT_TRUE(EqFctQuorin::pending(cam().ddg_delayp_));
  EXPECT_EQ(cam().ddg_delayp_.value(), 0.0f);

  // Next attempt: applied, acquisition switched on again.
  clear_lines();
  clear_sdk_calls();
  EXPECT_FALSE(cam().camera_ddg_times());
  // One request resends all three times. The two that were not requested go out with their values
  // in force, here 0, next to the new 500.
  EXPECT_EQ(args_of_only("SetDDGTimes"), "0, 500, 0");
  // The setter has to remember between the two calls that it stopped the acquisition itself;
  // start_ alone reads 0 in either case.
  EXPECT_EQ(cam().start_.value(), 1);
  EXPECT_EQ(cam().ddg_delayp_.value(), 500.0f);
  EXPECT_FALSE(EqFctQuorin::pending(cam().ddg_delayp_));
  EXPECT_EQ(lines(), std::vector<std::string>{"ddg_times(): ns: 0.000000e+00 ps: 5.000000e+02  wd: 0.000000e+00"});

  // The restart is done once: a later apply leaves the switch alone.
  cam().start_.set_value(0);
  request(cam().ddg_width_, 75.0f);
  EXPECT_FALSE(cam().camera_ddg_times());
  // Had the setter kept its note of the earlier stop, this successful apply would start an
  // acquisition that was switched off on purpose.
  EXPECT_EQ(cam().start_.value(), 0);
}

TEST_F(IntensifierTest, DdgTimesOtherRefusalAfterAStopStillRestartsAcquisitionAndWithdraws) {
  attach(Family::vega);
  cam().start_.set_value(1);
  request(cam().ddg_delayn_, 32.0f);
  qcamsim::force("SetDDGTimes", QCAM_ACQUIRING);
  EXPECT_TRUE(cam().camera_ddg_times());
  // ASSERT, because the rest rests on this stop. If start_ were still 1, the restart check below
  // would pass without any restart.
  ASSERT_EQ(cam().start_.value(), 0);

  qcamsim::force("SetDDGTimes", QCAM_P1INVALID);
  EXPECT_TRUE(cam().camera_ddg_times());
  // The restart must not depend on success. This refusal withdraws the request, so no further
  // attempt would follow to switch acquisition back on.
  EXPECT_EQ(cam().start_.value(), 1);
  EXPECT_FALSE(EqFctQuorin::pending(cam().ddg_delayn_));
  EXPECT_EQ(cam().ddg_delayn_.value(), 0.0f);
  // Searches the output instead of comparing all of it, since the line of the first attempt has
  // not been cleared.
  EXPECT_TRUE(printed("ddg_times(): Failed to set DDG Times Error: P1 invalid"));

  // Without an earlier stop a refusal does not switch acquisition on.
  cam().start_.set_value(0);
  // A new request is needed: the previous one was withdrawn, and without one the setter would hold
  // and never meet the forced refusal.
  request(cam().ddg_delayn_, 48.0f);
  qcamsim::force("SetDDGTimes", QCAM_P1INVALID);
  EXPECT_TRUE(cam().camera_ddg_times());
  EXPECT_EQ(cam().start_.value(), 0);
}

// ---- the simulator's answers on a camera without a delay generator --------------

// The delay-generator setters test neither family nor capability: on an
// EMCCD camera they reach the SDK and report its refusal.
TEST_F(IntensifierTest, DelayGeneratorSettersOnAnExaReachTheSdkAndReportItsRefusal) {
  attach(Family::exa);
  // Values that pass the setters' own checks, so each request gets through to the SDK. Intelligate
  // is requested as 0, which is allowed whatever the insertion delay is.
  request(cam().ddg_gate_step_, 1.0f);
  request(cam().ddg_ins_delay_, 1);
  request(cam().ddg_intel_, 0);
  request(cam().ddg_delayn_, 16.0f);
  EXPECT_TRUE(cam().camera_ddg_gate_step());
  EXPECT_TRUE(cam().camera_ddg_insertion_delay());
  EXPECT_TRUE(cam().camera_ddg_intelligate());
  EXPECT_TRUE(cam().camera_ddg_times());
  // One call per setter, in the order called above. No result is forced in this test: the refusals
  // are the simulator's own for this family.
  EXPECT_EQ(sdk_names(), (std::vector<std::string>{"SetDDGGateStep", "SetDDGInsertionDelay",
                                                   "SetDDGIntelligate", "SetDDGTimes"}));
  // Requires a failure without fixing which code it is. The braces give the constant the unsigned
  // type of the recorded result, so the comparison does not mix signs.
  for (const auto& c : sdk_calls()) EXPECT_NE(c.result, unsigned{QCAM_SUCCESS}) << c.function;
  // One line from each of the four setters, as all of them start their output with \"ddg_\".
  EXPECT_EQ(lines_starting("ddg_").size(), 4u) << quorin_test::join(lines());
  EXPECT_FALSE(EqFctQuorin::pending(cam().ddg_delayn_));
}

}  // namespace
