// The real agent_service binary against the real devserver binary: enrolment at the first
// check-in, a command fetched, acknowledged, run and reported, and a stop by SIGTERM that
// leaves agent.db and config.ini whole.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "e2e/agent_run.hpp"
#include "foundation/config_ini.hpp"
#include "foundation/json_text.hpp"
#include "foundation/paths.hpp"
#include "support/test_env.hpp"

extern char** environ;

namespace agent::testing {
namespace {

namespace fs = std::filesystem;
using foundation::json;
using namespace std::chrono_literals;

#ifdef AGENT_SERVICE_BINARY
const std::string kAgentBinary = AGENT_SERVICE_BINARY;
#else
const std::string kAgentBinary = std::string(AGENT_BINARY_DIR) + "/src/agent_service";
#endif
#ifdef DEVSERVER_BINARY
const std::string kDevserverBinary = DEVSERVER_BINARY;
#else
const std::string kDevserverBinary = std::string(AGENT_BINARY_DIR) + "/tools/devserver/devserver";
#endif

// A child process whose stdout and stderr go to a file; killed if still running at the end.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Child() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool running() const { return pid_ > 0 && !status_; }
  void signal(int sig) const { ::kill(pid_, sig); }
  // The wait status once the process has ended within timeout, or nothing.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(50ms);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

using e2e::wait_until;

bool file_has(const std::string& path, const std::string& text) {
  return fs::exists(path) && read_file(path).find(text) != std::string::npos;
}

// The devserver with a scenario, on a free port, without a ZeroMQ publisher (the agent's push
// port is fixed, and tests run in parallel).
class Devserver {
 public:
  Devserver(const TempDir& dir, const json& scenario) : dir_(dir) {
    write_file(dir / "scenario.json", foundation::to_json_text(scenario));
    child_ = std::make_unique<Child>(
        std::vector<std::string>{kDevserverBinary, "--zmq-port", "0", "--ca-out", dir / "ca.pem",
                                 "--scenario", dir / "scenario.json", "--summary",
                                 dir / "summary.json"},
        log_path());
    if (!wait_until([&] { return file_has(log_path(), "devserver ready on "); }, 10s))
      throw std::runtime_error("devserver did not start: " + read_file(log_path()));
    const std::string log = read_file(log_path());
    const auto from = log.find("https://");
    api_url_ = log.substr(from, log.find(' ', from) - from);
  }

  std::string log_path() const { return dir_ / "devserver.log"; }
  std::string log() const { return read_file(log_path()); }
  const std::string& api_url() const { return api_url_; }
  std::string ca_path() const { return dir_ / "ca.pem"; }
  int port() const { return std::stoi(api_url_.substr(api_url_.rfind(':') + 1)); }
  // Stops the server and gives its summary.
  json stop() {
    child_->signal(SIGTERM);
    const auto status = child_->wait_exit(10s);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
      throw std::runtime_error("devserver did not stop cleanly: " + log());
    return json::parse(read_file(dir_ / "summary.json"));
  }

