// Dependency resolution on the Red Hat family: the package manager's answers as a table, the
// dependency fetch against the fake server, and the installed-version check with the real rpm
// against a database in the test folder.
//
// yum and dnf do not exist here. The sample answers below follow the layout yum 3 (CentOS 7)
// and dnf 4 (Red Hat 8) print for "install --assumeno --downloadonly", cut to the lines that
// matter; a fake "sudo" runs its arguments and a fake "yum" prints the sample.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "centos/centos_repo_service.hpp"
#include "foundation/constants.hpp"
#include "foundation/process.hpp"
#include "foundation/rest_client.hpp"
#include "support/fake_server.hpp"
#include "support/test_env.hpp"

namespace agent::centos {
namespace {

using agent::testing::FakePrograms;
using agent::testing::FakeServer;
using agent::testing::FakeTime;
using agent::testing::read_file;
using agent::testing::Reply;
using agent::testing::Request;
using agent::testing::TempDir;
using agent::testing::TempHome;
using agent::testing::write_file;
using foundation::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// This is a yum 3 answer holding both "will be an update" lines and summary sections. The parser
// prefers the update lines, so the openssl package from the Updating section's local file and make
// from the dependencies section do not end up in the list.
constexpr char kYum3Update[] =
    "Loaded plugins: fastestmirror\n"
    "Resolving Dependencies\n"
    "--> Running transaction check\n"
    "---> Package openssl.x86_64 1:1.0.2k-19.el7 will be updated\n"
    "---> Package openssl.x86_64 1:1.0.2k-21.el7_9 will be an update\n"
    "--> Processing Dependency: openssl-libs(x86-64) = 1:1.0.2k-21.el7_9 for package: "
    "1:openssl-1.0.2k-21.el7_9.x86_64\n"
    "---> Package openssl-libs.x86_64 1:1.0.2k-19.el7 will be updated\n"
    "---> Package openssl-libs.x86_64 1:1.0.2k-21.el7_9 will be an update\n"
    "--> Finished Dependency Resolution\n"
    "\n"
    "Dependencies Resolved\n"
    "\n"
    "================================================================================\n"
    " Package        Arch     Version              Repository                   Size\n"
    "================================================================================\n"
    "Updating:\n"
    " openssl        x86_64   1:1.0.2k-21.el7_9    /openssl-1.0.2k-21.el7_9.x86_64  1.5 M\n"
    "Installing dependencies:\n"
    " make           x86_64   1:3.82-24.el7        base-zntv                    421 k\n"
    "\n"
    "Transaction Summary\n"
    "================================================================================\n"
    "Exiting on user command\n";

// A dnf answer that has an Installing dependencies section. Only that section's package is
// expected from it, even though an Upgrading section is also present.
constexpr char kDnfWithDependencies[] =
    "Dependencies resolved.\n"
    "================================================================================\n"
    " Package                  Arch    Version                    Repository    Size\n"
    "================================================================================\n"
    "Upgrading:\n"
    " openssl                  x86_64  1:1.1.1k-7.el8_6           @commandline 709 k\n"
    " openssl-libs             x86_64  1:1.1.1k-7.el8_6           baseos-zntv  1.5 M\n"
    "Installing dependencies:\n"
    " crypto-policies-scripts  noarch  20211116-1.gitae470d6.el8  baseos-zntv   83 k\n"
    "\n"
    "Transaction Summary\n"
    "================================================================================\n"
    "Install  1 Package\n"
    "Upgrade  2 Packages\n"
    "\n"
    "Operation aborted.\n";

// A dnf answer with only an Upgrading section. Both rows are expected from it, including the one
// whose repository is @commandline.
constexpr char kDnfUpgradeOnly[] =
    "Dependencies resolved.\n"
    "================================================================================\n"
    " Package          Arch     Version              Repository          Size\n"
    "================================================================================\n"
    "Upgrading:\n"
    " openssl          x86_64   1:1.1.1k-7.el8_6     @commandline       709 k\n"
    " openssl-libs     x86_64   1:1.1.1k-7.el8_6     baseos-zntv        1.5 M\n"
    "\n"
    "Transaction Summary\n"
    "================================================================================\n"
    "Upgrade  2 Packages\n";

// File names are built as name-version-release.arch.rpm with the epoch dropped. For example,
// openssl, x86_64 and 1:1.1.1k-7.el8_6 give "openssl-1.1.1k-7.el8_6.x86_64.rpm", while
// crypto-policies-scripts, which has no epoch, keeps its version unchanged.
TEST(DependencyParsers, FileListByWhatTheAnswerHolds) {
  struct Case {
    const char* what;
    std::string output;
    std::vector<std::string> names;
  } cases[] = {
      {"update lines win over a section", kYum3Update,
       {"openssl-1.0.2k-21.el7_9.x86_64.rpm", "openssl-libs-1.0.2k-21.el7_9.x86_64.rpm"}},
      {"installing dependencies section", kDnfWithDependencies,
       {"crypto-policies-scripts-20211116-1.gitae470d6.el8.noarch.rpm"}},
      {"upgrading section", kDnfUpgradeOnly,
       {"openssl-1.1.1k-7.el8_6.x86_64.rpm", "openssl-libs-1.1.1k-7.el8_6.x86_64.rpm"}},
      {"nothing to do", "Dependencies resolved.\nNothing to do.\nComplete!\n", {}},
      {"windows line ends", "Upgrading:\r\n a  noarch  1-1  r  1 k\r\nTransaction Summary\r\n",
       {"a-1-1.noarch.rpm"}},
  };
  // The "nothing to do" case gives an empty list rather than an error. The "windows line ends"
  // case shows that carriage returns are stripped before the columns are split.
  for (const auto& c : cases) EXPECT_EQ(get_parsed_file_list(c.output), c.names) << c.what;
}

// A section must be closed by "Transaction Summary"; without that line, the parsers throw
// std::runtime_error.
TEST(DependencyParsers, SectionWithoutTransactionSummaryFails) {
  const std::string cut = "Upgrading:\n openssl  x86_64  1:1.1.1k-7.el8_6  @commandline  709 k\n";
  EXPECT_THROW(get_parsed_upgrading(cut), std::runtime_error);
  EXPECT_THROW(get_parsed_installing_dependencies("Installing dependencies:\n a b c d\n"),
               std::runtime_error);
  // Text that has no Upgrading section at all gives an empty list, not a throw.
  EXPECT_THAT(get_parsed_upgrading("Installing dependencies:\n a b c d\n"), IsEmpty());
}

// The name and architecture are split at the last dot of the package field, and the epoch before
// ":" is removed.
TEST(DependencyParsers, UpdateLineGivesTheFileNameWithoutEpoch) {
  EXPECT_EQ(get_parsed_file_name("---> Package openssl.x86_64 1:1.0.2k-21.el7_9 will be an update"),
            "openssl-1.0.2k-21.el7_9.x86_64.rpm");
  // Because the split is at the last dot, a name containing dots survives: "python3.6.x86_64"
  // gives the name python3.6 and the architecture x86_64.
  EXPECT_EQ(get_parsed_file_name("---> Package python3.6.x86_64 3.6.8-1.el7 will be an update"),
            "python3.6-3.6.8-1.el7.x86_64.rpm");
  EXPECT_THROW(get_parsed_file_name("will be an update"), std::runtime_error);
}

// A name is refused when it is empty, "." or "..", or contains a slash, so every accepted name
// stays inside the patch folder.
TEST(DependencyFileNames, UnsafeNamesAreRefused) {
  for (const char* name : {"", ".", "..", "a/b.rpm", "../x.rpm"})
    EXPECT_FALSE(is_safe_file_name(name)) << name;
  // The explicit length 7 keeps the embedded NUL inside the string; a name with a NUL is refused
  // as well.
  EXPECT_FALSE(is_safe_file_name(std::string("a\0b.rpm", 7)));
  EXPECT_TRUE(is_safe_file_name("openssl-libs-1.1.1k-7.el8_6.x86_64.rpm"));
}

// ---- Resolution and fetch against the fake server ---------------------------------------------

class Resolve : public ::testing::Test {
 protected:
  // Five-second time-outs keep failed calls short. The patch folder of command 12 is created empty
  // before each test.
  void SetUp() override {
    foundation::rest_client::set_timeouts({5s, 5s, 5s});
    auto& ctx = home.agent();
    ctx.set_serverurl(server.api_url());
    ctx.set_ca_bundle(server.ca_pem_path());
    // The token the agent already holds differs from the one the server grants. This lets the
    // tests see that the fetch requests and sends a fresh token.
    ctx.set_token("Bearer held-token");
    server.grant_token("fresh-token");
    ctx.set_agentid("57");
    ctx.set_osplatform("unix_red_hat");
    ctx.set_allow_direct_download(false);
    deploy.command_id = 12;
    deploy.file_server_url = json(server.api_url() + "/agent/linux/dependency/file");
    folder = foundation::constants::get_patch_dir(ctx, 12);
    fs::create_directories(folder);
    // The fake sudo simply runs its arguments, so a call made through sudo reaches the fake yum or
    // rpm.
    programs.add_script("sudo", "exec \"$@\"");
    // Each fetch is answered with bytes that name the requested file, so a test can tell which
    // file was written to which path.
    server.on("POST", "/api/agent/linux/dependency/file", [](const Request& r) {
      return Reply::file("rpm bytes of " + r.json_body()["fileName"].get<std::string>(), "x.rpm");
    });
  }
  // The default time-outs are restored after each test, so the 5 s values do not carry over into
  // other suites.
  void TearDown() override { foundation::rest_client::set_timeouts({}); }
  // The default status is 1, as with --assumeno, so the resolver has to read the answer even
  // though yum failed.
  void yum_prints(const std::string& output, int status = 1) { programs.add("yum", output, status); }
  std::vector<Request> fetches(const std::string& path = "/api/agent/linux/dependency/file") {
    return server.requests("POST", path);
  }

