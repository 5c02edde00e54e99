// The deployment cycle's macOS branches against the fake server: failed downloads counted
// down, and the operating-system upgrade from the installer package to the report, with the
// real macOS installers wired in as the entry module wires them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "foundation/clock.hpp"
#include "foundation/db_helper/db_service.hpp"
#include "foundation/paths.hpp"
#include "foundation/process.hpp"
#include "patchService/Deployment.hpp"
#include "patchService/os_upgrade.hpp"
#include "support/deployment_fixture.hpp"

namespace agent::testing {
namespace {

namespace fs = std::filesystem;
namespace ps = patchService;
using foundation::shell_quote;
using S = CommandStatus;
using ::testing::HasSubstr;
using ::testing::Not;

// Route of the command-result posts; results() reads the JSON bodies posted here, one for each
// reported command.
constexpr char kResult[] = "/api/agent/command/result";
const std::string kPassword = "upgrade-pa55";
// The password application writes this text to pass.log. The successful upgrade expects
// startosinstall to receive exactly kPassword on stdin, so the agent turns this file's p field
// into that text.
const std::string kPasswordFile = "{\"p\":\"dXBncmFkZS1wYTU1\"}";

class MacCycle : public DeploymentFixture {
 protected:
  MacCycle() {
    // Set at construction, so every cycle in these tests takes the macOS branches.
    ctx().set_osplatform("mac");
  }
  // Runs one pass of the deployment service with the fixture's hooks and steps; tests call it
  // again to move a row through its states.
  void cycle() { ps::deployment_service(ctx(), deployment_hooks, steps); }
  std::vector<json> results() const { return bodies("POST", kResult); }

