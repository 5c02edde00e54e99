// Asset configuration: the command-list runner with real shell commands, and whole rows taken
// in by the refresh cycle and worked off by the deployment cycle against the fake server.
#include "asset/asset_config.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "foundation/db_helper/db_service.hpp"
#include "foundation/loggers.hpp"
#include "mainApp/command_manager.hpp"
#include "patchService/Deployment.hpp"
#include "support/deployment_fixture.hpp"
#include "patchService/deployment_hooks.hpp"

namespace agent::testing {
namespace {

namespace ps = patchService;
using S = CommandStatus;

class AssetRunnerTest : public ::testing::Test {
 protected:
  bool run(const json& items, double timeout, std::vector<std::string>& results) {
    return asset::run_command_list(foundation::loggers::deployment(), home_.agent(), items,
                                   timeout, results);
  }
  TempHome home_;
};

TEST_F(AssetRunnerTest, EveryCommandRunsAndEachFailureIsNamed) {
  const std::string marker = home_.file("marker");
  const std::string not_executable = home_.file("plain.sh");
  write_file(not_executable, "echo never\n", 0644);
  struct Case {
    json items;
    bool success;
    std::vector<std::string> results;
  } cases[] = {
      {json::array({"true", "echo hi"}), true, {}},
      {json::array({"exit 3", "echo second >> " + marker}), false,
       {"Command 1 exited with code 3."}},
      {json::array({"no-such-command-here"}), false,
       {"Command 1 could not be started (exit code 127)."}},
      {json::array({not_executable}), false, {"Command 1 could not be started (exit code 126)."}},
      {json::array({"kill -9 $$"}), false, {"Command 1 exited with code 137."}},
      {json::array({42, "true", nullptr}), false,
       {"Command 1 is not text.", "Command 3 is not text."}},
      {json("echo hi"), false, {"The command list is not a list."}},
      {json("[\"true\"]"), true, {}},  // a list kept as text
      {json::array(), true, {}},
      {nullptr, true, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> results;
    EXPECT_EQ(run(c.items, 30, results), c.success) << c.items.dump();
    EXPECT_EQ(results, c.results) << c.items.dump();
  }
  // The second command ran after the first failed.
  EXPECT_EQ(read_file(marker), "second\n");
  const std::string log = home_.log("deployment.log");
  EXPECT_NE(log.find("Execute asset configuration start"), std::string::npos);
  EXPECT_NE(log.find("result:(\"hi\\n\", \"\", 0)"), std::string::npos);
  EXPECT_NE(log.find("Execute asset configuration end"), std::string::npos);
}

// A command that outlives its time-out is killed with everything it started.
TEST_F(AssetRunnerTest, ACommandOverItsTimeOutIsKilledWithItsProcessGroup) {
  const std::string pid_file = home_.file("child.pid");
  std::vector<std::string> results;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(json::array({"sleep 60 & echo $! > " + pid_file + "; wait", "echo after"}), 1,
                   results));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(results, (std::vector<std::string>{"Command 1 timed out after 1 seconds."}));
  const pid_t child = std::stoi(read_file(pid_file));
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = ::kill(child, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone) << "the background sleep of the command survived";
}

class AssetConfigTest : public DeploymentFixture {
 protected:
  AssetConfigTest() { deployment_hooks.execute_asset_commands = asset::execute_commands; }

  // The server hands the command out in a refresh answer; the refresh cycle stores it.
  void take_in(const RowSpec& spec) {
    answer_refresh({{"agentId", 57}, {"commandList", json::array({deployment_command(spec)})}});
    mainApp::start_command_manager(ctx(), refresh_hooks);
    ASSERT_EQ(status_of("assetConfig", spec.id), S::RECEIVED);
    server.clear_requests();
  }
  void cycle() { ps::deployment_service(ctx(), deployment_hooks, steps); }
  std::vector<json> results() const { return bodies("POST", "/api/agent/command/result"); }
  std::string update(long long id) {
    return "POST /api/agent/command/update/status/" + std::to_string(id) +
           "?commandState=IN_PROGRESS";
  }
  std::string state(long long id) { return "GET /api/agent/command/status/" + std::to_string(id); }
};

TEST_F(AssetConfigTest, BothCommandsRunAndTheFailureIsReported) {
  const std::string marker = home.file("marker");
  take_in({.kind = "assetConfig",
           .id = 300,
           .retry_count = 2,
           .commands = json::array({"exit 3", "echo second >> " + marker})});
  cycle();  // RECEIVED -> DOWNLOAD_SUCCESS: nothing to download
  EXPECT_EQ(calls(), (std::vector<std::string>{state(300)}));
  EXPECT_EQ(status_of("assetConfig", 300), S::DOWNLOAD_SUCCESS);
  cycle();  // the list runs; the failure is counted against the retries
  EXPECT_EQ(status_of("assetConfig", 300), S::EXECUTE_FAILED);
  EXPECT_EQ(read_file(marker), "second\n");
  for (int i = 0; i < 3; ++i) cycle();  // retries counted, then the final report
  EXPECT_EQ(read_file(marker), "second\n") << "retry counting never runs the list again";
  EXPECT_EQ(bodies("POST", "/api/agent/command/retrycount").size(), 2u);
  ASSERT_EQ(results().size(), 1u);
  EXPECT_EQ(results()[0]["commandId"], 300);
  EXPECT_EQ(results()[0]["success"], false);
  EXPECT_EQ(results()[0]["result"], "Command 1 exited with code 3.");
  const auto sent = calls();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), update(300)), 1);
  // The acknowledged row goes in the next cycle, leaving one folder-removal line (it never
  // had a folder).
  EXPECT_EQ(status_of("assetConfig", 300), std::nullopt);
  EXPECT_EQ(count_of(deployment_log(), "Failed to delete folder as"), 1u);
  EXPECT_TRUE(contains(deployment_log(), "Executing deployment for command 300 status "
                                         "CommandStatus.DOWNLOAD_SUCCESS"));
}

