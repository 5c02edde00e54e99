// From the refresh answer to the final report: commands taken in by the refresh cycle, files
// served by the fake server, installed by the real dpkg and judged by the real rpm in the
// sandboxed databases, reported through the deployment cycle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mainApp/command_manager.hpp"
#include "patchService/Deployment.hpp"
#include "support/deployment_fixture.hpp"
#include "patchService/installers.hpp"
#include "patchService/package_sandbox.hpp"

namespace agent::patchService {
namespace {

using agent::testing::CommandStatus;
using agent::testing::DeploymentFixture;
using agent::testing::PackageSandbox;
using agent::testing::read_file;
using agent::testing::Reply;
using agent::testing::RowSpec;
using foundation::json;
using ::testing::HasSubstr;

// Drives whole deployments end to end. A command is placed in the fake server's refresh answer and
// taken in by the command manager. The deployment service is then cycled until the command's
// stored row disappears, and the result POSTs for that command id are collected. The fixture owns
// a PackageSandbox rooted in the test home, so the real dpkg and rpm work on private databases
// while fakes record each call. A test calls take_in before run_until_done. Reports are filtered
// by commandId, so two commands in one test keep their reports apart.
class EndToEnd : public DeploymentFixture {
 protected:
  // The sandbox is built from the home path that DeploymentFixture provides, because the base
  // class is constructed before this member.
  EndToEnd() : sandbox(home.path()) {}

  // The refresh answer lists the one command; the refresh cycle takes it in.
  void take_in(const json& command) {
    // The answer carries an agentId and a one-element commandList. start_command_manager reads it
    // through refresh_hooks; the tests then expect a stored row in RECEIVED state.
    answer_refresh({{"agentId", 57}, {"commandList", json::array({command})}});
    mainApp::start_command_manager(ctx(), refresh_hooks);
  }

  // Builds the command from RowSpec and points its fileset at one server reference. Patches and
  // packages read different fileset keys, so the key is chosen by kind: "patch" writes
  // patch.installable.fileset, and any other kind writes packages.installable.fileset.
  json command_for(const std::string& kind, long long id, const std::string& action,
                   const std::string& reference) {
    json command = agent::testing::deployment_command(RowSpec{.kind = kind, .id = id});
    json& props = command["commandTarget"]["commandProps"];
    props["command.action"] = action;
    props[kind == "patch" ? "patch.installable.fileset" : "packages.installable.fileset"] =
        json::array({reference});
    return command;
  }

  // Cycles until the row is gone (at most a few); the reports it sent.
  std::vector<json> run_until_done(const std::string& kind, long long id) {
    // Each pass is one deployment_service call, and the loop stops as soon as status_of finds no
    // row. Five is only an upper bound, so a row that never finishes fails the expectation below
    // instead of looping.
    for (int i = 0; i < 5 && status_of(kind, id); ++i) deployment_service(ctx(), deployment_hooks);
    EXPECT_FALSE(status_of(kind, id)) << "row " << id << " still stored";
    std::vector<json> reports;
    // Every result POST the fake server received is scanned, and only bodies whose commandId
    // equals id are kept. A body without commandId yields a null json, which never equals the
    // number.
    for (const auto& body : bodies("POST", "/api/agent/command/result"))
      if (body.value("commandId", json()) == id) reports.push_back(body);
    return reports;
  }

  // Counts dpkg calls that carry -i anywhere among their arguments. Comparing the count before and
  // after a deployment shows whether an install ran.
  size_t dpkg_installs() {
    size_t n = 0;
    for (const auto& call : sandbox.fakes.calls("dpkg"))
      for (const auto& arg : call)
        if (arg == "-i") ++n;
    return n;
  }

