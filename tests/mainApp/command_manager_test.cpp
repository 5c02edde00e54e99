// The refresh cycle end to end against the fake server.
#include "mainApp/command_manager.hpp"

#include <filesystem>
#include <functional>

#include <gmock/gmock.h>

#include "agent_service/startup.hpp"
#include "foundation/clock.hpp"
#include "agent_service/wiring.hpp"
#include "support/checkin_fixture.hpp"
#include "support/patch_command.hpp"
#include "mainApp/feature_hooks.hpp"
#include "model/agent.hpp"

namespace agent::mainApp {
namespace {

namespace db_service = foundation::db_service;
using testing::contains;
using testing::count_of;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using testing::Reply;

// Drives start_command_manager, one full refresh cycle, against the fake server and checks what
// the agent posts, stores, acknowledges and runs. Each test sets the refresh answer with
// answer_refresh or a raw text reply, runs the cycle, then reads the server's request log, the
// agent's stores and its logs. The helpers build commands of each kind, count stored rows and
// marker-file lines, and swap the discovery hook for a counter. Most cases check one rule from
// different sides: a command is acknowledged only once what it needs is stored. Whether an answer
// is malformed, cannot be stored, is sent again or is cut short by a stop, the checks expect
// nothing stored to be lost and nothing to run twice.
class RefreshCycle : public testing::CheckinFixture {};

// Tags of the scheduler's jobs, in the scheduler's own order.
std::vector<std::string> tags(const foundation::Scheduler& scheduler) {
  std::vector<std::string> out;
  for (const auto& job : scheduler.jobs()) out.push_back(job.tag);
  return out;
}

TEST_F(RefreshCycle, FirstCycleWithServerUnreachable) {
  // Nothing listens on port 1.
  ctx().set_serverurl("https://127.0.0.1:1/api");
  start_command_manager(ctx(), refresh_hooks);

  // A cycle with no answer still ends the start-up state: the start-up discovery runs and
  // startupcall is cleared.
  EXPECT_FALSE(ctx().startupcall());
  const std::string log = command_log();
  EXPECT_THAT(log, HasSubstr("Command manager started"));
  EXPECT_THAT(log, Not(HasSubstr("Found command list")));
  EXPECT_THAT(log, HasSubstr("Discovering agent as it is startup call and no commands found in "
                             "refresh call from server"));
  EXPECT_THAT(log, HasSubstr("Set startup call as False"));
  EXPECT_THAT(home.log("api.log"),
              HasSubstr("Successfully created payload to send to main server"));

  patchService::DeploymentHooks deployment;
  patchService::ScanHooks scan;
  // The catalogue uses default deployment and scan hooks. The check is only that a failed first
  // cycle leaves schedule_jobs able to register these three jobs.
  agent_service::schedule_jobs(ctx(),
                               agent_service::agent_catalogue(refresh_hooks, deployment, scan));
  const auto registered = tags(foundation::job_scheduler());
  for (const char* tag : {"setup_context", "refresh_cycle", "command_executor"})
    EXPECT_THAT(registered, ::testing::Contains(tag));
}

TEST_F(RefreshCycle, AdoptsTheAgentIdTheServerAssigns) {
  // Starting from agent_id 0, the answer's 57 must reach both the context and config.ini, written
  // once and with no upper-case key added.
  write_config(server.api_url(), "0");
  foundation::setup_context_from_config(ctx());
  answer_refresh({{"agentId", 57}});
  start_command_manager(ctx(), refresh_hooks);

  EXPECT_EQ(ctx().agentid(), "57");
  const std::string config = read_file(home.file("config.ini"));
  EXPECT_EQ(count_of(config, "agent_id = 57\n"), 1u) << config;
  EXPECT_THAT(config, Not(HasSubstr("AGENT_ID")));
  EXPECT_THAT(command_log(), HasSubstr("No commandList found from server"));
  EXPECT_FALSE(ctx().startupcall());

  // The payload went out with the id the agent had then.
  const auto refreshes = bodies("POST", "/api/agent/refresh");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0]["agentId"], 0);
  EXPECT_EQ(refreshes[0]["startUp"], true);
}

TEST_F(RefreshCycle, SkipServiceDiscoveryIsTakenOver) {
  answer_refresh({{"agentId", 57}, {"skipServiceDiscovery", true}});
  start_command_manager(ctx(), refresh_hooks);
  EXPECT_EQ(ctx().skipServiceDiscovery(), true);
}

