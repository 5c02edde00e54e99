#include "foundation/clock.hpp"

#include <atomic>
#include <thread>

namespace agent::foundation {
namespace {

class RealTime final : public TimeSource {
 public:
  SystemClock::time_point now() override { return SystemClock::now(); }
  void sleep_for(Seconds duration) override {
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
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

void sleep_for(Seconds duration) {
  active.load()->sleep_for(duration);
}

void set_time_source(TimeSource* source) {
  active.store(source ? source : &real_time);
}

}  // namespace agent::foundation
