/*
 * Unit tests for the scheduler, driven by a fake clock. Each test registers jobs under a tag with
 * every(), moves the fake time forward and calls run_pending(), whose result is the number of jobs
 * run in that pass. The fixture gives every test a fresh home, clock, scheduler and a ran vector
 * that the recording jobs append to, so the order and count of runs can be compared. Together the
 * tests pin down when runs fall due, how due jobs are ordered and grouped, clearing by tag, edits
 * made during a pass, bad and huge intervals, failures, per-tag totals, the optional lock and stop
 * flag, and wall-clock jumps.
 */
#include "foundation/scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/config.hpp"
#include "support/test_env.hpp"
#include "support/text.hpp"

namespace f = agent::foundation;
using agent::testing::FakeTime;
using agent::testing::TempHome;
using std::chrono::minutes;
using std::chrono::seconds;

namespace {

using agent::testing::contains;

class SchedulerTest : public ::testing::Test {
 protected:
  TempHome home;
  FakeTime time;
  f::Scheduler scheduler;
  std::vector<std::string> ran;

  // Builds a job that appends name to ran. The name is captured by value, so each job keeps its
  // own copy after record returns; this is captured so the job writes to the fixture's vector.
  std::function<void()> record(std::string name) {
    return [this, name] { ran.push_back(name); };
  }
};

TEST_F(SchedulerTest, FirstRunIsOneIntervalAfterRegistration) {
  scheduler.every(15, f::Unit::minutes, "refresh_cycle", record("refresh"));
  EXPECT_EQ(scheduler.run_pending(), 0);
  time.advance(minutes(15) - seconds(1));
  EXPECT_EQ(scheduler.run_pending(), 0);
  // Reaching exactly 15 minutes makes the job due, so a job runs once its next run is not later
  // than now.
  time.advance(seconds(1));
  EXPECT_EQ(scheduler.run_pending(), 1);
  // A run moves the next run a whole interval ahead, so a second call at the same instant finds
  // nothing due.
  EXPECT_EQ(scheduler.run_pending(), 0) << "ran twice in one period";
  time.advance(minutes(15));
  EXPECT_EQ(scheduler.run_pending(), 1);
  EXPECT_EQ(ran.size(), 2u);
}

TEST_F(SchedulerTest, NextRunCountsFromEndOfRunWithoutCatchUp) {
  // The job takes 30 seconds (the fake clock moves while it "sleeps").
  scheduler.every(1, f::Unit::minutes, "slow", [&] {
    ran.push_back("slow");
    f::sleep_for(f::Seconds(30));
  });
  const auto start = f::now();
  time.advance(minutes(1));
  EXPECT_EQ(scheduler.run_pending(), 1);
  ASSERT_EQ(scheduler.jobs().size(), 1u);
  // Worked: the job is due at start+60 and its sleep ends it at start+90, so the next run is
  // start+150. Counting from the due time would give start+120 instead.
  EXPECT_EQ(scheduler.jobs()[0].next_run, start + seconds(60 + 30 + 60));

  // Ten missed periods give one run, not ten.
  time.advance(minutes(10));
  // The clock now stands at start+690, nine periods past start+150. One run happens, and it ends
  // at start+720, so the next run moves to start+780.
  EXPECT_EQ(scheduler.run_pending(), 1);
  EXPECT_EQ(scheduler.run_pending(), 0);
  EXPECT_EQ(ran.size(), 2u);
}

TEST_F(SchedulerTest, SecondsUnit) {
  scheduler.every(10, f::Unit::seconds, "deployment_cycle", record("deploy"));
  time.advance(seconds(9));
  EXPECT_EQ(scheduler.run_pending(), 0);
  time.advance(seconds(1));
  EXPECT_EQ(scheduler.run_pending(), 1);
}

// Due times are a1 and d1 at 1 min, b2 at 2 and c3 at 3. At 3 minutes all four run, earliest due
// first, and registration order breaks the a1/d1 tie even though c3 was registered before both.
TEST_F(SchedulerTest, DueJobsRunInNextRunOrderThenRegistrationOrder) {
  scheduler.every(3, f::Unit::minutes, "c3", record("c3"));
  scheduler.every(1, f::Unit::minutes, "a1", record("a1"));
  scheduler.every(2, f::Unit::minutes, "b2", record("b2"));
  scheduler.every(1, f::Unit::minutes, "d1", record("d1"));  // same instant as a1
  time.advance(minutes(3));
  EXPECT_EQ(scheduler.run_pending(), 4);
  EXPECT_EQ(ran, (std::vector<std::string>{"a1", "d1", "b2", "c3"}));
}

TEST_F(SchedulerTest, ClearByTagAndFreshInterval) {
  scheduler.every(5, f::Unit::minutes, "meter_cycle", record("m1"));
  scheduler.every(5, f::Unit::minutes, "meter_cycle", record("m2"));
  scheduler.every(5, f::Unit::minutes, "other", record("o"));
  time.advance(minutes(4));
  // clear drops every job carrying the tag, here both m1 and m2, and leaves "other" alone.
  scheduler.clear("meter_cycle");
  EXPECT_FALSE(scheduler.has_tag("meter_cycle"));
  scheduler.every(5, f::Unit::minutes, "meter_cycle", record("m3"));
  // At 5 minutes only "o" is due. m3 was registered at 4 minutes, so it falls due at 9.
  time.advance(minutes(1));
  scheduler.run_pending();
  EXPECT_EQ(ran, (std::vector<std::string>{"o"})) << "the new job must start a fresh interval";
  time.advance(minutes(4));
  scheduler.run_pending();
  EXPECT_EQ(ran, (std::vector<std::string>{"o", "m3"}));
}

TEST_F(SchedulerTest, JobsChangingTheScheduleDuringAPass) {
  // "first" clears "second" (due in the same pass), clears and re-registers itself, and adds
  // a new job; none of that may crash, "second" must not run, the new job not yet.
  scheduler.every(1, f::Unit::minutes, "first", [&] {
    ran.push_back("first");
    scheduler.clear("second");
    scheduler.clear("first");
    scheduler.every(2, f::Unit::minutes, "first", record("first again"));
    scheduler.every(1, f::Unit::seconds, "added", record("added"));
  });
  scheduler.every(1, f::Unit::minutes, "second", record("second"));
  time.advance(minutes(1));
  EXPECT_EQ(scheduler.run_pending(), 1);
  EXPECT_EQ(ran, (std::vector<std::string>{"first"}));

  std::vector<std::string> tags;
  for (const auto& job : scheduler.jobs()) tags.push_back(job.tag);
  // Jobs added during the pass are appended in registration order, and the cleared "second" is
  // gone.
  EXPECT_EQ(tags, (std::vector<std::string>{"first", "added"}));
  time.advance(minutes(2));
  scheduler.run_pending();
  // Worked: "added" was registered at 1 min with a 1 s interval, so it is due at 1 min 1 s; "first
  // again" is due at 3 min. At 3 minutes both run, "added" first.
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "added", "first again"}));
}