  TempHome home;
  FakeTime time;
  FakeServer server;
  FakePrograms programs;
  model::Patch deploy;
  std::string folder;
};

// The patch file is already in the folder, so only the missing openssl-libs is fetched, and the
// file already present is left untouched.
TEST_F(Resolve, WithoutInternetFetchesOnlyTheMissingFilesWithTheToken) {
  yum_prints(kDnfUpgradeOnly);
  write_file(folder + "/openssl-1.1.1k-7.el8_6.x86_64.rpm", "the patch");
  ASSERT_TRUE(resolve_dependency(home.agent(), deploy));

  auto calls = programs.calls("yum");
  ASSERT_EQ(calls.size(), 1u);
  // Without internet, yum sees only the repositories ending in "-zntv" and only downloads into the
  // patch folder.
  EXPECT_THAT(calls[0], ElementsAre("install", "--assumeno", "--downloadonly",
                                    "--downloaddir=" + folder, "--disablerepo=*",
                                    "--enablerepo=*-zntv", folder + "/openssl-1.1.1k-7.el8_6.x86_64.rpm"));
  auto requests = fetches();
  ASSERT_EQ(requests.size(), 1u);
  // The agent id "57" is sent as a JSON number, together with the platform and the file name.
  EXPECT_EQ(requests[0].body,
            "{\"agentId\": 57, \"osPlatform\": \"unix_red_hat\", "
            "\"fileName\": \"openssl-libs-1.1.1k-7.el8_6.x86_64.rpm\"}");
  // The fetch carries the token that was just granted, and that token never appears in any log.
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer fresh-token");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(read_file(folder + "/openssl-libs-1.1.1k-7.el8_6.x86_64.rpm"),
            "rpm bytes of openssl-libs-1.1.1k-7.el8_6.x86_64.rpm");
  EXPECT_EQ(read_file(folder + "/openssl-1.1.1k-7.el8_6.x86_64.rpm"), "the patch");
  EXPECT_THAT(home.all_logs(), ::testing::Not(HasSubstr("fresh-token")));
}

// The Authorization header is sent only to the management server's agent path. A public path on
// the same host, and the same server reached under another host name, get no header.
TEST_F(Resolve, TokenGoesOnlyToTheManagementServerAndNeverToPublicUrls) {
  yum_prints(kDnfUpgradeOnly);
  struct Case {
    std::string url;
    std::string path;
    bool authorized;
  } cases[] = {
      // Stored JSON text keeps its quotes; they are removed before the call.
      {"\"" + server.api_url() + "/agent/linux/dependency/file\"", "/api/agent/linux/dependency/file", true},
      {server.api_url() + "/public/dependency/file", "/api/public/dependency/file", false},
      // Same server, named differently: not the management server's host.
      {"https://localhost:" + std::to_string(server.port()) + "/files/dep", "/files/dep", false},
  };
  for (const auto& c : cases) {
    server.on("POST", c.path, Reply::file("bytes", "x.rpm"));
    server.clear_requests();
    fs::remove_all(folder);
    fs::create_directories(folder);
    deploy.file_server_url = json(c.url);
    EXPECT_TRUE(resolve_dependency(home.agent(), deploy)) << c.url;
    auto requests = fetches(c.path);
    // Each case expects two fetches: the folder is emptied first, so both files from the dnf
    // answer are missing.
    ASSERT_EQ(requests.size(), 2u) << c.url;
    for (const auto& r : requests) {
      EXPECT_EQ(r.has_header("Authorization"), c.authorized) << c.url;
      if (!c.authorized) {
        EXPECT_THAT(r.header("Host"), ::testing::Not(::testing::Eq("127.0.0.1")));
      }
    }
  }
}

// One failed fetch makes the whole result false, but the remaining files are still fetched. The
// failed file is not written, and the server's reply text appears in the error log.
TEST_F(Resolve, OneFailedFetchGivesFalseWhileTheOthersAreStillFetched) {
  yum_prints(kYum3Update);
  server.on("POST", "/api/agent/linux/dependency/file", [](const Request& r) {
    const std::string name = r.json_body()["fileName"];
    // "openssl-1" matches openssl-1.0.2k but not openssl-libs, so exactly one of the two fetches
    // fails.
    if (name.starts_with("openssl-1")) return Reply::text(500, "no such file");
    return Reply::file("bytes of " + name, "x.rpm");
  });
  EXPECT_FALSE(resolve_dependency(home.agent(), deploy));
  EXPECT_EQ(fetches().size(), 2u);
  EXPECT_FALSE(fs::exists(folder + "/openssl-1.0.2k-21.el7_9.x86_64.rpm"));
  EXPECT_EQ(read_file(folder + "/openssl-libs-1.0.2k-21.el7_9.x86_64.rpm"),
            "bytes of openssl-libs-1.0.2k-21.el7_9.x86_64.rpm");
  EXPECT_THAT(home.log("error.log"), HasSubstr("failed to send dependency file to server as no such file"));
}

// A 429 answer, even one with a retry-after header, is tried three times in total; then the fetch
// returns false and writes no file.
TEST_F(Resolve, RateLimitedFetchStopsAfterThreeAttempts) {
  server.on("POST", "/api/agent/linux/dependency/file",
            Reply::text(429, "slow down").with_header("X-Zentrova-Rate-Limit-Retry-After-Seconds", "7"));
  EXPECT_FALSE(get_file_from_server_and_save(home.agent(), "a-1-1.noarch.rpm", deploy));
  EXPECT_EQ(fetches().size(), 3u);
  EXPECT_FALSE(fs::exists(folder + "/a-1-1.noarch.rpm"));
}

// With its folder gone, the downloaded file cannot be written. This counts as a failure after a
// single request, with no retry.
TEST_F(Resolve, FetchThatCannotBeWrittenIsAFailure) {
  fs::remove_all(folder);
  EXPECT_FALSE(get_file_from_server_and_save(home.agent(), "a-1-1.noarch.rpm", deploy));
  EXPECT_EQ(fetches().size(), 1u);
  EXPECT_THAT(home.log("error.log"), HasSubstr("Error while writing dependency file "));
}

// The parser throws on the unclosed section; this is treated as a failed attempt, and nothing is
// fetched.
TEST_F(Resolve, AnswerWithoutTransactionSummaryCountsAsAFailedAttempt) {
  yum_prints("Upgrading:\n openssl  x86_64  1:1.1.1k-7.el8_6  @commandline  709 k\n");
  EXPECT_FALSE(resolve_dependency(home.agent(), deploy));
  EXPECT_TRUE(fetches().empty());
}

// A package name containing path parts is refused before any fetch, and the refusal is logged.
TEST_F(Resolve, NamesThatLeaveTheFolderAreRefusedAndNothingIsFetched) {
  yum_prints("---> Package ../../../etc/cron.d/x.x86_64 1-1 will be an update\n");
  EXPECT_FALSE(resolve_dependency(home.agent(), deploy));
  EXPECT_TRUE(fetches().empty());
  EXPECT_THAT(home.log("deployment.log"), HasSubstr("Refused dependency file name"));
}

// With direct download on CentOS, yum runs once against the normal repositories. Its failure still
// gives true, and there are no server fetches and no retry waits.
TEST_F(Resolve, WithInternetOnCentosRunsYumOnceEvenWhenItFails) {
  home.agent().set_osplatform("unix_centos");
  home.agent().set_allow_direct_download(true);
  yum_prints("Error: Nothing to do\n", 1);
  EXPECT_TRUE(resolve_dependency(home.agent(), deploy));
  auto calls = programs.calls("yum");
  ASSERT_EQ(calls.size(), 1u);
  // The package argument is the folder's "*.rpm" glob, passed to yum as it stands.
  EXPECT_THAT(calls[0], ElementsAre("install", "--downloadonly", "--downloaddir=" + folder,
                                    folder + "/*.rpm"));
  EXPECT_TRUE(fetches().empty());
  EXPECT_TRUE(time.sleeps().empty());
}

// ---- Installed version with the real rpm --------------------------------------------------------

class InstalledVersion : public ::testing::Test {
 protected:
  // A real noarch package, zndemo-1.2-3.el8, is built with rpmbuild. It is then recorded only in a
  // database inside the sandbox (--justdb), so nothing is installed on the host. This is done once
  // per suite and needs rpmbuild and rpm to be present.
  static void SetUpTestSuite() {
    // The sandbox is held by a static raw pointer because it must outlive the tests;
    // TearDownTestSuite deletes it.
    sandbox_ = new TempDir;
    const std::string top = *sandbox_ / "build";
    write_file(*sandbox_ / "demo.spec",
               "Name: zndemo\nVersion: 1.2\nRelease: 3.el8\nSummary: scan test\nLicense: MIT\n"
               "BuildArch: noarch\n%description\nscan test\n%files\n");
    auto built = foundation::run_shell(
        "rpmbuild -bb --nodeps --define " + foundation::shell_quote("_topdir " + top) + " --define " +
            foundation::shell_quote("_rpmdir " + (*sandbox_ / "out")) + " " +
            foundation::shell_quote(*sandbox_ / "demo.spec") +
            " && rpm --dbpath " + foundation::shell_quote(*sandbox_ / "rpmdb") + " --initdb" +
            " && rpm --dbpath " + foundation::shell_quote(*sandbox_ / "rpmdb") +
            " -i --justdb --nodeps " + foundation::shell_quote(*sandbox_ / "out/noarch/zndemo-1.2-3.el8.noarch.rpm"),
        {.timeout_seconds = 120});
    ASSERT_TRUE(built && built->status == 0) << (built ? built->out + built->err : "not started");
  }
  static void TearDownTestSuite() {
    delete sandbox_;
    sandbox_ = nullptr;
  }
  // The fake rpm forwards every call to /usr/bin/rpm pointed at the sandbox database, so queries
  // see only zndemo.
  void SetUp() override {
    // The real rpm, pointed at the test's database.
    programs.add_script("rpm", "exec /usr/bin/rpm --dbpath " +
                                   foundation::shell_quote(*sandbox_ / "rpmdb") + " \"$@\"");
  }

