// The built agent killed (and now and then stopped) at random moments around package
// deployments whose installers take a few seconds, and started again each time. Each
// deployment's installer notes every run; at the end each deployment is judged by its runs
// against what the server was told: run once and reported right, reported wrongly, never run
// yet reported, run twice, or never reported. The loop takes minutes, so it runs only from
// scripts/bench-kill-deploy.sh, which gives it its rounds (and may name another agent binary);
// the suite's short cases of a kill and a stop during an install are AgentInterruptedWork's.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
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
namespace deploy_kill_loop {

namespace fs = std::filesystem;
using foundation::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr long long kFirstId = 8100;

std::optional<int> env_number(const char* name) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  return std::atoi(text);
}

// What an installer does: how long it takes and how it exits.
struct Installer {
  int tenths = 20;
  int exit_code = 0;
};

json deployment(long long id, const std::string& url) {
  json props = {{"remotedeployment.type", "packages"},
                {"policy.id", 7},
                {"policy.name", "Now"},
                {"policy.initiatePolicy", "ON_NEXT_CYCLE"},
                {"policy.rebootPolicy", "DO_NOTHING"},
                {"remotedeployment.retryCount", 0},
                {"command.timeout", 5},
                {"policy.startHour", 0},
                {"policy.startMin", 0},
                {"policy.endHour", 24},
                {"policy.endMin", 0},
                {"policy.deploymentDays",
                 {"SUNDAY", "MONDAY", "TUESDAY", "WEDNESDAY", "THURSDAY", "FRIDAY", "SATURDAY"}},
                {"packages.name", "noted"},
                {"command.action", "INSTALL"},
                {"packages.installable.fileset", json::array({url})}};
  return {{"id", id},
          {"workType", "CONFIGURATION_COMMAND"},
          {"createdTime", 1765800000000},
          {"userType", "ADMIN"},
          {"commandTarget", {{"commandProps", props}}}};
}

// The server's side: each check-in releases one more deployment, and every released one is
// handed out until the agent acknowledges it. Results are kept per deployment.
class DeploymentSource {
 public:
  DeploymentSource(std::string api_url, std::string marker, unsigned seed)
      : api_url_(std::move(api_url)), marker_(std::move(marker)), random_(seed) {}

  json answer(bool release) {
    std::lock_guard lock(mutex_);
    if (release) {
      const long long id = kFirstId + static_cast<long long>(installers_.size());
      // Between 1 and 4 s; one in four fails.
      Installer installer;
      installer.tenths = 10 + static_cast<int>(random_() % 31);
      installer.exit_code = random_() % 4 == 0 ? 3 : 0;
      installers_[id] = installer;
    }
    json list = json::array();
    for (const auto& [id, installer] : installers_)
      if (!acked_.count(id))
        list.push_back(deployment(id, api_url_ + "/files/" + std::to_string(id) + "/noted.sh"));
    return {{"agentId", 57}, {"commandList", list}};
  }
  // The installer script of a deployment, or nothing for an id never released.
  std::optional<std::string> script(long long id) {
    std::lock_guard lock(mutex_);
    const auto found = installers_.find(id);
    if (found == installers_.end()) return std::nullopt;
    const Installer& i = found->second;
    const std::string n = std::to_string(id);
    return "#!/bin/sh\necho \"start " + n + " $$\" >> '" + marker_ + "'\nsleep " +
           std::to_string(i.tenths / 10) + "." + std::to_string(i.tenths % 10) +
           "\necho \"end " + n + " " + std::to_string(i.exit_code) + "\" >> '" + marker_ +
           "'\nexit " + std::to_string(i.exit_code) + "\n";
  }
  void take_ack(const json& body) {
    std::lock_guard lock(mutex_);
    for (const auto& id : body["commandIds"]) acked_.insert(id.get<long long>());
  }
  void take_result(const json& body) {
    std::lock_guard lock(mutex_);
    results_[body["commandId"].get<long long>()].push_back(body["success"] == true);
  }
  std::set<long long> acked() {
    std::lock_guard lock(mutex_);
    return acked_;
  }
  std::map<long long, std::vector<bool>> results() {
    std::lock_guard lock(mutex_);
    return results_;
  }
  std::size_t results_count() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [id, list] : results_) n += list.size();
    return n;
  }

 private:
  std::string api_url_, marker_;
  std::mt19937 random_;
  std::mutex mutex_;
  std::map<long long, Installer> installers_;
  std::set<long long> acked_;
  std::map<long long, std::vector<bool>> results_;
};

