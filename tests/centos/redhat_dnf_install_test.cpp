// The Red Hat family install path against the real dnf (what yum is on Red Hat 8 and later) and
// the real rpm, with packages built by rpmbuild. "yum" first on PATH runs dnf in its own mount
// and network namespace: tmpfs over the machine's rpm and dnf state, --installroot in the test
// folder, so dnf's database is the sandbox rpm's (the installed check reads the same one) and
// the only repository is a local one in the test folder. Output and exit codes are dnf's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "centos/centos_repo_service.hpp"
#include "foundation/constants.hpp"
#include "foundation/process.hpp"
#include "foundation/rest_client.hpp"
#include "patchService/Deployment.hpp"
#include "patchService/installers.hpp"
#include "patchService/linux_deploy.hpp"
#include "patchService/package_sandbox.hpp"
#include "support/fake_server.hpp"
#include "support/test_env.hpp"

namespace agent::patchService {
namespace {

namespace fs = std::filesystem;
namespace c = foundation::constants;
using agent::testing::FakeServer;
using agent::testing::PackageSandbox;
using agent::testing::read_file;
using agent::testing::Reply;
using agent::testing::TempDir;
using agent::testing::TempHome;
using agent::testing::write_file;
using foundation::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// zz-lib; zz-app, which needs zz-lib; zz-needs, which needs a package nobody provides.
const char* const kPackages[][2] = {
    {"zz-lib", ""}, {"zz-app", "Requires: zz-lib >= 1.0\n"}, {"zz-needs", "Requires: zz-absent\n"}};

std::string rpm_file(const std::string& name) { return name + "-1.0-1.noarch.rpm"; }

class RealDnf : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    built_ = std::make_unique<TempDir>();
    const std::string top = built_->path() + "top";
    for (const auto& [name, requires_line] : kPackages) {
      const std::string spec = top + "/" + name + ".spec";
      write_file(spec, std::string("Name: ") + name +
                           "\nVersion: 1.0\nRelease: 1\nSummary: test\nLicense: none\n"
                           "BuildArch: noarch\n" + requires_line +
                           "%description\ntest\n%install\nmkdir -p %{buildroot}/opt/" + name +
                           "\necho 1.0 > %{buildroot}/opt/" + name + "/v\n%files\n/opt/" + name +
                           "/v\n");
      // --nodeps: the check of build dependencies would open the machine's rpm database.
      PackageSandbox::run("rpmbuild -bb --quiet --nodeps --define " +
                          PackageSandbox::quote("_topdir " + top) +
                          " --define " + PackageSandbox::quote("_rpmdir " + top + "/out") +
                          " --define '_build_id_links none' " + PackageSandbox::quote(spec) +
                          " >/dev/null 2>&1");
    }
  }
  static void TearDownTestSuite() { built_.reset(); }
  static std::string built(const std::string& name) {
    return built_->path() + "top/out/noarch/" + rpm_file(name);
  }

  RealDnf() : sandbox(home.path()) {
    ctx().set_osplatform("unix_rocky_linux");
    ctx().set_allow_direct_download(false);
    row.command_id = 61;
    row.deploymentAction = c::DeployAction::INSTALL;
    folder = c::get_patch_dir(ctx(), row.command_id);
    fs::create_directories(folder);
    fs::create_directories(root() + "etc/yum.repos.d");
    sandbox.fakes.add_script("yum", yum_script());
  }
  ~RealDnf() override {
    foundation::rest_client::set_timeouts({});
  }

  void SetUp() override {
    if (!fs::exists("/usr/bin/dnf")) FAIL() << "dnf is missing: scripts/install-deps.sh installs it";
    auto probe = foundation::run_shell("unshare -m -n true", {.timeout_seconds = 30});
    if (!probe || probe->status != 0) GTEST_SKIP() << "no mount and network namespace here";
  }

  model::Agent& ctx() { return home.agent(); }
  // dnf's installroot is the sandbox rpm's root: one database for both.
  std::string root() const { return sandbox.rpm_root() + "/"; }

  // Nothing of the machine's rpm or dnf state is reachable, and there is no network.
  std::string yum_script() const {
    const std::string hide =
        "mount --make-rprivate / || exit 97\n"
        "for d in /var/lib/rpm /var/lib/dnf /var/cache/dnf /var/cache/yum /etc/dnf "
        "/etc/yum.repos.d; do\n"
        "  if [ -d \"$d\" ]; then mount -t tmpfs -o size=8m tmpfs \"$d\" || exit 97; fi\n"
        "done\n"
        "root=\"$1\"; shift\n"
        "exec /usr/bin/dnf --installroot=\"$root\" --setopt=reposdir=\"$root/etc/yum.repos.d\" "
        "--releasever=9 \"$@\"\n";
    return "exec unshare -m -n /bin/sh -c " + PackageSandbox::quote(hide) + " yum " +
           PackageSandbox::quote(root()) + " \"$@\"";
  }

  void place(const std::string& name) {
    fs::copy_file(built(name), folder + "/" + rpm_file(name), fs::copy_options::overwrite_existing);
  }
  std::string installed(const std::string& name) const {
    return PackageSandbox::capture("/usr/bin/rpm --root=" + PackageSandbox::quote(sandbox.rpm_root()) +
                                   " -q " + name + " 2>/dev/null");
  }
  std::vector<std::vector<std::string>> yum_calls() const { return sandbox.fakes.calls("yum"); }

  static std::unique_ptr<TempDir> built_;
  TempHome home;
  PackageSandbox sandbox;
  model::Patch row;
  std::string folder;
};
std::unique_ptr<TempDir> RealDnf::built_;