TEST_F(RefreshCycle, UpdateConfigWithoutTargetIsFetchedStoredAckedAndExecuted) {
  // No commandTarget and a lower-case workType: the target is fetched from command/target/15, and
  // the four calls go out in order (refresh, fetch, acknowledgement, result).
  answer_refresh({{"agentId", 57},
                  {"commandList",
                   {{{"id", 15}, {"workType", "update_config"}, {"createdTime", 1765800000000}}}}});
  server.on("POST", "/api/agent/command/target/15",
            Reply::json(200, testing::update_target(15, 90)));
  start_command_manager(ctx(), refresh_hooks);

  EXPECT_THAT(api_calls(),
              ElementsAre("POST /api/agent/refresh", "POST /api/agent/command/target/15",
                          "POST /api/agent/command/ack", "POST /api/agent/command/result"));
  const auto ack = bodies("POST", "/api/agent/command/ack");
  EXPECT_EQ(ack[0]["commandIds"], json::array({15}));
  const auto result = bodies("POST", "/api/agent/command/result");
  EXPECT_EQ(result[0]["commandId"], 15);
  EXPECT_EQ(result[0]["success"], true);
  // The target's discovery cycle reached config.ini, the executor ran once and the row went.
  EXPECT_EQ(ctx().discoverycycle(), "90");
  EXPECT_THAT(read_file(home.file("config.ini")), HasSubstr("discovery_cycle = 90"));
  EXPECT_EQ(count_of(command_log(), "Started execution of saved commands in db"), 1u);
  EXPECT_FALSE(db_service::get_pending_command_from_db(ctx()));
  EXPECT_THAT(command_log(), HasSubstr("Sending command acknowledgement for command ids : 15"));
}

TEST_F(RefreshCycle, IntakeFetchesOnlyWhatIsNeededAndAcksWhatWasTakenIn) {
  answer_refresh({{"agentId", 57},
                  {"commandList",
                   {
                       // Its fetched target is not JSON: neither acknowledged nor taken in.
                       {{"id", 21}, {"workType", "UPDATE_CONFIG"}, {"createdTime", 1}},
                       // Id 0: nothing to fetch.
                       {{"id", 0}, {"workType", "EXECUTE_COMMAND"}},
                       // Log uploads need no target.
                       {{"id", 22}, {"workType", "UPLOAD_LOG"}},
                       // A target in the list is not fetched again.
                       {{"id", 23},
                        {"workType", "EXECUTE_COMMAND"},
                        {"commandTarget", {{"systemActionDetails", {{"name", "n"}}}}}},
                   }}});
  server.on("POST", "/api/agent/command/target/21", Reply::text(200, "{not json"));
  server.on("POST", "/api/agent/logs/upload/57", Reply::text(200, ""));
  start_command_manager(ctx(), refresh_hooks);

  EXPECT_EQ(server.count("POST", "/api/agent/command/target/21"), 1u);
  for (const char* path : {"/api/agent/command/target/0", "/api/agent/command/target/22",
                           "/api/agent/command/target/23"})
    EXPECT_EQ(server.count("POST", path), 0u) << path;
  const auto ack = bodies("POST", "/api/agent/command/ack");
  ASSERT_EQ(ack.size(), 1u);
  // The acknowledgement keeps list order and leaves 21 out.
  EXPECT_EQ(ack[0]["commandIds"], json::array({0, 22, 23}));
  EXPECT_EQ(count_of(error_log(), "Error while get command target as : "), 1u);
  // Every command is dispatched, the one without target included.
  EXPECT_EQ(count_of(command_log(), "Checking command of work type "), 4u);
  EXPECT_EQ(count_of(command_log(), "Execute command received."), 2u);
  EXPECT_THAT(home.log("main.log"), HasSubstr("log upload command received."));
  EXPECT_FALSE(db_service::get_pending_command_from_db(ctx()));
}

TEST_F(RefreshCycle, ScanNowIsStoredAndPutsTheStartupRuleOff) {
  answer_refresh({{"agentId", 57},
                  {"commandList",
                   {{{"id", 51},
                     {"workType", "SCAN_NOW"},
                     {"createdTime", 1},
                     {"commandTarget", json::object()}}}}});
  start_command_manager(ctx(), refresh_hooks);
  EXPECT_THAT(command_log(), HasSubstr("Found Scan Now command"));
  EXPECT_EQ(bodies("POST", "/api/agent/command/ack")[0]["commandIds"], json::array({51}));
  const auto stored_command = db_service::get_pending_command_from_db(ctx());
  ASSERT_TRUE(stored_command);
  EXPECT_EQ(stored_command->id, 51);
  // The start-up rule waits for a cycle without a scan-now command.
  EXPECT_TRUE(ctx().startupcall());
  EXPECT_THAT(command_log(), Not(HasSubstr("Discovering agent as it is startup call")));
}

