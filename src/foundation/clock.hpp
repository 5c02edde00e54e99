#pragma once
// Time and waiting go through one replaceable source so tests can run a 300-second
// wait in no time and assert its length.
#include <chrono>

namespace agent::foundation {

using SystemClock = std::chrono::system_clock;
// Only moves forward, whatever happens to the wall clock: intervals are measured on it.
using MonotonicClock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual SystemClock::time_point now() = 0;
  virtual void sleep_for(Seconds duration) = 0;
  // A source that keeps no monotonic time of its own takes it from its wall clock.
  virtual MonotonicClock::time_point monotonic_now() {
    return MonotonicClock::time_point(
        std::chrono::duration_cast<MonotonicClock::duration>(now().time_since_epoch()));
  }
  // Time since boot, suspend included: the wall clock minus it moves only when the wall clock
  // is stepped. A source without a boot clock of its own takes its monotonic time.
  virtual std::chrono::nanoseconds since_boot() { return monotonic_now().time_since_epoch(); }
};

// Current wall-clock time from the active source (timestamps, times of day).
SystemClock::time_point now();
// Current monotonic time from the active source (intervals, next runs).
MonotonicClock::time_point monotonic_now();
// Time since boot from the active source (CLOCK_BOOTTIME on the real one).
std::chrono::nanoseconds since_boot();
// Seconds since the Unix epoch, with fractions.
double now_seconds();
// Waits through the active source (a test source records the wait and returns).
void sleep_for(Seconds duration);
inline void sleep_seconds(double seconds) {
  sleep_for(Seconds(seconds));
}

// The process-wide stop request (SIGTERM/SIGINT). request_stop() is async-signal-safe.
// Once it is set, sleep_for returns at once (the real source wakes within 100 ms), and
// waits elsewhere (requests in flight, retry pauses) end early.
void request_stop();
bool stop_requested();
// Tests only: clears the request.
void clear_stop_request();

// Replaces the active source; nullptr restores the real clock. Not thread-safe: tests set
// it before starting the code under test.
void set_time_source(TimeSource* source);

}  // namespace agent::foundation
