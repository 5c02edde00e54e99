// The built agent against a hostile or broken world: a full disk, broken databases, a kill in
// the middle of the acknowledgement, stop requests during every kind of wait, oversized
// answers, links in the logs folder and a flood of pushed nudges. Figures (time from SIGTERM to exit, peak memory) are
// printed for the record; they are not speed checks.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/agent_run.hpp"
#include "mq/zmq.hpp"
#include "support/fake_server.hpp"
#include "support/test_env.hpp"
#include "support/zip_reader.hpp"

namespace agent::testing::e2e {
namespace {

namespace fs = std::filesystem;
using foundation::json;
using namespace std::chrono_literals;

// Accepts TCP connections and never says a word: a TLS handshake that never completes.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::lock_guard lock(mutex_);
        held_.push_back(client);
      }
    });
  }
  ~SilentListener() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(fd_);
  }
  int port() const { return port_; }
  size_t accepted() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<int> held_;
  std::thread thread_;
};


// Rows of a table of agent.db with this key value (read-only; -1 when unreadable).
long long rows_with(const std::string& db_path, const std::string& table, const std::string& key,
                    long long value) {
  sqlite3* db = nullptr;
  long long count = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = "SELECT count(*) FROM \"" + table + "\" WHERE " + key + " = ?";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      sqlite3_bind_int64(stmt, 1, value);
      if (sqlite3_step(stmt) == SQLITE_ROW) count = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return count;
}

size_t lines_in(const std::string& path) {
  return fs::exists(path) ? read_lines(path).size() : 0;
}

size_t longest_line(const std::string& path) {
  size_t longest = 0;
  for (const auto& line : read_lines(path)) longest = std::max(longest, line.size());
  return longest;
}

json update_config_command(long long id, long long discovery) {
  return {{"id", id},
          {"workType", "UPDATE_CONFIG"},
          {"createdTime", 1765800000000},
          {"commandTarget",
           {{"refreshCycle", 15},
            {"discoveryCycle", discovery},
            {"meterCycle", 5},
            {"meterDataCycle", 60},
            {"patchCycle", 0}}}};
}

json patch_command(long long id) {
  return {{"id", id},
          {"workType", "CONFIGURATION_COMMAND"},
          {"createdTime", 1765800000000},
          {"configType", "x"},
          {"commandTarget",
           {{"commandProps",
             {{"remotedeployment.type", "patch"},
              {"policy.id", 1},
              {"policy.name", "p"},
              {"policy.initiatePolicy", "ON_NEXT_CYCLE"},
              {"policy.rebootPolicy", "DO_NOTHING"},
              {"remotedeployment.retryCount", 2},
              {"command.timeout", 600},
              {"command.action", "INSTALL"},
              // A window that never opens: the row stays for the test to see.
              {"policy.startHour", 0},
              {"policy.startMin", 0},
              {"policy.endHour", 0},
              {"policy.endMin", 0},
              {"patch.name", "openssl"},
              {"patch.installable.fileset", json::array()}}}}}};
}

json marking_command(long long id, const std::string& marker) {
  return {{"id", id},
          {"workType", "EXECUTE_COMMAND"},
          {"commandTarget",
           {{"systemActionDetails",
             {{"name", "mark"}, {"ssh", {{{"query", "echo run >> " + marker}}}}}}}}};
}

std::vector<json> ack_lists(const FakeServer& server) {
  std::vector<json> out;
  for (const auto& r : server.requests("POST", "/api/agent/command/ack"))
    out.push_back(r.json_body()["commandIds"]);
  return out;
}

size_t results_for(const FakeServer& server, long long id) {
  size_t n = 0;
  for (const auto& r : server.requests("POST", "/api/agent/command/result"))
    if (r.json_body()["commandId"] == id) ++n;
  return n;
}

std::string local_minute_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

class AgentFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    // Never let this test near a real installation.
    if (kHome.rfind("/opt/", 0) == 0 || kHome == "/") GTEST_SKIP() << "home " << kHome;
    fresh_home();
    // Booted long ago (no start-up wait), a known hardware UUID.
    programs.add("who", "         system boot  2000-01-01 00:00\n");
    programs.add("uptime", "2000-01-01 00:00:00\n");
    programs.add("lshw", "    \"uuid\" : \"e2e-uuid\",\n");
    programs.add("dmidecode", "\tUUID: e2e-uuid\n");
    // The loops of some cases call SetUp again: nothing of an earlier case is counted.
    server.clear_requests();
    server.grant_token("e2e-token");
    server.on("GET", "/", Reply::text(200, "up"));
    server.on("POST", "/api/agent/refresh", Reply::json(200, {{"agentId", 57}}));
    server.on("POST", "/api/agent/command/ack", Reply::json(200, {{"status", "ok"}}));
    server.on("POST", "/api/agent/command/result", Reply::json(200, {{"status", "ok"}}));
  }
  void TearDown() override {
    clear_home();
  }
  static void fresh_home() {
    ASSERT_TRUE(clear_home()) << kHome;
  }
  void write_config(const std::string& refresh_cycle = "15") {
    write_file(kHome + "config.ini", config_text(server, refresh_cycle), 0600);
  }
  std::string log(const std::string& name) const { return read_file(kHome + "logs/" + name); }
  bool reached_loop(AgentProcess& agent) {
    return agent.wait_for_text(kHome + "logs/main.log", "Entering the job loop");
  }

  // Past the start-up check-in: in the job loop, or in the start-up service discovery's first
  // 150-second poll, which a refused answer (no skipServiceDiscovery read) leads to.
  bool went_past_the_check_in(AgentProcess& agent) {
    return wait_until(
        [&] {
          return contains(log("main.log"), "Entering the job loop") ||
                 contains(log("cmdb.log"), "Waiting for server to process data");
        },
        90s);
  }

  // A kill while the server takes the acknowledgement loses nothing and repeats nothing.
  void kill_during_the_acknowledgement(bool resent);

  FakePrograms programs;
  // The built agent: its start-up discovery would otherwise wait 450 s for service patterns.
  FakeServer server{FakeServer::for_built_agent()};
  TempDir out;
};

