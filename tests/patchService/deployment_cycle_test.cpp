// The deployment cycle against the fake server, with rows stored in each state: requests and
// their bodies, retry counting cycle by cycle, cancellation, one final row per kind and pass,
// unanswered reports, install errors and file sets with gaps.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "foundation/clock.hpp"
#include "foundation/db_helper/db_service.hpp"
#include "patchService/Deployment.hpp"
#include "patchService/installer_run.hpp"
#include "patchService/installers.hpp"
#include "support/deployment_fixture.hpp"
#include "patchService/deployment_hooks.hpp"

namespace agent::testing {
namespace {

namespace ps = patchService;
using model::DependencyResult;
using S = CommandStatus;

constexpr char kResult[] = "/api/agent/command/result";
constexpr char kRetry[] = "/api/agent/command/retrycount";

class DeploymentCycleTest : public DeploymentFixture {
 protected:
  void cycle() { ps::deployment_service(ctx(), deployment_hooks, steps); }
  std::string state(long long id) { return "GET /api/agent/command/status/" + std::to_string(id); }
  std::string update(long long id, const std::string& s) {
    return "POST /api/agent/command/update/status/" + std::to_string(id) + "?commandState=" + s;
  }
  std::vector<json> results() const { return bodies("POST", kResult); }
  std::vector<json> retries() const { return bodies("POST", kRetry); }
};

TEST_F(DeploymentCycleTest, WithoutRowsOnlyTheFlagMoves) {
  cycle();
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(ctx().running_deployment());
}

TEST_F(DeploymentCycleTest, ASecondStartWhileOneRunsDoesNothing) {
  store_row({.id = 4, .status = S::EXECUTE_SUCCESS});
  ctx().set_running_deployment(true);
  cycle();
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(ctx().running_deployment()) << "the running cycle clears it";
  EXPECT_EQ(status_of("patch", 4), S::EXECUTE_SUCCESS);
}

// An install after a failed fetch of another file: results joined by a bare comma, keys in
// the result body's order, the row acknowledged, then cleaned up in the next cycle.
TEST_F(DeploymentCycleTest, InstallReportAndCleanUpRequestByRequest) {
  install_with(true);
  const std::string folder = make_folder(5);
  store_row({.id = 5,
             .status = S::DOWNLOAD_SUCCESS,
             .files = json::array({{folder + "/file.deb", 0}}),
             .results = json::array({"FILE DOWNLOAD FAIL."})});
  cycle();
  EXPECT_EQ(calls(), (std::vector<std::string>{state(5), update(5, "IN_PROGRESS"),
                                               "POST /api/agent/command/result"}));
  EXPECT_EQ(installed, (std::vector<std::string>{"5 " + folder + "/file.deb"}));
  const json body = results().at(0);
  EXPECT_EQ(keys_of(body),
            (std::vector<std::string>{"ipAddress", "hostName", "agentId", "agentVersion",
                                      "commandId", "success", "agentActivationCode", "result"}));
  EXPECT_EQ(body["agentId"], 57);
  EXPECT_EQ(body["agentVersion"], "3.1.0");
  EXPECT_EQ(body["commandId"], 5);
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(body["agentActivationCode"], "ACT-1");
  EXPECT_EQ(body["result"], "FILE DOWNLOAD FAIL.,SUCCESS");
  EXPECT_EQ(status_of("patch", 5), S::ACKNOWLEDGED);
  EXPECT_TRUE(folder_exists(5));
  EXPECT_TRUE(contains(deployment_log(), "Executing deployment for command 5 status "
                                         "CommandStatus.DOWNLOAD_SUCCESS"));
  EXPECT_TRUE(contains(deployment_log(),
                       "Deployment reboot_policy RebootPolicy.DO_NOTHING skip reboot False."));
  EXPECT_TRUE(contains(deployment_log(), "System not reboot or shutdown."));

  server.clear_requests();
  cycle();
  EXPECT_EQ(calls(), (std::vector<std::string>{state(5)}));
  EXPECT_FALSE(folder_exists(5));
  EXPECT_EQ(status_of("patch", 5), std::nullopt);
  EXPECT_TRUE(contains(deployment_log(), "Clean up process."));
  EXPECT_EQ(installed.size(), 1u);
}

// One cycle over a single row in each state: what is sent, and what the store holds after.
TEST_F(DeploymentCycleTest, OneCycleFromEachState) {
  install_with(true);
  deployment_hooks.resolve_dependency = [](model::Agent&, model::Patch&) { return true; };
  const std::string file = home.path() + "swresource/9/file.deb";
  struct Case {
    S status;
    std::vector<std::string> sent;  // after the state query
    std::optional<S> after;         // nothing: the row is gone
    json result_body;               // expected members of the one result body, if any
  } cases[] = {
      // Downloads are not wired in: a received row waits.
      {S::RECEIVED, {}, S::RECEIVED, nullptr},
      {S::DOWNLOAD_SUCCESS,
       {update(9, "IN_PROGRESS"), "POST /api/agent/command/result"},
       S::ACKNOWLEDGED,
       {{"success", true}, {"result", "SUCCESS"}}},
      {S::RESOLVE_DEPENDENCY, {}, S::DOWNLOAD_SUCCESS, nullptr},
      {S::WAIT_NOT_APPLICABLE, {}, S::RECEIVED, nullptr},
      {S::EXECUTE_SUCCESS, {"POST /api/agent/command/result"}, S::ACKNOWLEDGED,
       {{"success", true}, {"result", ""}}},
      {S::EXECUTE_FAILED, {"POST /api/agent/command/result"}, S::ACKNOWLEDGED,
       {{"success", false}, {"result", ""}}},
      {S::DOWNLOAD_FAILED, {"POST /api/agent/command/result"}, S::ACKNOWLEDGED,
       {{"success", false}, {"result", ""}}},
      {S::NOT_APPLICABLE,
       {"POST /api/agent/command/result"},
       S::ACKNOWLEDGED,
       {{"success", false},
        {"result", "PATCH IS NOT APPLICABLE DUE TO DEPENDENCY NOT RESOLVED."},
        {"notApplicable", true}}},
      {S::PACKAGE_NOT_FOUND, {"POST /api/agent/command/result"}, S::ACKNOWLEDGED,
       {{"success", false}, {"result", ""}}},
      {S::ACKNOWLEDGED, {}, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(foundation::constants::qualified(c.status));
    foundation::db_service::delete_deployment(9, "patch");
    server.clear_requests();
    store_row({.id = 9, .status = c.status, .files = json::array({{file, 0}})});
    cycle();
    std::vector<std::string> expected{state(9)};
    expected.insert(expected.end(), c.sent.begin(), c.sent.end());
    EXPECT_EQ(calls(), expected);
    EXPECT_EQ(status_of("patch", 9), c.after);
    if (!c.result_body.is_null()) {
      const json body = results().at(0);
      for (const auto& item : c.result_body.items()) EXPECT_EQ(body[item.key()], item.value());
      EXPECT_EQ(body.contains("notApplicable"), c.result_body.contains("notApplicable"));
    }
  }
}

// retry_count 3, install failing in cycle n: the server sees attempts 1, 2, 3, then the final
// failure report; the installer runs once.
TEST_F(DeploymentCycleTest, RetryCountingWithThreeRetries) {
  install_with(false, "Process exited with exit code : 1");
  store_row({.id = 11,
             .status = S::DOWNLOAD_SUCCESS,
             .retry_count = 3,
             .files = json::array({{"/f.deb", 0}})});
  cycle();  // n: install fails; report pass counts attempt 1
  EXPECT_EQ(calls(), (std::vector<std::string>{state(11), update(11, "IN_PROGRESS"),
                                               "POST /api/agent/command/retrycount"}));
  cycle();  // n+1: attempt 2 in the work pass, 3 in the report pass
  ASSERT_EQ(retries().size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(keys_of(retries()[i]),
              (std::vector<std::string>{"ipAddress", "hostName", "agentId", "agentVersion",
                                        "commandId", "retryCount", "agentActivationCode"}));
    EXPECT_EQ(retries()[i]["retryCount"], i + 1);
    EXPECT_EQ(retries()[i]["commandId"], 11);
  }
  EXPECT_TRUE(results().empty());
  EXPECT_EQ(stored("patch", 11)->attempt, 3);
  EXPECT_EQ(status_of("patch", 11), S::EXECUTE_FAILED);

  server.clear_requests();
  cycle();  // n+2: attempt 3 >= 3, final failure report
  EXPECT_EQ(calls(), (std::vector<std::string>{state(11), "POST /api/agent/command/result"}));
  EXPECT_EQ(results().at(0)["success"], false);
  EXPECT_EQ(results().at(0)["result"], "Process exited with exit code : 1");
  EXPECT_EQ(status_of("patch", 11), S::ACKNOWLEDGED);
  EXPECT_TRUE(contains(deployment_log(), "Deployment retry_count 3 attempt 3."));

  cycle();  // n+3: gone
  EXPECT_EQ(status_of("patch", 11), std::nullopt);
  EXPECT_EQ(installed.size(), 1u);
}

TEST_F(DeploymentCycleTest, RetryCountingWithoutRetriesReportsInTheSameCycle) {
  install_with(false, "Process exited with exit code : 2");
  store_row({.id = 12, .status = S::DOWNLOAD_SUCCESS, .files = json::array({{"/f.deb", 0}})});
  cycle();
  EXPECT_EQ(calls(), (std::vector<std::string>{state(12), update(12, "IN_PROGRESS"),
                                               "POST /api/agent/command/result"}));
  EXPECT_EQ(results().at(0)["success"], false);
  EXPECT_TRUE(retries().empty());
  EXPECT_EQ(status_of("patch", 12), S::ACKNOWLEDGED);
}

// A retry count the store could not keep is not sent: the server would see it twice.
TEST_F(DeploymentCycleTest, ARetryCountIsSentOnlyOnceStored) {
  store_row({.id = 13, .status = S::EXECUTE_FAILED, .retry_count = 2});
  server.on("GET", "/api/agent/command/status/13", [](const Request&) {
    foundation::db_service::delete_deployment(13, "patch");
    return Reply::text(200, "\"IN_PROGRESS\"");
  });
  cycle();
  EXPECT_TRUE(retries().empty());
  EXPECT_TRUE(contains(error_log(), "attempt 1 could not be stored"));
}

// Cancelled on the server: folder removed, row deleted, nothing reported, in every state and
// for every kind.
TEST_F(DeploymentCycleTest, ACancelledCommandIsDeletedWithItsFolderInAnyState) {
  install_with(true);
  deployment_hooks.execute_asset_commands = [](auto&, auto&, auto&, double, auto&) {
    ADD_FAILURE() << "a cancelled list ran";
    return true;
  };
  long long id = 100;
  for (const char* kind : {"patch", "package", "assetConfig"}) {
    for (S status : {S::RECEIVED, S::DOWNLOAD_SUCCESS, S::RESOLVE_DEPENDENCY,
                     S::WAIT_NOT_APPLICABLE, S::ACKNOWLEDGED, S::EXECUTE_SUCCESS,
                     S::EXECUTE_FAILED, S::DOWNLOAD_FAILED, S::NOT_APPLICABLE,
                     S::PACKAGE_NOT_FOUND}) {
      SCOPED_TRACE(std::string(kind) + " " + foundation::constants::qualified(status));
      ++id;
      make_folder(id);
      store_row({.kind = kind, .id = id, .status = status,
                 .files = json::array({{"/f.deb", 0}})});
      cancel(id);
      server.clear_requests();
      cycle();
      EXPECT_EQ(calls(), (std::vector<std::string>{state(id)}));
      EXPECT_FALSE(folder_exists(id));
      EXPECT_EQ(status_of(kind, id), std::nullopt);
      EXPECT_TRUE(contains(deployment_log(),
                           "Command " + std::to_string(id) + " cancelled. cleaning data."));
    }
  }
  EXPECT_TRUE(installed.empty());
}

// Three rows of each kind ready to install: each pass installs one per kind, in order; rows
// acknowledged earlier are cleaned up on the way.
TEST_F(DeploymentCycleTest, OneRowPerKindReachesAFinalStatePerPass) {
  install_with(true);
  for (long long id : {21, 22, 23}) {
    store_row({.id = id, .files = json::array({{"/p" + std::to_string(id), 0}})});
    store_row({.kind = "package", .id = id + 10,
               .files = json::array({{"/k" + std::to_string(id + 10), 0}})});
  }
  cycle();
  EXPECT_EQ(installed, (std::vector<std::string>{"21 /p21", "31 /k31"}));
  EXPECT_EQ(results().size(), 2u);
  cycle();
  cycle();
  EXPECT_EQ(installed, (std::vector<std::string>{"21 /p21", "31 /k31", "22 /p22", "32 /k32",
                                                 "23 /p23", "33 /k33"}));
  for (long long id : {21, 22}) EXPECT_EQ(status_of("patch", id), std::nullopt);
  EXPECT_EQ(status_of("patch", 23), S::ACKNOWLEDGED);
  EXPECT_EQ(status_of("package", 33), S::ACKNOWLEDGED);
  EXPECT_EQ(results().size(), 6u);
}

// A report the server does not answer: the row stays, is reported again in the report pass
// and in later cycles, and the reboot waits for the accepted report.
TEST_F(DeploymentCycleTest, AnUnansweredReportKeepsTheRowAndDoesNotReboot) {
  static const std::string kMark = "PATCH IS NOT APPLICABLE DUE TO DEPENDENCY NOT RESOLVED.";
  server.on("POST", kResult, Reply::text(500, "busy"));
  store_row({.id = 29, .status = S::NOT_APPLICABLE});
  store_row({.id = 30, .status = S::EXECUTE_SUCCESS, .reboot = "REBOOT"});
  cycle();
  EXPECT_EQ(status_of("patch", 29), S::NOT_APPLICABLE);
  EXPECT_EQ(status_of("patch", 30), S::EXECUTE_SUCCESS);
  EXPECT_TRUE(programs.calls("shutdown").empty());
  // Row 29 stops the work pass; the report pass tries it again, then row 30. The
  // not-applicable text goes in once however often the report is tried.
  std::vector<long long> reported;
  for (const auto& body : results()) {
    const long long id = body["commandId"].get<long long>();
    if (reported.empty() || reported.back() != id) reported.push_back(id);
    if (id == 29) {
      EXPECT_EQ(body["result"], kMark);
    }
  }
  EXPECT_EQ(reported, (std::vector<long long>{29, 30}));

  server.on("POST", kResult, Reply::json(200, {{"status", "ok"}}));
  server.clear_requests();
  cycle();
  EXPECT_EQ(status_of("patch", 29), S::ACKNOWLEDGED);
  EXPECT_EQ(status_of("patch", 30), S::ACKNOWLEDGED);
  EXPECT_EQ(results().at(0)["result"], kMark);
  EXPECT_EQ(programs.calls("shutdown"), (std::vector<std::vector<std::string>>{{"-r", "now"}}));
  EXPECT_TRUE(contains(deployment_log(), "NotApplicable command 29 acknowledge"));
}

// The reboot runs only once ACKNOWLEDGED is stored; otherwise every boot would report and
// reboot again.
TEST_F(DeploymentCycleTest, NoRebootWhenTheAcknowledgementIsNotStored) {
  store_row({.id = 40, .status = S::EXECUTE_SUCCESS, .reboot = "REBOOT"});
  server.on("POST", kResult, [](const Request&) {
    foundation::db_service::delete_deployment(40, "patch");
    return Reply::json(200, {{"status", "ok"}});
  });
  cycle();
  EXPECT_TRUE(programs.calls("shutdown").empty());
  EXPECT_TRUE(contains(error_log(), "Command 40 could not be stored as acknowledged"));
  EXPECT_FALSE(contains(deployment_log(), "Reboot Policy found."));
}

// After a reboot was issued no further installer starts in that cycle.
TEST_F(DeploymentCycleTest, NoInstallAfterARebootWasIssued) {
  install_with(true);
  deployment_hooks.execute_asset_commands = [](auto&, auto&, auto&, double, auto&) {
    ADD_FAILURE() << "a list ran while the machine goes down";
    return true;
  };
  store_row({.id = 50, .status = S::EXECUTE_SUCCESS, .reboot = "SHUTDOWN"});
  store_row({.id = 51, .files = json::array({{"/f.deb", 0}})});
  store_row({.kind = "assetConfig", .id = 52});
  cycle();
  EXPECT_EQ(programs.calls("shutdown"), (std::vector<std::vector<std::string>>{{"-P", "now"}}));
  EXPECT_TRUE(installed.empty());
  EXPECT_EQ(status_of("patch", 51), S::DOWNLOAD_SUCCESS);
  EXPECT_EQ(status_of("assetConfig", 52), S::DOWNLOAD_SUCCESS);
  deployment_hooks.execute_asset_commands = nullptr;
  cycle();  // the next cycle (after a shutdown that did not happen) installs
  EXPECT_EQ(installed, (std::vector<std::string>{"51 /f.deb"}));
}

// An error escaping an installer is a failed install, reported with the error's text.
TEST_F(DeploymentCycleTest, AnInstallErrorIsAFailedInstall) {
  auto throwing = [](model::Agent&, model::Deployment&, const std::string&, auto&&...) -> bool {
    throw std::runtime_error("dpkg lock held");
  };
  steps.deploy_linux_patch = throwing;
  steps.deploy_package = throwing;
  store_row({.id = 60, .files = json::array({{"/f.deb", 0}})});
  store_row({.kind = "package", .id = 61, .files = json::array({{"/g.deb", 0}})});
  cycle();
  EXPECT_EQ(status_of("patch", 60), S::ACKNOWLEDGED);
  EXPECT_EQ(status_of("package", 61), S::ACKNOWLEDGED);
  ASSERT_EQ(results().size(), 2u);
  for (const auto& body : results()) {
    EXPECT_EQ(body["success"], false);
    EXPECT_EQ(body["result"], "dpkg lock held");
  }
  EXPECT_TRUE(contains(error_log(), "Failed to deploy linux patch commandid : 60"));
  EXPECT_TRUE(contains(error_log(), "Failed to deploy package commandid : 61"));
}

// A file set with gaps after a failed fetch: the first entry with a path is installed; none
// is an empty set, which fails unless the platform answers with its package-check summary.
TEST_F(DeploymentCycleTest, FileSetsWithGaps) {
  install_with(true);
  steps.get_pkg_result = [](model::Patch&) { return std::string("3 OF 3 OK"); };
  struct Case {
    const char* platform;
    const char* kind;
    json files;
    std::vector<std::string> installed;
    bool success;
    std::string result;
  } cases[] = {
      {"unix_ubuntu", "patch", json::array({{nullptr, 0}, {"/b.deb", 0}, {"/c.deb", 0}}),
       {"/b.deb"}, true, "SUCCESS"},
      {"unix_ubuntu", "patch", json::array({{nullptr, 0}}), {}, false,
       "EMPTY INSTALLABLE FILE SET."},
      {"unix_ubuntu", "package", json::array({{nullptr, 0}, {"/k.deb", 0}}), {"/k.deb"}, true,
       "SUCCESS"},
      {"unix_ubuntu", "package", json::array(), {}, false, "EMPTY INSTALLABLE FILE SET."},
      {"unix_red_hat", "patch", json::array({{nullptr, 0}}), {}, true, "3 OF 3 OK"},
      {"unix_open_suse", "patch", json::array(), {}, true, "3 OF 3 OK"},
      {"unix_centos", "patch", json::array(), {}, false, "EMPTY INSTALLABLE FILE SET."},
  };
  long long id = 70;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + " " + c.kind + " " + c.files.dump());
    ctx().set_osplatform(c.platform);
    installed.clear();
    server.clear_requests();
    store_row({.kind = c.kind, .id = ++id, .files = c.files});
    cycle();
    std::vector<std::string> expected;
    for (const auto& path : c.installed) expected.push_back(std::to_string(id) + " " + path);
    EXPECT_EQ(installed, expected);
    ASSERT_EQ(results().size(), 1u);
    EXPECT_EQ(results()[0]["success"], c.success);
    EXPECT_EQ(results()[0]["result"], c.result);
  }
}

TEST_F(DeploymentCycleTest, AClosedWindowWaitsAndSaysSo) {
  install_with(true);
  store_row({.id = 80, .days = nullptr, .files = json::array({{"/f.deb", 0}})});
  store_row({.kind = "package", .id = 81, .days = json::array({"MONDAY"}),
             .files = json::array({{"/f.deb", 0}})});
  ::testing::internal::CaptureStdout();
  cycle();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_of(out, "execute task window not match.\n"), 2u);
  EXPECT_EQ(calls(), (std::vector<std::string>{state(80), state(81)}));
  EXPECT_EQ(status_of("patch", 80), S::DOWNLOAD_SUCCESS);
  EXPECT_TRUE(installed.empty());
}

