// Intensifier (MCP) gain and gating, gate times and the digital delay generator.
#include <atomic>
#include <cmath>
#include <cstdint>

#include "eq_quorin.h"

namespace {

// Truncation toward zero into an unsigned 64-bit count; false when the value
// has no such representation (not a number, infinite, below -1 or too large),
// where a plain conversion would be undefined.
bool truncate_to_u64(float v, std::uint64_t* out) {
  // Truncation comes before the range test, so the two work on the same whole number. -0.5 becomes
  // -0.0, which is not below 0.0, and gives 0; -1.0 stays -1.0 and is refused.
  double d = std::trunc(static_cast<double>(v));
  // The finite test has to catch a value that is not a number, because both comparisons are false
  // for it. The upper bound is 2^64, which a double holds exactly and an unsigned 64-bit count
  // does not, hence >= and not >.
  if (!std::isfinite(d) || d < 0.0 || d >= 18446744073709551616.0) return false;
  *out = static_cast<std::uint64_t>(d);
  return true;
}

}  // namespace

// Checks the request against the range the SDK reports on this very call, then sends it. Here
// support is decided by a capability bit, and the property is gain_; camera_set_mcp_gain() is a
// separate path with its own property and SDK call.
bool EqFctQuorin::camera_set_gain() {
  // One flag per process, not per object: all instances of the class share it. Each setter has its
  // own, so one setter's first pass does not use up another's.
  static std::atomic<bool> first{true};
  if (!gate(first, gain_)) return false;
  if (!has_set_function(AC_SETFUNCTION_MCPGAIN))
    return refuse_not_supported("Not supported AC_SETFUNCTION_MCPGAIN", gain_);

  int low = 0, high = 0;
  unsigned rr = GetMCPGainRange(&low, &high);  // compared only, not published
  if (rr != QCAM_SUCCESS) {
    say("set_gain(): Unable to query gain range: %d", static_cast<int>(rr));
    // A failed range query does not refuse the request; 0 to 255 stands in. A gain of 300 then
    // still ends at the test below, while 255 goes on to SetMCPGain(), whose answer decides.
    low = 0;
    high = 255;
  }
  // Read once into a local, so that the value checked, sent and published is the same one even if
  // a new request arrives meanwhile.
  int gain = gain_.new_val;
  if (gain < low || gain > high) {
    say("set_gain(): GAIN %d not in range %d...%d", gain, low, high);
    return withdrawn(gain_);
  }
  sdk_ret = static_cast<int>(SetMCPGain(gain));
  if (sdk_ret == QCAM_SUCCESS) {
    return applied(gain_, gain);
  }
  say_with_status("set_gain(): Failed to set gain %d; Error: ", gain);
  withdraw(gain_);
  return true;
}

// Delay, width and step form one request: they are accepted together or withdrawn together, so the
// properties never mix old and new gate times. The family decides whether there is a gate at all,
// and the capability bit below only chooses the SDK call.
bool EqFctQuorin::camera_set_gate() {
  static std::atomic<bool> first{true};
  if (!gate(first, gate_delay_, gate_width_, gate_step_)) return false;
  if (!family().intensified)
    return refuse_not_supported("set_gate(): Not supported", gate_delay_, gate_width_, gate_step_);

  float delay = gate_delay_.new_val;
  float width = gate_width_.new_val;
  float step = gate_step_.new_val;
  if (has_set_function(AC_SETFUNCTION_DDGTIMES)) {
    std::uint64_t d = 0, w = 0;
    // Both times are converted before the SDK is called, so an unusable width also keeps the delay
    // from being sent. A delay of 1500.7 goes out as 1500; the step has no argument in this call.
    if (!truncate_to_u64(delay, &d) || !truncate_to_u64(width, &w)) {
      say("set_gate(): Gate times out of range delay: %f width: %f", delay, width);
      return withdrawn(gate_delay_, gate_width_, gate_step_);
    }
    sdk_ret = static_cast<int>(SetDDGGateTime(d, w));
    if (sdk_ret != QCAM_SUCCESS) {
      say_with_status("set_gate(): Failed to  SetDDGGateTime Error: ");
      return withdrawn(gate_delay_, gate_width_, gate_step_);
    }
  } else {
    // This route takes the times as floats, fractions included, and is the one that also sends the
    // step.
    sdk_ret = static_cast<int>(SetGate(delay, width, step));
    if (sdk_ret != QCAM_SUCCESS) {
      say_with_status("set_gate(): Failed to SetGate()  Error: ");
      return withdrawn(gate_delay_, gate_width_, gate_step_);
    }
  }
  // Reached only after the SDK call of either route succeeded. The properties take the values as
  // requested, not the truncated counts.
  accept(gate_delay_, delay);
  accept(gate_width_, width);
  return applied(gate_step_, step);
}