TEST_F(RefreshCycle, WakeOnLanIsStoredAcknowledgedAndDispatched) {
  answer_refresh(
      {{"agentId", 57},
       {"commandList",
        {{{"id", 31}, {"workType", "WAKE_ON_LAN_COMMAND"}, {"commandTarget", {{"wolport", 9}}}}}}});
  start_command_manager(ctx(), refresh_hooks);
  // Not a CommandType member, yet taken in: kept as an immediate action.
  EXPECT_EQ(count_of(error_log(), "Error while parsing server response as : "), 0u);
  EXPECT_EQ(bodies("POST", "/api/agent/command/ack")[0]["commandIds"], json::array({31}));
  EXPECT_THAT(command_log(), HasSubstr("wake on lan command received."));
  EXPECT_THAT(command_log(), HasSubstr("Details not found for wake on lan command."));
}

// Builds a stored patch and package deployment with the given id.
void store_deployments(long long id) {
  // The package row adds a deployment type and a user type under the same id, so id 12 has one row
  // in each table.
  json props = testing::patch_props();
  props["packages.name"] = "tool";
  props["packages.installable.fileset"] = json::array();
  json patch = {{"id", id}, {"configType", "x"}, {"commandTarget", {{"commandProps", props}}}};
  // ASSERT_TRUE in this void helper ends only the helper on failure, not the test.
  ASSERT_TRUE(db_service::save_patch_command(patch));
  props["remotedeployment.type"] = "packages";
  json package = {{"id", id}, {"userType", "SYSTEM"}, {"commandTarget", {{"commandProps", props}}}};
  ASSERT_TRUE(db_service::save_package_command(package));
}

std::size_t stored(std::string_view kind) {
  // A failed lookup counts as zero rows.
  auto rows = db_service::get_pending_deployments(kind);
  return rows ? rows->size() : 0;
}

TEST_F(RefreshCycle, CancelledCommandInAnyLetterCase) {
  // Only the three cancelled spellings remove both rows and post one failed COMMAND_CANCELLED
  // result; IN_PROGRESS leaves everything in place.
  const std::pair<const char*, bool> cases[] = {
      {"cancelled", true}, {"CANCELLED", true}, {"Cancelled", true}, {"IN_PROGRESS", false}};
  for (const auto& [state, cancels] : cases) {
    SCOPED_TRACE(state);
    server.clear_requests();
    store_deployments(12);
    // commandIdsState maps the id, written as text, to its state.
    answer_refresh({{"agentId", 57}, {"commandIdsState", {{"12", state}}}});
    start_command_manager(ctx(), refresh_hooks);

    EXPECT_EQ(stored("patch"), cancels ? 0u : 1u);
    EXPECT_EQ(stored("package"), cancels ? 0u : 1u);
    const auto results = bodies("POST", "/api/agent/command/result");
    ASSERT_EQ(results.size(), cancels ? 1u : 0u);
    if (cancels) {
      EXPECT_EQ(results[0]["commandId"], 12);
      EXPECT_EQ(results[0]["success"], false);
      EXPECT_EQ(results[0]["result"], "COMMAND_CANCELLED");
      EXPECT_FALSE(results[0].contains("notApplicable"));
    }
    // Both rows are deleted after each case, so the next case stores exactly one of each again.
    db_service::delete_deployment(12, "patch");
    db_service::delete_deployment(12, "package");
  }
  // The pending ids of the payload came from the stored deployments.
  EXPECT_EQ(bodies("POST", "/api/agent/refresh")[0]["commandIds"], json::array({12, 12}));
}

// Ids of every stored command, which are deleted.
std::vector<long long> take_stored_commands(model::Agent& context) {
  // Loops until the store reports nothing pending, so each lookup depends on the delete before it.
  // Ids come in the order the store returns them.
  std::vector<long long> ids;
  while (auto command = db_service::get_pending_command_from_db(context)) {
    ids.push_back(command->id);
    db_service::delete_command_db(command->id);
  }
  return ids;
}