TEST_F(DeploymentCycleTest, AStartUpRowIsUntouchedLongAfterBoot) {
  install_with(true);
  store_row({.id = 85, .initiate = "SYSTEM_STARTUP", .files = json::array({{"/f.deb", 0}})});
  store_row({.id = 86, .status = S::EXECUTE_SUCCESS, .initiate = "SYSTEM_STARTUP"});
  booted_at("2027-01-15 07:45");  // 15 minutes ago
  cycle();
  EXPECT_EQ(calls(), (std::vector<std::string>{state(85), state(86)}));
  EXPECT_EQ(status_of("patch", 86), S::EXECUTE_SUCCESS);
  booted_at("2027-01-15 07:46");
  cycle();
  EXPECT_EQ(installed, (std::vector<std::string>{"85 /f.deb"}));
  EXPECT_EQ(status_of("patch", 86), S::ACKNOWLEDGED);
}

// What a download's outcome and verdict make of a received patch row.
TEST_F(DeploymentCycleTest, DownloadVerdictsOfAReceivedPatch) {
  struct Case {
    const char* platform;
    bool downloaded;
    std::optional<DependencyResult> verdict;
    json days;
    std::optional<S> after;
    std::vector<std::string> sent;  // after the state query
  } cases[] = {
      {"unix_ubuntu", true, std::nullopt, json::array({"FRIDAY"}), S::DOWNLOAD_SUCCESS, {}},
      {"unix_rocky_linux", true, std::nullopt, json::array({"FRIDAY"}), S::RESOLVE_DEPENDENCY,
       {"POST /api/agent/command/update/status/{}?commandState=RESOLVING_DEPENDENCY"}},
      {"unix_ubuntu", false, DependencyResult::Missing, json::array({"FRIDAY"}),
       S::ACKNOWLEDGED, {"POST /api/agent/command/result"}},
      {"unix_ubuntu", false, DependencyResult::NotApplicable, json::array({"FRIDAY"}),
       S::ACKNOWLEDGED, {"POST /api/agent/command/result"}},
      {"unix_ubuntu", false, DependencyResult::NotApplicable, nullptr, S::WAIT_NOT_APPLICABLE,
       {}},
      {"unix_ubuntu", false, DependencyResult::Installed, json::array({"FRIDAY"}),
       S::DOWNLOAD_SUCCESS, {}},
      {"unix_ubuntu", false, DependencyResult::PackageNotFound, json::array({"FRIDAY"}),
       S::ACKNOWLEDGED, {"POST /api/agent/command/result"}},
      // macOS carries no verdict: nothing stored, the next cycle downloads again.
      {"mac", false, std::nullopt, json::array({"FRIDAY"}), S::RECEIVED, {}},
  };
  long long id = 200;
  std::vector<json> bodies;
  for (const auto& c : cases) {
    ++id;
    SCOPED_TRACE(std::string(c.platform) + " verdict " +
                 (c.verdict ? std::string(foundation::constants::name(*c.verdict)) : "none"));
    ctx().set_osplatform(c.platform);
    steps.download = [&c](model::Agent&, model::Patch& row) {
      row.patch_status = c.verdict;
      return c.downloaded;
    };
    server.clear_requests();
    store_row({.id = id, .status = S::RECEIVED, .days = c.days});
    cycle();
    std::vector<std::string> expected{state(id)};
    for (std::string s : c.sent) {
      if (auto at = s.find("{}"); at != std::string::npos) s.replace(at, 2, std::to_string(id));
      expected.push_back(s);
    }
    EXPECT_EQ(calls(), expected);
    EXPECT_EQ(status_of("patch", id), c.after);
    for (const auto& body : results()) bodies.push_back(body);
    foundation::db_service::delete_deployment(id, "patch");
  }
  // The texts each verdict reported.
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0]["result"], "FILE DOWNLOAD FAIL.");
  EXPECT_EQ(bodies[1]["result"],
            "FILE DOWNLOAD FAIL.,PATCH IS NOT APPLICABLE DUE TO DEPENDENCY NOT RESOLVED.");
  EXPECT_EQ(bodies[1]["notApplicable"], true);
  EXPECT_EQ(bodies[2]["result"], "FILE DOWNLOAD FAIL.,PACKAGE NOT FOUND.");
  EXPECT_TRUE(contains(error_log(), "Failed to deploy linux patch commandid : 208"));
  EXPECT_TRUE(contains(deployment_log(), "Deployment status for command 205 set to "
                                         "CommandStatus.WAIT_NOT_APPLICABLE"));
}

