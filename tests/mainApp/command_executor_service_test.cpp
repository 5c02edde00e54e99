// The stored-command executor and job re-registration against the fake server and a real
// agent.db.
#include "mainApp/command_executor_service.hpp"

#include <gmock/gmock.h>

#include <functional>

#include "foundation/process.hpp"

#include "agent_service/startup.hpp"
#include "agent_service/wiring.hpp"
#include "support/checkin_fixture.hpp"
#include "model/agent.hpp"

namespace agent::mainApp {
namespace {

namespace db_service = foundation::db_service;
using foundation::json;
using foundation::Unit;
using foundation::constants::Schedules;
using testing::contains;
using testing::count_of;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using testing::write_file;
using testing::Reply;
using testing::update_target;
using namespace std::chrono_literals;

// Runs command_executor, reschedule_job and update_config_from_command against rows stored in the
// fixture's agent.db. Each test checks config.ini, the context, the scheduler's jobs, the logs and
// the results posted to the fake server. The fixture builds one job catalogue from the refresh,
// deployment and scan hooks and hands it back to the refresh hooks. A test stores an UPDATE_CONFIG
// row with store, runs the executor, then reads the outcome through job, config and the fixture's
// log readers. The cases cover unchanged values, partial targets, a config.ini that refuses a
// value or cannot be written, values that are not whole numbers, out-of-range cycles and a server
// that never accepts results.
class Executor : public testing::CheckinFixture {
 protected:
  // Re-registration finds the jobs a cycle renews in the agent's catalogue, its jobs running
  // with this test's hooks.
  Executor() { refresh_hooks.jobs = jobs; }
  // Declared before jobs so they are built first: members are initialised in declaration order,
  // and jobs is made from them.
  patchService::DeploymentHooks deployment_hooks;
  patchService::ScanHooks scan_hooks;
  const foundation::JobCatalogue jobs =
      agent_service::agent_catalogue(refresh_hooks, deployment_hooks, scan_hooks);
  // Saves an UPDATE_CONFIG row with createdTime 1 and the given target. ASSERT_TRUE here ends only
  // this helper on failure, not the test that called it.
  void store(long long id, const json& target) {
    ASSERT_TRUE(db_service::save(ctx(), {{"id", id},
                                         {"workType", "UPDATE_CONFIG"},
                                         {"createdTime", 1},
                                         {"commandTarget", target}}));
  }
  // Returns a copy of the first scheduled job with this tag, or nullopt, so a test can tell a
  // removed job from a kept one.
  std::optional<foundation::JobInfo> job(const std::string& tag) {
    for (const auto& j : foundation::job_scheduler().jobs())
      if (j.tag == tag) return j;
    return std::nullopt;
  }
  std::string config() { return read_file(home.file("config.ini")); }
};

TEST_F(Executor, NothingStored) {
  command_executor(ctx(), jobs);
  EXPECT_THAT(command_log(), HasSubstr("No commands are pending"));
  EXPECT_EQ(server.count("POST", "/api/agent/command/result"), 0u);
}

TEST_F(Executor, RefreshCycleChangeReregistersBothJobsFromTheChange) {
  agent_service::schedule_jobs(ctx(), jobs);
  // Moving the clock five minutes after scheduling shows that the jobs are registered anew: their
  // next run counts 30 minutes from the new time, not from the first registration.
  time.advance(5min);
  store(15, update_target(30));
  command_executor(ctx(), jobs);

  EXPECT_THAT(config(), HasSubstr("refresh_cycle = 30"));
  EXPECT_EQ(ctx().refreshcycle(), "30");
  for (const char* tag : {"setup_context", "refresh_cycle"}) {
    SCOPED_TRACE(tag);
    const auto j = job(tag);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->interval, 30);
    EXPECT_EQ(j->unit, Unit::minutes);
    EXPECT_EQ(j->next_run, foundation::now() + 30min);
  }
  // Both jobs move, yet the reschedule message appears once.
  EXPECT_EQ(count_of(command_log(), "Rescheduling Refresh cycle job"), 1u);
  EXPECT_THAT(command_log(), HasSubstr("Updated refresh cycle in agentcontext 30"));
  // Result accepted: the command is gone.
  EXPECT_EQ(server.count("POST", "/api/agent/command/result"), 1u);
  EXPECT_FALSE(db_service::get_pending_command_from_db(ctx()));
}

TEST_F(Executor, SameValuesChangeNothingAndStillSucceed) {
  agent_service::schedule_jobs(ctx(), jobs);
  const auto before = foundation::job_scheduler().jobs();
  // update_target(15) repeats the fixture's refresh cycle of 15, so nothing differs and no job is
  // touched, while the command still reports success under its own id.
  store(16, update_target(15));
  command_executor(ctx(), jobs);
  EXPECT_EQ(count_of(command_log(), "Rescheduling "), 0u);
  EXPECT_EQ(foundation::job_scheduler().jobs().size(), before.size());
  const auto results = bodies("POST", "/api/agent/command/result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["success"], true);
  EXPECT_EQ(results[0]["commandId"], 16);
}

TEST_F(Executor, PatchCycleZeroKeepsTheDeploymentJob) {
  auto& scheduler = foundation::job_scheduler();
  // Registered by hand with bodies that do nothing, since only their presence and interval are
  // checked.
  scheduler.every(60, Unit::minutes, "patch_cycle", [] {});
  scheduler.every(10, Unit::seconds, "deployment_cycle", [] {});
  // The arguments are the refresh, discovery, meter monitor, meter data and patch cycles, as the
  // checks in ThreeChangedRowsEachReachTheirFieldAndJob show; the final 0 turns patch off.
  store(17, update_target(15, 60, 5, 60, 0));
  command_executor(ctx(), jobs);

  EXPECT_FALSE(job("patch_cycle"));
  ASSERT_TRUE(job("deployment_cycle"));
  EXPECT_EQ(job("deployment_cycle")->interval, 10);
  EXPECT_THAT(command_log(), HasSubstr("Patch cycle execution is disable."));
  EXPECT_THAT(config(), HasSubstr("patch_cycle = 0"));
  EXPECT_EQ(ctx().patch_cycle(), "0");
}

TEST_F(Executor, TargetMissingARequiredCycleKeepsEarlierRowsAndCountsARetry) {
  // Refresh 20, discovery 70 and meter monitor 6 come before the missing meterDataCycle and are
  // applied. A row that config.ini refuses (next tests) applies nothing at all. Here the command
  // stays stored with one retry counted.
  json target = update_target(20, 70, 6);
  target.erase("meterDataCycle");
  store(18, target);
  command_executor(ctx(), jobs);

  EXPECT_EQ(ctx().refreshcycle(), "20");
  EXPECT_EQ(ctx().discoverycycle(), "70");
  EXPECT_EQ(ctx().metermonitor(), "6");
  EXPECT_THAT(config(), HasSubstr("metermonitor_cycle = 6"));
  EXPECT_THAT(error_log(), HasSubstr("Error while updating config file as "));
  EXPECT_EQ(server.count("POST", "/api/agent/command/result"), 0u);
  const auto pending = db_service::get_pending_command_from_db(ctx());
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->retry_count, 1);
}

// Rows that change among rows that do not: each changed row reaches the file, its context
// field and its own job with its own value, and the unchanged rows move nothing.
TEST_F(Executor, ThreeChangedRowsEachReachTheirFieldAndJob) {
  agent_service::schedule_jobs(ctx(), jobs);
  // Refresh 15 and meter data 60 equal the fixture's values. Discovery, meter monitor, patch and
  // the download flag change.
  json target = update_target(15, 70, 6, 60, 60);
  target["allowAgentToDownloadFileFromInternet"] = true;
  store(21, target);
  command_executor(ctx(), jobs);

  EXPECT_EQ(server.count("POST", "/api/agent/command/result"), 1u);
  for (const char* line : {"discovery_cycle = 70", "metermonitor_cycle = 6", "patch_cycle = 60",
                           "refresh_cycle = 15", "meterdata_cycle = 60",
                           "allow_direct_download = True"})
    EXPECT_THAT(config(), HasSubstr(line));
  EXPECT_EQ(ctx().discoverycycle(), "70");
  EXPECT_EQ(ctx().metermonitor(), "6");
  EXPECT_EQ(ctx().patch_cycle(), "60");
  EXPECT_EQ(ctx().refreshcycle(), "15");
  EXPECT_EQ(ctx().allow_direct_download(), true);
  const std::pair<const char*, int> intervals[] = {
      {"discovery_cycle", 70}, {"meter_monitor", 6}, {"patch_cycle", 60}, {"refresh_cycle", 15}};
  for (const auto& [tag, interval] : intervals) {
    SCOPED_TRACE(tag);
    const auto j = job(tag);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->interval, interval);
  }
  EXPECT_EQ(count_of(command_log(), "Rescheduling "), 2u);
  EXPECT_THAT(command_log(), HasSubstr("Updated meter monitoring cycle in agentcontext 6"));
  EXPECT_THAT(command_log(), Not(HasSubstr("Updated refresh cycle")));
  EXPECT_THAT(command_log(),
              HasSubstr("allowAgenttoDownloadFileFromInternet from Commandtarget : True"));
  EXPECT_THAT(command_log(), HasSubstr("Updated allow_direct_download  in agentcontext True"));
}