TEST_F(AssetConfigTest, WithoutCommandsTheConfigurationSucceeds) {
  take_in({.kind = "assetConfig", .id = 310});
  cycle();
  cycle();
  EXPECT_EQ(calls(), (std::vector<std::string>{state(310), state(310), update(310),
                                               "POST /api/agent/command/result"}));
  EXPECT_EQ(results().at(0)["success"], true);
  EXPECT_EQ(results().at(0)["result"], "");
  EXPECT_EQ(status_of("assetConfig", 310), S::ACKNOWLEDGED);
}

// A reboot policy reboots with the delayed command, and only once the report was accepted.
TEST_F(AssetConfigTest, TheRebootFollowsTheAcceptedReport) {
  server.on("POST", "/api/agent/command/result", Reply::text(503, "later"));
  take_in({.kind = "assetConfig", .id = 320, .reboot = "REBOOT", .skip_reboot = false,
           .commands = json::array({"true"})});
  cycle();
  cycle();
  EXPECT_EQ(status_of("assetConfig", 320), S::EXECUTE_SUCCESS);
  EXPECT_TRUE(programs.calls("shutdown").empty());
  server.on("POST", "/api/agent/command/result", Reply::json(200, {{"status", "ok"}}));
  cycle();
  EXPECT_EQ(status_of("assetConfig", 320), S::ACKNOWLEDGED);
  EXPECT_EQ(programs.calls("shutdown"), (std::vector<std::vector<std::string>>{{"-r"}}));
  EXPECT_TRUE(contains(deployment_log(), "Reboot Policy found. Skip Reboot : False"));
}

// The outcome could not be stored: the row comes back as DOWNLOAD_SUCCESS, and its list is
// not run again; the remembered outcome is stored and reported.
TEST_F(AssetConfigTest, AListNeverRunsTwice) {
  const std::string marker = home.file("marker");
  RowSpec spec{.kind = "assetConfig", .id = 330, .commands = json::array({"echo ran >> " + marker})};
  take_in(spec);
  cycle();
  on_status_update = [](const Request&) {
    foundation::db_service::delete_deployment(330, "assetConfig");
  };
  cycle();
  EXPECT_EQ(read_file(marker), "ran\n");
  EXPECT_EQ(status_of("assetConfig", 330), std::nullopt) << "the outcome was not stored";
  on_status_update = nullptr;
  store_row({.kind = "assetConfig", .id = 330, .status = S::DOWNLOAD_SUCCESS,
             .commands = spec.commands});
  server.clear_requests();
  cycle();
  EXPECT_EQ(read_file(marker), "ran\n");
  EXPECT_EQ(calls(), (std::vector<std::string>{state(330), "POST /api/agent/command/result"}));
  EXPECT_EQ(results().at(0)["success"], true);
  EXPECT_EQ(status_of("assetConfig", 330), S::ACKNOWLEDGED);
}

// The row's time-out (1 minute) reaches the runner as 60 s, and a command over it fails the
// configuration. The runner is given a second here: its own time-out is tested above, and a
// real minute would only make the suite slower.
TEST_F(AssetConfigTest, ACommandOverTheRowsTimeOutFailsTheConfiguration) {
  std::vector<double> given;
  deployment_hooks.execute_asset_commands =
      [&given](foundation::loggers::Logger& log, model::Agent& c, const model::AssetConfig& row,
               double timeout_seconds, std::vector<std::string>& texts) {
        given.push_back(timeout_seconds);
        return asset::execute_commands(log, c, row, 1, texts);
      };
  take_in({.kind = "assetConfig", .id = 340, .commands = json::array({"sleep 600"}),
           .timeout = 1});
  cycle();
  cycle();
  EXPECT_EQ(given, std::vector<double>{60.0});
  ASSERT_EQ(results().size(), 1u);
  EXPECT_EQ(results()[0]["success"], false);
  EXPECT_EQ(results()[0]["result"], "Command 1 timed out after 1 seconds.");
}

}  // namespace
}  // namespace agent::testing