// Dependency resolution: six tries with the counter of 5, then the download counts as failed.
TEST_F(DeploymentCycleTest, DependencyResolutionGetsSixTries) {
  int tries = 0;
  deployment_hooks.resolve_dependency = [&](model::Agent&, model::Patch&) {
    ++tries;
    return false;
  };
  store_row({.id = 90, .status = S::RESOLVE_DEPENDENCY});
  for (int i = 0; i < 6; ++i) cycle();
  EXPECT_EQ(tries, 6);
  EXPECT_EQ(status_of("patch", 90), S::ACKNOWLEDGED);
  ASSERT_EQ(results().size(), 1u);
  EXPECT_EQ(results()[0]["result"], "FAILED DOWNLOADING DEPENDENCY FILE(S).");
  EXPECT_TRUE(contains(deployment_log(), "deployment status : CommandStatus.RESOLVE_DEPENDENCY "
                                         "updated to db"));
}

// Installers that are not wired in keep their rows waiting instead of failing them.
TEST_F(DeploymentCycleTest, RowsWaitForInstallersThatAreNotThere) {
  store_row({.id = 95, .files = json::array({{"/f.deb", 0}})});
  store_row({.kind = "package", .id = 96, .files = json::array({{"/f.deb", 0}})});
  store_row({.kind = "package", .id = 97, .status = S::RECEIVED});
  store_row({.kind = "assetConfig", .id = 98});
  cycle();
  EXPECT_EQ(calls(), (std::vector<std::string>{state(95), state(96), state(97), state(98)}));
  EXPECT_EQ(status_of("patch", 95), S::DOWNLOAD_SUCCESS);
  EXPECT_EQ(status_of("package", 96), S::DOWNLOAD_SUCCESS);
  EXPECT_EQ(status_of("package", 97), S::RECEIVED);
  EXPECT_EQ(status_of("assetConfig", 98), S::DOWNLOAD_SUCCESS);
}