// Each deployment's runs as its installer noted them: the number of starts, and the exit
// code of each run that ended.
struct Runs {
  int starts = 0;
  std::vector<int> exits;
  std::vector<int> pids;
};

std::map<long long, Runs> read_runs(const std::string& marker) {
  std::map<long long, Runs> runs;
  if (!fs::exists(marker)) return runs;
  for (const auto& line : read_lines(marker)) {
    char word[8] = {};
    long long id = 0;
    int number = 0;
    if (std::sscanf(line.c_str(), "%7s %lld %d", word, &id, &number) != 3) continue;
    if (std::string(word) == "start") {
      runs[id].starts++;
      runs[id].pids.push_back(number);
    } else {
      runs[id].exits.push_back(number);
    }
  }
  return runs;
}

std::size_t starts_of(const std::map<long long, Runs>& runs) {
  std::size_t n = 0;
  for (const auto& [id, r] : runs) n += static_cast<std::size_t>(r.starts);
  return n;
}

long long stored_rows(const std::string& db_path) {
  sqlite3* db = nullptr;
  long long n = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM package", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      n = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return n;
}

// Where a round's signal lands.
enum class Moment { Any, DuringInstaller, AtAck, AtResult };
const char* moment_name(Moment m) {
  switch (m) {
    case Moment::Any: return "any";
    case Moment::DuringInstaller: return "installer";
    case Moment::AtAck: return "ack";
    case Moment::AtResult: return "result";
  }
  return "?";
}

class AgentDeploymentKillLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env_number("AGENT_KILL_DEPLOY_ROUNDS"))
      GTEST_SKIP() << "run by scripts/bench-kill-deploy.sh (AGENT_KILL_DEPLOY_ROUNDS)";
    if (kHome.rfind("/opt/", 0) == 0 || kHome == "/") GTEST_SKIP() << "home " << kHome;
    ASSERT_TRUE(clear_home()) << kHome;
    programs.add("who", "         system boot  2000-01-01 00:00\n");
    programs.add("uptime", "2000-01-01 00:00:00\n");
    programs.add("lshw", "    \"uuid\" : \"e2e-uuid\",\n");
    programs.add("dmidecode", "\tUUID: e2e-uuid\n");
    server.grant_token("e2e-token");
    server.on("GET", "/", Reply::text(200, "up"));
    write_file(kHome + "config.ini", config_text(server, "15"), 0600);
    if (const char* other = std::getenv("AGENT_KILL_AGENT"); other && *other) binary = other;
  }
  void TearDown() override {
    // Installers a failed run left going.
    for (const auto& [id, r] : read_runs(marker))
      for (int pid : r.pids)
        if (pid > 1) ::kill(pid, SIGKILL);
    clear_home();
  }
  std::string log(const std::string& name) const { return read_file(kHome + "logs/" + name); }

  FakePrograms programs;
  FakeServer server{FakeServer::for_built_agent()};
  TempDir out;
  std::string marker = out / "runs";
  std::string binary = kBinary;
};