bool EqFctQuorin::camera_set_gate_mode() {
  static std::atomic<bool> first{true};
  if (!gate(first, gate_mode_)) return false;
  if (!family().intensified) return refuse_not_supported("set_gate_mode(): Not supported", gate_mode_);

  // The mode number is not checked here; the SDK judges it, and a refusal withdraws the request.
  int mode = gate_mode_.new_val;
  sdk_ret = static_cast<int>(SetGateMode(mode));
  if (sdk_ret == QCAM_SUCCESS) {
    return applied(gate_mode_, mode);
  }
  say_with_status("set_gate_mode(): Failed to set gate mode Error: ");
  return withdrawn(gate_mode_);
}

bool EqFctQuorin::camera_set_mcp_gate() {
  static std::atomic<bool> first{true};
  if (!gate(first, mcp_gate_)) return false;
  if (!has_set_function(AC_SETFUNCTION_MCPGAIN))
    return refuse_not_supported("set_mcp_gate(): Not supported", mcp_gate_);

  int state = mcp_gate_.new_val;
  sdk_ret = static_cast<int>(SetMCPGating(state));
  if (sdk_ret == QCAM_SUCCESS) {
    return applied(mcp_gate_, state);
  }
  // The status text is fetched first because this message prints the state after it.
  char* t = cam_error_set();
  say("set_mcp_gate(): Failed to set MCP gating  Error: %s param: %d", t, state);
  return withdrawn(mcp_gate_);
}

// Sends mcpgain_ through SetDDGGain(), not SetMCPGain(), and asks the family rather than a
// capability bit. No range is queried, so a gain out of range is refused by the SDK itself.
bool EqFctQuorin::camera_set_mcp_gain() {
  static std::atomic<bool> first{true};
  if (!gate(first, mcpgain_)) return false;
  if (!family().intensified) return refuse_not_supported("set_mcp_gain(): Not supported", mcpgain_);

  int gain = mcpgain_.new_val;
  sdk_ret = static_cast<int>(SetDDGGain(gain));
  if (sdk_ret == QCAM_SUCCESS) {
    return applied(mcpgain_, gain);
  }
  say_with_status("set_mcp_gain(): Failed to set DDG gain  Error: ");
  return withdrawn(mcpgain_);
}

// Has no support test of its own: a camera without this function is noticed by the SDK's refusal.
// The limits 0 and 25 are themselves accepted, while 25.5 is refused before the SDK is called.
bool EqFctQuorin::camera_ddg_gate_step() {
  static std::atomic<bool> first{true};
  if (!gate(first, ddg_gate_step_)) return false;

  float step = ddg_gate_step_.new_val;
  // Written so that a request that is not a number is refused as well.
  if (!(step >= 0.0f && step <= 25.0f)) {
    say("ddg_gate_step(): Not in DDG gate step range: %f (0-25s[25ps])", step);
    return withdrawn(ddg_gate_step_);
  }
  sdk_ret = static_cast<int>(SetDDGGateStep(static_cast<double>(step)));
  if (sdk_ret == QCAM_SUCCESS) {
    return applied(ddg_gate_step_, step);
  }
  say_with_status("ddg_gate_step(): Failed to set Gate Step Error: ");
  return withdrawn(ddg_gate_step_);
}