// Whatever the server answers, the agent goes on and keeps what it has stored.
TEST_F(RefreshCycle, MalformedAnswersNeverLoseStoredCommands) {
  struct Case {
    const char* name;
    std::string body;
    const char* error;  // expected in the error log
  };
  const json good_command = {{"id", 41},
                             {"workType", "UPDATE_CONFIG"},
                             {"createdTime", 1},
                             {"commandTarget", testing::update_target(15)}};
  // Each body fails at a different stage: the whole answer, the cancelled-state check, the target
  // fetch, the config update, response parsing, or one command's own handler.
  const Case cases[] = {
      {"not JSON", "<html>oops</html>", "Error while building the payload as : "},
      {"empty body", "", "Error while building the payload as : "},
      {"not an object", "[1, 2]", "Error while building the payload as : "},
      {"no agentId", R"({"commandList": []})", "Error while building the payload as : "},
      {"agentId not a number", R"({"agentId": "fifty"})", "Error while building the payload as : "},
      {"agentId an object", R"({"agentId": {}})", "Error while building the payload as : "},
      {"commandList not an array", R"({"agentId": 57, "commandList": {"id": 1}})",
       "Error while building the payload as : "},
      {"commandIdsState not an object", R"({"agentId": 57, "commandIdsState": [12]})",
       "Error while checking cancelled command : "},
      {"state not text", R"({"agentId": 57, "commandIdsState": {"12": 5}})",
       "Error while checking cancelled command : "},
      {"cancelled id not a number", R"({"agentId": 57, "commandIdsState": {"x": "cancelled"}})",
       "Error while checking cancelled command : "},
      {"command not an object", R"({"agentId": 57, "commandList": [7]})",
       "Error while get command target as : "},
      {"id a list", R"({"agentId": 57, "commandList": [{"id": [1], "workType": "REFRESH"}]})",
       "Error while get command target as : "},
      {"workType a number", R"({"agentId": 57, "commandList": [{"id": 5, "workType": 3}]})",
       "Error while get command target as : "},
      {"no id", R"({"agentId": 57, "commandList": [{"workType": "UPLOAD_LOG"}]})",
       "Error while get command target as : "},
      {"target not an object",
       R"({"agentId": 57, "commandList": [{"id": 5, "workType": "UPDATE_CONFIG", "createdTime": 1, "commandTarget": "x"}]})",
       "Error while updating config file as "},
      {"fetched target not JSON",
       R"({"agentId": 57, "commandList": [{"id": 77, "workType": "UPDATE_CONFIG", "createdTime": 1}]})",
       "Error while get command target as : "},
      {"metering without target",
       R"({"agentId": 57, "commandList": [{"id": 6, "workType": "METERING", "commandTarget": {}}]})",
       "Error while parsing server response as : "},
      {"wake-on-LAN port not a number",
       R"({"agentId": 57, "commandList": [{"id": 0, "workType": "WAKE_ON_LAN_COMMAND", "commandTarget": {"wolDetails": [], "wolport": "x"}}]})",
       "Error while process wake on lan command as : "},
      {"ssh not a list",
       R"({"agentId": 57, "commandList": [{"id": 9, "workType": "EXECUTE_COMMAND", "commandTarget": {"systemActionDetails": {"name": "n", "ssh": "ls"}}}]})",
       "Error while executing command "},
  };
  // Command 77 arrives without a target, so its fetch hits this route and gets text that is not
  // JSON.
  server.on("POST", "/api/agent/command/target/77", Reply::text(200, "not json"));
  // Results are never accepted, so a dispatched executor run keeps the command it ran.
  server.on("POST", "/api/agent/command/result", Reply::json(500, {{"error", "down"}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Command 41 and one patch and one package deployment are stored first in every case, so each
    // case can show the bad answer left them in place.
    ASSERT_TRUE(db_service::save(ctx(), good_command));
    store_deployments(12);
    server.on("POST", "/api/agent/refresh", Reply::text(200, c.body, "application/json"));
    // Counting before and after shows the message came from this case's run, not from an earlier
    // case.
    const std::size_t errors_before = count_of(error_log(), c.error);
    start_command_manager(ctx(), refresh_hooks);
    EXPECT_GT(count_of(error_log(), c.error), errors_before) << error_log();

    // Emptying the command store here also removes 41 before the next case stores it again.
    EXPECT_THAT(take_stored_commands(ctx()), ::testing::Contains(41));
    EXPECT_EQ(stored("patch"), 1u);
    EXPECT_EQ(stored("package"), 1u);
    // No case may change the agent id, not even those whose agentId is missing or not a number.
    EXPECT_EQ(ctx().agentid(), "57");
    db_service::delete_deployment(12, "patch");
    db_service::delete_deployment(12, "package");
  }
}

using testing::patch_command;

// Each run appends one line to marker, so lines_in tells how many times the command ran.
json execute_command(long long id, const std::string& marker) {
  return {{"id", id},
          {"workType", "EXECUTE_COMMAND"},
          {"commandTarget",
           {{"systemActionDetails",
             {{"name", "mark"}, {"ssh", {{{"query", "echo run >> " + marker}}}}}}}}};
}

// Refresh 15 with the given discovery cycle; seeing that discovery cycle in the context shows the
// update ran.
json update_config_command(long long id, long long discovery) {
  return {{"id", id},
          {"workType", "UPDATE_CONFIG"},
          {"createdTime", 1},
          {"commandTarget", testing::update_target(15, discovery)}};
}

json scan_now_command(long long id) {
  return {{"id", id}, {"workType", "SCAN_NOW"}, {"createdTime", 1}, {"commandTarget", json::object()}};
}

std::size_t lines_in(const std::string& path) {
  // A missing file counts as zero runs.
  return std::filesystem::exists(path) ? testing::read_lines(path).size() : 0;
}

// Counts the scan-now discoveries of the refresh cycles that take hooks.
struct CountedDiscovery {
  // The hook captures this, so the object must outlive every refresh cycle that uses these hooks;
  // tests keep it as a local for the whole test.
  explicit CountedDiscovery(RefreshHooks& hooks) {
    hooks.cmdb_discovery = [this](model::Agent&) {
      ++runs;
      return true;
    };
  }
  int runs = 0;
};

// Ids the whole-number rule refuses are refused before the acknowledgement: not acknowledged,
// no target fetched, nothing run; the good command beside them goes through.
TEST_F(RefreshCycle, IdsThatAreNoWholeNumberAreRefusedBeforeAcknowledgement) {
  const std::string marker = home.file("ran");
  // The ids include a float, texts, a boolean, and 9223372036854775808, one past the largest
  // signed 64-bit value. Each id is used in two commands, so 14 refusals are expected.
  const char* bad_ids[] = {"12.0", "\" 12\"", "\"+12\"", "\"1e3\"", "true", "9223372036854775808",
                           "\"12\""};
  std::string list;
  for (const char* id : bad_ids) {
    json command = execute_command(0, marker);
    std::string text = foundation::to_json_text(command);
    // Relies on to_json_text writing the id as "id": 0 with one space (the 7 characters replaced).
    // Any other spacing makes find return npos, and replace throws.
    text.replace(text.find("\"id\": 0"), 7, std::string("\"id\": ") + id);
    list += text + ", ";
    // Without a target: it would be fetched if the id were taken.
    list += std::string(R"({"id": )") + id + R"(, "workType": "UPDATE_CONFIG", "createdTime": 1}, )";
  }
  // Command 13 is the only valid entry and comes last; an acknowledgement holding only 13 shows
  // that every bad entry before it was refused.
  list += foundation::to_json_text(update_config_command(13, 90));
  server.on("POST", "/api/agent/refresh",
            Reply::text(200, R"({"agentId": 57, "commandList": [)" + list + "]}",
                        "application/json"));
  start_command_manager(ctx(), refresh_hooks);

  const auto ack = bodies("POST", "/api/agent/command/ack");
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0]["commandIds"], json::array({13}));
  EXPECT_EQ(count_of(error_log(), "refused, not acknowledged"), 2 * std::size(bad_ids))
      << error_log();
  for (const auto& r : server.requests())
    EXPECT_EQ(r.path.find("/api/agent/command/target/"), std::string::npos) << r.path;
  EXPECT_EQ(lines_in(marker), 0u) << "a refused command is not carried out";
  EXPECT_EQ(ctx().discoverycycle(), "90") << "the good command still ran";
}