TEST_F(AgentDeploymentKillLoop, EachDeploymentRunsOnceAndIsReportedAsItEnded) {
  const int total_rounds = std::max(1, *env_number("AGENT_KILL_DEPLOY_ROUNDS"));
  const unsigned seed = static_cast<unsigned>(env_number("AGENT_KILL_SEED").value_or(1));
  std::mt19937 random(seed);
  DeploymentSource source(server.api_url(), marker, seed + 1);
  std::atomic<pid_t> pid{0};
  std::atomic<bool> kill_in_ack{false}, kill_in_result{false}, releasing{true};
  std::atomic<int> acks{0};

  server.on("POST", "/api/agent/refresh",
            [&](const Request&) { return Reply::json(200, source.answer(releasing)); });
  server.on("POST", "/api/agent/command/ack", [&](const Request& request) {
    source.take_ack(request.json_body());
    ++acks;
    if (kill_in_ack.exchange(false)) ::kill(pid.load(), SIGKILL);
    return Reply::json(200, {{"status", "ok"}});
  });
  server.on("POST", "/api/agent/command/result", [&](const Request& request) {
    const json body = request.json_body();
    if (kill_in_result.exchange(false)) {
      // Killed before the answer: the server has the result, the agent does not know it.
      source.take_result(body);
      ::kill(pid.load(), SIGKILL);
      return Reply::json(200, {{"status", "ok"}});
    }
    source.take_result(body);
    return Reply::json(200, {{"status", "ok"}});
  });
  server.set_default([&](const Request& request) {
    long long id = 0;
    char name[32] = {};
    if (request.method == "GET" &&
        std::sscanf(request.path.c_str(), "/api/files/%lld/%31s", &id, name) == 2)
      if (const auto text = source.script(id)) return Reply::file(*text, "noted.sh");
    return Reply::json(200, {{"status", "ok"}});
  });

  std::map<std::string, int> signals;  // "KILL at installer" -> rounds
  int term_ignored = 0;
  for (int round = 0; round < total_rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Moment moment = static_cast<Moment>(random() % 4);
    const bool term = random() % 4 == 0 && moment != Moment::AtAck && moment != Moment::AtResult;
    const double delay = std::uniform_real_distribution<double>(0.0, 1.0)(random);
    const std::size_t starts_before = starts_of(read_runs(marker));
    const int acks_before = acks;
    const std::size_t results_before = source.results_count();
    kill_in_ack = moment == Moment::AtAck;
    kill_in_result = moment == Moment::AtResult;
    AgentProcess agent(out.path(), {binary});
    pid = agent.pid();
    // A moment that does not come within the limit (nothing left to install): the signal
    // goes then.
    switch (moment) {
      case Moment::Any:
        std::this_thread::sleep_for(std::chrono::duration<double>(0.3 + 15 * delay));
        break;
      case Moment::DuringInstaller:
        wait_until([&] { return starts_of(read_runs(marker)) > starts_before || !agent.running(); },
                   40s);
        std::this_thread::sleep_for(std::chrono::duration<double>(3 * delay));
        break;
      case Moment::AtAck:
        wait_until([&] { return acks > acks_before || !agent.running(); }, 40s);
        break;
      case Moment::AtResult:
        wait_until([&] { return source.results_count() > results_before || !agent.running(); },
                   40s);
        break;
    }
    kill_in_ack = false;
    kill_in_result = false;
    if (agent.running()) {
      agent.signal(term ? SIGTERM : SIGKILL);
      if (term && !agent.wait_exit(30s)) {
        ++term_ignored;
        agent.signal(SIGKILL);
      }
    }
    ASSERT_TRUE(agent.wait_exit(10s));
    signals[std::string(term ? "TERM" : "KILL") + " at " + moment_name(moment)]++;
  }

  // A last run without signals: the server hands out what it has not heard acknowledged, and
  // the agent works off what it kept, until every acknowledged deployment is reported and no
  // row is left, or nothing moves for a minute.
  releasing = false;
  {
    AgentProcess agent(out.path(), {binary});
    pid = agent.pid();
    auto last_change = Clock::now();
    std::size_t last_results = source.results_count();
    long long last_rows = -2;
    while (Clock::now() - last_change < 60s && agent.running()) {
      std::this_thread::sleep_for(500ms);
      const std::size_t now_results = source.results_count();
      const long long rows = stored_rows(kHome + "agent.db");
      if (now_results != last_results || rows != last_rows) last_change = Clock::now();
      last_results = now_results;
      last_rows = rows;
      const auto results = source.results();
      bool all = rows == 0;
      for (long long id : source.acked()) all = all && results.count(id);
      if (all) break;
    }
    agent.stop();
    agent.wait_exit(10s);
  }

  const auto runs = read_runs(marker);
  const auto results = source.results();
  const auto acked = source.acked();
  int right = 0, ran_reported_wrongly = 0, never_ran_failed = 0, never_ran_success = 0,
      repeated = 0, lost = 0, cut = 0, reported_again = 0;
  int runs_of[3] = {0, 0, 0};
  std::vector<std::string> wrong;
  for (long long id : acked) {
    const Runs r = runs.count(id) ? runs.at(id) : Runs{};
    runs_of[std::min(r.starts, 2)]++;
    const auto found = results.find(id);
    const std::vector<bool> reports = found == results.end() ? std::vector<bool>{} : found->second;
    if (reports.size() > 1) ++reported_again;
    const bool all_success = std::all_of(reports.begin(), reports.end(), [](bool s) { return s; });
    const bool all_failed = std::none_of(reports.begin(), reports.end(), [](bool s) { return s; });
    std::string what;
    if (r.starts >= 2) {
      ++repeated;
      what = "repeated";
    } else if (reports.empty()) {
      ++lost;
      what = "lost";
    } else if (r.starts == 0) {
      ++(all_failed ? never_ran_failed : never_ran_success);
      what = all_failed ? "never ran, reported failed" : "never ran, reported success";
    } else if (r.exits.empty()) {
      // The installer itself was ended: no exit code to judge by.
      ++cut;
      if (!all_failed) what = "cut, reported success";
    } else if (r.exits[0] == 0 ? all_success : all_failed) {
      ++right;
    } else {
      ++ran_reported_wrongly;
      what = "exit " + std::to_string(r.exits[0]) + ", reported " +
             (reports[0] ? "success" : "failed");
    }
    if (!what.empty()) wrong.push_back(std::to_string(id) + ": " + what);
  }
  std::string signal_text;
  for (const auto& [name, n] : signals)
    signal_text += (signal_text.empty() ? "" : ", ") + name + " " + std::to_string(n);
  std::printf("[ figure ] deployment kill loop: %d rounds (seed %u; %s; SIGTERM not honoured "
              "in 30 s: %d), %zu deployments acknowledged\n",
              total_rounds, seed, signal_text.c_str(), term_ignored, acked.size());
  std::printf("[ figure ] installer runs per deployment: 0: %d, 1: %d, 2+: %d; reported more "
              "than once: %d\n",
              runs_of[0], runs_of[1], runs_of[2], reported_again);
  std::printf("[ figure ] ran and reported right %d | ran, reported wrongly %d | never ran, "
              "reported failed %d | never ran, reported success %d | repeated %d | lost %d | "
              "installer cut %d\n",
              right, ran_reported_wrongly, never_ran_failed, never_ran_success, repeated, lost,
              cut);
  for (const auto& line : wrong) std::printf("[ figure ]   %s\n", line.c_str());
  // The logs, for a look at what went wrong.
  if (const char* keep = std::getenv("AGENT_KILL_LOGS"); keep && *keep) {
    std::error_code ec;
    fs::create_directories(keep, ec);
    fs::copy(kHome + "logs", keep, fs::copy_options::overwrite_existing | fs::copy_options::recursive, ec);
    fs::copy_file(marker, fs::path(keep) / "runs", fs::copy_options::overwrite_existing, ec);
  }
  EXPECT_EQ(ran_reported_wrongly + never_ran_failed + never_ran_success + repeated + lost, 0);
  EXPECT_GE(acked.size(), static_cast<std::size_t>(total_rounds) / 2);
}

}  // namespace deploy_kill_loop
}  // namespace
}  // namespace agent::testing::e2e