TEST_F(SchedulerTest, IntervalOfZeroOrLessIsNotRegistered) {
  // A non-positive interval makes every() return false, adds no job and writes a "not scheduled"
  // line for the tag to main.log.
  EXPECT_FALSE(scheduler.every(0, f::Unit::minutes, "discovery_cycle", record("x")));
  EXPECT_FALSE(scheduler.every(-5, f::Unit::seconds, "patch_cycle", record("x")));
  EXPECT_TRUE(scheduler.jobs().empty());
  EXPECT_EQ(scheduler.run_pending(), 0);
  const std::string log = home.log("main.log");
  EXPECT_TRUE(contains(log, "Job discovery_cycle not scheduled")) << log;
  EXPECT_TRUE(contains(log, "Job patch_cycle not scheduled")) << log;
}

TEST_F(SchedulerTest, FailingJobIsLoggedAndKeepsItsSchedule) {
  scheduler.every(1, f::Unit::minutes, "broken", [&] {
    ran.push_back("broken");
    throw std::runtime_error("disk on fire");
  });
  scheduler.every(1, f::Unit::minutes, "healthy", record("healthy"));
  time.advance(minutes(1));
  // The exception does not end the pass: "healthy" still runs, and the failed run counts in the
  // returned total.
  EXPECT_EQ(scheduler.run_pending(), 2);
  time.advance(minutes(1));
  EXPECT_EQ(scheduler.run_pending(), 2);
  EXPECT_EQ(ran, (std::vector<std::string>{"broken", "healthy", "broken", "healthy"}));
  EXPECT_TRUE(
      contains(home.log("error.log"), "Error while running the job broken as : disk on fire"));
}