// A config.ini that cannot take one of the command's values takes none of them: the rows
// before it are not written, set in the context or re-registered either.
TEST_F(Executor, ConfigThatRefusesALaterRowAppliesNoRow) {
  agent_service::schedule_jobs(ctx(), jobs);
  const auto jobs_before = foundation::job_scheduler().jobs();
  // The edit needs config.ini to hold exactly "patch_cycle = 60", which is 16 characters.
  // Otherwise find gives npos and replace throws std::out_of_range.
  write_file(home.file("config.ini"),
             [&] {
               std::string text = config();
               text.replace(text.find("patch_cycle = 60"), 16, "patch_cycle = soon");
               return text;
             }(),
             0600);
  // Taken after the edit, so the equality below means the command wrote nothing at all.
  const std::string before = config();

  // Refresh 30, discovery 70 and patch 30 would all change; patch is the row the broken line
  // refuses.
  store(20, update_target(30, 70, 5, 60, 30));
  command_executor(ctx(), jobs);

  EXPECT_EQ(config(), before);
  EXPECT_EQ(ctx().refreshcycle(), "15");
  EXPECT_EQ(ctx().discoverycycle(), "60");
  EXPECT_EQ(count_of(command_log(), "Rescheduling "), 0u);
  EXPECT_THAT(command_log(), Not(HasSubstr("Successfully updated config block")));
  // No job, patch or otherwise, carries the 30 the command asked for.
  for (const auto& j : foundation::job_scheduler().jobs()) EXPECT_NE(j.interval, 30) << j.tag;
  EXPECT_EQ(foundation::job_scheduler().jobs().size(), jobs_before.size());
  EXPECT_THAT(error_log(), HasSubstr("could not be written to config.ini"));
  EXPECT_EQ(server.count("POST", "/api/agent/command/result"), 0u);
  const auto pending = db_service::get_pending_command_from_db(ctx());
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->retry_count, 1);
}