  static TempDir* sandbox_;
  TempHome home;
  FakePrograms programs;
};
TempDir* InstalledVersion::sandbox_ = nullptr;

// The return codes are: 0 when the same version is installed, 1 when the installed one is newer
// than the file, -1 when the file is newer, and -2 when the package is not installed or the name
// cannot be read. For example, epoch 1 in "1:1.0-1" beats the installed 1.2-3, which has no epoch,
// so that case gives -1.
TEST_F(InstalledVersion, ComparesTheInstalledPackageWithTheFile) {
  struct Case {
    const char* file;
    int expected;
  } cases[] = {
      {"zndemo-1.2-3.el8.noarch.rpm", 0},  {"zndemo-1.2-2.el8.noarch.rpm", 1},
      {"zndemo-1.3-1.el8.noarch.rpm", -1}, {"zndemo-1:1.0-1.el8.noarch.rpm", -1},
      {"absent-1.0-1.noarch.rpm", -2},     {"no-architecture", -2},
      // Options of rpm, not names: "-a" would list zndemo and pass for a newer version.
      {"-a-0.1-1.noarch.rpm", -2},         {"--all-0.1-1.noarch.rpm", -2},
  };
  // A name starting with "-" must not reach rpm as an option; all such cases give -2.
  for (const auto& c : cases) EXPECT_EQ(check_patch_version_installed(c.file), c.expected) << c.file;
  EXPECT_THAT(home.log("deployment.log"), HasSubstr("Error while checking patch installed: no-architecture"));
}

// Shell characters in the name must not run: the marker file stays absent.
TEST_F(InstalledVersion, PackageNameReachesRpmAsOneQuotedArgument) {
  const std::string marker = home.file("ran");
  const std::string file = "x;touch${IFS}" + marker + "-1.0-1.noarch.rpm";
  EXPECT_EQ(check_patch_version_installed(file), -2);
  EXPECT_FALSE(fs::exists(marker));
  auto calls = programs.calls("rpm");
  ASSERT_EQ(calls.size(), 1u);
  // rpm is called exactly once, with "-q" and the whole package name, everything before the
  // version, as one argument.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"-q", "x;touch${IFS}" + marker}));
}

}  // namespace
}  // namespace agent::centos