  // InstallAssistant.pkg in the command folder, an installer that places the upgrade
  // application, and the password application answering with the password.
  // then: shell lines startosinstall runs after reading the password.
  std::string prepare_upgrade(long long id, const std::string& password_file,
                              const std::string& then = "") {
    // The package goes in swresource/<id>, the folder that the stored rows' file lists point at.
    const std::string folder = home.path() + "swresource/" + std::to_string(id);
    write_file(folder + "/InstallAssistant.pkg", "pkg");
    const std::string app = foundation::system_path("/Applications/Install macOS Sonoma.app");
    // sudo only execs its arguments, so the installer and startosinstall run as written.
    programs.add_script("sudo", "exec \"$@\"");
    // The fake installer creates the upgrade application with a startosinstall script that saves
    // its stdin to app/stdin and then runs the then lines. The stdin path is quoted twice because
    // printf writes it into a script that the shell parses again.
    programs.add_script(
        "installer", "mkdir -p " + shell_quote(app + "/Contents/Resources") +
                         "\nprintf '#!/bin/sh\\ncat > %s\\n%s\\n' " +
                         shell_quote(shell_quote(app + "/stdin")) + " " + shell_quote(then) +
                         " > " + shell_quote(app + "/Contents/Resources/startosinstall") +
                         "\nchmod 755 " + shell_quote(app + "/Contents/Resources/startosinstall") +
                         "\necho 'installer: Package name is Install macOS Sonoma'"
                         "\necho 'installer: Installing at base path /'");
    // stat answers with the user name that the password location below is built from.
    programs.add("stat", "alice\n");
    const std::string where = foundation::system_path(
        "/Users/alice/Library/Containers/com.zentrova.VadoduvoZer.VadoduvoZer/Data/Documents");
    // The password application writes password_file into pass.log under that user's container, the
    // only place the password text is put for the agent to read.
    write_file(foundation::system_path(ps::kPasswordProgram),
               "#!/bin/sh\nmkdir -p " + shell_quote(where) + "\nprintf '%s' " +
                   shell_quote(password_file) + " > " + shell_quote(where + "/pass.log") + "\n",
               0755);
    return app;
  }
};

TEST_F(MacCycle, FailedDownloadIsTriedWhileAttemptsLastThenFails) {
  int downloads = 0;
  // Every download fails, so the row stays RECEIVED while attempt_counter falls.
  steps.download = [&](model::Agent&, model::Patch&) {
    ++downloads;
    return false;
  };
  store_row({.id = 301, .status = S::RECEIVED});
  // Five cycles count attempt_counter down from 4 to 0 without a report. The sixth download fails
  // with no attempts left, posts FILE DOWNLOAD FAIL. and moves the row to ACKNOWLEDGED, six
  // downloads in all.
  for (long long left = 4; left >= 0; --left) {
    cycle();
    auto row = stored("patch", 301);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, S::RECEIVED);
    EXPECT_EQ(row->attempt_counter, left);
  }
  EXPECT_TRUE(results().empty());
  cycle();
  EXPECT_EQ(downloads, 6);
  ASSERT_EQ(results().size(), 1u);
  EXPECT_EQ(results()[0]["success"], false);
  EXPECT_EQ(results()[0]["result"], "FILE DOWNLOAD FAIL.");
  EXPECT_EQ(status_of("patch", 301), S::ACKNOWLEDGED);
}

TEST_F(MacCycle, DownloadThatCompletesLaterGoesOn) {
  int downloads = 0;
  // The first download fails and the second succeeds, so the second cycle leaves the row at
  // DOWNLOAD_SUCCESS.
  steps.download = [&](model::Agent&, model::Patch&) { return ++downloads >= 2; };
  store_row({.id = 302, .status = S::RECEIVED});
  cycle();
  cycle();
  EXPECT_EQ(status_of("patch", 302), S::DOWNLOAD_SUCCESS);
}

TEST_F(MacCycle, UpgradeWithoutItsInstallerPackageFails) {
  // Every installer and the upgrade run through sudo.
  const std::string ran = home.file("sudo-ran");
  programs.add_script("sudo", "touch " + shell_quote(ran));
  // The only file is Other.pkg, so no InstallAssistant.pkg is found and the cycle reports failure
  // before any sudo call.
  store_row({.id = 303, .files = json::array({{"/x/Other.pkg", 0}}),
             .product_type = "macOSVersionUpdate"});
  cycle();  // installs and reports in one pass
  EXPECT_FALSE(fs::exists(ran)) << "an installer ran";
  ASSERT_EQ(results().size(), 1u);
  EXPECT_EQ(results()[0]["success"], false);
  EXPECT_EQ(results()[0]["result"], "InstallAssistant.pkg not found in the downloaded files.");
}

TEST_F(MacCycle, UpgradeRunsFromInstallerToReportWithThePasswordKeptOut) {
  const long long id = 304;
  const std::string app = prepare_upgrade(id, kPasswordFile);
  const std::string assistant = home.path() + "swresource/304/InstallAssistant.pkg";
  // The product type is lowercase here and mixed case in the earlier test, and both take the
  // upgrade path, so its match ignores case.
  store_row({.id = id, .files = json::array({{assistant, 0}}),
             .product_type = "macosversionupdate"});
  cycle();
  EXPECT_EQ(read_file(app + "/stdin"), kPassword);
  ASSERT_EQ(results().size(), 1u);
  EXPECT_EQ(results()[0]["success"], true);
  EXPECT_EQ(results()[0]["result"], "SUCCESS,SUCCESS");
  // The password must appear in no log and in no request body sent to the server.
  EXPECT_THAT(home.all_logs(), Not(HasSubstr(kPassword)));
  for (const auto& request : server.requests()) EXPECT_THAT(request.body, Not(HasSubstr(kPassword)));
}

TEST_F(MacCycle, UnreadablePasswordFailsTheUpgradeWithoutItsText) {
  const long long id = 305;
  // A p value ending in '!' cannot be turned into the password, so startosinstall never runs and
  // no stdin file appears.
  const std::string app = prepare_upgrade(id, "{\"p\":\"" + kPassword + "!\"}");
  store_row({.id = id,
             .files = json::array({{home.path() + "swresource/305/InstallAssistant.pkg", 0}}),
             .product_type = "macosversionupdate"});
  cycle();
  ASSERT_EQ(results().size(), 1u);
  EXPECT_EQ(results()[0]["success"], false);
  EXPECT_FALSE(fs::exists(app + "/stdin"));
  EXPECT_THAT(home.log("error.log"), HasSubstr("Error for product type : 'macosversionupdate' as "));
  EXPECT_THAT(home.all_logs(), Not(HasSubstr(kPassword)));
}

// The upgrade restarts the Mac before the agent learns its outcome (here: the stop comes
// while startosinstall runs). The next start judges it by the version then running against
// the one offered in the row's name, or else the one running when the upgrade started.
TEST_F(MacCycle, AnUpgradeCutShortByTheRestartIsJudgedByTheRunningVersion) {
  struct Case {
    const char* name;
    std::string patch_name;
    std::string before, after;
    bool success;
    std::string result;
  };
  // Each case gives sw_vers before and after the restart. A version in the row's name is the
  // target; otherwise the version must differ from the one before. An empty reading is reported as
  // an interrupted install that is not run again.
  const Case cases[] = {
      {"upgraded", "macOS Sonoma", "13.6.1", "14.2", true, "SUCCESS"},
      {"not upgraded", "macOS Sonoma", "13.6.1", "13.6.1", false,
       "The operating-system upgrade did not complete: the system runs version 13.6.1."},
      {"offered version reached", "macOS Sonoma 14.2", "13.6", "14.2", true, "SUCCESS"},
      {"short of the offered version", "macOS Sonoma 14.2", "13.6", "14.1", false,
       "The operating-system upgrade did not complete: the system runs version 14.1."},
      {"no version to read", "macOS Sonoma", "13.6", "", false,
       "Install interrupted by an agent stop; not run again."},
  };
  long long id = 400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    const std::string started = home.file("upgrade-started");
    // startosinstall touches started and then sleeps a second, so the stop arrives while it still
    // runs.
    const std::string app = prepare_upgrade(++id, kPasswordFile, "touch " + shell_quote(started) + "; sleep 1");
    // Stored through the intake with the case's name, then as the download left it.
    json command = deployment_command({.id = id, .product_type = "macosversionupdate"});
    command["commandTarget"]["commandProps"]["patch.name"] = c.patch_name;
    ASSERT_TRUE(foundation::db_service::save_patch_command(command));
    auto row = stored("patch", id);
    ASSERT_TRUE(row);
    // The row is set to the state a finished download leaves, with the package path in
    // file_install_result, so this cycle goes straight to the upgrade.
    row->status = S::DOWNLOAD_SUCCESS;
    row->file_install_result = json::array(
        {{home.path() + "swresource/" + std::to_string(id) + "/InstallAssistant.pkg", 0}});
    ASSERT_TRUE(foundation::db_service::update_deployment(id, *row, "patch"));
    programs.add("sw_vers", c.before + "\n");
    fs::remove(started);
    // Waits up to about 10 seconds (2000 × 5 ms) for startosinstall to start, then requests a stop
    // as the restart would.
    std::thread restart([&] {
      for (int n = 0; n < 2000 && !fs::exists(started); ++n)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      foundation::request_stop();
    });
    cycle();
    restart.join();
    // After the stop nothing is reported and the row stays DOWNLOAD_SUCCESS, leaving the outcome
    // to the next start.
    EXPECT_TRUE(results().empty()) << "reported before the restart";
    EXPECT_EQ(status_of("patch", id), S::DOWNLOAD_SUCCESS);
    // Cleared before the second cycle, which stands for the agent's next start.
    foundation::clear_stop_request();

    // An empty sw_vers output is the no-version case.
    programs.add("sw_vers", c.after.empty() ? "" : c.after + "\n");
    cycle();  // after the restart
    ASSERT_EQ(results().size(), 1u);
    EXPECT_EQ(results()[0]["success"], c.success);
    EXPECT_EQ(results()[0]["result"], c.result);
    // Removed so each case starts without the previous case's upgrade application.
    fs::remove_all(app);
  }
}

}  // namespace
}  // namespace agent::testing
