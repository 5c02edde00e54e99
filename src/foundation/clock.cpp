#include "foundation/clock.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <thread>

namespace agent::foundation {
namespace {

std::atomic<bool> stop_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Readable once a stop is requested: waits block on it instead of waking up to look at the
// flag. Made before main, so request_stop() (called from a signal handler) only writes to it.
int make_stop_event() {
  return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}
const int stop_event = make_stop_event();

class RealTime final : public TimeSource {
 public:
  SystemClock::time_point now() override { return SystemClock::now(); }
  MonotonicClock::time_point monotonic_now() override { return MonotonicClock::now(); }
  std::chrono::nanoseconds since_boot() override {
#ifdef CLOCK_BOOTTIME
    timespec ts{};
    if (::clock_gettime(CLOCK_BOOTTIME, &ts) == 0)
      return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
#endif
    return MonotonicClock::now().time_since_epoch();
  }
  void sleep_for(Seconds duration) override {
    using Steady = std::chrono::steady_clock;
    const auto end = Steady::now() + std::chrono::duration_cast<Steady::duration>(duration);
    while (!stop_requested()) {
      const Steady::duration left = end - Steady::now();
      if (left <= Steady::duration::zero()) return;
      if (stop_event < 0) {
        // No event to block on: short slices, so a stop still ends the wait promptly.
        std::this_thread::sleep_for(
            std::min<Steady::duration>(left, std::chrono::milliseconds(100)));
        continue;
      }
      // Whole milliseconds, rounded up, and at most a day per poll.
      const auto ms = std::min<long long>(
          std::chrono::ceil<std::chrono::milliseconds>(left).count(), 24LL * 3600 * 1000);
      pollfd item{stop_event, POLLIN, 0};
      ::poll(&item, 1, static_cast<int>(ms));
    }
  }
};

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

std::chrono::nanoseconds since_boot() {
  return active.load()->since_boot();
}

void sleep_for(Seconds duration) {
  if (stop_requested()) return;
  active.load()->sleep_for(duration);
}

void request_stop() {
  stop_flag.store(true);
  if (stop_event >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(stop_event, &one, sizeof one);  // async-signal-safe
  }
}

bool stop_requested() {
  return stop_flag.load();
}

void clear_stop_request() {
  stop_flag.store(false);
  if (stop_event >= 0) {
    std::uint64_t count = 0;
    (void)!::read(stop_event, &count, sizeof count);
  }
}

void set_time_source(TimeSource* source) {
  active.store(source ? source : &real_time);
}

}  // namespace agent::foundation