TEST_F(SchedulerTest, JobsFallingDueTogetherShareAPass) {
  scheduler.every(10, f::Unit::seconds, "deployment_cycle", record("deployment"));
  time.advance(std::chrono::milliseconds(60));
  scheduler.every(1, f::Unit::minutes, "command_executor", record("executor"));
  time.advance(std::chrono::milliseconds(140));
  scheduler.every(1, f::Unit::minutes, "meter_monitor", record("meter"));
  // At 60 s the executor is due, the deployment job 60 ms earlier (it ran at 10, 20, ... s)
  // and the meter job only 140 ms later.
  time.advance(seconds(10) - std::chrono::milliseconds(200));
  // The five passes at 10, 20, 30, 40 and 50 s each run only the deployment job, and the loop
  // leaves the clock at 60 s.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(scheduler.run_pending(), 1);
    time.advance(seconds(10));
  }
  ran.clear();
  // Jobs whose due times lie 60 ms apart share this pass and run in due order. The meter job,
  // whose due time lies later still, waits for the next pass.
  EXPECT_EQ(scheduler.run_pending(), 2);
  EXPECT_EQ(ran, (std::vector<std::string>{"deployment", "executor"})) << "200 ms is too early";
  time.advance(std::chrono::milliseconds(200));
  EXPECT_EQ(scheduler.run_pending(), 1);
  EXPECT_EQ(ran.back(), "meter");
}

TEST_F(SchedulerTest, TotalsCountRunsPerTagAcrossRegistrationsAndFailures) {
  scheduler.every(10, f::Unit::seconds, "deployment_cycle", [] {
    // Some CPU on this thread: the job's time is the running thread's.
    volatile double x = 0;
    for (int i = 0; i < 2000000; ++i) x = x + i;
  });
  scheduler.every(1, f::Unit::minutes, "command_executor",
                  [] { throw std::runtime_error("boom"); });
  // Six passes at 10 to 60 s run the deployment job six times and the executor once, at 60 s,
  // where it throws.
  for (int i = 0; i < 6; ++i) {
    time.advance(seconds(10));
    scheduler.run_pending();
  }
  scheduler.clear("deployment_cycle");
  scheduler.every(10, f::Unit::seconds, "deployment_cycle", [] {});
  time.advance(seconds(10));
  // The re-registered job runs once at 70 s, so the tag totals 7 runs across its two
  // registrations.
  scheduler.run_pending();
  const auto totals = scheduler.totals();
  ASSERT_EQ(totals.size(), 2u);
  EXPECT_EQ(totals[0].tag, "deployment_cycle");
  EXPECT_EQ(totals[0].runs, 7);
  // The busy loop spent CPU time on the thread that ran the job, so the tag's cpu_seconds is above
  // zero.
  EXPECT_GT(totals[0].cpu_seconds, 0.0);
  EXPECT_EQ(totals[1].tag, "command_executor");
  EXPECT_EQ(totals[1].runs, 1) << "a failed run counts";
}

TEST_F(SchedulerTest, ServiceWontStartReachesTheLoop) {
  scheduler.every(1, f::Unit::minutes, "setup_context", [] { throw f::ServiceWontStart(); });
  time.advance(minutes(1));
  // Unlike the runtime_error in the failing-job test, ServiceWontStart is not logged and
  // swallowed: it propagates out of run_pending to the caller.
  EXPECT_THROW(scheduler.run_pending(), f::ServiceWontStart);
}

TEST_F(SchedulerTest, LockIsHeldAroundEachJob) {
  std::mutex lock;
  std::vector<bool> held;
  for (int i = 0; i < 2; ++i) {
    scheduler.every(1, f::Unit::minutes, "job", [&] {
      bool free = lock.try_lock();
      if (free) lock.unlock();
      held.push_back(!free);
    });
  }
  time.advance(minutes(1));
  // run_pending holds the given mutex while each job runs, so both jobs find it taken, and it is
  // released once the pass ends.
  scheduler.run_pending(&lock);
  EXPECT_EQ(held, (std::vector<bool>{true, true}));
  EXPECT_TRUE(lock.try_lock()) << "released after the pass";
  lock.unlock();
}