// A stop request ends every kind of wait: the process exits with status 0 within 5 s.
TEST_F(AgentFaults, StopDuringEachKindOfWaitEndsTheAgentPromptly) {
  SilentListener silent;
  struct Case {
    const char* wait;
    std::function<void()> arrange;
    std::function<bool()> waiting;  // true once the agent is inside the wait
  };
  const Case cases[] = {
      {"boot-time wait (300 s)",
       [&] { programs.add("who", "         system boot  " + local_minute_now() + "\n"); },
       [&] { return contains(log("deployment.log"), "Service start up delayed by"); }},
      {"TLS handshake that never completes",
       [&] {
         write_file(kHome + "config.ini",
                    config_text("https://127.0.0.1:" + std::to_string(silent.port()) + "/api",
                                server.ca_pem_path(), "15"),
                    0600);
       },
       [&] { return silent.accepted() >= 2; }},
      {"answer trickling a byte every 10 s",
       [&] {
         Reply stalled = Reply::json(200, {{"agentId", 57}, {"pad", std::string(100, 'x')}});
         stalled.trickle = 10s;
         server.on("POST", "/api/agent/refresh", stalled);
       },
       [&] { return server.count("POST", "/api/agent/refresh") >= 1; }},
      {"pause after a rejected token (60 s)",
       [&] { server.on("POST", "/api/oauth/token", Reply::json(401, {{"error", "no"}})); },
       [&] { return server.count("POST", "/api/oauth/token") >= 1; }},
      {"rate-limit wait",
       [&] {
         server.on("POST", "/api/agent/refresh",
                   Reply::json(429, {{"error", "slow down"}})
                       .with_header("X-Rate-Limit-Reset", "600000"));
       },
       [&] { return contains(log("api.log"), "X-Rate-Limit-Reset : 600000"); }},
      {"job loop", [] {}, [&] { return contains(log("main.log"), "Entering the job loop"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wait);
    fresh_home();
    SetUp();
    write_config();
    c.arrange();
    AgentProcess agent(out.path());
    ASSERT_TRUE(wait_until(c.waiting, 60s)) << "stderr: " << agent.err() << log("main.log");
    std::this_thread::sleep_for(1s);  // well inside the wait
    ASSERT_TRUE(agent.running()) << agent.err();
    const auto seconds = agent.stop();
    ASSERT_TRUE(seconds) << "ignored SIGTERM";
    EXPECT_TRUE(agent.exited_with(0)) << "status " << agent.status().value_or(-1) << agent.err();
    EXPECT_LT(*seconds, 5.0);
    std::printf("[ figure ] SIGTERM to exit during %s: %.2f s\n", c.wait, *seconds);
  }
}

// With the disk full, nothing that needs storing is acknowledged (or carried out): the server
// sends it again, and the next run stores, acknowledges and carries out each command once.
TEST_F(AgentFaults, DiskFullLeavesCommandsForTheServerToSendAgain) {
  if (std::system("unshare -m --propagation private true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "unshare -m is not permitted here: the disk-full case needs a mount namespace";
  const std::string staged = out / "config.ini";
  write_file(staged, config_text(server, "15"), 0600);
  const std::string marker = out / "ran";
  const json list = {update_config_command(41, 90), patch_command(42), marking_command(43, marker)};

  std::atomic<pid_t> pid{0};
  std::atomic<int> refreshes{0};
  server.on("POST", "/api/agent/refresh", [&](const Request&) {
    if (refreshes++ == 0) {
      // The start-up check-in: fill the small home to the last byte, then hand out commands.
      const std::string fill =
          "/proc/" + std::to_string(pid.load()) + "/root" + kHome + "filler";
      const int fd = ::open(fill.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const std::string block(4096, '\0');
      while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
      }
      for (char byte = 0; fd >= 0 && ::write(fd, &byte, 1) == 1;) {
      }
      if (fd >= 0) ::close(fd);
    }
    return Reply::json(200, {{"agentId", 57}, {"commandList", list}});
  });

  {
    // unshare and sh exec in place, so the child's pid is the agent's.
    AgentProcess agent(out.path(),
                       {"unshare", "-m", "--propagation", "private", "sh", "-c",
                        "mount -t tmpfs -o size=2m,mode=0755 tmpfs \"$0\" && cp \"$1\" "
                        "\"$0config.ini\" && exec \"$2\"",
                        kHome, staged, kBinary});
    pid = agent.pid();
    ASSERT_TRUE(wait_until([&] { return refreshes >= 1; }, 60s)) << agent.err();
    // The intake of the answer, which the full disk keeps from any log.
    std::this_thread::sleep_for(3s);
    const auto seconds = agent.stop();
    ASSERT_TRUE(seconds);
    EXPECT_TRUE(agent.exited_with(0)) << agent.err();
  }
  // The shell command needs its own row too; only where a page was still free for it is it
  // acknowledged and run.
  const auto first_acks = ack_lists(server);
  const bool shell_kept = !first_acks.empty();
  if (shell_kept) {
    EXPECT_EQ(first_acks, std::vector<json>{json::array({43})});
  }
  EXPECT_EQ(lines_in(marker), shell_kept ? 1u : 0u) << "a shell command that was not stored ran";
  EXPECT_EQ(results_for(server, 41), 0u) << "a configuration update that was not stored";

  // The server sends again what was not acknowledged; there is room on the disk now.
  server.clear_requests();
  const json again = shell_kept ? json::array({list[0], list[1]}) : list;
  server.on("POST", "/api/agent/refresh",
            Reply::json(200, {{"agentId", 57}, {"commandList", again}}));
  fresh_home();
  write_config();
  AgentProcess agent(out.path());
  ASSERT_TRUE(reached_loop(agent)) << agent.err();
  ASSERT_TRUE(wait_until([&] { return results_for(server, 41) >= 1; }, 30s));
  ASSERT_TRUE(agent.stop());
  EXPECT_TRUE(agent.exited_with(0));
  EXPECT_EQ(ack_lists(server), std::vector<json>{shell_kept ? json::array({41, 42})
                                                            : json::array({41, 42, 43})});
  EXPECT_EQ(results_for(server, 41), 1u);
  EXPECT_LE(rows_with(kHome + "agent.db", "patch", "command_id", 42), 1);
  EXPECT_TRUE(contains(log("command.log"), "Command id 42, remote deployment type : patch patch saved."));
  EXPECT_TRUE(contains(read_file(kHome + "config.ini"), "discovery_cycle = 90"));
  EXPECT_TRUE(wait_until([&] { return lines_in(marker) >= 1; }, 10s));
  EXPECT_EQ(lines_in(marker), 1u) << "the shell command ran once";
}

// SIGKILL arrives while the acknowledgement is in flight. Whether or not the server counts
// it, after the restart every command is stored once and carried out once.
// The two cases are two tests so that they run side by side: the kept list waits for the
// minute executor job.
TEST_F(AgentFaults, KillDuringTheAcknowledgementOfAListTheServerSendsAgain) {
  kill_during_the_acknowledgement(true);
}

TEST_F(AgentFaults, KillDuringTheAcknowledgementOfAListTheServerTook) {
  kill_during_the_acknowledgement(false);
}

void AgentFaults::kill_during_the_acknowledgement(bool resent) {
  SCOPED_TRACE(resent ? "the server sends the list again" : "the server took the ack");
  write_config();
  const std::string marker = out / (resent ? "ran-resent" : "ran-kept");
  const json list = {update_config_command(41, 90), patch_command(42),
                     marking_command(43, marker)};
  std::atomic<pid_t> pid{0};
  server.on("POST", "/api/agent/refresh",
            Reply::json(200, {{"agentId", 57}, {"commandList", list}}));
  server.on("POST", "/api/agent/command/ack", [&](const Request&) {
    ::kill(pid.load(), SIGKILL);
    return Reply::json(200, {{"status", "ok"}});
  });
  {
    AgentProcess agent(out.path());
    pid = agent.pid();
    const auto status = agent.wait_exit();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status)) << "wait status " << *status;
  }
  EXPECT_EQ(results_for(server, 41), 0u);
  EXPECT_EQ(lines_in(marker), 0u) << "nothing is dispatched before the acknowledgement";

  server.clear_requests();
  server.on("POST", "/api/agent/command/ack", Reply::json(200, {{"status", "ok"}}));
  if (!resent) server.on("POST", "/api/agent/refresh", Reply::json(200, {{"agentId", 57}}));
  AgentProcess agent(out.path());
  ASSERT_TRUE(reached_loop(agent)) << agent.err();
  // Resent, the update runs at dispatch; kept, the executor job takes it from the store
  // within its minute.
  ASSERT_TRUE(wait_until([&] { return results_for(server, 41) >= 1; }, 80s)) << log("error.log");
  // The row goes once the server's answer to the result is in; a stop before that would cut
  // the answer short and keep the row for another attempt, which is not what is tested here.
  EXPECT_TRUE(wait_until(
      [&] { return rows_with(kHome + "agent.db", "command", "id", 41) == 0; }, 10s))
      << "done and removed";
  ASSERT_TRUE(agent.stop());
  EXPECT_TRUE(agent.exited_with(0));

  EXPECT_EQ(results_for(server, 41), 1u);
  EXPECT_TRUE(contains(read_file(kHome + "config.ini"), "discovery_cycle = 90"));
  // One row at most (the deployment cycle may have worked it off since).
  EXPECT_LE(rows_with(kHome + "agent.db", "patch", "command_id", 42), 1);
  const auto refreshes = server.requests("POST", "/api/agent/refresh");
  ASSERT_FALSE(refreshes.empty());
  EXPECT_EQ(refreshes[0].json_body()["commandIds"], json::array({42}))
      << "the stored deployment is pending from the first check-in on";
  if (resent) {
    EXPECT_EQ(ack_lists(server), std::vector<json>{json::array({41, 42, 43})});
  }
  // Stored before its acknowledgement, the shell command runs once after the restart.
  EXPECT_EQ(lines_in(marker), 1u);
}

// An agent.db that is no database, or whose tables have another shape, is set aside at start
// and made anew; the commands of the first check-in are stored in the new file.
TEST_F(AgentFaults, BrokenDatabaseIsSetAsideAndANewOneTakesTheCommands) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> make;
    // A file that is no database goes aside whole; a table of another shape alone.
    bool whole_file;
  };
  const Case cases[] = {
      {"random bytes",
       [](const std::string& path) {
         std::string bytes;
         for (int i = 0; i < 20000; ++i) bytes.push_back(static_cast<char>((i * 31 + 7) % 253));
         write_file(path, bytes);
       },
       true},
      {"a command table of another shape",
       [](const std::string& path) {
         sqlite3* db = nullptr;
         sqlite3_open(path.c_str(), &db);
         sqlite3_exec(db, "CREATE TABLE command (id INTEGER NOT NULL, what TEXT, PRIMARY KEY (id))",
                      nullptr, nullptr, nullptr);
         sqlite3_close(db);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_home();
    SetUp();
    write_config();
    c.make(kHome + "agent.db");
    const std::string before = read_file(kHome + "agent.db");
    server.on("POST", "/api/agent/refresh",
              Reply::json(200, {{"agentId", 57}, {"commandList", {update_config_command(41, 90)}}}));
    AgentProcess agent(out.path());
    ASSERT_TRUE(reached_loop(agent)) << agent.err();
    ASSERT_TRUE(wait_until([&] { return results_for(server, 41) >= 1; }, 20s));
    ASSERT_TRUE(agent.stop());
    EXPECT_TRUE(agent.exited_with(0));

    EXPECT_EQ(ack_lists(server), std::vector<json>{json::array({41})});
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(kHome))
      if (e.path().filename().string().rfind("agent.db.broken-", 0) == 0)
        kept.push_back(e.path());
    if (c.whole_file) {
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(read_file(kept[0]), before);
      EXPECT_TRUE(contains(log("error.log"), "it was moved to " + kept[0] + " and is created anew"))
          << log("error.log");
    } else {
      EXPECT_TRUE(kept.empty());
      EXPECT_TRUE(contains(log("error.log"), "Table command of " + kHome + "agent.db"))
          << log("error.log");
    }
    EXPECT_TRUE(contains(read_file(kHome + "config.ini"), "discovery_cycle = 90"));
  }
}

// Links in the logs folder are not followed into the upload: neither to a private file nor to
// a big folder elsewhere.
TEST_F(AgentFaults, LogUploadLeavesOutWhatTheLogsFolderOnlyPointsTo) {
  write_config();
  fs::create_directories(kHome + "logs");
  write_file(out / "private/shadow", "TOP-SECRET-MARKER\n", 0600);
  write_file(out / "big/blob.bin", std::string(4 << 20, 'b'));
  fs::create_symlink(out / "private/shadow", kHome + "logs/shadow.log");
  fs::create_symlink(out / "big", kHome + "logs/big");
  server.on("POST", "/api/agent/refresh",
            Reply::json(200, {{"agentId", 57},
                              {"commandList", {{{"id", 61}, {"workType", "UPLOAD_LOG"}}}}}));
  server.on("POST", "/api/agent/logs/upload/57", Reply::text(200, "stored"));
  server.on("POST", "/api/agent/command/update/status/61", Reply::json(200, {{"ok", true}}));
  AgentProcess agent(out.path());
  ASSERT_TRUE(reached_loop(agent)) << agent.err();
  ASSERT_TRUE(
      wait_until([&] { return server.count("POST", "/api/agent/command/update/status/61") > 0; },
                 20s));
  ASSERT_TRUE(agent.stop());
  EXPECT_TRUE(agent.exited_with(0));

  const auto uploads = server.requests("POST", "/api/agent/logs/upload/57");
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_FALSE(uploads[0].parts.empty());
  const auto entries = read_zip_bytes(uploads[0].parts[0].content);
  ASSERT_FALSE(entries.empty());
  bool has_main_log = false;
  for (const auto& e : entries) {
    EXPECT_FALSE(contains(e.name, "shadow")) << e.name;
    EXPECT_FALSE(contains(e.name, "big")) << e.name;
    EXPECT_FALSE(contains(e.content, "TOP-SECRET-MARKER")) << e.name;
    has_main_log = has_main_log || e.name == "main.log";
  }
  EXPECT_TRUE(has_main_log);
  EXPECT_TRUE(contains(log("main.log"), "shadow.log: it is a symbolic link"));
  EXPECT_TRUE(contains(log("main.log"), "big: it is a symbolic link"));
}

// Oversized answers and targets: the agent stays up, its logs stay bounded, and its peak
// memory is reported beside an idle run's.
TEST_F(AgentFaults, OversizedAnswersAndTargetsStayBounded) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  const std::string big_target_head =
      R"({"agentId": 57, "commandList": [{"id": 43, "workType": "EXECUTE_COMMAND", )"
      R"("commandTarget": {"systemActionDetails": {"name": ")";
  const Case cases[] = {
      {"idle", [] {}},
      {"300 MB refresh answer",
       [&] {
         server.on("POST", "/api/agent/refresh",
                   Reply::generated(200, R"({"agentId": 57, "pad": ")", 300u << 20, 'a', R"("})"));
       }},
      {"50 MB command target",
       [&] {
         server.on("POST", "/api/agent/refresh",
                   Reply::json(200, {{"agentId", 57},
                                     {"commandList",
                                      {{{"id", 41},
                                        {"workType", "UPDATE_CONFIG"},
                                        {"createdTime", 1}}}}}));
         server.on("POST", "/api/agent/command/target/41",
                   Reply::generated(200, R"({"refreshCycle": 15, "pad": ")", 50u << 20, 't',
                                    R"("})"));
       }},
      {"10 MB target inside the answer (logged)",
       [&] {
         server.on("POST", "/api/agent/refresh",
                   Reply::generated(200, big_target_head, 10u << 20, 'n', R"("}}}]})"));
       }},
  };
  long idle_kib = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_home();
    SetUp();
    write_config();
    c.arrange();
    AgentProcess agent(out.path());
    ASSERT_TRUE(went_past_the_check_in(agent)) << agent.err();
    std::this_thread::sleep_for(2s);
    const long peak_kib = agent.peak_rss_kib();
    if (idle_kib == 0) idle_kib = peak_kib;
    ASSERT_TRUE(agent.stop());
    EXPECT_TRUE(agent.exited_with(0)) << agent.err();
    std::printf("[ figure ] peak RSS with %s: %.1f MiB (idle run %.1f MiB)\n", c.what,
                peak_kib / 1024.0, idle_kib / 1024.0);
    for (const char* file : kLogFiles) {
      // A cut line: the time and level, 64 KiB of message, the note of what was left out.
      EXPECT_LE(longest_line(kHome + "logs/" + file), 65536u + 200u) << file;
      EXPECT_LT(fs::file_size(kHome + "logs/" + file), 2u << 20) << file;
    }
  }
  EXPECT_TRUE(contains(log("command.log"), "more bytes left out]"));
}