  PackageSandbox sandbox;
};

TEST_F(EndToEnd, PackageDebIsInstalledThenUninstalled) {
  const std::string deb = sandbox.build_deb("zz-app", "1.2-1", "zz-app_1.2-1_all.deb");
  // The command references /files/..., and the fake server answers the same name under
  // /api/files/..., which is where the download goes.
  server.on("GET", "/api/files/zz-app_1.2-1_all.deb", Reply::file(read_file(deb), "zz-app.deb"));

  take_in(command_for("package", 501, "INSTALL", "/files/zz-app_1.2-1_all.deb"));
  ASSERT_EQ(status_of("package", 501), CommandStatus::RECEIVED);
  auto reports = run_until_done("package", 501);
  EXPECT_EQ(sandbox.deb_status("zz-app"), "install ok installed");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["success"], true);
  EXPECT_EQ(reports[0]["result"], "SUCCESS");
  // Once the row is finished, the command's working folder is gone as well.
  EXPECT_FALSE(folder_exists(501));

  // The uninstall reuses the same file reference. Afterwards dpkg has no status line for zz-app,
  // so the expected status is empty.
  take_in(command_for("package", 502, "UNINSTALL", "/files/zz-app_1.2-1_all.deb"));
  reports = run_until_done("package", 502);
  EXPECT_EQ(sandbox.deb_status("zz-app"), "");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["success"], true);
}

TEST_F(EndToEnd, PatchAlreadyInstalledAtANewerVersionRunsNoInstaller) {
  // Version 2.0-1 is installed before the count is taken. The offered 1.5-1 is older, so the patch
  // succeeds with the higher-version message and no further dpkg -i appears.
  sandbox.dpkg("-i " + sandbox.build_deb("zz-lib", "2.0-1", "zz-lib-installed.deb"));
  const size_t installs_before = dpkg_installs();
  const std::string offered = sandbox.build_deb("zz-lib", "1.5-1", "zz-lib_1.5-1_all.deb");
  server.on("GET", "/api/files/zz-lib_1.5-1_all.deb", Reply::file(read_file(offered), "x"));

  take_in(command_for("patch", 601, "INSTALL", "/files/zz-lib_1.5-1_all.deb"));
  auto reports = run_until_done("patch", 601);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["success"], true);
  EXPECT_EQ(reports[0]["result"], "SUCCESS - Higher version of package already installed.");
  EXPECT_EQ(dpkg_installs(), installs_before);
}

TEST_F(EndToEnd, PatchWithNothingToFetchSucceedsWithThePackageSummary) {
  // zz-have 2.0 release 1 goes into the rpm database, so one case finds an installed package and
  // the other finds none.
  sandbox.rpm("-i " + PackageSandbox::quote(sandbox.build_rpm("zz-have", "2.0", "1")));
  struct Case {
    const char* platform;
    long long id;
    const char* file;
    json info;
    const char* summary;
  };
  const Case cases[] = {
      {"unix_suse", 701, "zz-none-1.0-1.noarch.rpm",
       {{"name", "zz-none"}, {"version", "1.0"}, {"release", "1"}}, "Package zz-none not installed."},
      {"unix_open_suse", 702, "zz-have-1.5-1.noarch.rpm",
       {{"name", "zz-have"}, {"version", "1.5"}, {"release", "1"}},
       "Package zz-have installed version 2.0 release 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    ctx().set_osplatform(c.platform);
    json command = command_for("patch", c.id, "INSTALL", std::string("/files/") + c.file);
    // urlpkginfo maps the file name to the package's name, version and release. In both cases the
    // result is a summary of the rpm state, and no GET for the file reaches the server.
    command["commandTarget"]["commandProps"]["patch.urlpkginfo"] = {{c.file, c.info}};
    take_in(command);
    auto reports = run_until_done("patch", c.id);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["success"], true);
    EXPECT_EQ(reports[0]["result"], c.summary);
    EXPECT_FALSE(reports[0].contains("notApplicable"));
    EXPECT_EQ(server.count("GET", std::string("/api/files/") + c.file), 0u);
  }
  // The absent zz-none leaves "package not found" in the deployment log.
  EXPECT_THAT(deployment_log(), HasSubstr("package not found"));
}

}  // namespace
}  // namespace agent::patchService
