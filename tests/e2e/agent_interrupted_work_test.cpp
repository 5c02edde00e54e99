// The built agent killed or stopped in the middle of a deployment, then started again: an
// install under way is never run a second time, and a download cut short by a stop request
// is fetched again instead of being reported as failed.
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/agent_run.hpp"
#include "mq/zmq.hpp"
#include "support/fake_server.hpp"
#include "support/test_env.hpp"

namespace agent::testing::e2e {
namespace {

namespace fs = std::filesystem;
using foundation::json;
using namespace std::chrono_literals;

constexpr long long kCommand = 4401;


// The stored status of the package row ("" when there is none or the file is unreadable).
std::string package_status(const std::string& db_path, long long id) {
  sqlite3* db = nullptr;
  std::string status;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT status FROM package WHERE command_id = ?", -1, &stmt,
                           nullptr) == SQLITE_OK) {
      sqlite3_bind_int64(stmt, 1, id);
      if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0))
        status = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return status;
}

class AgentInterruptedWork : public ::testing::Test {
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
    server.on("POST", "/api/agent/command/ack", Reply::json(200, {{"status", "ok"}}));
    server.on("POST", "/api/agent/command/result", Reply::json(200, {{"status", "ok"}}));
    // The command is handed out once; afterwards the store holds it.
    server.on("POST", "/api/agent/refresh",
              std::vector<Reply>{
                  Reply::json(200, {{"agentId", 57},
                                    {"commandList",
                                     json::array({package_deployment(kCommand, server.api_url() + "/files/slow.sh", "slow")})}}),
                  Reply::json(200, {{"agentId", 57}})});
    write_file(kHome + "config.ini", config_text(server, "15"), 0600);
  }
  void TearDown() override {
    // An installer left running by the kill: its process group, recorded by the script.
    for (const auto& line : fs::exists(marker) ? read_lines(marker) : std::vector<std::string>{})
      if (!line.empty()) ::kill(-std::stoi(line), SIGKILL);
    clear_home();
  }
  std::vector<json> results() const {
    std::vector<json> out;
    for (const auto& r : server.requests("POST", "/api/agent/command/result"))
      if (r.json_body()["commandId"] == kCommand) out.push_back(r.json_body());
    return out;
  }
  size_t runs() const { return fs::exists(marker) ? read_lines(marker).size() : 0; }
  // A package script that notes each run (with its process group) and then takes its time.
  std::string script(const std::string& sleep_seconds) const {
    return "#!/bin/sh\necho $$ >> '" + marker + "'\nsleep " + sleep_seconds + "\n";
  }
  std::string log(const std::string& name) const { return read_file(kHome + "logs/" + name); }
  void stop_during_an_install(int sig);

  FakePrograms programs;
  // The built agent: its start-up discovery would otherwise wait 450 s for service patterns.
  FakeServer server{FakeServer::for_built_agent()};
  TempDir out;
  std::string marker = out / "runs";
};

// SIGKILL or SIGTERM while the installer runs: the installer goes on by itself, and after
// the restart it is not started again; its recorded exit status gives the report, once.
// After SIGKILL the restarted agent waits for the installer still running.
void AgentInterruptedWork::stop_during_an_install(int sig) {
  server.on("GET", "/api/files/slow.sh", Reply::file(script("4"), "slow.sh"));
  {
    AgentProcess agent(out.path());
    ASSERT_TRUE(wait_until([&] { return runs() == 1; })) << agent.err() << log("error.log");
    agent.signal(sig);
    ASSERT_TRUE(agent.wait_exit());
  }
  EXPECT_EQ(package_status(kHome + "agent.db", kCommand), "DOWNLOAD_SUCCESS");
  EXPECT_TRUE(results().empty());

  AgentProcess agent(out.path());
  ASSERT_TRUE(wait_until([&] { return !results().empty(); })) << agent.err() << log("error.log");
  ASSERT_TRUE(agent.stop());
  EXPECT_TRUE(agent.exited_with(0)) << agent.err();
  EXPECT_EQ(runs(), 1u) << "the installer ran again";
  ASSERT_EQ(results().size(), 1u);
  EXPECT_EQ(results()[0]["success"], true) << results()[0].dump();
}

TEST_F(AgentInterruptedWork, KillDuringAnInstallReportsItsOutcome) {
  stop_during_an_install(SIGKILL);
}

TEST_F(AgentInterruptedWork, StopDuringAnInstallReportsItsOutcome) {
  stop_during_an_install(SIGTERM);
}