// A patch with a product type on Linux installs nothing and is reported as successful.
TEST_F(DeploymentCycleTest, AProductTypeOnLinuxInstallsNothing) {
  install_with(true);
  store_row({.id = 99, .files = json::array({{"/f.deb", 0}}), .product_type = "Firmware"});
  cycle();
  EXPECT_TRUE(installed.empty());
  EXPECT_EQ(results().at(0)["success"], true);
  EXPECT_TRUE(contains(deployment_log(), "product type : Firmware\r\n\tFileset : "
                                         "[[\"/f.deb\", 0]]."));
  EXPECT_TRUE(contains(deployment_log(), "product type found for OS : unix_ubuntu."));
}

// The record that an install is under way is on disk while the installer runs, and gone
// once its outcome is stored.
TEST_F(DeploymentCycleTest, AnInstallIsRecordedAsUnderWayWhileItRuns) {
  for (const std::string kind : {"patch", "package"}) {
    SCOPED_TRACE(kind);
    const long long id = kind == "patch" ? 70 : 71;
    const std::string record = home.path() + "swresource/." + std::to_string(id) + ".install-started";
    bool seen = false;
    auto install = [&](model::Agent&, model::Deployment& row, const std::string&, auto&&...) {
      seen = std::filesystem::is_regular_file(record);
      EXPECT_EQ(status_of(kind, row.command_id), S::DOWNLOAD_SUCCESS);
      ps::add_result(row, "SUCCESS");
      return true;
    };
    steps.deploy_linux_patch = install;
    steps.deploy_package = install;
    store_row({.kind = kind, .id = id, .files = json::array({{make_folder(id) + "/file.deb", 0}})});
    cycle();
    EXPECT_TRUE(seen) << "no record while the installer ran";
    EXPECT_FALSE(std::filesystem::exists(record)) << "the record outlived the stored outcome";
    EXPECT_EQ(status_of(kind, id), S::ACKNOWLEDGED);
  }
}

