// A Debian scan end to end: real packages built with dpkg-deb and installed by the real dpkg
// into a root inside the test folder, the server's query run by the real apt through the shell
// against that database, and the server's latest list offering newer versions of some.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "foundation/process.hpp"
#include "foundation/rest_client.hpp"
#include "patchService/patch_scan.hpp"
#include "support/connect.hpp"
#include "support/fake_server.hpp"
#include "support/test_env.hpp"

namespace agent::patchService {
namespace {

using agent::testing::FakeServer;
using agent::testing::FakeTime;
using agent::testing::read_file;
using agent::testing::Reply;
using agent::testing::TempDir;
using agent::testing::TempHome;
using agent::testing::write_file;
using foundation::shell_quote;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

struct Package {
  const char* name;
  const char* version;
};

// Installed at these versions.
constexpr Package kInstalled[] = {
    {"zn-alpha", "1.0-1"}, {"zn-beta", "2:3.4-1"}, {"zn-gamma", "0.9~rc1-1"}, {"zn-delta", "1.5-2"}};

// The server's latest list: two newer alpha rows (the newest wins on Debian), an older beta
// (its epoch is lower), a newer gamma (the release candidate sorts first), an equal delta and a
// package that is not installed.
constexpr char kLatestList[] =
    "patchId,name,version,distribution,arch\n"
    "101,zn-alpha,1.0-2,bookworm,amd64\n"
    "102,zn-alpha,1.1-1,bookworm-security,amd64\n"
    "201,zn-beta,1:9.9-1,bookworm,amd64\n"
    "301,zn-gamma,0.9-1,bookworm,amd64\n"
    "401,zn-delta,1.5-2,bookworm,amd64\n"
    "501,zn-other,1.0-1,bookworm,amd64\n";

void run(const std::string& command) {
  auto result = foundation::run_shell(command, {.timeout_seconds = 120});
  ASSERT_TRUE(result) << command;
  ASSERT_EQ(result->status, 0) << command << "\n" << result->out << result->err;
}

// Builds each package with dpkg-deb and installs them all into sandbox/root with dpkg.
void install_packages(const TempDir& sandbox) {
  std::string debs;
  for (const auto& p : kInstalled) {
    const std::string dir = sandbox / (std::string("src/") + p.name);
    write_file(dir + "/DEBIAN/control",
               std::string("Package: ") + p.name + "\nVersion: " + p.version +
                   "\nArchitecture: amd64\nMaintainer: Test <test@example.com>\n"
                   "Description: scan test package\n");
    const std::string deb = sandbox / (std::string(p.name) + ".deb");
    run("dpkg-deb --build " + shell_quote(dir) + " " + shell_quote(deb) + " >/dev/null");
    debs += " " + shell_quote(deb);
  }
  std::filesystem::create_directories(sandbox / "root/var/lib/dpkg/updates");
  std::filesystem::create_directories(sandbox / "root/var/lib/dpkg/info");
  write_file(sandbox / "root/var/lib/dpkg/status", "");
  run("dpkg --root=" + shell_quote(sandbox / "root") +
      " --log=/dev/null --force-script-chrootless --force-not-root -i" + debs + " >/dev/null");
}

// apt's installed listing against the sandbox database only (no system lists, no sources).
std::string installed_query(const TempDir& sandbox) {
  std::filesystem::create_directories(sandbox / "apt/lists/partial");
  std::filesystem::create_directories(sandbox / "apt/cache");
  std::filesystem::create_directories(sandbox / "apt/sources.d");
  write_file(sandbox / "apt/sources.list", "");
  return "apt -o Dir::State::status=" + shell_quote(sandbox / "root/var/lib/dpkg/status") +
         " -o Dir::State::Lists=" + shell_quote(sandbox / "apt/lists") +
         " -o Dir::Cache=" + shell_quote(sandbox / "apt/cache") +
         " -o Dir::Etc::SourceList=" + shell_quote(sandbox / "apt/sources.list") +
         " -o Dir::Etc::SourceParts=" + shell_quote(sandbox / "apt/sources.d") +
         " list --installed 2>/dev/null";
}

TEST(ScanDebian, InstalledAndMissingReportsNameExactlyThePackagesOfTheSandbox) {
  TempDir sandbox;
  install_packages(sandbox);
  if (HasFatalFailure()) return;

  TempHome home;
  FakeTime time;
  FakeServer server;
  auto& ctx = home.agent();
  agent::testing::connect_agent(ctx, server);
  server.grant_token("scan-token");
  ctx.set_agentversion("3.1.0");
  ctx.set_activationcode("act-1");
  ctx.set_probe_address("127.0.0.1");
  ctx.set_osplatform("unix_debian");
  for (const char* path : {"/api/agent/patchScanStatus/57/IN_PROGRESS",
                           "/api/agent/patchScanStatus/57/SUCCESS",
                           "/api/agent/linux/installedPatches", "/api/agent/discoveredPatches"})
    server.on("POST", path, Reply::json(200, json::object()));
  server.on("GET", "/api/agent/linux/download/latestPackageInfo/57",
            Reply::file(kLatestList, "packageInfo.csv"));

  const json command = {
      {"id", 5},
      {"workType", "SCAN_PATCH"},
      {"commandTarget",
       {{"queries",
         {{{"name", "os"},
           {"ssh", {{{"class", "debian_installed_list"}, {"query", installed_query(sandbox)}}}}}}}}}};
  scan_patch(ctx, command);

  auto installed = server.requests("POST", "/api/agent/linux/installedPatches");
  ASSERT_EQ(installed.size(), 1u);
  const std::string listing = installed[0].json_body()["patchData"]["debian_installed_list"];
  EXPECT_EQ(listing,
            "Listing...\n"
            "zn-alpha/now 1.0-1 amd64 [installed,local]\n"
            "zn-beta/now 2:3.4-1 amd64 [installed,local]\n"
            "zn-delta/now 1.5-2 amd64 [installed,local]\n"
            "zn-gamma/now 0.9~rc1-1 amd64 [installed,local]\n");
  EXPECT_EQ(read_file(home.file("installed.csv")), listing);

  auto records = get_installed(ctx);
  ASSERT_EQ(records.size(), std::size(kInstalled));
  for (const auto& p : kInstalled) {
    auto found = std::find_if(records.begin(), records.end(),
                              [&](const linux_patch& r) { return r.name() == p.name; });
    ASSERT_NE(found, records.end()) << p.name;
    EXPECT_EQ(found->version(), p.version);
    EXPECT_EQ(found->arch(), "amd64");
  }

  auto discovered = server.requests("POST", "/api/agent/discoveredPatches");
  ASSERT_EQ(discovered.size(), 1u);
  EXPECT_EQ(discovered[0].json_body()["linuxMissingPatches"], json({102, 301}));
  EXPECT_EQ(server.count("POST", "/api/agent/patchScanStatus/57/SUCCESS"), 1u);
  EXPECT_THAT(home.all_logs(), ::testing::Not(HasSubstr("scan-token")));
  foundation::rest_client::set_timeouts({});
}

}  // namespace
}  // namespace agent::patchService
