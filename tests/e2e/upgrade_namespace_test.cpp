// The built agent's self-upgrade check at its start-up check-in, run the way it runs on a
// machine: in a mount namespace with tmpfs over the folders it writes (/opt for the backup
// folder, /etc/systemd/system for the unit), fake sudo (runs the rest of its line), systemctl
// and launchctl that record their argv, real cp, ls and rm. The test reads the namespace's
// files through /proc/<pid>/root while the agent runs.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/agent_run.hpp"
#include "foundation/process.hpp"
#include "support/fake_server.hpp"
#include "support/test_env.hpp"

namespace agent::testing {
namespace {

namespace fs = std::filesystem;
using foundation::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using e2e::clear_home;
using e2e::kBinary;
using e2e::kHome;
using e2e::kPatience;
// Given to the agent as secure_auth; it must reach the update.sh command line, yet no log file may
// contain it.
constexpr char kSecureCode[] = "ZTJlLXNlY3VyZS1jb2Rl";

// The mounts every run makes, then whatever the case puts there, then the agent itself.
std::string namespace_script(const std::string& prepare) {
  // With set -e a failed mount stops the script before the agent starts; exec "$0" then replaces
  // the shell with the program named right after the script, which NamespacedAgent passes as
  // kBinary, so the agent runs in the namespace with the two empty tmpfs folders plus whatever
  // prepare wrote.
  return "set -e\n"
         "mount -t tmpfs -o mode=0755 tmpfs /opt\n"
         "mount -t tmpfs -o mode=0755 tmpfs /etc/systemd/system\n" +
         prepare + "\nexec \"$0\"\n";
}

// Whether this machine lets us make a mount namespace with tmpfs mounts.
bool namespaces_work() {
  // A throwaway run of the same mounts, bounded to 20 seconds.
  const auto result = foundation::run_argv(
      {"unshare", "-m", "--propagation", "private", "sh", "-c", namespace_script("") + "true"},
      {.timeout_seconds = 20});
  // No result at all and a non-zero exit both count as not working.
  return result && result->status == 0;
}

// Forks a child that execs unshare; pid_ then names the agent itself, since unshare and sh both
// exec in turn, so /proc/<pid>/root shows its tmpfs mounts. status_ holds the wait status once the
// child has been reaped.
class NamespacedAgent {
 public:
  NamespacedAgent(const std::string& prepare, const std::string& out_dir)
      : err_path_(out_dir + "stderr") {
    const std::string script = namespace_script(prepare);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Stdout and stderr share one file, read back by err() when an assertion fails.
      const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(err, 1);
      ::dup2(err, 2);
      ::execlp("unshare", "unshare", "-m", "--propagation", "private", "sh", "-c",
               script.c_str(), kBinary.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  // Kills and reaps only a child not yet reaped, so no zombie is left and a reused pid is never
  // signalled.
  ~NamespacedAgent() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() { return !poll(); }
  // Returns as soon as the text appears, the agent exits, or kPatience runs out, checking every 50
  // ms.
  bool wait_for_log(const std::string& file, const std::string& part) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (read_file(file).find(part) != std::string::npos) return true;
      if (poll()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A last read catches text written just before the agent exited.
    return read_file(file).find(part) != std::string::npos;
  }
  // Returns no status if the agent has not exited within kPatience; the destructor then sends
  // SIGKILL.
  std::optional<int> stop() {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!poll() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return status_;
  }
  // A path inside the agent's mount namespace.
  std::string inside(const std::string& absolute) const {
    return "/proc/" + std::to_string(pid_) + "/root" + absolute;
  }
  std::string err() const { return read_file(err_path_); }

 private:
  // waitpid can reap a child only once, so the first status seen is kept and reported from then
  // on.
  bool poll() {
    if (status_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_.has_value();
  }
  std::string err_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Keeps the setuid, setgid and sticky bits with the permissions; -1 when stat fails, so a missing
// file never matches a mode.
int mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Any executable of this machine serves as a build that can run here.
std::string host_build() {
  return read_file("/bin/true");
}

std::string foreign_build() {
  std::string build = host_build();
  // Rewrites the two bytes at offsets 18 and 19 to a value other than the host's, so the copy no
  // longer matches this machine and the agent must refuse it.
  const bool host_is_x86_64 = static_cast<unsigned char>(build[18]) == 62 && build[19] == 0;
  build[18] = static_cast<char>(host_is_x86_64 ? 183 : 62);
  build[19] = 0;
  return build;
}

class UpgradeNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Homes at / or under /opt would be hidden or replaced by the tmpfs over /opt.
    if (kHome.rfind("/opt/", 0) == 0 || kHome == "/") GTEST_SKIP() << "home " << kHome;
    if (!namespaces_work())
      GTEST_SKIP() << "unshare -m with tmpfs mounts is not permitted here; the same code paths "
                      "run in-process in upgrade_upgrade_test";
    // Fixed outputs for the agent's boot-time and machine-id commands.
    programs.add("who", "         system boot  2000-01-01 00:00\n");
    programs.add("uptime", "2000-01-01 00:00:00\n");
    programs.add("dmidecode", "\tUUID: e2e-uuid\n");
    // Runs the rest of its line, so systemctl is still reached and recorded.
    programs.add_script("sudo", "exec \"$@\"");
    // Only enable fails, so the tests can check that the agent logs status 1 and still reloads and
    // starts the unit.
    programs.add_script("systemctl",
                        "if [ \"$1\" = enable ]; then\n"
                        "  echo \"Failed to enable unit: Invalid unit name or alias\" >&2\n"
                        "  exit 1\n"
                        "fi\n"
                        "exit 0");
    programs.add("launchctl", "");
    server.grant_token("e2e-token");
    server.on("GET", "/", Reply::text(200, "up"));
    server.on("POST", "/api/agent/refresh", Reply::json(200, {{"agentId", 57}}));
  }

  // One start of the agent: the server offers details and build, prepare runs in the
  // namespace before the agent, inspect looks at the namespace while the agent still runs.
  void run_agent(const json& details, const std::string& build, const std::string& prepare,
                 const std::function<void(NamespacedAgent&)>& inspect) {
    // Each case starts from an empty home, so builds and scripts from the previous case cannot
    // satisfy its checks.
    ASSERT_TRUE(clear_home()) << kHome;
    // Recorded calls from the previous case are dropped, so systemctl_calls sees this run only.
    fs::remove(programs.dir() + "systemctl.calls");
    fs::remove(programs.dir() + "sudo.calls");
    // agent_version 3.1.0 is what the offered version is compared with: 3.1.0 is not higher, 3.2.0
    // is.
    write_file(kHome + "config.ini",
               "[General]\nserver_url = " + server.api_url() + "\nca_bundle = " +
                   server.ca_pem_path() +
                   "\nagent_version = 3.1.0\nauthorization = Basic ZTJlOmUyZQ==\n"
                   "activation_code = E2E\nsecure_auth = Basic " +
                   kSecureCode +
                   "\nagent_id = 57\nprobe_address = 127.0.0.1\n\n[Configuration]\n"
                   "refresh_cycle = 15\ndiscovery_cycle = 60\nmetermonitor_cycle = 5\n"
                   "meterdata_cycle = 60\npatch_cycle = 0\nrepo_cycle = 0\n"
                   "allow_direct_download = False\nconnected = 2\n",
               0600);
    // Both architecture paths get the same replies, so the outcome does not depend on which one
    // the agent asks for.
    for (const char* arch : {"bit_64", "bit_32"}) {
      server.on("GET", std::string("/api/agentbuild/version/unix/") + arch + "/discovery",
                Reply::json(200, details));
      server.on("GET", std::string("/api/agentbuild/download/unix/") + arch + "/discovery",
                Reply::file(build, "zntvAgent"));
    }
    NamespacedAgent agent(prepare, out.path());
    // The agent has finished its start-up check-in once it logs that it is entering the job loop,
    // so the upgrade work is done by then.
    ASSERT_TRUE(agent.wait_for_log(kHome + "logs/main.log", "Entering the job loop"))
        << agent.err() << "\n" << main_log();
    inspect(agent);
    // A refused or completed upgrade must leave the agent running, and SIGTERM must end it with
    // status 0.
    EXPECT_TRUE(agent.running()) << agent.err();
    const auto status = agent.stop();
    ASSERT_TRUE(status) << "ignored SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << agent.err();
    // The secure code must not leak into any log file.
    for (const auto& entry : fs::directory_iterator(kHome + "logs"))
      EXPECT_THAT(read_file(entry.path()), Not(HasSubstr(kSecureCode))) << entry.path();
  }

  std::string main_log() const { return read_file(kHome + "logs/main.log"); }
  // Joins each call's argv with spaces, e.g. {"stop", "znup_discovery"} becomes "stop
  // znup_discovery".
  std::vector<std::string> systemctl_calls() const {
    std::vector<std::string> out;
    for (const auto& call : programs.calls("systemctl")) {
      std::string line;
      for (const auto& arg : call) line += (line.empty() ? "" : " ") + arg;
      out.push_back(line);
    }
    return out;
  }

  FakePrograms programs;
  // The built agent: its start-up discovery would otherwise wait 450 s for service patterns.
  FakeServer server{FakeServer::for_built_agent()};
  TempDir out;
};

// A backup build and a unit as if left by an earlier upgrade; the unit's text is what the tests
// look for when it is kept.
constexpr char kLeftovers[] =
    "mkdir -p /opt/zn_dis_bkp\n"
    "echo old > /opt/zn_dis_bkp/zntvAgent\n"
    "printf '[Unit]\\nDescription=kept\\n' > /etc/systemd/system/znup_discovery.service";

TEST_F(UpgradeNamespaceTest, VersionNotHigher) {
  struct Case {
    const char* what;
    json details;
    const char* prepare;
    std::vector<std::string> calls;
    bool cleaned;  // "cleanup done." logged
  };
  // Without a version the agent neither downloads nor cleans up; an equal version cleans up,
  // stopping and disabling the service only when its unit exists.
  const Case cases[] = {
      {"no version", json::object(), kLeftovers, {}, false},
      {"equal, no service", {{"version", "3.1.0"}}, "", {}, true},
      {"equal, service left", {{"version", "3.1.0"}}, kLeftovers,
       {"stop znup_discovery", "disable znup_discovery"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run_agent(c.details, host_build(), c.prepare, [&](NamespacedAgent& agent) {
      EXPECT_EQ(systemctl_calls(), c.calls);
      EXPECT_EQ(server.count("GET", "/api/agentbuild/download/unix/bit_64/discovery") +
                    server.count("GET", "/api/agentbuild/download/unix/bit_32/discovery"),
                0u);
      EXPECT_EQ(main_log().find("cleanup done.") != std::string::npos, c.cleaned);
      // Leftovers stay without a version and go with the clean-up.
      const bool left = std::string(c.prepare).size() > 0 && !c.cleaned;
      EXPECT_EQ(fs::exists(agent.inside("/opt/zn_dis_bkp/zntvAgent")), left);
      EXPECT_EQ(fs::exists(agent.inside("/etc/systemd/system/znup_discovery.service")), left);
    });
  }
}

TEST_F(UpgradeNamespaceTest, HigherVersionStartsTheUpgradeService) {
  const std::string build = host_build();
  struct Case {
    const char* what;
    const char* prepare;
    bool unit_kept;
  };
  const Case cases[] = {{"fresh machine", "", false}, {"unit left from before", kLeftovers, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run_agent({{"version", "3.2.0"}}, build, c.prepare, [&](NamespacedAgent& agent) {
      // The downloaded build lands both in the home and in the backup folder, executable by the
      // owner alone.
      for (const std::string& folder : {kHome, agent.inside("/opt/zn_dis_bkp/")}) {
        EXPECT_EQ(read_file(folder + "zntvAgent"), build) << folder;
        EXPECT_EQ(mode_of(folder + "zntvAgent"), 0700) << folder;
        EXPECT_EQ(mode_of(folder + "update.sh"), 0700) << folder;
      }
      EXPECT_THAT(read_lines(agent.inside("/opt/zn_dis_bkp/update.sh")),
                  ElementsAre("#!/bin/bash", "sleep 1", "systemctl stop zentrova_tarnwick",
                              "sleep 5",
                              "/opt/zn_dis_bkp/zntvAgent " + foundation::shell_quote(server.url()) +
                                  " " + kSecureCode + " || systemctl start zentrova_tarnwick",
                              "sleep 300"));
      const std::string unit = agent.inside("/etc/systemd/system/znup_discovery.service");
      // An existing unit file is left untouched rather than rewritten.
      if (c.unit_kept) {
        EXPECT_EQ(read_file(unit), "[Unit]\nDescription=kept\n");
      } else {
        EXPECT_THAT(read_lines(unit),
                    ElementsAre("[Unit]", "Description=Zentrova Utility Service",
                                "After=syslog.target", "", "[Service]", "User=root",
                                "WorkingDirectory=~", "ExecStart=/opt/zn_dis_bkp/update.sh",
                                "Restart=on-failure", "RestartSec=60", "SuccessExitStatus=143",
                                "", "[Install]", "Alias=znup_discovery",
                                "WantedBy=multi-user.target"));
      }
      // The failed enable does not stop the agent from reloading and starting the unit.
      EXPECT_THAT(systemctl_calls(),
                  ElementsAre("enable znup_discovery", "daemon-reload", "start znup_discovery"));
      // One sudo call wraps each of the three systemctl calls.
      EXPECT_EQ(programs.calls("sudo").size(), 3u);
      EXPECT_THAT(main_log(), HasSubstr("Enabling service znup_discovery ended with status 1"));
      EXPECT_THAT(main_log(), HasSubstr("Starting service result"));
    });
  }
}

TEST_F(UpgradeNamespaceTest, BuildThatCannotRunIsRefusedAndTheAgentRuns) {
  struct Case {
    const char* what;
    std::string build;
    const char* logged;
  };
  const Case cases[] = {
      {"empty build", "", "No File data."},
      {"other machine", foreign_build(), "Agent build refused, the agent keeps running : "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run_agent({{"version", "3.2.0"}}, c.build, "", [&](NamespacedAgent& agent) {
      EXPECT_THAT(main_log(), HasSubstr(c.logged));
      EXPECT_TRUE(systemctl_calls().empty());
      // A refused build leaves no backup folder, unit or update script behind.
      EXPECT_FALSE(fs::exists(agent.inside("/opt/zn_dis_bkp")));
      EXPECT_FALSE(fs::exists(agent.inside("/etc/systemd/system/znup_discovery.service")));
      EXPECT_FALSE(fs::exists(kHome + "update.sh"));
    });
  }
}

}  // namespace
}  // namespace agent::testing
