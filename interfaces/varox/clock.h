// One clock for the whole process: the framework, the plug-in and the camera
// simulator read time and sleep through it.
//
// By default it is the wall clock. A time scale > 1 makes it run faster than
// real time: every sleep is shortened by the scale and every reading advances
// by the scale, so a test can live through minutes of bring-up, exposures and
// time-outs in a fraction of a second. The scale is read once from the
// environment variable VAROX_CLOCK_SCALE, or set by a test with set_scale().
#pragma once

#include <sys/time.h>

#include <chrono>
#include <cstdint>

namespace varox::clock {

// Seconds and microseconds since the epoch, as gettimeofday() gives them.
void gettimeofday(timeval* tv);

// Microseconds since the epoch on this clock.
std::int64_t now_us();

// Monotonic microseconds on this clock (for measuring durations).
std::int64_t steady_us();

// Sleeps for the given time on this clock. Returns early (false) when a
// signal handled by the calling thread interrupts the sleep, true otherwise.
bool sleep_us(std::int64_t us);
inline bool sleep_ms(std::int64_t ms) { return sleep_us(ms * 1000); }
inline bool sleep_s(double s) { return sleep_us(static_cast<std::int64_t>(s * 1e6)); }

// Real duration of a clock duration, for waits on condition variables. In
// manual mode at most 1 ms: the waiter reads the clock again and waits anew.
std::chrono::microseconds to_real(std::int64_t clock_us);

// The current time scale (1.0 = real time).
double scale();

// Changes the time scale; readings stay continuous across the change.
void set_scale(double s);

// Switches manual mode on or off; readings stay continuous across the switch.
void set_manual(bool on);
bool manual();
// In manual mode moves the clock forward by `us` (nothing otherwise).
void advance_us(std::int64_t us);

}  // namespace varox::clock