// Whoever can publish on the group topic cannot make the agent hammer the server: 5000
// nudges in a burst give a couple of check-ins, and the last one starts after the burst.
TEST_F(AgentFaults, PushFloodGivesAFewCheckIns) {
  std::unique_ptr<FakePublisher> publisher;
  try {
    publisher = std::make_unique<FakePublisher>(std::stoi(mq::kZmqPort));
  } catch (const std::exception& e) {
    GTEST_SKIP() << "port " << mq::kZmqPort << " is busy: " << e.what();
  }
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> check_ins;
  server.on("POST", "/api/agent/refresh", [&](const Request&) {
    std::lock_guard lock(mutex);
    check_ins.push_back(std::chrono::steady_clock::now());
    return Reply::json(200, {{"agentId", 57}});
  });
  write_config();
  AgentProcess agent(out.path());
  ASSERT_TRUE(reached_loop(agent)) << agent.err();
  const std::string topic = mq::Enczntvstr("DG0001");
  ASSERT_TRUE(publisher->wait_for_subscriber(topic));
  const std::size_t before = [&] {
    std::lock_guard lock(mutex);
    return check_ins.size();
  }();

  const auto burst_start = std::chrono::steady_clock::now();
  const std::string body = mq::Enczntvstr(R"({"id": 57, "command": "REFRESH"})");
  for (int i = 0; i < 5000; ++i) publisher->publish(topic, body);
  const auto burst_end = std::chrono::steady_clock::now();
  // The gap between pushed refreshes, and some slack for a loaded machine.
  std::this_thread::sleep_for(mq::kMinPushedRefreshGap + 6s);
  ASSERT_TRUE(agent.stop());
  EXPECT_TRUE(agent.exited_with(0)) << agent.err();

  std::lock_guard lock(mutex);
  const std::size_t pushed = check_ins.size() - before;
  std::printf("[ figure ] 5000 pushes in %.3f s gave %zu check-ins\n",
              std::chrono::duration<double>(burst_end - burst_start).count(), pushed);
  EXPECT_GE(pushed, 1u);
  // One at the first nudge, one per gap while the burst lasted, one for its last nudges.
  const auto gaps = (burst_end - burst_start) / mq::kMinPushedRefreshGap;
  EXPECT_LE(pushed, static_cast<std::size_t>(gaps) + 2);
  ASSERT_FALSE(check_ins.empty());
  EXPECT_GT(check_ins.back(), burst_end) << "the last nudges were not answered";
}

}  // namespace
}  // namespace agent::testing::e2e