 private:
  const TempDir& dir_;
  std::unique_ptr<Child> child_;
  std::string api_url_;
};

std::string config_ini(const Devserver& server) {
  return "[General]\n"
         "server_url = " +
         server.api_url() +
         "\n"
         "agent_version = 1.0.0\n"
         "authorization = Basic ZTJlOmUyZQ==\n"
         "activation_code = E2E-CODE\n"
         "secure_auth = Basic ZTJlOmUyZTI=\n"
         "agent_id = 0\n"
         "ca_bundle = " +
         server.ca_path() +
         "\n"
         "probe_address = 127.0.0.1\n"
         "\n"
         "[Configuration]\n"
         "refresh_cycle = 1\n"
         "discovery_cycle = 1440\n"
         "metermonitor_cycle = 5\n"
         "meterdata_cycle = 60\n"
         "patch_cycle = 0\n"
         "repo_cycle = 0\n"
         "allow_direct_download = False\n"
         "connected = 0\n";
}

std::string integrity_of(const std::string& db_path) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      result = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return result;
}

// The agent's home is compiled into the binary: the test owns it for its run (a folder of the
// test process's own is bound over it) and refuses to touch anything that is not a sandbox.
std::string sandbox_home() {
#ifdef AGENT_TEST_HOME
  const std::string home = AGENT_TEST_HOME;
#else
  const std::string home = foundation::get_agent_home();
#endif
  const bool under_build = home.rfind(AGENT_BINARY_DIR, 0) == 0;
  const bool under_tmp = home.rfind("/tmp/", 0) == 0;
  return under_build || under_tmp ? home : "";
}

TEST(AgentAgainstDevserver, EnrolsRunsCommandsAndStopsCleanlyOnSigterm) {
  const std::string home = sandbox_home();
  if (home.empty())
    GTEST_SKIP() << "the build's agent home " << foundation::get_agent_home()
                 << " is not a sandbox; configure with -DAGENT_HOME=<build>/home/";
  ASSERT_TRUE(fs::exists(kAgentBinary)) << kAgentBinary;
  ASSERT_TRUE(fs::exists(kDevserverBinary)) << kDevserverBinary;
  ASSERT_TRUE(e2e::clear_home(home)) << home;

  TempDir work;
  // Boot time long ago, so the start-up delay does not apply, and a hardware UUID where the
  // platform asks lshw for it.
  FakePrograms programs;
  programs.add("who", "         system boot  2020-01-01 00:00\n");
  programs.add("lshw", "    \"configuration\" : {\n      \"uuid\" : \"e2e-uuid-0001\"\n    }\n");

  const std::string marker = work / "executed";
  Devserver server(
      work,
      json{{"agentId", 57},
           {"checkins",
            {{{"skipServiceDiscovery", true},
              {"commandList",
               {// No target in the list: the agent fetches it.
                {{"id", 101}, {"workType", "UPDATE_CONFIG"}, {"createdTime", 1765000000000}},
                {{"id", 102},
                 {"workType", "EXECUTE_COMMAND"},
                 {"createdTime", 1765000000001},
                 {"commandTarget",
                  {{"systemActionDetails",
                    {{"name", "e2e"}, {"ssh", {{{"query", "echo ran > " + marker}}}}}}}}}}}}}},
           {"targets",
            {{"101",
              {{"refreshCycle", 1},
               {"discoveryCycle", 720},
               {"meterCycle", 5},
               {"meterDataCycle", 60},
               {"patchCycle", 0}}}}}});
  write_file(home + "config.ini", config_ini(server), 0600);

  Child agent({kAgentBinary}, work / "agent.out");
  const bool reported = wait_until(
      [&] {
        return file_has(server.log_path(),
                        "POST /api/agent/command/result -> 200  {\"commandId\": 101");
      },
      90s);
  ASSERT_TRUE(reported) << "devserver log:\n"
                        << server.log() << "\nagent output:\n"
                        << read_file(work / "agent.out") << "\nerror.log:\n"
                        << (fs::exists(home + "logs/error.log") ? read_file(home + "logs/error.log")
                                                                : "(none)");
  // The shell makes the file before echo writes into it: wait for the text, not the name.
  ASSERT_TRUE(wait_until([&] { return fs::exists(marker) && read_file(marker) == "ran\n"; }, 10s))
      << (fs::exists(marker) ? read_file(marker) : "(no marker)");

  // A stop is orderly once the start-up sequence has handed over to the job loop.
  ASSERT_TRUE(
      wait_until([&] { return file_has(home + "logs/main.log", "Entering the job loop"); }, 30s))
      << read_file(home + "logs/main.log");
  agent.signal(SIGTERM);
  const auto status = agent.wait_exit(30s);
  ASSERT_TRUE(status) << "the agent did not end within 30 s of SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << "\n"
                                                               << read_file(work / "agent.out");

  const std::string log = server.log();
  const json summary = server.stop();
  EXPECT_THAT(log, ::testing::HasSubstr("check-in #1 agentId=0 startUp=true"));
  EXPECT_THAT(log, ::testing::HasSubstr("POST /api/agent/command/target/101 -> 200"));
  EXPECT_THAT(log,
              ::testing::HasSubstr("POST /api/agent/command/ack -> 200  commandIds=[101,102]"));
  EXPECT_EQ(summary["targetsServed"], json::array({101}));
  EXPECT_THAT(summary["results"].dump(),
              ::testing::HasSubstr(R"({"commandId":101,"success":true})"));

  // config.ini is whole and holds the enrolment and the changed cycle.
  const auto ini = foundation::config_ini::IniFile::read(home + "config.ini");
  EXPECT_EQ(ini.get("General", "agent_id"), "57");
  EXPECT_EQ(ini.get("Configuration", "discovery_cycle"), "720");
  EXPECT_EQ(ini.get("General", "ca_bundle"), server.ca_path());
  EXPECT_EQ(integrity_of(home + "agent.db"), "ok");
}

// A host name that is no UTF-8 (the kernel takes any bytes) goes out as strict JSON, with
// U+FFFD in place of each ill-formed piece: the devserver, whose parser refuses a lone
// surrogate escape, takes the check-in and the agent enrols.
TEST(AgentAgainstDevserver, AHostNameThatIsNoUtf8StillEnrols) {
  const std::string home = sandbox_home();
  if (home.empty()) GTEST_SKIP() << "the build's agent home is not a sandbox";
  // The test process has a host name of its own, which the agent it starts inherits.
  if (::unshare(CLONE_NEWUTS) != 0)
    GTEST_SKIP() << "no UTS namespace here: " << std::strerror(errno);
  const std::string name = "host-\xed\xb0\x80-\xff\xc3";
  ASSERT_EQ(::sethostname(name.data(), name.size()), 0) << std::strerror(errno);
  ASSERT_TRUE(e2e::clear_home(home)) << home;

  TempDir work;
  FakePrograms programs;
  programs.add("who", "         system boot  2020-01-01 00:00\n");
  programs.add("lshw", "    \"configuration\" : {\n      \"uuid\" : \"e2e-uuid-0002\"\n    }\n");
  Devserver server(work, json{{"agentId", 58}, {"checkins", {{{"skipServiceDiscovery", true}}}}});
  write_file(home + "config.ini", config_ini(server), 0600);

  Child agent({kAgentBinary}, work / "agent.out");
  const bool enrolled = wait_until(
      [&] {
        return file_has(server.log_path(), "POST /api/agent/refresh -> 200  check-in #1") &&
               foundation::config_ini::IniFile::read(home + "config.ini")
                       .get("General", "agent_id") == "58";
      },
      90s);
  ASSERT_TRUE(enrolled) << "devserver log:\n" << server.log() << "\nagent output:\n"
                        << read_file(work / "agent.out");
  agent.signal(SIGTERM);
  ASSERT_TRUE(agent.wait_exit(30s));
  const std::string log = server.log();
  server.stop();
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("/api/agent/refresh -> 400")));
}