// A row whose install was under way when the agent died is not installed again: the installed
// check decides where there is one, otherwise it is a failed attempt, reported once.
TEST_F(DeploymentCycleTest, AnInterruptedInstallIsJudgedAndNeverRunAgain) {
  struct Case {
    const char* name;
    std::string kind;
    int check;  // -1 no installed check, 0 none for this file, 1 installed, 2 not installed
    bool success;
    std::string result;
  };
  const Case cases[] = {
      {"no check at all", "package", -1, false,
       "Install interrupted by an agent stop; not run again."},
      {"no check for the file", "patch", 0, false,
       "Install interrupted by an agent stop; not run again."},
      {"installed meanwhile", "patch", 1, true, "SUCCESS."},
      {"installed meanwhile (package)", "package", 1, true, "SUCCESS."},
      {"not installed", "package", 2, false,
       "Install interrupted by an agent stop; the package is not installed."},
  };
  long long id = 80;
  install_with(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    installed.clear();
    ++id;
    if (c.check < 0) {
      steps.installed_check = nullptr;
    } else {
      steps.installed_check = [&c](model::Agent&, model::Deployment& row,
                                                   const std::string&,
                                                   auto&&) -> std::optional<bool> {
        if (c.check == 0) return std::nullopt;
        if (c.check == 1) ps::add_result(row, "SUCCESS.");
        return c.check == 1;
      };
    }
    const std::string folder = make_folder(id);
    // Outside its window too: no installer runs, so nothing waits for one.
    store_row({.kind = c.kind,
               .id = id,
               .days = json::array({"MONDAY"}),
               .files = json::array({{folder + "/file.deb", 0}})});
    const std::string record = home.path() + "swresource/." + std::to_string(id) + ".install-started";
    write_file(record, "1\n");
    cycle();
    EXPECT_TRUE(installed.empty()) << "the installer ran again";
    ASSERT_EQ(results().size(), 1u);
    EXPECT_EQ(results()[0]["success"], c.success);
    EXPECT_EQ(results()[0]["result"], c.result);
    EXPECT_EQ(status_of(c.kind, id), S::ACKNOWLEDGED);
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_TRUE(contains(deployment_log(), "Install of command " + std::to_string(id) +
                                               " was under way when the agent stopped"));
    cycle();  // cleaned up, never installed
    EXPECT_TRUE(installed.empty());
    EXPECT_EQ(results().size(), 1u) << "reported once";
  }
}

