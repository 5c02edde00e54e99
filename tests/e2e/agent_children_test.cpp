// The built agent and the children it runs: a server command that never ends does not hold a
// stop (nor outlive the agent), and one that floods its output does not take the agent's
// memory. Figures (time from SIGTERM to exit, peak memory) are printed for the record; they
// are not speed checks.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/agent_run.hpp"
#include "support/fake_server.hpp"
#include "support/test_env.hpp"

namespace agent::testing::e2e {
namespace {

namespace fs = std::filesystem;
using foundation::json;
using namespace std::chrono_literals;



bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

json execute_command(long long id, const std::string& query) {
  return {{"id", id},
          {"workType", "EXECUTE_COMMAND"},
          {"commandTarget",
           {{"systemActionDetails", {{"name", "job"}, {"ssh", {{{"query", query}}}}}}}}};
}

class AgentChildren : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kHome.rfind("/opt/", 0) == 0 || kHome == "/") GTEST_SKIP() << "home " << kHome;
    ASSERT_TRUE(clear_home()) << kHome;
    programs.add("who", "         system boot  2000-01-01 00:00\n");
    programs.add("uptime", "2000-01-01 00:00:00\n");
    programs.add("lshw", "    \"uuid\" : \"e2e-uuid\",\n");
    programs.add("dmidecode", "\tUUID: e2e-uuid\n");
    server.clear_requests();
    server.grant_token("e2e-token");
    server.on("GET", "/", Reply::text(200, "up"));
    server.on("POST", "/api/agent/command/ack", Reply::json(200, {{"status", "ok"}}));
    server.on("POST", "/api/agent/command/result", Reply::json(200, {{"status", "ok"}}));
    write_file(kHome + "config.ini", config_text(server, "15"), 0600);
  }
  void TearDown() override {
    clear_home();
  }
  void answer_refresh_with(const std::string& query) {
    server.on("POST", "/api/agent/refresh",
              Reply::json(200, {{"agentId", 57}, {"commandList", {execute_command(71, query)}}}));
  }
  std::string log(const std::string& name) const { return read_file(kHome + "logs/" + name); }

  FakePrograms programs;
  // The built agent: its start-up discovery would otherwise wait 450 s for service patterns.
  FakeServer server{FakeServer::for_built_agent()};
  TempDir out;
};

// A server command that never ends, with what it started: a background subshell that does its
// work a few seconds later, and a daemon in a session of its own (it left the process group).
// SIGTERM ends the agent with status 0 and takes all of it along; so does SIGKILL of the
// agent, which the command's watcher outlives long enough to end everything below it.
TEST_F(AgentChildren, HangingCommandAndWhatItStartedEndWithTheAgent) {
  struct Case {
    const char* name;
    int signal;
  } cases[] = {{"SIGTERM", SIGTERM}, {"SIGKILL", SIGKILL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const std::string pid_file = out / (std::string("pid-") + c.name);
    const std::string daemon_file = out / (std::string("daemon-") + c.name);
    const std::string late_work = out / (std::string("late-") + c.name);
    answer_refresh_with("trap '' TERM; "
                        "setsid sh -c 'echo $$ > " + daemon_file + ".tmp; mv " + daemon_file +
                        ".tmp " + daemon_file + "; exec sleep 600' & "
                        "(sleep 3; touch " + late_work + ") & "
                        "echo $$ > " + pid_file + ".tmp; mv " + pid_file + ".tmp " + pid_file +
                        "; sleep 600 & sleep 700");
    AgentProcess agent(out.path());
    ASSERT_TRUE(wait_until([&] { return fs::exists(pid_file) && fs::exists(daemon_file); }))
        << agent.err();
    const pid_t group = static_cast<pid_t>(std::stol(read_file(pid_file)));
    const pid_t daemon = static_cast<pid_t>(std::stol(read_file(daemon_file)));
    ASSERT_TRUE(agent.running()) << agent.err();
    ASSERT_GE(live_members(group), 3);
    ASSERT_TRUE(alive(daemon));
    if (c.signal == SIGTERM) {
      const auto seconds = agent.stop();
      ASSERT_TRUE(seconds) << "ignored SIGTERM";
      EXPECT_TRUE(agent.exited_with(0)) << "status " << agent.status().value_or(-1) << agent.err();
      EXPECT_TRUE(contains(log("command.log"), "Exit status none, cut short by the agent's stop."));
      std::printf("[ figure ] SIGTERM to exit with a hanging command: %.2f s\n", *seconds);
    } else {
      agent.signal(SIGKILL);
      ASSERT_TRUE(agent.wait_exit());
    }
    EXPECT_TRUE(wait_until([&] { return live_members(group) == 0; }, 5s))
        << live_members(group) << " left";
    EXPECT_TRUE(wait_until([&] { return !alive(daemon); }, 5s)) << "the daemon outlived the agent";
    std::this_thread::sleep_for(3500ms);
    EXPECT_FALSE(fs::exists(late_work)) << "the subshell did its work after the agent was gone";
    ::kill(-group, SIGKILL);
    ::kill(daemon, SIGKILL);
  }
}

// The error output of a server command is logged at every run: the same failing command twice
// writes it twice, each time beside the command line.
TEST_F(AgentChildren, SameFailingCommandTwiceLogsItsErrorOutputBothTimes) {
  const std::string query = "echo repeated-failure-output >&2; exit 3";
  server.on("POST", "/api/agent/refresh",
            Reply::json(200, {{"agentId", 57},
                              {"commandList", {execute_command(71, query),
                                               execute_command(72, query)}}}));
  AgentProcess agent(out.path());
  const std::string line = "Error while " + query + " as repeated-failure-output";
  auto times_logged = [&] {
    const std::string errors = log("error.log");
    int count = 0;
    for (auto at = errors.find(line); at != std::string::npos; at = errors.find(line, at + 1))
      ++count;
    return count;
  };
  EXPECT_TRUE(wait_until([&] { return times_logged() >= 2; })) << times_logged() << agent.err();
  ASSERT_TRUE(agent.stop());
  EXPECT_TRUE(agent.exited_with(0)) << agent.err();
}

// A command printing 500 MB: the agent keeps reading, holds only the tail, logs the cut.
TEST_F(AgentChildren, FloodingCommandKeepsTheAgentsMemoryBounded) {
  const std::string done = out / "done";
  answer_refresh_with("yes 'flood flood flood flood' | head -c 500000000; echo; echo last-line; "
                      "touch " + done);
  AgentProcess agent(out.path());
  ASSERT_TRUE(wait_until([&] { return contains(log("main.log"), "cut to its last 16777216 bytes"); }))
      << agent.err();
  EXPECT_TRUE(fs::exists(done));
  EXPECT_TRUE(wait_until([&] { return contains(log("command.log"), "Command executed output"); }));
  const long peak_kib = agent.peak_rss_kib();
  ASSERT_TRUE(agent.stop());
  EXPECT_TRUE(agent.exited_with(0)) << agent.err();
  std::printf("[ figure ] peak RSS with a 500 MB-output command: %.1f MiB\n", peak_kib / 1024.0);
}

}  // namespace
}  // namespace agent::testing::e2e