bool EqFctQuorin::camera_ddg_insertion_delay() {
  static std::atomic<bool> first{true};
  if (!gate(first, ddg_ins_delay_)) return false;

  int state = ddg_ins_delay_.new_val;
  // The conversion to unsigned lets one comparison cover both ends: -1 becomes 4294967295 and is
  // refused like 2, so that only 0 and 1 pass.
  if (static_cast<unsigned>(state) > 1u) {
    say("ddg_insertion_delay(): Not in DDG insertion delay range: %d (0,1)", state);
    return withdrawn(ddg_ins_delay_);
  }
  sdk_ret = static_cast<int>(SetDDGInsertionDelay(state));
  if (sdk_ret == QCAM_SUCCESS) {
    return applied(ddg_ins_delay_, state);
  }
  say_with_status("ddg_insertion_delay(): Failed to set Insertion Delay Error: ");
  return withdrawn(ddg_ins_delay_);
}

bool EqFctQuorin::camera_ddg_intelligate() {
  static std::atomic<bool> first{true};
  if (!gate(first, ddg_intel_)) return false;

  int state = ddg_intel_.new_val;
  if (static_cast<unsigned>(state) > 1u) {
    say("ddg_intelligate(): Not in DDG Intelligate range: %d (0,1)", state);
    return withdrawn(ddg_intel_);
  }
  // This looks at the published insertion delay, not at a pending request. To go from delay 1 to
  // delay 0 with Intelligate on, the delay must therefore be applied first. Switching Intelligate
  // off is allowed with either delay.
  if (ddg_ins_delay_.value() != 0 && state == 1) {
    say("ddg_intelligate(): Not in DDG Intelligate not available in Fast insertion delay mode");
    return withdrawn(ddg_intel_);
  }
  sdk_ret = static_cast<int>(SetDDGIntelligate(state));
  if (sdk_ret == QCAM_SUCCESS) {
    return applied(ddg_intel_, state);
  }
  say_with_status("ddg_intelligate(): Failed to set Intelligate Error: ");
  return withdrawn(ddg_intel_);
}

bool EqFctQuorin::camera_ddg_times() {
  static std::atomic<bool> first{true};
  // Set by a SetDDGTimes refusal while acquiring, which stops the acquisition;
  // the next SetDDGTimes result of any other kind restarts it. One per process.
  static std::atomic<bool> restart{false};
  if (!gate(first, ddg_delayn_, ddg_delayp_, ddg_width_)) return false;

  float ns = ddg_delayn_.new_val;
  float ps = ddg_delayp_.new_val;
  float wd = ddg_width_.new_val;
  sdk_ret = static_cast<int>(SetDDGTimes(static_cast<double>(ns), static_cast<double>(ps),
                                         static_cast<double>(wd)));
  if (sdk_ret == QCAM_SUCCESS) {
    say("ddg_times(): ns: %e ps: %e  wd: %e", static_cast<double>(ns), static_cast<double>(ps),
        static_cast<double>(wd));
    accept(ddg_delayn_, ns);
    accept(ddg_delayp_, ps);
    accept(ddg_width_, wd);
    cam_error_set();
    // The exchange reads and clears the flag in one step, so one stop leads to one restart. An
    // acquisition that this method did not stop is not started here.
    if (restart.exchange(false)) start_.set_value(1);
    return false;
  }
  if (sdk_ret == QCAM_ACQUIRING) {
    // The times cannot change while the camera acquires: stop the acquisition,
    // keep the requests, and let a later cycle (run by the periodic update
    // once acquisition is off) apply them and restart.
    restart = true;
    // The flag has to be up before this stop; otherwise a call that succeeds as soon as the
    // acquisition is off would find it down and not restart.
    start_.set_value(0);
    char* t = cam_error_set();
    say("ddg_times(): Failed to set DDG Times Error: %s  trying stop/start acquisition", t);
    return true;
  }
  withdraw(ddg_delayn_, ddg_delayp_, ddg_width_);
  say_with_status("ddg_times(): Failed to set DDG Times Error: ");
  // The requests are dropped, but an acquisition that was stopped for their sake must not stay
  // off.
  if (restart.exchange(false)) start_.set_value(1);
  return true;
}
