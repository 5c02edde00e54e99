/*
 * Tests for agent start-up: the delay after a recent boot, the within-15-minutes start-up check,
 * registering the periodic jobs from configuration, the setup_context job that re-reads
 * config.ini, reading running process names from a proc tree, logging build details, the identity
 * step and the job loop that ends on a stop flag. The boot time comes from a fake who program
 * whose output who_b_line builds. The time comes from a FakeTime clock whose recorded sleeps the
 * tests compare. The fixture sets the platform to unix_ubuntu in a temporary home.
 */
#include "foundation/startup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/config.hpp"
#include "foundation/constants.hpp"
#include "support/test_env.hpp"

namespace f = agent::foundation;
using agent::testing::FakePrograms;
using agent::testing::FakeTime;
using agent::testing::TempHome;
using agent::testing::write_file;
using std::chrono::seconds;

namespace {

// A minute boundary, so "who -b" (minute resolution) can name it exactly.
const f::SystemClock::time_point kBoot{seconds(1'800'000'000)};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// "who -b" as the system prints it, in local time.
std::string who_b_line(f::SystemClock::time_point when) {
  // Formats in local time at minute resolution, the same resolution who prints, so the
  // whole-minute kBoot reads back exactly.
  std::time_t t = f::SystemClock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "         system boot  %Y-%m-%d %H:%M\n", &tm);
  return text;
}

class StartupTest : public ::testing::Test {
 protected:
  StartupTest() { home.agent().set_osplatform("unix_ubuntu"); }
  TempHome home;
  FakePrograms programs;
};

struct DelayCase {
  const char* label;
  double booted_ago;  // seconds; negative: boot time in the future
  bool boot_known;
  std::vector<double> sleeps;
  // sleeps lists the sleeps the fake clock must record, in seconds.
  const char* delay_line;  // nullptr: no delay lines at all
};

TEST_F(StartupTest, StartUpDelay) {
  // Worked: the delay is 300 s minus the time since boot. 120 gives 180.0 and 120.5 gives 179.5, a
  // boot in the future gives the full 300.0, and 300 or more, or no boot time at all, gives no
  // sleep and no delay lines.
  const DelayCase cases[] = {
      {"booted 2 minutes ago", 120, true, {180.0}, "Service start up delayed by 180.0."},
      {"booted 120.5 s ago", 120.5, true, {179.5}, "Service start up delayed by 179.5."},
      {"boot time in the future", -600, true, {300.0}, "Service start up delayed by 300.0."},
      {"booted 10 minutes ago", 600, true, {}, nullptr},
      {"booted exactly 300 s ago", 300, true, {}, nullptr},
      {"no boot time", 0, false, {}, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    TempHome fresh;
    fresh.agent().set_osplatform("unix_ubuntu");
    // Each case sets who's output anew; empty output leaves the boot time unknown.
    programs.add("who", tc.boot_known ? who_b_line(kBoot) : "");
    // The duration cast keeps the half second of 120.5 on the fake clock.
    FakeTime time(kBoot +
                  std::chrono::duration_cast<f::SystemClock::duration>(f::Seconds(tc.booted_ago)));
    f::start_up_delay(fresh.agent());
    EXPECT_EQ(time.sleeps(), tc.sleeps);
    const std::string log = fresh.log("deployment.log");
    if (tc.delay_line) {
      EXPECT_TRUE(contains(log, tc.delay_line)) << log;
      EXPECT_TRUE(contains(log, "Service start up delayed completed.")) << log;
    } else {
      EXPECT_FALSE(contains(log, "Service start up delayed")) << log;
    }
  }
}

TEST_F(StartupTest, IsStartUpWithinFifteenMinutes) {
  programs.add("who", who_b_line(kBoot));
  const std::pair<int, bool> cases[] = {
      {0, true}, {14 * 60 + 59, true}, {15 * 60, false}, {7200, false}};
  for (const auto& [ago, expected] : cases) {
    FakeTime time(kBoot + seconds(ago));
    EXPECT_EQ(f::is_start_up(home.agent()), expected) << ago;
    // The overload without a logger writes to deployment.log; the one given the cmdb logger writes
    // to cmdb.log.
    EXPECT_EQ(f::is_start_up(f::loggers::cmdb(), home.agent()), expected) << ago;
  }
  EXPECT_TRUE(contains(home.log("deployment.log"), "System is started up within 15 minutes."));
  EXPECT_TRUE(contains(home.log("cmdb.log"), "System is started up within 15 minutes."));

  programs.add("who", "");
  FakeTime time(kBoot);
  EXPECT_FALSE(f::is_start_up(home.agent())) << "no boot time";
}

// The {} is a fmt placeholder filled with the refresh_cycle value. fmt::runtime is needed because
// the format string is not a compile-time constant.
const std::string kConfig =
    "[General]\nserver_url = https://127.0.0.1/api\nagent_version = 1\nauthorization = a\n"
    "activation_code = c\nsecure_auth = Basic s\nagent_id = 0\n\n[Configuration]\n"
    "refresh_cycle = {}\ndiscovery_cycle = 60\nmetermonitor_cycle = 5\nmeterdata_cycle = 60\n"
    "patch_cycle = 0\nrepo_cycle = 0\nallow_direct_download = False\nconnected = 1\n\n";

// Returns a copy of the first job with the tag, or nullopt when none has it.
std::optional<f::JobInfo> job_with_tag(const f::Scheduler& scheduler, const std::string& tag) {
  for (const auto& job : scheduler.jobs())
    if (job.tag == tag) return job;
  return std::nullopt;
}

TEST_F(StartupTest, SetupContextRegisteredOnceWithTheRefreshInterval) {
  FakeTime time;
  f::Scheduler scheduler;
  home.agent().set_refreshcycle("15");
  f::schedule_jobs(home.agent(), scheduler);
  auto job = job_with_tag(scheduler, "setup_context");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->interval, 15);
  EXPECT_EQ(job->unit, f::Unit::minutes);
  // setup_context takes refresh_cycle as minutes, and its first run is one interval after
  // registration.
  EXPECT_EQ(job->next_run, f::now() + std::chrono::minutes(15));

  // Registering again finds every tag and adds nothing.
  const auto count = scheduler.jobs().size();
  // A second call finds each tag through the already-scheduled check and registers nothing.
  f::schedule_jobs(home.agent(), scheduler);
  EXPECT_EQ(scheduler.jobs().size(), count);
  EXPECT_TRUE(contains(home.log("main.log"), "Job already exists of setup_context"));
}

TEST_F(StartupTest, SetupContextJobRereadsConfig) {
  FakeTime time;
  auto& ctx = home.agent();
  // Each row of the job table pairs a tag with a wanted test on the context and a run action.
  const auto rows = f::job_table();
  auto row = std::find_if(rows.begin(), rows.end(),
                          [](const auto& r) { return r.tag == "setup_context"; });
  ASSERT_NE(row, rows.end());
  ctx.set_refreshcycle("15");
  ASSERT_TRUE(row->wanted(ctx));

  write_file(home.file("config.ini"), fmt::format(fmt::runtime(kConfig), "30"));
  // Running the job re-reads config.ini into the context, so refreshcycle picks up the file's new
  // value of 30.
  row->run(ctx);
  EXPECT_EQ(ctx.refreshcycle(), "30");

  // The config file disappears: the next re-read ends the service.
  std::remove(home.file("config.ini").c_str());
  EXPECT_THROW(row->run(ctx), f::ServiceWontStart);
}

TEST_F(StartupTest, RefreshCycleValuesAtRegistration) {
  struct Case {
    const char* label;
    std::optional<std::string> refresh;
    bool registered;
    const char* failure;  // CycleValueError text part
  } cases[] = {
      {"unset", std::nullopt, false, nullptr},
      {"empty", "", false, nullptr},
      {"zero", "0", false, nullptr},
      {"not a number", "fifteen", false, "refresh_cycle value 'fifteen' is not a whole number"},
      {"fraction", "1.5", false, "refresh_cycle value '1.5' is not a whole number"},
      {"number", "15", true, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    f::Scheduler scheduler;
    home.agent().set_refreshcycle(tc.refresh);
    if (tc.failure) {
      try {
        f::schedule_jobs(home.agent(), scheduler);
        ADD_FAILURE() << "registered";
      } catch (const f::CycleValueError& e) {
        EXPECT_TRUE(contains(e.what(), tc.failure)) << e.what();
      }
    } else {
      f::schedule_jobs(home.agent(), scheduler);
    }
    EXPECT_EQ(scheduler.has_tag("setup_context"), tc.registered);
  }
}

TEST_F(StartupTest, RunningProcessNamesFromProcessTable) {
  // The proc tree lives under the test root, where running_process_names looks for it.
  const std::string proc = home.root() + "proc/";
  write_file(proc + "1/comm", "Firefox\n");
  // The kernel keeps 15 characters; the command line completes the name.
  write_file(proc + "22/comm", "averyveryverylo\n");
  // The explicit length keeps the embedded NULs, which the const char* constructor would stop at.
  write_file(proc + "22/cmdline", std::string("/usr/bin/averyveryverylongname\0--flag\0", 39));
  // 15 characters whose command line does not continue them stay as they are.
  write_file(proc + "23/comm", "kworker/0:1-eve\n");
  write_file(proc + "23/cmdline", "");
  write_file(proc + "self/comm", "not-a-process\n");
  std::filesystem::create_directories(proc + "44");  // ended during the walk: no comm

  // Expected: comm names are lowercased; process 22's 15-character name is completed from its
  // command line; 23 stays as it is; "self" and the comm-less 44 are skipped.
  auto names = f::running_process_names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"averyveryverylongname", "firefox", "kworker/0:1-eve"}));