TEST_F(SchedulerTest, AlreadyScheduledCheck) {
  // Returns true while no job has the tag. Once one does, it returns false and logs "Job already
  // exists" to main.log.
  EXPECT_TRUE(f::check_whether_to_schedule_the_job(scheduler, "refresh_cycle"));
  scheduler.every(15, f::Unit::minutes, "refresh_cycle", record("r"));
  EXPECT_FALSE(f::check_whether_to_schedule_the_job(scheduler, "refresh_cycle"));
  EXPECT_TRUE(contains(home.log("main.log"), "Job already exists of refresh_cycle"));
}

}  // namespace

namespace {

// Setting the wall clock back a day (or forward) moves no job: intervals are monotonic.
TEST_F(SchedulerTest, WallClockSetBackOrForwardMovesNoJob) {
  struct Case {
    const char* name;
    std::chrono::hours wall_change;
  } cases[] = {{"set back a day", std::chrono::hours(-24)},
               {"set forward a day", std::chrono::hours(24)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying the schedule and ran lets each case start afresh on the shared fixture clock.
    scheduler.clear_all();
    ran.clear();
    scheduler.every(15, f::Unit::minutes, "refresh_cycle", record("refresh"));
    time.advance(minutes(5));
    time.set_wall_clock(f::now() + c.wall_change);
    EXPECT_EQ(scheduler.run_pending(), 0) << "a wall-clock jump ran the job early";
    time.advance(minutes(10));
    // The job's 15 minutes are counted on the monotonic clock: 5 + 10 minutes have passed there,
    // whatever the wall clock shows.
    EXPECT_EQ(scheduler.run_pending(), 1) << "the job waits for the wall clock";
    time.advance(minutes(15));
    EXPECT_EQ(scheduler.run_pending(), 1);
    EXPECT_EQ(ran.size(), 2u);
  }
}

// interval * 60 overflowed from about 1.5e17 minutes on and put the next run in the past,
// so the job ran on every pass; a huge interval now saturates far in the future.
TEST_F(SchedulerTest, HugeIntervalsSaturateInsteadOfOverflowing) {
  // The middle case is INT64_MAX / 60 rounded down, the largest minute count whose product with 60
  // still fits in long long. The last case is INT64_MAX itself.
  const long long cases[] = {200000000LL, 153722867280912930LL, 9223372036854775807LL};
  for (long long interval : cases) {
    SCOPED_TRACE(interval);
    scheduler.clear_all();
    for (auto unit : {f::Unit::minutes, f::Unit::seconds})
      ASSERT_TRUE(scheduler.every(interval, unit, "huge", record("huge")));
    for (int pass = 0; pass < 3; ++pass) {
      time.advance(seconds(1));
      EXPECT_EQ(scheduler.run_pending(), 0);
    }
    // Five years: still short of the smallest interval in seconds.
    time.advance(std::chrono::hours(24 * 365 * 5));
    EXPECT_EQ(scheduler.run_pending(), 0);
    // Every job's next run is still after now, so no later pass within reach would run it.
    for (const auto& job : scheduler.jobs()) EXPECT_GT(job.next_run, f::now());
  }
  EXPECT_TRUE(ran.empty());
}

}  // namespace

// A stop request ends the pass before the next job: a job due in the same pass waits, and
// keeps its schedule for the pass after the stop is cleared.
TEST_F(SchedulerTest, AStopRequestEndsThePassBeforeTheNextJob) {
  std::atomic<bool> stop{false};
  scheduler.every(1, f::Unit::minutes, "first", [&] {
    ran.push_back("first");
    stop = true;
  });
  scheduler.every(1, f::Unit::minutes, "second", record("second"));
  time.advance(minutes(1));
  EXPECT_EQ(scheduler.run_pending(nullptr, &stop), 1);
  EXPECT_EQ(ran, std::vector<std::string>{"first"}) << "a job ran after the stop request";
  stop = false;
  // Clearing the flag lets the next pass run "second", which stayed due because the stopped pass
  // left its schedule alone.
  EXPECT_EQ(scheduler.run_pending(nullptr, &stop), 1);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
}