TEST_F(Executor, CycleValuesThatAreNoWholeNumbersFail) {
  // Text, a fraction, null and an array are not whole numbers. Each call must return false and log
  // once, four lines in all.
  for (const json& bad : {json("soon"), json(1.5), json(nullptr), json::array()}) {
    SCOPED_TRACE(bad.dump());
    json target = update_target(15);
    target["refreshCycle"] = bad;
    EXPECT_FALSE(update_config_from_command(ctx(), target, jobs));
  }
  EXPECT_EQ(count_of(error_log(), "Error while updating config file as "), 4u);
  EXPECT_EQ(ctx().refreshcycle(), "15");
}

TEST_F(Executor, DirectDownloadFlag) {
  json target = update_target(15);
  target["allowAgentToDownloadFileFromInternet"] = true;
  ASSERT_TRUE(update_config_from_command(ctx(), target, jobs));
  EXPECT_EQ(ctx().allow_direct_download(), true);
  EXPECT_THAT(config(), HasSubstr("allow_direct_download = True"));
  EXPECT_THAT(command_log(), HasSubstr("Updated allow_direct_download  in agentcontext True"));

  // The same value again writes nothing.
  const auto written = std::filesystem::last_write_time(home.file("config.ini"));
  ASSERT_TRUE(update_config_from_command(ctx(), target, jobs));
  EXPECT_EQ(count_of(command_log(), "Updated allow_direct_download"), 1u);
  EXPECT_EQ(std::filesystem::last_write_time(home.file("config.ini")), written);
}