  auto& apps = f::constants::currently_running_apps;
  // currently_running_apps is a shared global, so it is emptied before the snapshot and again
  // afterwards for later tests.
  apps.clear();
  f::snapshot_running_apps();
  EXPECT_EQ(apps.size(), 3u);
  apps.clear();
}

TEST_F(StartupTest, BuildDetailsLoggedAsOneList) {
  write_file(home.file(".agent_build.txt"), "Build: 1.0.7\nDate: 2026-12-01\n");
  f::log_build_details(home.agent());
  const std::string log = home.log("main.log");
  EXPECT_TRUE(contains(log, "Reading build details.")) << log;
  // Each line of the build file is logged as one quoted element of a single list.
  EXPECT_TRUE(contains(log, "['Build: 1.0.7', 'Date: 2026-12-01']")) << log;
}

TEST_F(StartupTest, IdentityAttemptReportsFailure) {
  // No os-release under the test root: the platform cannot be found.
  auto& ctx = home.agent();
  // try_identity_step returns the failure text instead of throwing, and still marks the context as
  // a start-up call.
  std::string failure = f::try_identity_step(ctx);
  EXPECT_FALSE(failure.empty());
  EXPECT_TRUE(ctx.startupcall());
}

TEST_F(StartupTest, JobLoopEndsWhenStopIsSet) {
  FakeTime time;
  std::atomic<bool> stop{false};
  int runs = 0;
  f::job_scheduler().every(2, f::Unit::seconds, "loop_test", [&] {
    if (++runs == 3) stop = true;
  });
  // Worked: with a 2 s job and 1 s sleeps, passes at 0 to 6 s run the job at 2, 4 and 6 s. That is
  // six sleeps, and the third run sets stop, so no sleep follows it.
  f::run_job_loop(stop);
  // job_scheduler() is shared across tests, so the test job is removed.
  f::job_scheduler().clear("loop_test");
  EXPECT_EQ(runs, 3);
  // One-second sleeps between passes, none after the stop.
  auto sleeps = time.sleeps();
  EXPECT_TRUE(std::all_of(sleeps.begin(), sleeps.end(), [](double s) { return s == 1.0; }));
  EXPECT_EQ(sleeps.size(), 6u);
}

}  // namespace
