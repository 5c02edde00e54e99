// A stop request ends the scheduler's pass: the jobs still due are left for a next pass that
// never comes, so the agent exits after the job that was running when the stop came.
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/scheduler.hpp"
#include "support/test_env.hpp"

namespace agent::foundation {
namespace {

using std::chrono::minutes;

TEST(SchedulerStop, StopEndsThePass) {
  struct Case {
    const char* name;
    bool stop_before;  // requested before the pass, else by the first job
    std::vector<std::string> ran;
  } cases[] = {
      {"stop during the first job", false, {"first"}},
      {"stop before the pass", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent::testing::FakeTime time;
    Scheduler scheduler;
    std::atomic<bool> stop{c.stop_before};
    std::vector<std::string> ran;
    scheduler.every(1, Unit::minutes, "first", [&] {
      ran.push_back("first");
      stop = true;
    });
    scheduler.every(1, Unit::minutes, "second", [&] { ran.push_back("second"); });
    scheduler.every(2, Unit::minutes, "third", [&] { ran.push_back("third"); });
    time.advance(minutes(2));
    EXPECT_EQ(scheduler.run_pending(nullptr, &stop), static_cast<int>(c.ran.size()));
    EXPECT_EQ(ran, c.ran);
  }
}

}  // namespace
}  // namespace agent::foundation