TEST(Devserver, AnswersUnknownPathsWith404NamingTheRoute) {
  TempDir work;
  Devserver server(work, json::object());
  httplib::SSLClient client("127.0.0.1", server.port());
  client.set_ca_cert_path(server.ca_path().c_str());
  client.enable_server_certificate_verification(true);

  const auto unknown = client.Get("/api/agent/nowhere");
  ASSERT_TRUE(unknown) << httplib::to_string(unknown.error());
  EXPECT_EQ(unknown->status, 404);
  EXPECT_THAT(unknown->body, ::testing::HasSubstr("no route for GET /api/agent/nowhere"));

  // A known route without the bearer token is refused, not served.
  const auto refresh = client.Post("/api/agent/refresh", "{}", "application/json");
  ASSERT_TRUE(refresh);
  EXPECT_EQ(refresh->status, 401);

  const json summary = server.stop();
  EXPECT_EQ(summary["unknownRoutes"], json::array({"GET /api/agent/nowhere"}));
  EXPECT_EQ(summary["refreshes"], 0);
  EXPECT_THAT(server.log(), ::testing::HasSubstr("GET /api/agent/nowhere -> 404"));
}

TEST(Devserver, RefusesScenariosItCannotFollow) {
  struct Case {
    const char* text;
    const char* fault;
  };
  const Case cases[] = {
      {"{\"checkins\": [", "not JSON"},
      {"[]", "must be a JSON object"},
      {"{\"agentid\": 57}", "unknown key \"agentid\""},
      {"{\"agentId\": 0}", "agentId must be a whole number above 0"},
      {"{\"checkins\": [{\"commandList\": {}}]}", "checkins[0].commandList must be an array"},
      {"{\"checkins\": [{\"commandList\": [{\"id\": 1}]}]}",
       "checkins[0].commandList[0] must be an object with \"id\" and \"workType\""},
      {"{\"checkins\": [{\"push\": {\"afterSeconds\": -1}}]}", "push.afterSeconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir work;
    write_file(work / "bad.json", c.text);
    Child child({kDevserverBinary, "--scenario", work / "bad.json", "--zmq-port", "0", "--ca-out",
                 work / "ca.pem"},
                work / "out.txt");
    const auto status = child.wait_exit(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2);
    const std::string out = read_file(work / "out.txt");
    EXPECT_THAT(out, ::testing::HasSubstr(work / "bad.json"));
    EXPECT_THAT(out, ::testing::HasSubstr(c.fault));
    EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("ready")));
  }
}

}  // namespace
}  // namespace agent::testing