TEST_F(Executor, ServerNeverAcceptsTheResult) {
  // Every result post gets 503, so each run counts a retry.
  server.on("POST", "/api/agent/command/result", Reply::json(503, {{"error", "busy"}}));
  store(19, update_target(15));
  // Six runs: the row is run on the first four and is gone after them, so runs five and six find
  // nothing pending.
  for (int run = 0; run < 6; ++run) {
    command_executor(ctx(), jobs);
    time.advance(1min);
  }
  EXPECT_EQ(count_of(command_log(), "Running command type =CommandType.UPDATE_CONFIG, id =19"), 4u);
  EXPECT_EQ(count_of(command_log(), "No response from server, changing retry count"), 4u);
  EXPECT_EQ(count_of(command_log(), "No commands are pending"), 2u);
  EXPECT_FALSE(db_service::get_pending_command_from_db(ctx()));
}

TEST_F(Executor, StoredTypeOtherThanUpdateConfigIsRetriedThenDropped) {
  // A SCAN_NOW row passes through the same executor. Each of four runs fails it, and then it is
  // dropped, the same four tries as above, with no result posted.
  ASSERT_TRUE(db_service::save_scan_now({{"id", 20},
                                         {"workType", "SCAN_NOW"},
                                         {"createdTime", 1},
                                         {"commandTarget", json::object()}}));
  for (int run = 0; run < 5; ++run) command_executor(ctx(), jobs);
  EXPECT_EQ(count_of(command_log(), "command execution status False"), 4u);
  EXPECT_EQ(server.count("POST", "/api/agent/command/result"), 0u);
  EXPECT_FALSE(db_service::get_pending_command_from_db(ctx()));
}

TEST_F(Executor, RescheduleLogsAndRegistersRefreshJobsOnly) {
  // Re-registration takes each job's body from the catalogue.
  reschedule_job(ctx(), Schedules::REFRESH_CYCLE, 45, jobs);
  reschedule_job(ctx(), Schedules::REFRESH_CYCLE, 45, jobs);  // registering twice keeps one of each
  std::vector<std::string> tags;
  for (const auto& j : foundation::job_scheduler().jobs()) tags.push_back(j.tag);
  // Exactly these two tags, in this order, each once, although the call was made twice.
  EXPECT_EQ(tags, (std::vector<std::string>{"setup_context", "refresh_cycle"}));
  const std::string log = command_log();
  for (const char* line : {"Rescheduling Refresh cycle job",
                           "Cleared the setup context job, rescheduling it with 45 minutes",
                           "Rescheduled setup context job",
                           "Cleared the refresh cycle job, rescheduling it with 45 minutes",
                           "Rescheduled refresh cycle job"})
    EXPECT_THAT(log, HasSubstr(line));

  // The re-registered refresh job runs the refresh cycle.
  answer_refresh({{"agentId", 57}});
  // After 45 minutes both re-registered jobs are due. run_pending runs them, and exactly one
  // refresh is posted.
  time.advance(45min);
  foundation::job_scheduler().run_pending();
  EXPECT_EQ(server.count("POST", "/api/agent/refresh"), 1u);
}