// With an unreadable database or tables of the wrong shape, commands that need storing are
// neither acknowledged nor carried out: the server sends them again, and once the store works
// again each is stored, acknowledged and carried out once.
TEST_F(RefreshCycle, CommandsTheStoreCannotTakeAreLeftForTheServerToSendAgain) {
  struct Case {
    const char* what;
    std::function<void(const std::string& db)> breakage;
    bool action_kept;  // the shell command's own table still takes it
  };
  // The first case overwrites the whole file with one repeated byte. The second replaces the
  // command and patch tables with one-column tables and leaves immediate_action as it was.
  const Case cases[] = {
      {"unreadable file",
       [](const std::string& db) { testing::write_file(db, std::string(16384, '\x5a')); },
       false},
      {"tables of the wrong shape",
       [](const std::string& db) {
         auto connection = foundation::db_store::Connection::open(db);
         for (const char* table : {"command", "patch"}) {
           connection.exec(("DROP TABLE " + std::string(table)).c_str());
           connection.exec(("CREATE TABLE " + std::string(table) + " (x INTEGER)").c_str());
         }
       },
       true},
  };
  const std::string marker = home.file("ran");
  // Replaces the discovery hook for the whole test; runs is reset at the end of each case.
  CountedDiscovery discovery(refresh_hooks);
  // Past start-up: its own discovery would run whatever the store does.
  ctx().set_startupcall(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.clear_requests();
    std::filesystem::remove(marker);
    // The shell command of the case before ran and is remembered: forget it.
    foundation::db_store::Connection::open(home.file("agent.db"))
        .exec("DROP TABLE IF EXISTS immediate_action");
    const std::string errors_before = error_log();
    c.breakage(home.file("agent.db"));
    foundation::db_store::use_agent_home(home.path());  // no connection of the old file stays
    // One command of each storing kind: configuration update, patch deployment, shell action and
    // scan-now, with ids 41 to 44.
    const json all = json::array({update_config_command(41, 90), patch_command(42),
                                  execute_command(43, marker), scan_now_command(44)});
    answer_refresh({{"agentId", 57}, {"commandList", all}});
    start_command_manager(ctx(), refresh_hooks);

    auto ack = bodies("POST", "/api/agent/command/ack");
    if (c.action_kept) {
      ASSERT_EQ(ack.size(), 1u);
      EXPECT_EQ(ack[0]["commandIds"], json::array({43})) << "only what could be stored";
    } else {
      EXPECT_TRUE(ack.empty()) << "acknowledged what was not stored";
    }
    // Every id must log the not-stored message, except 43 when its table still works.
    for (const char* id : {"41", "42", "43", "44"})
      EXPECT_EQ(contains(error_log().substr(errors_before.size()),
                         std::string("Command id ") + id +
                             " could not be stored; not acknowledged, left for the server to "
                             "send again"),
                !(c.action_kept && std::string(id) == "43"))
          << id;
    EXPECT_EQ(lines_in(marker), c.action_kept ? 1u : 0u);
    EXPECT_EQ(server.count("POST", "/api/agent/command/result"), 0u) << "nothing reported";
    EXPECT_EQ(discovery.runs, 0) << "a scan-now that was not stored is not run";
    // 60 is the fixture's discovery cycle; 90 would mean command 41 ran.
    EXPECT_EQ(ctx().discoverycycle(), "60");

    // The store works again; the server sends what was not acknowledged.
    std::filesystem::remove(home.file("agent.db"));
    // A new database replaces the broken one for the second round.
    foundation::db_store::create_db_if_required(ctx());
    server.clear_requests();
    const json again =
        c.action_kept ? json::array({all[0], all[1], all[3]}) : all;
    answer_refresh({{"agentId", 57}, {"commandList", again}});
    start_command_manager(ctx(), refresh_hooks);

    ack = bodies("POST", "/api/agent/command/ack");
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_EQ(ack[0]["commandIds"], c.action_kept ? json::array({41, 42, 44})
                                                  : json::array({41, 42, 43, 44}));
    EXPECT_EQ(stored("patch"), 1u);
    EXPECT_EQ(ctx().discoverycycle(), "90");
    EXPECT_EQ(discovery.runs, 1);
    const auto results = bodies("POST", "/api/agent/command/result");
    ASSERT_EQ(results.size(), 2u);  // the scan-now and the configuration update
    // Across both rounds the shell command ran once, so the marker holds a single line.
    EXPECT_EQ(lines_in(marker), 1u);
    // Resetting the counter, config.ini and the context returns the next case to discovery 60 and
    // zero runs.
    discovery.runs = 0;
    write_config(server.api_url(), "57");
    foundation::setup_context_from_config(ctx());
  }
}

