// The self-upgrade in-process, against the fake server, with the system folders under a
// temporary root: fake sudo (runs the rest of its line), systemctl and launchctl; real cp,
// ls, wc and rm.
#include "upgrade/upgrade.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/paths.hpp"
#include "foundation/rest_client.hpp"
#include "support/connect.hpp"
#include "support/fake_server.hpp"
#include "support/test_env.hpp"

namespace agent::testing {
namespace {

namespace fs = std::filesystem;
using foundation::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// This value is written into the update script, and the tests check that it never shows up in any
// log.
constexpr char kSecureCode[] = "c2VjdXJlLWNvZGU=";
// The paths the fake server answers for this fixture's unix_ubuntu and x86_64 agent, which the
// upgrade maps to unix and bit_64.
constexpr char kVersionPath[] = "/api/agentbuild/version/unix/bit_64/discovery";
constexpr char kDownloadPath[] = "/api/agentbuild/download/unix/bit_64/discovery";

// The first bytes of this very program: a real ELF header of the host's machine type.
std::string host_elf(const std::string& payload = "build-1") {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  // Only 64 header bytes are copied, which covers the class, type and machine fields the build
  // check reads; the payload makes one build distinguishable from another.
  std::string header(64, '\0');
  in.read(header.data(), 64);
  return header + payload;
}

// The same header for another machine type (aarch64 on x86-64 hosts, x86-64 elsewhere).
std::string foreign_elf() {
  std::string build = host_elf();
  // Bytes 18 and 19 hold the ELF machine field; 62 with a zero high byte marks an x86-64 host, and
  // the other number is written in so the result never matches the host.
  const bool host_is_x86_64 = static_cast<unsigned char>(build[18]) == 62 && build[19] == 0;
  build[18] = static_cast<char>(host_is_x86_64 ? 183 : 62);
  build[19] = 0;
  return build;
}

int mode_of(const std::string& path) {
  struct stat st {};
  // Only the permission bits (07777) are kept; -1 marks a path that cannot be stat'ed.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class UpgradeTest : public ::testing::Test {
 protected:
  // All members are built before this body runs; it then connects the agent and fills in the
  // context values that the upgrade reads.
  UpgradeTest() {
    using namespace std::chrono_literals;
    server.grant_token();
    agent::testing::connect_agent(ctx(), server);
    ctx().set_agentversion("3.1.0");
    ctx().set_activationcode("ACT-1");
    ctx().set_authorization("Basic Zmlyc3Q=");
    ctx().set_secure_auth(std::string("Basic ") + kSecureCode);
    ctx().set_connected("2");
    ctx().set_osplatform("unix_ubuntu");
    ctx().set_arch("x86_64");
    // The system root must not lie inside the home, or the home would be copied into itself.
    foundation::set_system_root(root());
    fs::create_directories(root() + "opt");
    fs::create_directories(unit_folder());
    // The fake sudo just runs its arguments, so privileged steps act on the temporary root.
    programs.add_script("sudo", "exec \"$@\"");
    // systemd refuses the unit's Alias line on enable, yet makes the link.
    programs.add_script("systemctl",
                        "if [ \"$1\" = enable ]; then\n"
                        "  echo \"Failed to enable unit: Invalid unit name or alias\" >&2\n"
                        "  exit 1\n"
                        "fi\n"
                        "exit 0");
    // launchctl succeeds silently and only records its calls.
    programs.add("launchctl", "");
  }
  ~UpgradeTest() override {
    // Puts the rest client's timeouts back to their defaults when each test ends.
    foundation::rest_client::set_timeouts({});
  }

  model::Agent& ctx() { return home.agent(); }
  std::string root() const { return system_root.path(); }
  std::string backup() const { return root() + "opt/zn_dis_bkp/"; }
  std::string unit_folder() const { return root() + "etc/systemd/system/"; }
  std::string unit_file() const { return unit_folder() + "znup_discovery.service"; }
  std::string main_log() const { return home.log("main.log"); }

  void offer(const json& details, const std::string& build = host_elf()) {
    // Sets both replies: the version answer and the build download, a host ELF by default so the
    // build passes the check.
    server.on("GET", kVersionPath, Reply::json(200, details));
    server.on("GET", kDownloadPath, Reply::file(build, "zntvAgent"));
  }
  // One full check-in: version query, comparison, then either download and install or clean-up.
  void check() { upgrade::check_and_upgade(ctx(), foundation::loggers::agent()); }
  // Every systemctl run, sudo or not, as one text per call.
  std::vector<std::string> systemctl_calls() const {
    // Joins each call's arguments with spaces; for example ["stop", "znup_discovery"] becomes
    // "stop znup_discovery".
    std::vector<std::string> out;
    for (const auto& call : programs.calls("systemctl")) {
      std::string line;
      for (const auto& arg : call) line += (line.empty() ? "" : " ") + arg;
      out.push_back(line);
    }
    return out;
  }
  void install_service_leftovers() {
    // Leaves a unit file and a backed-up build behind, as an earlier upgrade would, for the
    // clean-up tests.
    write_file(unit_file(), "[Unit]\nDescription=left from an upgrade\n");
    write_file(backup() + "zntvAgent", "old");
  }

  // Declaration order sets construction order: the home, then the separate system root, the fake
  // programs on PATH, and the server; destruction runs in reverse.
  TempHome home;
  TempDir system_root;
  FakePrograms programs;
  FakeServer server;
};

TEST(UpgradeRequestValues, OsNameAndArchitecture) {
  struct Case {
    const char* platform;
    const char* arch;
    const char* os_name;
    const char* sent_arch;
  };
  // Unix x86_64, aarch64 and arm64 all send bit_64, while i686 and bit_32 send bit_32; mac sends
  // "all" whatever the architecture.
  const Case cases[] = {
      {"unix_ubuntu", "x86_64", "unix", "bit_64"}, {"unix_red_hat", "aarch64", "unix", "bit_64"},
      {"unix_debian", "arm64", "unix", "bit_64"},  {"unix_centos", "i686", "unix", "bit_32"},
      {"unix_suse", "bit_32", "unix", "bit_32"},   {"mac", "arm64", "mac", "all"},
      {"mac", "x86_64", "mac", "all"},
  };
  for (const Case& c : cases) {
    model::Agent agent;
    agent.set_osplatform(c.platform);
    agent.set_arch(c.arch);
    const std::string os_name = upgrade::get_osname(agent);
    EXPECT_EQ(os_name, c.os_name) << c.platform;
    EXPECT_EQ(upgrade::get_arch(agent, os_name), c.sent_arch) << c.platform << " " << c.arch;
  }
}

TEST_F(UpgradeTest, ServerCodeByConnectionLevel) {
  struct Case {
    const char* connected;
    const char* secure_auth;
    const char* expected;
  };
  // Levels 2 and 3 send the credential that follows the "Basic" word of secure_auth, with
  // surrounding spaces trimmed. Lower, unparsable or empty levels send the activation code. An
  // unparsable level is logged as an error, yet the credential text must never reach the logs.
  const Case cases[] = {
      {"0", "Basic abc", "ACT-1"},
      {"1", "Basic abc", "ACT-1"},
      {"2", "Basic abc", "abc"},
      {"3", "  Basic   abc  ", "abc"},
      // Only the scheme word goes, not the same letters inside the credential.
      {"2", "Basic QmFzaWNCasicBasic", "QmFzaWNCasicBasic"},
      {"x", "Basic abc", "ACT-1"},
      {"", "Basic abc", "ACT-1"},
  };
  for (const Case& c : cases) {
    ctx().set_connected(c.connected);
    ctx().set_secure_auth(c.secure_auth);
    EXPECT_EQ(upgrade::get_server_code(foundation::loggers::agent(), ctx()), c.expected)
        << "connected " << c.connected;
  }
  EXPECT_THAT(main_log(), HasSubstr("Error while get server code error="));
  EXPECT_THAT(home.all_logs(), Not(HasSubstr("QmFzaWNCasicBasic")));
}

TEST(UpgradeBuildCheck, RefusesWhatCannotRunHere) {
  // Bytes 16 and 17 are the ELF type field and byte 4 the class (1 for 32-bit, 2 for 64-bit); a
  // flipped class is refused as another machine.
  std::string relocatable = host_elf();
  relocatable[16] = 1;  // ET_REL
  relocatable[17] = 0;
  std::string wrong_class = host_elf();
  wrong_class[4] = wrong_class[4] == 2 ? 1 : 2;
  struct Case {
    const char* what;
    std::string build;
    const char* os_name;
    const char* refusal;  // nullptr: accepted
  };
  // On mac only Mach-O passes, shown here by its 64-bit magic bytes; the same host ELF accepted
  // for unix is refused there.
  const Case cases[] = {
      {"empty", "", "unix", "empty"},
      {"a script", "#!/bin/sh\necho install\n", "unix", "not an ELF"},
      {"a cut header", host_elf().substr(0, 12), "unix", "not an ELF"},
      {"another machine", foreign_elf(), "unix", "ELF machine"},
      {"another word size", wrong_class, "unix", "ELF machine"},
      {"an object file", relocatable, "unix", "not an executable"},
      {"the host's machine", host_elf(), "unix", nullptr},
      {"an ELF file on macOS", host_elf(), "mac", "not a macOS executable"},
      {"a Mach-O file on macOS", std::string("\xcf\xfa\xed\xfe", 4) + "rest", "mac", nullptr},
  };
  for (const Case& c : cases) {
    const auto refusal = upgrade::build_refusal(c.build, c.os_name);
    if (c.refusal) {
      ASSERT_TRUE(refusal) << c.what;
      EXPECT_THAT(*refusal, HasSubstr(c.refusal)) << c.what;
    } else {
      EXPECT_FALSE(refusal) << c.what << ": " << refusal.value_or("");
    }
  }
}

TEST_F(UpgradeTest, ScriptAndUnitLines) {
  ctx().set_serverurl("https://api.example.com:8443/api");
  const std::string build = backup() + "zntvAgent";
  // The unix script stops the agent, waits, and runs the backed-up build with the server URL cut
  // before "/api" and the quoted code, starting the agent again if the build fails. The mac script
  // first unloads and removes the old launchd job and its folder, then ends the build line with
  // the activation code.
  EXPECT_EQ(upgrade::update_script_text(ctx(), "unix", kSecureCode),
            "#!/bin/bash\nsleep 1\nsystemctl stop zentrova_tarnwick\nsleep 5\n" +
                foundation::shell_quote(build) + " https://api.example.com:8443 " +
                foundation::shell_quote(kSecureCode) +
                " || systemctl start zentrova_tarnwick\nsleep 300\n");
  const std::string mac = upgrade::update_script_text(ctx(), "mac", "ACT-1");
  EXPECT_EQ(mac,
            "#!/bin/bash\nsleep 1\n\n"
            "sudo launchctl unload /Library/LaunchDaemons/com.zentrovatarnwick.agent.plist\n"
            "sudo rm /Library/LaunchDaemons/com.zentrovatarnwick.agent.plist\n"
            "sudo rm -rf /opt/Zentrova/agent_service\n\n"
            "if [ -z \"$(ls -A /opt/Zentrova)\" ]; then\n"
            "   sudo rm -rf /opt/Zentrova/\n"
            "fi\n"
            "sleep 5\n" +
                foundation::shell_quote(build) + " https://api.example.com:8443 ACT-1\n"
                "sleep 300\n");
  EXPECT_EQ(upgrade::unit_file_text("Zentrova Utility Service", "/opt/zn_dis_bkp/update.sh"),
            "[Unit]\nDescription=Zentrova Utility Service\nAfter=syslog.target\n\n"
            "[Service]\nUser=root\nWorkingDirectory=~\nExecStart=/opt/zn_dis_bkp/update.sh\n"
            "Restart=on-failure\nRestartSec=60\nSuccessExitStatus=143\n\n"
            "[Install]\nAlias=znup_discovery\nWantedBy=multi-user.target\n");
  const std::string plist = upgrade::plist_text("/opt/zn_dis_bkp/update.sh");
  // Only the order of the four keys is checked. The ASSERT guards the last find, and an npos from
  // an earlier find makes one of the EXPECT_LT checks fail.
  const auto keep_alive = plist.find("<key>KeepAlive</key>\n\t<true/>");
  const auto label = plist.find("<key>Label</key>\n\t<string>znup_discovery</string>");
  const auto program =
      plist.find("<key>Program</key>\n\t<string>/opt/zn_dis_bkp/update.sh</string>");
  const auto run_at_load = plist.find("<key>RunAtLoad</key>\n\t<true/>");
  ASSERT_NE(run_at_load, std::string::npos) << plist;
  EXPECT_LT(keep_alive, label);
  EXPECT_LT(label, program);
  EXPECT_LT(program, run_at_load);
}

// The script as the upgrade service runs it: it stops the agent, hands the build exactly the
// two values whatever characters they hold, and starts the old agent again when the build
// fails.
TEST_F(UpgradeTest, ScriptRunsTheBuildWithTwoValuesAndRestartsTheAgentWhenItFails) {
  // A fake sleep spares the test the script's 1, 5 and 300 second waits.
  programs.add("sleep", "");
  // Level 0 makes the script carry the activation code, which here holds a quote and a command
  // substitution.
  ctx().set_connected("0");
  ctx().set_serverurl("https://api.example.com/api");
  struct Case {
    int build_status;
    std::vector<std::string> expected_systemctl;
  };
  const Case cases[] = {
      {0, {"stop zentrova_tarnwick"}},
      {3, {"stop zentrova_tarnwick", "start zentrova_tarnwick"}},
  };
  for (const Case& c : cases) {
    // Each case starts with an empty systemctl record.
    fs::remove(programs.dir() + "systemctl.calls");
    ctx().set_activationcode("A'1 $(touch " + home.path() + "pwned); x");
    const std::string argv_file = home.path() + "build-argv";
    // The fake build writes each argument it receives on its own line and exits with the case's
    // status, so the test sees exactly what the script passed.
    write_file(backup() + "zntvAgent",
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + argv_file +
                   "'\nexit " + std::to_string(c.build_status) + "\n",
               0700);
    ASSERT_TRUE(upgrade::create_update_script(foundation::loggers::agent(), ctx(), "unix"));
    const auto run = foundation::run_shell("bash " + foundation::shell_quote(home.file("update.sh")));
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, 0) << run->err;
    EXPECT_THAT(read_lines(argv_file),
                ElementsAre("https://api.example.com", "A'1 $(touch " + home.path() + "pwned); x"));
    // The touch inside the code must never have run.
    EXPECT_FALSE(fs::exists(home.path() + "pwned"));
    std::vector<std::string> calls;
    for (const auto& call : programs.calls("systemctl"))
      calls.push_back(call.at(0) + " " + call.at(1));
    EXPECT_EQ(calls, c.expected_systemctl) << "build status " << c.build_status;
  }
}

TEST_F(UpgradeTest, WithoutAVersionTextNothingHappens) {
  install_service_leftovers();
  // A missing, null, numeric, empty or array version ends the check-in right after the version
  // request: nothing is downloaded, compared or cleaned up, and the leftovers stay.
  const json answers[] = {json::object(), {{"version", nullptr}}, {{"version", 4}},
                          {{"version", ""}}, {{"version", json::array({"4.0"})}}};
  for (const json& answer : answers) {
    server.clear_requests();
    offer(answer);
    check();
    EXPECT_EQ(server.count("GET", kDownloadPath), 0u) << answer.dump();
    EXPECT_EQ(server.count("GET", kVersionPath), 1u) << answer.dump();
  }
  EXPECT_TRUE(systemctl_calls().empty());
  EXPECT_THAT(main_log(), Not(HasSubstr("cleanup done.")));
  EXPECT_THAT(main_log(), Not(HasSubstr("Version at server")));
  EXPECT_TRUE(fs::exists(unit_file()));
  EXPECT_TRUE(fs::exists(backup() + "zntvAgent"));
}

TEST_F(UpgradeTest, NoAnswerIsLoggedAndNothingElseHappens) {
  // A 500 answer is logged as an error and leads to no service commands.
  server.on("GET", kVersionPath, Reply::text(500, "down"));
  check();
  EXPECT_THAT(main_log(), HasSubstr("Error while check and upgrade as : "));
  EXPECT_TRUE(systemctl_calls().empty());
}

TEST_F(UpgradeTest, VersionNotHigherCleansUpOnlyWhatExists) {
  struct Case {
    const char* server_version;
    bool service_present;
  };
  // 3.1.00 equals 3.1.0 in the RPM ordering; 3.0.10 is lower.
  const Case cases[] = {{"3.1.0", false}, {"3.1.0", true}, {"3.0.10", true}, {"3.1.00", true}};
  for (const Case& c : cases) {
    fs::remove(programs.dir() + "systemctl.calls");
    if (c.service_present) install_service_leftovers();
    offer({{"version", c.server_version}});
    check();
    const std::string why = std::string(c.server_version) + (c.service_present ? " +svc" : "");
    EXPECT_EQ(server.count("GET", kDownloadPath), 0u) << why;
    if (c.service_present) {
      EXPECT_THAT(systemctl_calls(),
                  ElementsAre("stop znup_discovery", "disable znup_discovery"))
          << why;
    } else {
      EXPECT_TRUE(systemctl_calls().empty()) << why;
    }
    EXPECT_FALSE(fs::exists(unit_file())) << why;
    EXPECT_FALSE(fs::exists(backup())) << why;
  }
  // Checked once after the loop, since the log builds up across all cases.
  EXPECT_THAT(main_log(), HasSubstr("Version at server 3.1.0 agent version 3.1.0"));
  EXPECT_THAT(main_log(), HasSubstr("cleanup done."));
}

// A check-in whose answer names the current build starts no program when no upgrade service
// is there; what stands at the unit's name, of any kind, counts as the service.
TEST_F(UpgradeTest, ServiceTestLooksAtTheUnitsNameWithoutAChild) {
  // A check-in with no service present must log no command execution.
  offer({{"version", "3.1.0"}});
  check();
  EXPECT_THAT(main_log(), HasSubstr("cleanup done."));
  EXPECT_THAT(main_log(), Not(HasSubstr("Executing command"))) << "no child at a check-in";

  struct Case {
    const char* what;
    std::function<void()> make;
    bool exists;
  };
  // Anything at the unit's path counts, even a dangling symlink or an empty folder; a missing unit
  // folder, or a file where that folder should be, means no service.
  const Case cases[] = {
      {"nothing", [] {}, false},
      {"a file", [&] { write_file(unit_file(), "[Unit]\n"); }, true},
      {"a dangling link", [&] { fs::create_symlink(root() + "nowhere", unit_file()); }, true},
      {"an empty folder", [&] { fs::create_directories(unit_file()); }, true},
      {"no unit folder", [&] { fs::remove_all(unit_folder()); }, false},
      {"a file where the folder is",
       [&] {
         fs::remove_all(unit_folder());
         write_file(root() + "etc/systemd/system", "");
       },
       false},
  };
  for (const Case& c : cases) {
    // Each case starts again from a fresh, empty unit folder.
    fs::remove_all(root() + "etc");
    fs::create_directories(unit_folder());
    c.make();
    EXPECT_EQ(upgrade::service_exist(foundation::loggers::agent(), "unix"), c.exists) << c.what;
  }
  EXPECT_THAT(main_log(), Not(HasSubstr("Executing command")));
}

// The record of a refused offer holds what identifies it, whatever else the server sends, so
// it is read back whole and the build is fetched once.
TEST_F(UpgradeTest, LongOfferIsRefusedOnce) {
  // The offer is far bigger than the refusal record, with 70 KiB of notes; the record must stay
  // under 4096 bytes yet still match the same offer on the later checks.
  const json details = {{"version", "3.2.0"},
                        {"size", 70000},
                        {"sha256", std::string(64, 'a')},
                        {"notes", std::string(70 * 1024, 'n')}};
  // A foreign build is refused, so the offer gets recorded.
  offer(details, foreign_elf());
  for (int cycle = 0; cycle < 3; ++cycle) check();
  EXPECT_EQ(server.count("GET", kDownloadPath), 1u);
  EXPECT_LT(fs::file_size(home.file(upgrade::REFUSED_OFFER_FILE_NAME)), 4096u);

  // Another digest, or a version past any bound, is another offer; the notes alone are not.
  struct Step {
    json change;
    size_t downloads;
  };
  // A notes-only change is not fetched again, while a new digest is. Two 100 KiB versions that
  // differ only in their last character are each fetched, so an overlong version is not cut short
  // into a match.
  const Step steps[] = {
      {{{"notes", "shorter"}}, 1},
      {{{"sha256", std::string(64, 'b')}}, 2},
      {{{"version", "3.2.0-" + std::string(100 * 1024, 'x')}}, 3},
      {{{"version", "3.2.0-" + std::string(100 * 1024, 'x') + "y"}}, 4},
  };
  json current = details;
  for (const Step& step : steps) {
    // update merges into current, so each step keeps the changes of the steps before it.
    current.update(step.change);
    offer(current, foreign_elf());
    // Two checks per step: the second must not fetch again, so each step adds exactly one download
    // or none.
    check();
    check();
    EXPECT_EQ(server.count("GET", kDownloadPath), step.downloads)
        << step.change.dump().substr(0, 80);
  }
}

TEST_F(UpgradeTest, HigherVersionInstallsTheUpgradeService) {
  offer({{"version", "3.2.0"}}, host_elf("new build"));
  check();
  const std::string build = host_elf("new build");
  // The new build and update.sh are both in the home and in the backup with mode 0700, and the
  // script's URL and code are shell-quoted.
  for (const std::string& folder : {home.path(), backup()}) {
    EXPECT_EQ(read_file(folder + "zntvAgent"), build) << folder;
    EXPECT_EQ(mode_of(folder + "zntvAgent"), 0700) << folder;
    EXPECT_EQ(mode_of(folder + "update.sh"), 0700) << folder;
  }
  EXPECT_THAT(read_lines(backup() + "update.sh"),
              ElementsAre("#!/bin/bash", "sleep 1", "systemctl stop zentrova_tarnwick", "sleep 5",
                          foundation::shell_quote(backup() + "zntvAgent") + " " +
                              foundation::shell_quote(server.url()) + " " +
                              foundation::shell_quote(kSecureCode) +
                              " || systemctl start zentrova_tarnwick",
                          "sleep 300"));
  EXPECT_EQ(read_file(unit_file()),
            upgrade::unit_file_text("Zentrova Utility Service", backup() + "update.sh"));
  // The fake systemctl fails enable, yet reload and start must still follow, and the log records
  // status 1.
  EXPECT_THAT(systemctl_calls(),
              ElementsAre("enable znup_discovery", "daemon-reload", "start znup_discovery"));
  EXPECT_EQ(programs.calls("sudo").size(), 3u);
  EXPECT_THAT(main_log(), HasSubstr("Higher version at server found proceed with upgrade."));
  EXPECT_THAT(main_log(), HasSubstr("Enabling service znup_discovery ended with status 1"));
  EXPECT_THAT(main_log(), HasSubstr("Starting service result ('', '', 0)"));
  // The secure code stands in the script but must not appear in any log.
  EXPECT_THAT(home.all_logs(), Not(HasSubstr(kSecureCode)));
}

TEST_F(UpgradeTest, ExistingUnitIsKeptButEnabledAndReloadedAgain) {
  // An existing unit file is not rewritten, but enable, reload and start still run.
  write_file(unit_file(), "[Unit]\nDescription=kept\n");
  offer({{"version", "3.2.0"}});
  check();
  EXPECT_EQ(read_file(unit_file()), "[Unit]\nDescription=kept\n");
  EXPECT_THAT(systemctl_calls(),
              ElementsAre("enable znup_discovery", "daemon-reload", "start znup_discovery"))
      << main_log();
}

// A second attempt must run its own build: the backup is replaced, not nested.
TEST_F(UpgradeTest, RetryReplacesTheBackup) {
  offer({{"version", "3.2.0"}}, host_elf("first"));
  check();
  offer({{"version", "3.2.1"}}, host_elf("second"));
  ctx().set_activationcode("ACT-2");
  // Level 1 makes the second script carry the activation code ACT-2 instead of the secure code.
  ctx().set_connected("1");
  check();
  EXPECT_EQ(read_file(backup() + "zntvAgent"), host_elf("second"));
  EXPECT_THAT(read_file(backup() + "update.sh"), HasSubstr(" ACT-2 "));
  // home.path() ends in "/", so parent_path() gives the home folder itself and filename() its
  // name, which is what a nested copy inside the backup would be called.
  const std::string home_name = fs::path(home.path()).parent_path().filename().string();
  EXPECT_FALSE(fs::exists(backup() + home_name));
  EXPECT_THAT(systemctl_calls(),
              ElementsAre("enable znup_discovery", "daemon-reload", "start znup_discovery",
                          "enable znup_discovery", "daemon-reload", "start znup_discovery"));
}

TEST_F(UpgradeTest, BuildThatCannotRunIsRefusedBeforeAnythingStops) {
  struct Case {
    std::string build;
    const char* logged;
  };
  // An empty download, a foreign machine and a script are each refused before any file is written
  // or any service is touched.
  const Case cases[] = {
      {"", "No File data."},
      {foreign_elf(), "Agent build refused, the agent keeps running : the build is for ELF"},
      {"#!/bin/sh\n", "Agent build refused, the agent keeps running : the build is not an ELF"},
  };
  int patch_level = 0;
  for (const Case& c : cases) {
    // A new version each time: a refused offer is not fetched again.
    offer({{"version", "3.2." + std::to_string(patch_level++)}}, c.build);
    check();
    EXPECT_THAT(main_log(), HasSubstr(c.logged));
  }
  EXPECT_TRUE(systemctl_calls().empty());
  EXPECT_FALSE(fs::exists(home.file("zntvAgent")));
  EXPECT_FALSE(fs::exists(home.file("update.sh")));
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_FALSE(fs::exists(unit_file()));
}

TEST_F(UpgradeTest, RefusedOfferIsFetchedOnceUntilTheOfferChanges) {
  offer({{"version", "3.2.0"}}, foreign_elf());
  for (int cycle = 0; cycle < 3; ++cycle) check();
  EXPECT_EQ(server.count("GET", kDownloadPath), 1u);
  // The refusal record lives in the home with mode 0600 and holds only the version.
  EXPECT_EQ(mode_of(home.file(upgrade::REFUSED_OFFER_FILE_NAME)), 0600);
  EXPECT_EQ(upgrade::refused_offer(ctx()), "{\"version\": \"3.2.0\"}");
  const std::string log = main_log();
  size_t refusals = 0;
  for (size_t at = log.find("Agent build refused"); at != std::string::npos;
       at = log.find("Agent build refused", at + 1))
    ++refusals;
  EXPECT_EQ(refusals, 1u) << "logged once";
  EXPECT_THAT(log, HasSubstr("is not fetched again until the server offers another build"));

  // The record is a file in the home: a restarted agent does not fetch the offer either.
  foundation::loggers::agent().info("restart");
  // After the log marker, the record on disk alone keeps this check-in from fetching again.
  check();
  EXPECT_EQ(server.count("GET", kDownloadPath), 1u);

  // A changed offer is fetched: the same version with other details, then a new version that
  // carries a build that runs here.
  struct Step {
    json details;
    std::string build;
    int checks;
    size_t downloads;
    bool started;
  };
  // The same version with an added size field counts as a new offer: fetched once across two
  // checks and still refused. Then 3.2.1 with a host build is fetched and installed, leaving
  // zntvAgent in the home.
  const Step steps[] = {
      {{{"version", "3.2.0"}, {"size", 4096}}, foreign_elf(), 2, 2, false},
      {{{"version", "3.2.1"}}, host_elf(), 1, 3, true},
  };
  for (const Step& step : steps) {
    offer(step.details, step.build);
    for (int i = 0; i < step.checks; ++i) check();
    EXPECT_EQ(server.count("GET", kDownloadPath), step.downloads) << step.details.dump();
    EXPECT_EQ(fs::exists(home.file("zntvAgent")), step.started);
  }
}

TEST_F(UpgradeTest, FailedBackupStartsNothing) {
  // No /opt under the root: the copy cannot be made.
  fs::remove_all(root() + "opt");
  offer({{"version", "3.2.0"}});
  check();
  // With no backup, the upgrade stops before any service command.
  EXPECT_THAT(main_log(), HasSubstr("lacks the build or the update script"));
  EXPECT_TRUE(systemctl_calls().empty());
}

TEST_F(UpgradeTest, MacUsesTheLaunchdJob) {
  // On mac the version and download paths use mac/all, and the upgrade job is a plist under
  // Library/LaunchDaemons loaded with launchctl; systemctl is never called.
  ctx().set_osplatform("mac");
  fs::create_directories(root() + "Library/LaunchDaemons");
  server.on("GET", "/api/agentbuild/version/mac/all/discovery",
            Reply::json(200, {{"version", "3.2.0"}}));
  server.on("GET", "/api/agentbuild/download/mac/all/discovery",
            Reply::file(std::string("\xcf\xfa\xed\xfe", 4) + "mac build", "zntvAgent"));
  check();
  const std::string plist = root() + "Library/LaunchDaemons/znup_discovery.plist";
  EXPECT_EQ(read_file(plist), upgrade::plist_text(backup() + "update.sh"));
  ASSERT_EQ(programs.calls("launchctl").size(), 1u);
  EXPECT_THAT(programs.calls("launchctl")[0], ElementsAre("load", plist));
  EXPECT_TRUE(systemctl_calls().empty());

  // The same version later: unloaded and removed with the backup.
  server.on("GET", "/api/agentbuild/version/mac/all/discovery",
            Reply::json(200, {{"version", "3.1.0"}}));
  // 3.1.0 equals the agent's version, so this check-in cleans up: the job is unloaded and the
  // plist and backup removed.
  check();
  ASSERT_EQ(programs.calls("launchctl").size(), 2u);
  EXPECT_THAT(programs.calls("launchctl")[1], ElementsAre("unload", plist));
  EXPECT_FALSE(fs::exists(plist));
  EXPECT_FALSE(fs::exists(backup()));
}

}  // namespace
}  // namespace agent::testing