// A huge cycle from the server overflowed the scheduler and, written to config.ini, came back
// at every start. Above a year the command fails as a whole: nothing is written, no job moves,
// no result is posted and the retry is counted.
TEST_F(Executor, CycleValuesAboveAYearRefuseTheWholeCommand) {
  // accepted marks the one allowed value. At the bound the cycle is 525600 minutes, 365 days of
  // minutes, which the config check below expects.
  struct Case {
    const char* name;
    const char* key;
    long long value;
    bool accepted;
  } cases[] = {
      {"refresh at the bound", "refreshCycle", foundation::kMaxCycleMinutes, true},
      {"refresh one above", "refreshCycle", foundation::kMaxCycleMinutes + 1, false},
      {"refresh 200000000", "refreshCycle", 200000000, false},
      {"a later row above the bound", "patchCycle", 9223372036854775807LL, false},
      {"optional repo row above the bound", "redhatRepoSyncCycle", 600000, false},
  };
  // Ids run from 31 to 35, one per case, so the pending row checked is this case's row.
  long long id = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the same state: no requests, no jobs, a fresh config.ini and context,
    // and the catalogue's jobs scheduled again.
    server.clear_requests();
    foundation::job_scheduler().clear_all();
    write_config(server.api_url(), "57");
    foundation::setup_context_from_config(ctx());
    agent_service::schedule_jobs(ctx(), jobs);
    const auto jobs_before = foundation::job_scheduler().jobs();
    const std::string file_before = config();
    json target = update_target(20);
    // One key of a target with refresh cycle 20 is overwritten, so a refused case fails on that
    // key alone; the patchCycle case uses the largest signed 64-bit value.
    target[c.key] = c.value;
    store(++id, target);
    command_executor(ctx(), jobs);

    EXPECT_EQ(server.count("POST", "/api/agent/command/result"), c.accepted ? 1u : 0u);
    if (c.accepted) {
      EXPECT_THAT(config(), HasSubstr("refresh_cycle = 525600"));
      continue;
    }
    EXPECT_EQ(config(), file_before);
    EXPECT_EQ(ctx().refreshcycle(), "15");
    EXPECT_EQ(foundation::job_scheduler().jobs().size(), jobs_before.size());
    for (const auto& j : foundation::job_scheduler().jobs())
      EXPECT_NE(j.interval, c.value) << j.tag;
    EXPECT_THAT(error_log(), HasSubstr("is above the largest cycle of 525600 minutes"));
    const auto pending = db_service::get_pending_command_from_db(ctx());
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->id, id);
    EXPECT_EQ(pending->retry_count, 1);
    // A refused row stays pending, so it is deleted here, or it would still be pending in the next
    // case.
    db_service::delete_command_db(id);
  }
}

// A config.ini that cannot be replaced (immutable) used to give the same false as "already
// stored", so the command was reported a success while the old value stayed.
TEST_F(Executor, ConfigThatCannotBeWrittenFailsTheCommand) {
  const std::string path = home.file("config.ini");
  auto chattr = [&](const char* flag) {
    // run_argv gives no value when chattr cannot be started; that becomes status 1, and the test
    // is skipped.
    return foundation::run_argv({"chattr", flag, path}).value_or(foundation::ProcessResult{
        "", "", 1, false});
  };
  if (chattr("+i").status != 0) GTEST_SKIP() << "chattr +i is not available here";
  // Its destructor clears the flag however the test ends, an ASSERT included, because an immutable
  // file cannot be deleted with the home folder.
  struct Unlock {
    std::function<void()> undo;
    ~Unlock() { undo(); }
  } unlock{[&] { chattr("-i"); }};
  const std::string before = config();

  store(40, update_target(30));
  command_executor(ctx(), jobs);
  EXPECT_EQ(config(), before);
  EXPECT_EQ(ctx().refreshcycle(), "15");
  // No job was scheduled in this test, so a refresh_cycle job here could only have come from the
  // command.
  EXPECT_FALSE(foundation::job_scheduler().has_tag("refresh_cycle")) << "job re-registered";
  EXPECT_EQ(server.count("POST", "/api/agent/command/result"), 0u);
  EXPECT_THAT(error_log(), HasSubstr("refresh_cycle could not be written to config.ini"));
  auto pending = db_service::get_pending_command_from_db(ctx());
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->retry_count, 1);

  // The direct-download flag: a failed write keeps the old flag, so the retry writes again.
  json target = update_target(15);
  target["allowAgentToDownloadFileFromInternet"] = true;
  EXPECT_FALSE(update_config_from_command(ctx(), target, jobs));
  EXPECT_NE(ctx().allow_direct_download(), true);

  // "Already stored" still succeeds.
  EXPECT_TRUE(update_config_from_command(ctx(), update_target(15), jobs));
}

}  // namespace
}  // namespace agent::mainApp