// A target that cannot be fetched leaves the command unacknowledged: taken in without it, it
// would be acknowledged and lost.
TEST_F(RefreshCycle, CommandWhoseTargetCannotBeFetchedIsLeftForTheServer) {
  int scans = 0;
  // Counts scan-patch dispatches; 17 is a SCAN_PATCH whose target fetch fails, so the count must
  // stay 0.
  refresh_hooks.scan_patch = [&](model::Agent&, const json&) { ++scans; };
  answer_refresh({{"agentId", 57},
                  {"commandList",
                   {{{"id", 15}, {"workType", "UPDATE_CONFIG"}, {"createdTime", 1}},
                    {{"id", 17}, {"workType", "SCAN_PATCH"}},
                    update_config_command(16, 90)}}});
  server.on("POST", "/api/agent/command/target/15", Reply::json(500, {{"error", "down"}}));
  server.on("POST", "/api/agent/command/target/17", Reply::json(500, {{"error", "down"}}));
  start_command_manager(ctx(), refresh_hooks);

  // Only 16, which carries its own target, is acknowledged; it runs and posts the one result.
  EXPECT_EQ(bodies("POST", "/api/agent/command/ack")[0]["commandIds"], json::array({16}));
  EXPECT_EQ(scans, 0) << "dispatched without its target";
  EXPECT_THAT(error_log(), HasSubstr("Command id 15 has no target (the fetch failed); not "
                                     "acknowledged, left for the server to send again"));
  const auto results = bodies("POST", "/api/agent/command/result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["commandId"], 16);
}

// What a command needs to survive a restart is stored by the time the server hears of it.
TEST_F(RefreshCycle, EverythingIsStoredBeforeTheAcknowledgementLeaves) {
  std::vector<long long> patch_rows_at_ack;
  bool update_row_at_ack = false;
  // The handler runs while the acknowledgement is being answered, so it reads what the store held
  // before the agent got its reply.
  server.on("POST", "/api/agent/command/ack", [&](const testing::Request&) {
    if (auto rows = db_service::get_pending_deployments("patch"))
      for (const auto& row : *rows) patch_rows_at_ack.push_back(row.command_id);
    update_row_at_ack = db_service::get_pending_command_from_db(ctx()).has_value();
    return Reply::json(200, {{"status", "ok"}});
  });
  answer_refresh({{"agentId", 57},
                  {"commandList", {patch_command(42), update_config_command(41, 90)}}});
  start_command_manager(ctx(), refresh_hooks);

  EXPECT_EQ(patch_rows_at_ack, std::vector<long long>{42});
  EXPECT_TRUE(update_row_at_ack);
  EXPECT_EQ(stored("patch"), 1u);
  EXPECT_EQ(ctx().discoverycycle(), "90");
  EXPECT_THAT(command_log(), HasSubstr("Command id 42, remote deployment type : patch patch saved."));
}

// A list sent again after a restart (the acknowledgement never got its answer): what is
// stored already is acknowledged, not stored a second time and not carried out again.
TEST_F(RefreshCycle, ResentCommandsAreAcknowledgedButNeitherStoredNorRunAgain) {
  CountedDiscovery discovery(refresh_hooks);
  // Ids 42, 44 and 41 are a patch, a scan-now and a configuration update.
  const json list = {patch_command(42), scan_now_command(44), update_config_command(41, 90)};
  // The first run stored everything and then stopped before dispatching.
  ASSERT_TRUE(db_service::save_patch_command(list[0]));
  ASSERT_TRUE(db_service::save_scan_now(list[1]));
  ASSERT_TRUE(db_service::save(ctx(), list[2]));

  answer_refresh({{"agentId", 57}, {"commandList", list}});
  start_command_manager(ctx(), refresh_hooks);

  // All three are acknowledged in list order, so the server can stop sending them.
  EXPECT_EQ(bodies("POST", "/api/agent/command/ack")[0]["commandIds"],
            json::array({42, 44, 41}));
  EXPECT_EQ(stored("patch"), 1u);
  EXPECT_EQ(discovery.runs, 0) << "the scan-now ran before";
  for (const char* id : {"42", "44"})
    EXPECT_THAT(command_log(), HasSubstr(std::string("Command id ") + id +
                                         " is already stored; it is not stored or run again"));
  // The stored configuration update runs once, from its stored row.
  const auto results = bodies("POST", "/api/agent/command/result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["commandId"], 41);
  EXPECT_EQ(ctx().discoverycycle(), "90");
  // The scan-now row is still pending afterwards; the update's row went away with its result.
  EXPECT_EQ(take_stored_commands(ctx()), std::vector<long long>{44});
}

// A stop request during intake ends it: what follows in the list is neither taken in nor
// acknowledged, and nothing is carried out.
TEST_F(RefreshCycle, StopDuringIntakeLeavesTheRestForTheServer) {
  struct ClearStop {
    // The destructor clears the stop request however the test ends, so it cannot carry into later
    // tests.
    ~ClearStop() { foundation::clear_stop_request(); }
  } clear_stop;
  const std::string marker = home.file("ran");
  // Command 61 asks metering to stop, and its hook raises the stop while intake is on 61, before
  // 62 and 63.
  refresh_hooks.stop_metering = [](model::Agent&, const std::string&) {
    foundation::request_stop();
  };
  answer_refresh(
      {{"agentId", 57},
       {"commandList",
        {{{"id", 61},
          {"workType", "METERING"},
          {"createdTime", 1},
          {"commandTarget", {{"action", "stop"}, {"exeNames", {"app"}}}}},
         update_config_command(62, 90),
         {{"id", 63},
          {"workType", "EXECUTE_COMMAND"},
          {"commandTarget",
           {{"systemActionDetails",
             {{"name", "n"}, {"ssh", {{{"query", "touch '" + marker + "'"}}}}}}}}}}}});
  start_command_manager(ctx(), refresh_hooks);

  // The acknowledgement of 61 may itself be cut short by the stop; 62 and 63 are in none.
  for (const auto& ack : bodies("POST", "/api/agent/command/ack"))
    EXPECT_EQ(ack["commandIds"], json::array({61}));
  // No row for 62, no immediate action for 63, and no marker file: nothing after the stop was
  // taken in or run.
  EXPECT_FALSE(db_service::get_pending_command_from_db(ctx())) << "taken in after the stop";
  EXPECT_TRUE(db_service::get_unfinished_immediate_actions()->empty());
  EXPECT_FALSE(std::filesystem::exists(marker));
}

json noting_command(long long id, const std::string& marker) {
  // Appends its own id to marker, so the file lists the runs in the order they happened.
  return {{"id", id},
          {"workType", "EXECUTE_COMMAND"},
          {"commandTarget",
           {{"systemActionDetails",
             {{"name", "note"},
              {"ssh", {{{"query", "echo " + std::to_string(id) + " >> '" + marker + "'"}}}}}}}}};
}

// Immediate actions are stored before the acknowledgement leaves, and each runs once: one
// left from an earlier run runs after the check-in, one cut short by a kill is logged and not
// run again, one sent again after it ran is acknowledged and not run again.
TEST_F(RefreshCycle, ImmediateActionsAreKeptUntilDoneAndRunOnce) {
  const std::string marker = home.file("marks");
  std::vector<long long> stored_at_ack;
  // Records the immediate actions that are not yet finished at the moment of the acknowledgement.
  server.on("POST", "/api/agent/command/ack", [&](const testing::Request&) {
    const auto rows = db_service::get_unfinished_immediate_actions();
    for (const auto& row : rows.value()) stored_at_ack.push_back(row.id);
    return Reply::json(200, {{"status", "ok"}});
  });
  // From an earlier run: 73 never started, 74 was cut short, 75 ran to its end.
  for (long long id : {73, 74, 75})
    ASSERT_EQ(db_service::store_immediate_action(noting_command(id, marker), "EXECUTE_COMMAND"),
              db_service::StoreOutcome::stored);
  // 74 started but never finished, as after a kill; 75 started and finished.
  ASSERT_TRUE(db_service::mark_immediate_action_started(74));
  ASSERT_TRUE(db_service::mark_immediate_action_started(75));
  ASSERT_TRUE(db_service::mark_immediate_action_finished(75));

  // 71 is new, 72 is a wake-on-LAN with an empty target, and 75 is sent again after it already
  // ran.
  answer_refresh(
      {{"agentId", 57},
       {"commandList",
        {noting_command(71, marker),
         {{"id", 72}, {"workType", "WAKE_ON_LAN_COMMAND"}, {"commandTarget", json::object()}},
         noting_command(75, marker)}}});
  start_command_manager(ctx(), refresh_hooks);

  EXPECT_EQ(bodies("POST", "/api/agent/command/ack")[0]["commandIds"],
            json::array({71, 72, 75}));
  // 75 is absent because it finished earlier and is not stored again; the leftovers 73 and 74 are
  // still unfinished at this point.
  EXPECT_EQ(stored_at_ack, (std::vector<long long>{71, 72, 73, 74}));
  // Only 71 and 73 ran, in that order; 74 is logged instead of run, and 75 is skipped.
  EXPECT_EQ(testing::read_lines(marker), (std::vector<std::string>{"71", "73"}));
  EXPECT_THAT(error_log(), HasSubstr("Command id 74 (EXECUTE_COMMAND) was cut short by an agent "
                                     "stop or kill while it ran; it is not run again"));
  EXPECT_THAT(command_log(), HasSubstr("Details not found for wake on lan command."));
  EXPECT_TRUE(db_service::get_unfinished_immediate_actions()->empty());

  // The server sends the list again (its acknowledgement was lost): nothing runs twice.
  start_command_manager(ctx(), refresh_hooks);
  // Index 1 is the second cycle's acknowledgement, with the same three ids.
  EXPECT_EQ(bodies("POST", "/api/agent/command/ack")[1]["commandIds"],
            json::array({71, 72, 75}));
  EXPECT_EQ(testing::read_lines(marker), (std::vector<std::string>{"71", "73"}));
}

TEST(CommandTargetRequired, ByIdAndWorkType) {
  // Only an UPDATE_CONFIG, in either letter case, with a positive id needs its target fetched; ids
  // 0 and -4 do not.
  const std::pair<json, bool> cases[] = {
      {{{"id", 15}, {"workType", "UPDATE_CONFIG"}}, true},
      {{{"id", 15}, {"workType", "update_config"}}, true},
      {{{"id", 15}, {"workType", "scan_now"}}, false},
      {{{"id", 15}, {"workType", "UPLOAD_LOG"}}, false},
      {{{"id", 0}, {"workType", "UPDATE_CONFIG"}}, false},
      {{{"id", -4}, {"workType", "UPDATE_CONFIG"}}, false},
  };
  for (const auto& [command, required] : cases)
    EXPECT_EQ(command_target_required(command), required) << command.dump();
  // A missing id or a missing workType throws instead of returning false.
  EXPECT_ANY_THROW(command_target_required(json{{"workType", "UPDATE_CONFIG"}}));
  EXPECT_ANY_THROW(command_target_required(json{{"id", 3}}));
  // The id follows the whole-number rule: no text, no fractions.
  EXPECT_ANY_THROW(command_target_required(json{{"id", "15"}, {"workType", "UPDATE_CONFIG"}}));
  EXPECT_ANY_THROW(command_target_required(json{{"id", 15.0}, {"workType", "UPDATE_CONFIG"}}));
}

}  // namespace
}  // namespace agent::mainApp
