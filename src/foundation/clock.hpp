#pragma once
// Time and waiting go through one replaceable source so tests can run a 300-second
// wait in no time and assert its length.
#include <chrono>

namespace agent::foundation {

using SystemClock = std::chrono::system_clock;
using Seconds = std::chrono::duration<double>;

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual SystemClock::time_point now() = 0;
  virtual void sleep_for(Seconds duration) = 0;
};

// Current wall-clock time from the active source.
SystemClock::time_point now();
// Seconds since the Unix epoch, with fractions.
double now_seconds();
// Waits through the active source (a test source records the wait and returns).
void sleep_for(Seconds duration);
inline void sleep_seconds(double seconds) {
  sleep_for(Seconds(seconds));
}

// Replaces the active source; nullptr restores the real clock. Not thread-safe: tests set
// it before starting the code under test.
void set_time_source(TimeSource* source);

}  // namespace agent::foundation
