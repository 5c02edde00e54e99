#include "foundation/clock.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

namespace agent::foundation {
namespace {

class RealTime final : public TimeSource {
 public:
  SystemClock::time_point now() override { return SystemClock::now(); }
  MonotonicClock::time_point monotonic_now() override { return MonotonicClock::now(); }
  void sleep_for(Seconds duration) override {
    // Short slices, so a stop request ends the wait promptly.
    using Steady = std::chrono::steady_clock;
    const auto end = Steady::now() + std::chrono::duration_cast<Steady::duration>(duration);
    while (!stop_requested()) {
      const Steady::duration left = end - Steady::now();
      if (left <= Steady::duration::zero()) return;
      std::this_thread::sleep_for(
          std::min<Steady::duration>(left, std::chrono::milliseconds(100)));
    }
  }
};

std::atomic<bool> stop_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free);

RealTime real_time;
std::atomic<TimeSource*> active{&real_time};

}  // namespace

SystemClock::time_point now() {
  return active.load()->now();
}

double now_seconds() {
  return std::chrono::duration<double>(now().time_since_epoch()).count();
}

MonotonicClock::time_point monotonic_now() {
  return active.load()->monotonic_now();
}

void sleep_for(Seconds duration) {
  if (stop_requested()) return;
  active.load()->sleep_for(duration);
}

void request_stop() {
  stop_flag.store(true);
}

bool stop_requested() {
  return stop_flag.load();
}

void clear_stop_request() {
  stop_flag.store(false);
}

void set_time_source(TimeSource* source) {
  active.store(source ? source : &real_time);
}

}  // namespace agent::foundation
