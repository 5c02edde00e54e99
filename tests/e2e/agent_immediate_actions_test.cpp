// The built agent killed again and again around acknowledged shell commands: every command
// the server was told arrived runs once, none is lost, none runs twice, and one cut short is
// logged, not run again. The counts are printed for the record.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/agent_run.hpp"
#include "support/fake_server.hpp"
#include "support/test_env.hpp"

namespace agent::testing::e2e {
namespace {

namespace fs = std::filesystem;
using foundation::json;
using namespace std::chrono_literals;

constexpr long long kFirstId = 7000;

// Rounds of the kill loop: a few in the suite, more from the kill-loop script.
int rounds() {
  if (const char* text = std::getenv("AGENT_KILL_ROUNDS")) return std::max(1, std::atoi(text));
  return 12;
}

// A command that notes its start and its end, with a pause between for a kill to land in.
json noting_command(long long id, const std::string& marker) {
  const std::string line = "echo start " + std::to_string(id) + " >> '" + marker +
                           "'; sleep 0.3; echo end " + std::to_string(id) + " >> '" + marker +
                           "'";
  return {{"id", id},
          {"workType", "EXECUTE_COMMAND"},
          {"commandTarget",
           {{"systemActionDetails", {{"name", "note"}, {"ssh", {{{"query", line}}}}}}}}};
}

// The server's side: it hands out each released command until it is acknowledged.
class CommandSource {
 public:
  explicit CommandSource(std::string marker) : marker_(std::move(marker)) {}
  // The answer to one check-in; each check-in releases `more` new commands.
  json answer(int more) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < more; ++i) released_.push_back(kFirstId + released_.size());
    json list = json::array();
    for (long long id : released_)
      if (!acked_.count(id)) list.push_back(noting_command(id, marker_));
    return {{"agentId", 57}, {"commandList", list}};
  }
  void take_ack(const json& body) {
    std::lock_guard lock(mutex_);
    for (const auto& id : body["commandIds"]) acked_.insert(id.get<long long>());
  }
  std::set<long long> acked() {
    std::lock_guard lock(mutex_);
    return acked_;
  }
  std::size_t released() {
    std::lock_guard lock(mutex_);
    return released_.size();
  }

 private:
  std::string marker_;
  std::mutex mutex_;
  std::vector<long long> released_;
  std::set<long long> acked_;
};

// The restarted agent's line for a command a kill cut short.
bool cut_logged(const std::string& error_log, long long id) {
  return contains(error_log, "Command id " + std::to_string(id) + " (EXECUTE_COMMAND) was cut short");
}

class AgentImmediateActions : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kHome.rfind("/opt/", 0) == 0 || kHome == "/") GTEST_SKIP() << "home " << kHome;
    ASSERT_TRUE(clear_home()) << kHome;
    programs.add("who", "         system boot  2000-01-01 00:00\n");
    programs.add("uptime", "2000-01-01 00:00:00\n");
    programs.add("lshw", "    \"uuid\" : \"e2e-uuid\",\n");
    programs.add("dmidecode", "\tUUID: e2e-uuid\n");
    server.grant_token("e2e-token");
    server.on("GET", "/", Reply::text(200, "up"));
    server.on("POST", "/api/agent/command/result", Reply::json(200, {{"status", "ok"}}));
    write_file(kHome + "config.ini", config_text(server, "15"), 0600);
  }
  void TearDown() override { clear_home(); }

  // "start ID" and "end ID" lines per id.
  void read_marks(std::map<long long, int>& starts, std::map<long long, int>& ends) const {
    starts.clear();
    ends.clear();
    if (!fs::exists(marker)) return;
    for (const auto& line : read_lines(marker)) {
      const auto space = line.find(' ');
      if (space == std::string::npos) continue;
      const long long id = std::stoll(line.substr(space + 1));
      (line.rfind("start", 0) == 0 ? starts : ends)[id]++;
    }
  }
  std::string log(const std::string& name) const { return read_file(kHome + "logs/" + name); }

  FakePrograms programs;
  FakeServer server{FakeServer::for_built_agent()};
  TempDir out;
  std::string marker = out / "marks";
};

TEST_F(AgentImmediateActions, KillLoopLosesNoAcknowledgedCommandAndRepeatsNone) {
  CommandSource source(marker);
  std::atomic<pid_t> pid{0};
  std::atomic<bool> kill_in_ack{false};
  std::atomic<bool> releasing{true};
  std::atomic<int> acks{0};
  server.on("POST", "/api/agent/refresh",
            [&](const Request&) { return Reply::json(200, source.answer(releasing ? 2 : 0)); });
  server.on("POST", "/api/agent/command/ack", [&](const Request& request) {
    source.take_ack(request.json_body());
    ++acks;
    if (kill_in_ack.exchange(false)) ::kill(pid.load(), SIGKILL);
    return Reply::json(200, {{"status", "ok"}});
  });

  const int total_rounds = rounds();
  for (int round = 0; round < total_rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Where the kill lands: while the server takes the acknowledgement, just after it, or
    // while the first command runs.
    const int where = round % 3;
    kill_in_ack = where == 0;
    const int acks_before = acks;
    AgentProcess agent(out.path());
    pid = agent.pid();
    ASSERT_TRUE(wait_until([&] { return acks > acks_before || !agent.running(); }, 60s))
        << agent.err() << log("error.log");
    if (where != 0) {
      std::this_thread::sleep_for(where == 1 ? 20ms : 150ms);
      agent.signal(SIGKILL);
    }
    const auto status = agent.wait_exit(10s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status)) << "wait status " << *status << agent.err();
  }

  // A last run without a kill: the server hands out what it has not heard of yet, and the
  // agent works off what it kept.
  releasing = false;
  kill_in_ack = false;
  std::map<long long, int> starts, ends;
  {
    AgentProcess agent(out.path());
    pid = agent.pid();
    ASSERT_TRUE(agent.wait_for_text(kHome + "logs/main.log", "Entering the job loop"))
        << agent.err();
    const bool settled = wait_until(
        [&] {
          if (source.acked().size() < source.released()) return false;
          read_marks(starts, ends);
          const std::string errors = log("error.log");
          for (long long id : source.acked())
            if (ends[id] == 0 && !cut_logged(errors, id)) return false;
          return true;
        },
        30s);
    ASSERT_TRUE(agent.stop());
    EXPECT_TRUE(agent.exited_with(0)) << agent.err();
    EXPECT_TRUE(settled) << "not every acknowledged command was run or settled";
  }

  read_marks(starts, ends);
  int ran = 0, lost = 0, repeated = 0, cut = 0;
  const std::string errors = log("error.log");
  for (long long id : source.acked()) {
    if (starts[id] >= 1) ++ran;
    if (starts[id] >= 2) ++repeated;
    // Not run to its end: cut short (perhaps before its first output), and then logged, or
    // lost.
    if (ends[id] == 0) ++(cut_logged(errors, id) ? cut : lost);
  }
  std::printf(
      "[ figure ] kill loop over acknowledged commands: %d rounds, %zu acknowledged, %d run, %d "
      "lost, %d repeated, %d cut mid-run (logged)\n",
      total_rounds, source.acked().size(), ran, lost, repeated, cut);
  EXPECT_EQ(lost, 0) << log("error.log") << log("command.log");
  EXPECT_EQ(repeated, 0);
  EXPECT_GE(source.acked().size(), static_cast<std::size_t>(total_rounds));
}

}  // namespace
}  // namespace agent::testing::e2e