// SIGTERM while a file trickles in: nothing is stored or reported as failed, and the next
// start fetches the file again and installs it.
TEST_F(AgentInterruptedWork, StopDuringADownloadFetchesItAgainAtTheNextStart) {
  Reply slow = Reply::file(script("0") + std::string(4000, '#') + "\n", "slow.sh");
  slow.trickle = 50ms;
  server.on("GET", "/api/files/slow.sh", slow);
  {
    AgentProcess agent(out.path());
    ASSERT_TRUE(wait_until([&] { return server.count("GET", "/api/files/slow.sh") >= 1; }))
        << agent.err() << log("error.log");
    std::this_thread::sleep_for(1s);
    const auto seconds = agent.stop();
    ASSERT_TRUE(seconds) << "ignored SIGTERM";
    EXPECT_TRUE(agent.exited_with(0)) << agent.err();
  }
  EXPECT_EQ(package_status(kHome + "agent.db", kCommand), "RECEIVED");
  EXPECT_TRUE(results().empty()) << "a stop is not a failed download";
  EXPECT_FALSE(contains(log("error.log"), "Failed to download file."));
  EXPECT_EQ(runs(), 0u);

  server.clear_requests();
  server.on("GET", "/api/files/slow.sh", Reply::file(script("0"), "slow.sh"));
  AgentProcess agent(out.path());
  ASSERT_TRUE(wait_until([&] { return !results().empty(); })) << agent.err() << log("error.log");
  ASSERT_TRUE(agent.stop());
  EXPECT_TRUE(agent.exited_with(0)) << agent.err();
  EXPECT_EQ(server.count("GET", "/api/files/slow.sh"), 1u) << "fetched again";
  EXPECT_EQ(runs(), 1u);
  ASSERT_EQ(results().size(), 1u);
  EXPECT_EQ(results()[0]["success"], true) << results()[0].dump();
}

// Pushed check-ins go on while a file trickles in for several seconds: the transfer holds
// no lock the check-in needs, and the file is installed once it is complete.
TEST_F(AgentInterruptedWork, CheckInsGoOnDuringASlowDownload) {
  std::unique_ptr<FakePublisher> publisher;
  try {
    publisher = std::make_unique<FakePublisher>(std::stoi(mq::kZmqPort));
  } catch (const std::exception& e) {
    GTEST_SKIP() << "port " << mq::kZmqPort << " is busy: " << e.what();
  }
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::vector<Clock::time_point> check_ins;
  std::optional<Clock::time_point> fetch_start;
  const std::string body = script("0") + std::string(400, '#') + "\n";
  const auto per_byte = 20ms;
  server.on("POST", "/api/agent/refresh", [&](const Request&) {
    std::lock_guard lock(mutex);
    check_ins.push_back(Clock::now());
    if (check_ins.size() > 1) return Reply::json(200, {{"agentId", 57}});
    return Reply::json(200, {{"agentId", 57},
                             {"commandList", json::array({package_deployment(kCommand, server.api_url() + "/files/slow.sh", "slow")})}});
  });
  server.on("GET", "/api/files/slow.sh", [&](const Request&) {
    std::lock_guard lock(mutex);
    if (!fetch_start) fetch_start = Clock::now();
    Reply slow = Reply::file(body, "slow.sh");
    slow.trickle = per_byte;
    return slow;
  });
  AgentProcess agent(out.path());
  const std::string topic = mq::Enczntvstr("DG0001");
  ASSERT_TRUE(publisher->wait_for_subscriber(topic)) << agent.err();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mutex);
    return fetch_start.has_value();
  })) << agent.err() << log("error.log");
  // The transfer lasts body.size() * per_byte; nudges all along it.
  const auto transfer_end = *fetch_start + body.size() * per_byte;
  const std::string nudge = mq::Enczntvstr(R"({"id": 57, "command": "REFRESH"})");
  while (Clock::now() < transfer_end - 1s) {
    publisher->publish(topic, nudge);
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(wait_until([&] { return !results().empty(); })) << agent.err() << log("error.log");
  ASSERT_TRUE(agent.stop());
  EXPECT_TRUE(agent.exited_with(0)) << agent.err();

  std::lock_guard lock(mutex);
  std::size_t during = 0;
  for (const auto& at : check_ins)
    if (at > *fetch_start && at < transfer_end) ++during;
  std::printf("[ figure ] check-ins during a %.1f s download: %zu\n",
              std::chrono::duration<double>(transfer_end - *fetch_start).count(), during);
  EXPECT_GE(during, 1u) << "the download held the check-ins";
  EXPECT_EQ(runs(), 1u);
  ASSERT_EQ(results().size(), 1u);
  EXPECT_EQ(results()[0]["success"], true) << results()[0].dump();
}

}  // namespace
}  // namespace agent::testing::e2e