// With retries left, an interrupted install is one failed attempt, counted like any other.
TEST_F(DeploymentCycleTest, AnInterruptedInstallUsesOneRetry) {
  install_with(true);
  store_row({.id = 90, .retry_count = 2, .files = json::array({{make_folder(90) + "/file.deb", 0}})});
  write_file(home.path() + "swresource/.90.install-started", "1\n");
  cycle();
  EXPECT_TRUE(installed.empty());
  ASSERT_EQ(retries().size(), 1u);
  EXPECT_EQ(retries()[0]["retryCount"], 1);
  EXPECT_TRUE(results().empty());
  EXPECT_EQ(stored("patch", 90)->attempt, 1);
  EXPECT_EQ(status_of("patch", 90), S::EXECUTE_FAILED);
}

// A download cut short by a stop request leaves the row as it was stored: nothing reported.
TEST_F(DeploymentCycleTest, AStoppedDownloadLeavesTheRowReceived) {
  auto stopped = [](model::Agent&, model::Deployment&) -> bool {
    throw ps::DownloadStopped("download of vlc.deb stopped");
  };
  steps.download = stopped;
  steps.download_package_files = stopped;
  store_row({.id = 95, .status = S::RECEIVED});
  store_row({.kind = "package", .id = 96, .status = S::RECEIVED});
  cycle();
  EXPECT_EQ(status_of("patch", 95), S::RECEIVED);
  EXPECT_EQ(status_of("package", 96), S::RECEIVED);
  EXPECT_TRUE(results().empty());
  EXPECT_TRUE(retries().empty());
  EXPECT_FALSE(contains(error_log(), "Failed to deploy"));
  EXPECT_TRUE(contains(deployment_log(), "Download of command 96 stopped"));
}


