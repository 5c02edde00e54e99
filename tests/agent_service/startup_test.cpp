/*
 * These tests check the start-up helpers against a temporary agent home with fake programs. They
 * cover registering jobs from the agent catalogue on a scheduler with the refresh interval, the
 * setup_context job re-reading config.ini, which refresh_cycle values register or throw, the log
 * line for the build details, the identity step's failure report, and the job loop's stop flag.
 * The fixture builds the catalogue once per test, with hook sets that reach no other feature.
 * Tests that compare times or sleeps install FakeTime first.
 */
#include "agent_service/startup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "agent_service/wiring.hpp"
#include "foundation/config.hpp"
#include "foundation/job_catalogue.hpp"
#include "foundation/constants.hpp"
#include "support/test_env.hpp"
#include "support/text.hpp"

namespace f = agent::foundation;
namespace entry = agent::agent_service;
using agent::testing::FakePrograms;
using agent::testing::FakeTime;
using agent::testing::TempHome;
using agent::testing::write_file;
using std::chrono::seconds;

namespace {

using agent::testing::contains;

class StartupTest : public ::testing::Test {
 protected:
  StartupTest() {
    home.agent().set_osplatform("unix_ubuntu");
    // Every job of the table reads its cycle at registration.
    home.agent().set_metermonitor("5");
    home.agent().set_metercycle("60");
    home.agent().set_discoverycycle("60");
  }
  TempHome home;
  FakePrograms programs;
  // The agent's catalogue, its jobs running with hooks that reach no other feature.
  agent::mainApp::RefreshHooks refresh;
  agent::patchService::DeploymentHooks deployment;
  agent::patchService::ScanHooks scan;
  const f::JobCatalogue jobs = entry::agent_catalogue(refresh, deployment, scan);
};

// This is the config.ini text with a single placeholder, for refresh_cycle. It is not a literal
// format checked at compile time, so callers wrap it in fmt::runtime.
const std::string kConfig =
    "[General]\nserver_url = https://127.0.0.1/api\nagent_version = 1\nauthorization = a\n"
    "activation_code = c\nsecure_auth = Basic s\nagent_id = 0\n\n[Configuration]\n"
    "refresh_cycle = {}\ndiscovery_cycle = 60\nmetermonitor_cycle = 5\nmeterdata_cycle = 60\n"
    "patch_cycle = 0\nrepo_cycle = 0\nallow_direct_download = False\nconnected = 1\n\n";

// A linear search over the scheduler's jobs; the first job with the tag is returned as a copy.
std::optional<f::JobInfo> job_with_tag(const f::Scheduler& scheduler, const std::string& tag) {
  for (const auto& job : scheduler.jobs())
    if (job.tag == tag) return job;
  return std::nullopt;
}

TEST_F(StartupTest, SetupContextRegisteredOnceWithTheRefreshInterval) {
  FakeTime time;
  f::Scheduler scheduler;
  home.agent().set_refreshcycle("15");
  entry::schedule_jobs(home.agent(), jobs, scheduler);
  auto job = job_with_tag(scheduler, "setup_context");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->interval, 15);
  EXPECT_EQ(job->unit, f::Unit::minutes);
  // The first run is due one full interval after registration, not at once: with a refresh cycle
  // of 15, that is now plus 15 minutes.
  EXPECT_EQ(job->next_run, f::now() + std::chrono::minutes(15));

  // Registering again finds every tag and adds nothing.
  const auto count = scheduler.jobs().size();
  entry::schedule_jobs(home.agent(), jobs, scheduler);
  EXPECT_EQ(scheduler.jobs().size(), count);
  EXPECT_TRUE(contains(home.log("main.log"), "Job already exists of setup_context"));
}

TEST_F(StartupTest, SetupContextJobRereadsConfig) {
  FakeTime time;
  auto& ctx = home.agent();
  const f::JobDefinition* row = f::find_job(jobs, "setup_context");
  ASSERT_NE(row, nullptr);
  ctx.set_refreshcycle("15");
  ASSERT_TRUE(row->wanted(ctx));

  // After the config is rewritten with refresh_cycle 30, one run of the job must bring the new
  // value into the agent.
  write_file(home.file("config.ini"), fmt::format(fmt::runtime(kConfig), "30"));
  row->run(ctx);
  EXPECT_EQ(ctx.refreshcycle(), "30");

  // The config file disappears: the next re-read ends the service.
  std::remove(home.file("config.ini").c_str());
  EXPECT_THROW(row->run(ctx), f::ServiceWontStart);
}

// Unset, empty and "0" skip the setup_context job silently. Text and fractions throw
// CycleValueError naming the value. Only a whole number such as "15" registers the job.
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
        entry::schedule_jobs(home.agent(), jobs, scheduler);
        ADD_FAILURE() << "registered";
      } catch (const entry::CycleValueError& e) {
        EXPECT_TRUE(contains(e.what(), tc.failure)) << e.what();
      }
    } else {
      entry::schedule_jobs(home.agent(), jobs, scheduler);
    }
    // This check also runs after a throw, so a failed registration must leave no setup_context job
    // behind.
    EXPECT_EQ(scheduler.has_tag("setup_context"), tc.registered);
  }
}

// Each line of .agent_build.txt becomes one quoted item in a single bracketed list on one log
// line.
TEST_F(StartupTest, BuildDetailsLoggedAsOneList) {
  write_file(home.file(".agent_build.txt"), "Build: 1.0.7\nDate: 2026-12-01\n");
  entry::log_build_details(home.agent());
  const std::string log = home.log("main.log");
  EXPECT_TRUE(contains(log, "Reading build details.")) << log;
  EXPECT_TRUE(contains(log, "['Build: 1.0.7', 'Date: 2026-12-01']")) << log;
}

TEST_F(StartupTest, IdentityAttemptReportsFailure) {
  // No os-release under the test root: the platform cannot be found.
  auto& ctx = home.agent();
  // The step reports its failure as returned text rather than throwing, and the agent's start-up
  // flag is still true afterwards.
  std::string failure = entry::try_identity_step(ctx);
  EXPECT_FALSE(failure.empty());
  EXPECT_TRUE(ctx.startupcall());
}

TEST_F(StartupTest, JobLoopEndsWhenStopIsSet) {
  FakeTime time;
  std::atomic<bool> stop{false};
  int runs = 0;
  // The job runs on the process-wide scheduler every 2 seconds and sets the stop flag on its third
  // run.
  f::job_scheduler().every(2, f::Unit::seconds, "loop_test", [&] {
    if (++runs == 3) stop = true;
  });
  entry::run_job_loop(stop);
  // The tag is cleared because the global scheduler outlives this test and would keep the job for
  // later tests.
  f::job_scheduler().clear("loop_test");
  EXPECT_EQ(runs, 3);
  // The loop sleeps until the job is due, not in one-second steps; none after the stop.
  auto sleeps = time.sleeps();
  EXPECT_TRUE(std::all_of(sleeps.begin(), sleeps.end(), [](double s) { return s == 2.0; }))
      << ::testing::PrintToString(sleeps);
  // Three sleeps of 2 s mean one wait before each of the three runs and none after the stop.
  EXPECT_EQ(sleeps.size(), 3u);
}

}  // namespace