TEST_F(RealDnf, InstallCommandInstallsThePatchWithItsDependencyFile) {
  place("zz-app");
  place("zz-lib");
  EXPECT_TRUE(deploy_linux_patch(ctx(), row, folder + "/" + rpm_file("zz-app"),
                                 centos::check_patch_version_installed));
  EXPECT_EQ(get_multi_result(row), "SUCCESS");
  EXPECT_EQ(installed("zz-app"), "zz-app-1.0-1.noarch\n");
  EXPECT_EQ(installed("zz-lib"), "zz-lib-1.0-1.noarch\n");
  ASSERT_EQ(yum_calls().size(), 1u);
  const auto call = yum_calls()[0];
  ASSERT_GE(call.size(), 2u);
  EXPECT_THAT(std::vector<std::string>(call.end() - 2, call.end()),
              ElementsAre(rpm_file("zz-app"), rpm_file("zz-lib")))
      << "the shell expanded *.rpm";
  EXPECT_TRUE(fs::exists(root() + "opt/zz-app/v")) << "files land in the installroot";

  // Installed now: the next deployment of it runs no installer.
  model::Patch again = row;
  again.multiple_result = json::array();
  EXPECT_TRUE(deploy_linux_patch(ctx(), again, folder + "/" + rpm_file("zz-app"),
                                 centos::check_patch_version_installed));
  EXPECT_EQ(get_multi_result(again), "SUCCESS - Package already installed.");
  EXPECT_EQ(yum_calls().size(), 1u);
}

TEST_F(RealDnf, SkipBrokenRerunIsJudgedByWhatIsInstalledAfterwards) {
  // dnf refuses the whole transaction and suggests --skip-broken; the rerun installs what it
  // can and exits 0 either way.
  struct Case {
    const char* patch;
    std::vector<const char*> beside;
    bool installed;
    const char* result;
  };
  const Case cases[] = {
      {"zz-lib", {"zz-needs"}, true, "SUCCESS."},
      {"zz-needs", {}, false, "Package not installed after --skip-broken run."},
  };
  long long id = 70;
  for (const Case& t : cases) {
    SCOPED_TRACE(t.patch);
    row.command_id = ++id;
    row.multiple_result = json::array();
    folder = c::get_patch_dir(ctx(), row.command_id);
    fs::create_directories(folder);
    place(t.patch);
    for (const char* other : t.beside) place(other);
    const size_t before = yum_calls().size();

    EXPECT_EQ(deploy_linux_patch(ctx(), row, folder + "/" + rpm_file(t.patch),
                                 centos::check_patch_version_installed), t.installed);
    EXPECT_EQ(get_multi_result(row), t.result);
    const auto calls = yum_calls();
    ASSERT_EQ(calls.size(), before + 2) << "the first run asked for --skip-broken";
    EXPECT_EQ(calls.back().back(), "--skip-broken");
    EXPECT_EQ(installed(t.patch), t.installed ? std::string(t.patch) + "-1.0-1.noarch\n"
                                              : "package " + std::string(t.patch) +
                                                    " is not installed\n");
    EXPECT_THAT(installed("zz-needs"), HasSubstr("not installed"));
  }
  EXPECT_THAT(home.log("deployment.log"), HasSubstr("Adding skip broken to command."));
}

TEST_F(RealDnf, DependencyResolutionFetchesWhatDnfSaysIsMissing) {
  // The server's repository (id ending in -zntv) holds zz-lib; zz-app in the folder needs it.
  const std::string repo = home.path() + "repo";
  fs::create_directories(repo);
  fs::copy_file(built("zz-lib"), repo + "/" + rpm_file("zz-lib"));
  PackageSandbox::run("createrepo_c -q " + PackageSandbox::quote(repo));
  write_file(root() + "etc/yum.repos.d/server-zntv.repo",
             "[local-zntv]\nname=server\nbaseurl=file://" + repo + "\ngpgcheck=0\nenabled=1\n");
  FakeServer server;
  foundation::rest_client::set_timeouts({5s, 5s, 5s});
  server.grant_token();
  ctx().set_serverurl(server.api_url());
  ctx().set_ca_bundle(server.ca_pem_path());
  ctx().set_agentid("57");
  ctx().set_osplatform("unix_red_hat");
  server.on("POST", "/api/agent/linux/dependency/file",
            Reply::file(read_file(built("zz-lib")), rpm_file("zz-lib")));
  row.file_server_url = json(server.api_url() + "/agent/linux/dependency/file");
  place("zz-app");

  EXPECT_TRUE(centos::resolve_dependency(ctx(), row));
  auto fetches = server.requests("POST", "/api/agent/linux/dependency/file");
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].json_body()["fileName"], rpm_file("zz-lib"));
  const auto calls = yum_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][0], "install");
  EXPECT_EQ(calls[0][1], "--assumeno") << "nothing installed or downloaded by the resolution";
  EXPECT_THAT(installed("zz-lib"), HasSubstr("not installed"));
  EXPECT_THAT(home.log("deployment.log"), HasSubstr("Installing dependencies:"));

  // The folder is complete now: the install command installs both.
  EXPECT_TRUE(deploy_linux_patch(ctx(), row, folder + "/" + rpm_file("zz-app"),
                                 centos::check_patch_version_installed));
  EXPECT_EQ(installed("zz-lib"), "zz-lib-1.0-1.noarch\n");

  // A folder with nothing in it (every file skipped as not applicable): dnf finds no file and
  // lists nothing, so the resolution is complete.
  model::Patch empty = row;
  empty.command_id = 62;
  fs::create_directories(c::get_patch_dir(ctx(), empty.command_id));
  EXPECT_TRUE(centos::resolve_dependency(ctx(), empty));
  EXPECT_EQ(server.requests("POST", "/api/agent/linux/dependency/file").size(), 1u);
}

}  // namespace
}  // namespace agent::patchService