// Where the job lock is released for a transfer, the download works on a snapshot of the
// context and a copy of the row; afterwards the row is read again, so one cancelled
// meanwhile is neither installed nor kept, and the pass ends there: a row the refresh
// removed meanwhile is not reported from what was read before the transfer.
TEST_F(DeploymentCycleTest, ATransferWithoutTheLockReadsTheRowAgain) {
  namespace db = foundation::db_service;
  struct Case {
    std::string kind;
    bool cancelled;  // the row being fetched is removed during the transfer
    std::string platform = "unix_ubuntu";
  };
  long long id = 200;
  install_with(true);
  for (const Case& c : {Case{"patch", false}, Case{"package", false}, Case{"patch", true},
                        Case{"package", true}, Case{"patch", true, "unix_centos"}}) {
    SCOPED_TRACE(c.kind + (c.cancelled ? " cancelled on " : " on ") + c.platform);
    ctx().set_osplatform(c.platform);
    server.clear_requests();
    installed.clear();
    const long long fetched = id += 10, done = id + 1;
    bool unlocked = false;
    const model::Agent* used = nullptr;
    auto fetch = [&](model::Agent& context, model::Deployment& row) {
      EXPECT_TRUE(unlocked) << "fetched under the lock";
      used = &context;
      row.file_install_result = json::array({{make_folder(row.command_id) + "/file.deb", 0}});
      return true;
    };
    steps.download = fetch;
    steps.download_package_files = fetch;
    steps.unlocked = [&](const std::function<void()>& transfer) {
      unlocked = true;
      transfer();
      unlocked = false;
      // What a refresh may do meanwhile: cancel commands.
      db::delete_deployment(done, c.kind);
      if (c.cancelled) db::delete_deployment(fetched, c.kind);
    };
    store_row({.kind = c.kind, .id = fetched, .status = S::RECEIVED});
    store_row({.kind = c.kind, .id = done, .status = S::EXECUTE_SUCCESS});
    cycle();
    EXPECT_NE(used, &ctx()) << "the transfer read the one context";
    EXPECT_TRUE(results().empty()) << "a row removed during the transfer was reported";
    EXPECT_TRUE(installed.empty());
    if (c.cancelled) {
      EXPECT_FALSE(status_of(c.kind, fetched));
      EXPECT_FALSE(folder_exists(fetched)) << "a cancelled row's files stayed";
      for (const auto& call : calls())
        EXPECT_FALSE(contains(call, "update/status/" + std::to_string(fetched)))
            << "a cancelled row went on: " << call;
    } else {
      EXPECT_EQ(status_of(c.kind, fetched), S::DOWNLOAD_SUCCESS);
      EXPECT_EQ(ps::get_file_set(*stored(c.kind, fetched)).size(), 1u);
      cycle();
      EXPECT_EQ(installed.size(), 1u);
    }
  }
}

// A stop during an install stores nothing (its outcome may not be known yet); the installer
// records its exit status beside the install record, and the next start reports by it,
// without running the installer again.
TEST_F(DeploymentCycleTest, AnInstallCutShortByAStopIsJudgedByItsRecordedExitStatus) {
  struct Case {
    int exit;
    bool success;
    std::string result;
  };
  steps.deploy_package = ps::deploy_package;
  long long id = 300;
  for (const Case& c : {Case{0, true, "SUCCESS"},
                        Case{3, false, "Process exited with exit code : 3"}}) {
    SCOPED_TRACE(c.exit);
    server.clear_requests();
    const std::string name = std::to_string(++id);
    const std::string folder = home.path() + "swresource/" + name;
    const std::string runs = folder + ".runs";
    write_file(folder + "/setup.sh",
               "echo run >> '" + runs + "'\nsleep 1\nexit " + std::to_string(c.exit) + "\n", 0755);
    store_row({.kind = "package", .id = id, .files = json::array({{folder + "/setup.sh", 0}})});
    // The wrapper notes the installer's process id as it starts: the stop comes then.
    const std::string pid_file = home.path() + "swresource/." + name + ".install-pid";
    std::thread stopper([&] {
      for (int n = 0; n < 2000 && !std::filesystem::exists(pid_file); ++n)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      foundation::request_stop();
    });
    cycle();
    stopper.join();
    EXPECT_EQ(status_of("package", id), S::DOWNLOAD_SUCCESS) << "an outcome stored at a stop";
    EXPECT_TRUE(results().empty());
    foundation::clear_stop_request();

    cycle();  // the next start
    EXPECT_EQ(read_lines(runs).size(), 1u) << "the installer ran again";
    ASSERT_EQ(results().size(), 1u);
    EXPECT_EQ(results()[0]["success"], c.success);
    EXPECT_EQ(results()[0]["result"], c.result);
    EXPECT_FALSE(std::filesystem::exists(pid_file)) << "the record outlived the outcome";
  }
}

