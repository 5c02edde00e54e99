// The deployment cycle's macOS branches against the fake server: failed downloads counted
// down, and the operating-system upgrade from the installer package to the report, with the
// real macOS installers wired in as the entry module wires them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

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

constexpr char kResult[] = "/api/agent/command/result";
const std::string kPassword = "upgrade-pa55";
const std::string kPasswordFile = "{\"p\":\"dXBncmFkZS1wYTU1\"}";

class MacCycle : public DeploymentFixture {
 protected:
  MacCycle() {
    ctx().set_osplatform("mac");
  }
  void cycle() { ps::deployment_service(ctx(), deployment_hooks, steps); }
  std::vector<json> results() const { return bodies("POST", kResult); }

  // InstallAssistant.pkg in the command folder, an installer that places the upgrade
  // application, and the password application answering with the password.
  std::string prepare_upgrade(long long id, const std::string& password_file) {
    const std::string folder = home.path() + "swresource/" + std::to_string(id);
    write_file(folder + "/InstallAssistant.pkg", "pkg");
    const std::string app = foundation::system_path("/Applications/Install macOS Sonoma.app");
    programs.add_script("sudo", "exec \"$@\"");
    programs.add_script(
        "installer", "mkdir -p " + shell_quote(app + "/Contents/Resources") +
                         "\nprintf '#!/bin/sh\\ncat > %s\\n' " + shell_quote(shell_quote(app + "/stdin")) +
                         " > " + shell_quote(app + "/Contents/Resources/startosinstall") +
                         "\nchmod 755 " + shell_quote(app + "/Contents/Resources/startosinstall") +
                         "\necho 'installer: Package name is Install macOS Sonoma'"
                         "\necho 'installer: Installing at base path /'");
    programs.add("stat", "alice\n");
    const std::string where = foundation::system_path(
        "/Users/alice/Library/Containers/com.zentrova.VadoduvoZer.VadoduvoZer/Data/Documents");
    write_file(foundation::system_path(ps::kPasswordProgram),
               "#!/bin/sh\nmkdir -p " + shell_quote(where) + "\nprintf '%s' " +
                   shell_quote(password_file) + " > " + shell_quote(where + "/pass.log") + "\n",
               0755);
    return app;
  }
};

TEST_F(MacCycle, FailedDownloadIsTriedWhileAttemptsLastThenFails) {
  int downloads = 0;
  steps.download = [&](model::Agent&, model::Patch&) {
    ++downloads;
    return false;
  };
  store_row({.id = 301, .status = S::RECEIVED});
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
  store_row({.id = id, .files = json::array({{assistant, 0}}),
             .product_type = "macosversionupdate"});
  cycle();
  EXPECT_EQ(read_file(app + "/stdin"), kPassword);
  ASSERT_EQ(results().size(), 1u);
  EXPECT_EQ(results()[0]["success"], true);
  EXPECT_EQ(results()[0]["result"], "SUCCESS,SUCCESS");
  EXPECT_THAT(home.all_logs(), Not(HasSubstr(kPassword)));
  for (const auto& request : server.requests()) EXPECT_THAT(request.body, Not(HasSubstr(kPassword)));
}

TEST_F(MacCycle, UnreadablePasswordFailsTheUpgradeWithoutItsText) {
  const long long id = 305;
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

}  // namespace
}  // namespace agent::testing