// A stop that comes before the installer starts (here while the state IN_PROGRESS is posted,
// the install record written after it): nothing ran, so the next start installs it, once,
// instead of reporting it interrupted.
TEST_F(DeploymentCycleTest, AStopBeforeTheInstallerStartsLeavesTheInstallForTheNextStart) {
  steps.deploy_package = ps::deploy_package;
  const long long id = 330;
  const std::string folder = home.path() + "swresource/330";
  const std::string runs = folder + ".runs";
  write_file(folder + "/setup.sh", "echo run >> '" + runs + "'\n", 0755);
  store_row({.kind = "package", .id = id, .files = json::array({{folder + "/setup.sh", 0}})});
  server.on("POST", "/api/agent/command/update/status/330", [](const auto&) {
    foundation::request_stop();
    return agent::testing::Reply::json(200, json::object());
  });
  cycle();
  EXPECT_FALSE(std::filesystem::exists(runs)) << "an installer started after the stop";
  EXPECT_EQ(status_of("package", id), S::DOWNLOAD_SUCCESS) << "an outcome stored at a stop";
  EXPECT_TRUE(results().empty());
  foundation::clear_stop_request();

  server.on("POST", "/api/agent/command/update/status/330",
            agent::testing::Reply::json(200, json::object()));
  cycle();  // the next start
  EXPECT_EQ(read_lines(runs).size(), 1u);
  ASSERT_EQ(results().size(), 1u);
  EXPECT_EQ(results()[0]["success"], true) << results()[0].dump();
}

// A kill while the server takes the state IN_PROGRESS: the next start must find no install
// record, or it would report as interrupted an install that never began.
TEST_F(DeploymentCycleTest, NoInstallRecordStandsWhileTheStateInProgressIsPosted) {
  install_with(true);
  long long id = 340;
  for (const std::string kind : {"patch", "package"}) {
    SCOPED_TRACE(kind);
    installed.clear();
    const std::string name = std::to_string(++id);
    const std::string record = home.path() + "swresource/." + name + ".install-started";
    bool record_stood = true;
    server.on("POST", "/api/agent/command/update/status/" + name, [&](const auto&) {
      record_stood = std::filesystem::exists(record);
      return agent::testing::Reply::json(200, json::object());
    });
    store_row({.kind = kind, .id = id, .files = json::array({{make_folder(id) + "/file.deb", 0}})});
    cycle();
    EXPECT_FALSE(record_stood);
    EXPECT_EQ(installed.size(), 1u);
  }
}

// A record left by an earlier command of the same id (its outcome stored, the files of its
// record not removed) neither stops a new install nor answers for it.
TEST_F(DeploymentCycleTest, ALeftoverRecordOfAnEarlierCommandDoesNotJudgeANewOne) {
  install_with(true);
  auto fetch = [this](model::Agent&, model::Deployment& row) {
    row.file_install_result = json::array({{make_folder(row.command_id) + "/file.deb", 0}});
    return true;
  };
  steps.download = fetch;
  steps.download_package_files = fetch;
  long long id = 320;
  for (const std::string kind : {"patch", "package"}) {
    SCOPED_TRACE(kind);
    installed.clear();
    server.clear_requests();
    const std::string record = home.path() + "swresource/." + std::to_string(++id) + ".install-";
    write_file(record + "started", "1\n");
    write_file(record + "status", "3\n");
    store_row({.kind = kind, .id = id, .status = S::RECEIVED});
    cycle();  // fetched
    cycle();  // installed
    EXPECT_EQ(installed.size(), 1u) << "the new install counted as interrupted";
    ASSERT_EQ(results().size(), 1u);
    EXPECT_EQ(results()[0]["success"], true);
  }
}

// An installer the agent left running when it was killed: the restarted agent waits for it
// and reports by its exit status, without running it again.
TEST_F(DeploymentCycleTest, ARestartedAgentWaitsForTheInstallerItLeftRunning) {
  const long long id = 330;
  const std::string name = std::to_string(id);
  const std::string folder = make_folder(id);
  store_row({.kind = "package", .id = id, .files = json::array({{folder + "/file.deb", 0}})});
  const std::string record = home.path() + "swresource/." + name + ".install-";
  write_file(record + "started", fmt::format("{}\n", foundation::now_seconds()));
  // What the killed agent had started: the installer in its wrapper, still running.
  std::thread left_running([&] {
    const ps::ScopedInstallerRecord scope(
        {.status_file = record + "status", .pid_file = record + "pid"});
    foundation::ProcessOptions options;
    const auto line = ps::recorded_line("sleep 1; exit 0", options);
    foundation::run_shell_result(line, options);
  });
  for (int n = 0; n < 2000 && !std::filesystem::exists(record + "pid"); ++n)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  install_with(true);
  cycle();
  left_running.join();
  EXPECT_TRUE(installed.empty()) << "the installer ran again";
  ASSERT_EQ(results().size(), 1u);
  EXPECT_EQ(results()[0]["success"], true) << "not waited for";
  EXPECT_TRUE(contains(deployment_log(), "Waiting at most"));
}

// A pass over an empty store leaves the cycle idle (reading nothing) until a row is written:
// the row stored next is seen by the next pass, and a pass that empties the store makes the
// cycle idle again.
TEST_F(DeploymentCycleTest, AnEmptyStoreLeavesTheCycleIdleUntilARowIsWritten) {
  cycle();
  EXPECT_TRUE(ps::deployment_pass_idle());
  install_with(true);
  store_row({.id = 340, .files = json::array({{make_folder(340) + "/file.deb", 0}})});
  EXPECT_FALSE(ps::deployment_pass_idle()) << "a stored row left the cycle idle";
  cycle();  // installed and reported
  EXPECT_EQ(installed.size(), 1u);
  EXPECT_FALSE(ps::deployment_pass_idle());
  cycle();  // cleaned up
  EXPECT_FALSE(status_of("patch", 340));
  cycle();  // finds the store empty
  EXPECT_TRUE(ps::deployment_pass_idle());
}

}  // namespace
}  // namespace agent::testing
