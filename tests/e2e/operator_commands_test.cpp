// The operator's commands of the built agent_service: --version, --check-config, --status
// (text and JSON) and the usage for anything else. None of them may start the service, open a
// log, write into the home, block on the running agent's database or print a credential.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/agent_run.hpp"
#include "foundation/db_helper/db_store.hpp"
#include "model/agent.hpp"
#include "support/fake_server.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using agent::testing::FakePrograms;
using agent::testing::FakeServer;
using agent::testing::read_file;
using agent::testing::Reply;
using agent::testing::TempDir;
using agent::testing::write_file;
using agent::testing::e2e::AgentProcess;
using agent::testing::e2e::clear_home;
using agent::testing::e2e::contains;
using agent::testing::e2e::kBinary;
using agent::testing::e2e::kHome;

namespace {

// Credentials with texts that cannot appear by chance; no output may hold any part of them.
const char* const kSecrets[] = {"U0VDUkVULUFVVEg", "U0VDUkVULVNFQ1VSRQ", "ACT-SECRET-CODE",
                                "U0VDUkVULUNPTlQ", "U0VDUkVULVBBRA"};

// Line numbers matter: the cases below name them.
const std::string kGoodConfig =
    "[General]\n"                                    // 1
    "server_url = https://127.0.0.1:9/api\n"         // 2
    "agent_version = 2.4.1\n"                        // 3
    "authorization = Basic U0VDUkVULUFVVEg=\n"       // 4
    "activation_code = ACT-SECRET-CODE\n"            // 5
    "secure_auth = Basic U0VDUkVULVNFQ1VSRQ==\n"     // 6
    "agent_id = 57\n"                                // 7
    "\n"                                             // 8
    "[Configuration]\n"                              // 9
    "refresh_cycle = 15\n"                           // 10
    "discovery_cycle = 1440\n"                       // 11
    "metermonitor_cycle = 5\n"                       // 12
    "meterdata_cycle = 60\n"                         // 13
    "patch_cycle = 0\n"                              // 14
    "repo_cycle = 0\n"                               // 15
    "allow_direct_download = False\n"                // 16
    "connected = 0\n";                               // 17

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("fixture lacks " + from);
  return text.replace(at, from.size(), to);
}

struct Outcome {
  int exit_code = -1;
  std::string out, err;
};

long long now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Every path under the home with its size and modification time: what "nothing written"
// compares.
std::set<std::string> home_snapshot() {
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(kHome)) {
    std::error_code ec;
    const auto size = entry.is_regular_file(ec) ? entry.file_size(ec) : 0;
    const auto time = entry.last_write_time(ec).time_since_epoch().count();
    entries.insert(entry.path().string() + " " + std::to_string(size) + " " +
                   std::to_string(time));
  }
  return entries;
}

// A process of its own that holds agent.db open inside a write transaction until released,
// as the running agent does while it stores a command.
class Writer {
 public:
  Writer(const std::string& db_path, const std::string& begin, const std::string& change) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      sqlite3* db = nullptr;
      int rc = sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
      if (rc == SQLITE_OK) rc = sqlite3_exec(db, begin.c_str(), nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) rc = sqlite3_exec(db, change.c_str(), nullptr, nullptr, nullptr);
      const char verdict = rc == SQLITE_OK ? 'y' : 'n';
      [[maybe_unused]] auto w = ::write(ready[1], &verdict, 1);
      char go;
      [[maybe_unused]] auto r = ::read(release[0], &go, 1);
      rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(db);
      ::_exit(rc == SQLITE_OK ? 0 : 1);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char verdict = 'n';
    held_ = ::read(ready[0], &verdict, 1) == 1 && verdict == 'y';
    ::close(ready[0]);
  }
  ~Writer() { commit(); }
  bool held() const { return held_; }
  // Commits and waits for the writer to end; true when the commit went through.
  bool commit() {
    if (pid_ <= 0) return false;
    const char go = 'c';
    [[maybe_unused]] auto w = ::write(release_, &go, 1);
    ::close(release_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

class OperatorCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Never let this test near a real installation.
    if (kHome.rfind("/opt/", 0) == 0 || kHome == "/") GTEST_SKIP() << "home " << kHome;
    ASSERT_TRUE(clear_home()) << kHome;
    programs.add("systemctl", "active\n");
  }
  void TearDown() override {
    clear_home();
  }

  Outcome run(std::vector<std::string> args) {
    args.insert(args.begin(), kBinary);
    AgentProcess process(out.path(), args);
    Outcome result;
    const auto status = process.wait_exit();
    if (!status) {
      ADD_FAILURE() << "agent_service " << args.size() << " args still running";
      return result;
    }
    if (WIFEXITED(*status)) result.exit_code = WEXITSTATUS(*status);
    result.out = read_file(out.path() + "stdout");
    result.err = process.err();
    for (const char* secret : kSecrets) {
      EXPECT_FALSE(contains(result.out + result.err, secret)) << "credential printed:\n"
                                                              << result.out << result.err;
    }
    return result;
  }

  // agent.db with the agent's own tables, made by the agent's store.
  void create_database() {
    agent::model::Agent context;
    context.set_agenthome(kHome);
    agent::foundation::db_store::create_db_if_required(context);
  }
  void sql(const std::string& statements) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((kHome + "agent.db").c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &error);
    const std::string why = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << why;
  }

  // Two stored commands, and deployments of every kind in several states.
  void fill_queue() {
    create_database();
    const long long now = now_millis();
    sql("INSERT INTO command (id, command_type, retry_count, created_time, action_status, "
        "ack_status, command_target) VALUES "
        "(11, 'UPDATE_CONFIG', 0, '" + std::to_string(now - 2 * 3600 * 1000) +
        "', 'PENDING', 'PENDING', '{}'), "
        "(12, 'UPDATE_CONFIG', 2, '" + std::to_string(now - 3600 * 1000) +
        "', 'PENDING', 'PENDING', '{}');"
        "INSERT INTO patch (command_id, patch_name, status, attempt, attempt_counter) VALUES "
        "(101, 'openssl', 'RECEIVED', 0, 5), (102, 'kernel', 'EXECUTE_FAILED', 2, 3),"
        // A name from the server that tries to retitle the operator's terminal.
        "(104, char(27) || ']0;owned' || char(7) || 'zlib', 'RECEIVED', 0, 5);"
        "INSERT INTO package (command_id, package_name, status, attempt, attempt_counter) "
        "VALUES (201, 'htop', 'DOWNLOAD_SUCCESS', 0, 5);"
        "INSERT INTO assetConfig (command_id, name, status, attempt, attempt_counter) "
        "VALUES (301, 'motd', 'RECEIVED', 0, 5);");
    fs::create_directories(kHome + "swresource/201");
  }

  FakePrograms programs;
  TempDir out;
};

// ---- arguments ---------------------------------------------------------------------------------

TEST_F(OperatorCommandsTest, UnknownArgumentsPrintTheUsageAndEndWithTwo) {
  write_file(kHome + "config.ini", kGoodConfig, 0600);
  const auto before = home_snapshot();
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"}, {"status"}, {"--status", "--yaml"}, {"--status", "--json", "--json"},
      {"--version", "now"}, {"--check-config", "a", "b"}, {"--check-config", "--json"},
      {""}};
  for (const auto& args : cases) {
    const Outcome result = run(args);
    EXPECT_EQ(result.exit_code, 2) << args.front();
    EXPECT_TRUE(contains(result.err, "usage: agent_service")) << result.err;
    EXPECT_TRUE(result.out.empty()) << result.out;
  }
  EXPECT_EQ(home_snapshot(), before) << "an argument error wrote into the home";
}

// ---- --version ---------------------------------------------------------------------------------

TEST_F(OperatorCommandsTest, VersionPrintsTheBuildAndTheBuildDetailsAndWritesNothing) {
  write_file(kHome + "config.ini", kGoodConfig, 0600);
  write_file(kHome + ".agent_build.txt", "Build: 2.4.1-77\nCommit: 5d41402\n");
  const auto before = home_snapshot();
  const Outcome result = run({"--version"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(contains(result.out, "agent_service 1.0.0\n")) << result.out;
  EXPECT_TRUE(contains(result.out, "agent_version: 2.4.1\n")) << result.out;
  EXPECT_TRUE(contains(result.out, "  Build: 2.4.1-77\n  Commit: 5d41402\n")) << result.out;
  EXPECT_EQ(home_snapshot(), before);
  EXPECT_FALSE(fs::exists(kHome + "logs"));
}

TEST_F(OperatorCommandsTest, VersionWithoutConfigOrBuildFileStillAnswers) {
  const Outcome result = run({"--version"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(contains(result.out, "agent_version: unknown (")) << result.out;
  EXPECT_TRUE(contains(result.out, "build details: none (")) << result.out;
}

// ---- --check-config ----------------------------------------------------------------------------

struct ConfigCase {
  const char* name;
  std::string text;
  int mode;
  int exit_code;
  std::vector<std::string> expected;
};

TEST_F(OperatorCommandsTest, CheckConfigNamesKeyAndLineOfEachProblem) {
  const std::vector<ConfigCase> cases = {
      {"good", kGoodConfig, 0600, 0,
       {"ok\n", "  setup_context      every 15 minutes\n", "  refresh_cycle      every 15 minutes\n",
        "  meter_cycle        every 61 minutes\n", "  discovery_cycle    every 1440 minutes\n",
        "  deployment_cycle   every 10 seconds\n", "  patch_cycle        not registered\n"}},
      {"cycle not a number",
       replaced(kGoodConfig, "refresh_cycle = 15", "refresh_cycle = 1O"), 0600, 1,
       {":10: error: refresh_cycle value '1O' is not a whole number", "1 error in "}},
      {"cycle above a year", replaced(kGoodConfig, "meterdata_cycle = 60", "meterdata_cycle = 600000"),
       0600, 1, {":13: error: meterdata_cycle value '600000' is above"}},
      {"credential missing", replaced(kGoodConfig, "secure_auth = Basic U0VDUkVULVNFQ1VSRQ==\n", ""),
       0600, 1, {": error: [General] secure_auth: missing"}},
      {"section missing", kGoodConfig.substr(0, kGoodConfig.find("[Configuration]")), 0600, 1,
       {": error: [Configuration]: missing"}},
      {"agent id negative", replaced(kGoodConfig, "agent_id = 57", "agent_id = -3"), 0600, 1,
       {":7: error: agent_id: '-3' is not a whole number of 0 or more"}},
      {"connected not a number", replaced(kGoodConfig, "connected = 0", "connected = two"), 0600,
       1, {":17: error: connected: 'two' is not a whole number"}},
      {"probe address", replaced(kGoodConfig, "agent_id = 57\n", "agent_id = 57\nprobe_address = 10.0.0.300\n"),
       0600, 1, {":8: error: probe_address: '10.0.0.300' is not an IPv4 address"}},
      {"server url scheme", replaced(kGoodConfig, "https://127.0.0.1:9/api", "ftp://127.0.0.1/api"),
       0600, 1, {":2: error: server_url: 'ftp://127.0.0.1/api' is not an https:// address"}},
      {"password in the server url",
       replaced(kGoodConfig, "https://127.0.0.1:9/api", "https://me:ACT-SECRET-CODE@127.0.0.1/x"),
       0600, 0, {":2: warning: server_url: 'https://127.0.0.1/x' does not end in \"/api\""}},
      {"ca bundle missing", replaced(kGoodConfig, "agent_id = 57\n", "agent_id = 57\nca_bundle = /nonexistent/ca.pem\n"),
       0600, 1, {":8: error: ca_bundle: /nonexistent/ca.pem: No such file or directory"}},
      // A credential broken over two lines: the reader refuses the file by line number only.
      {"stray credential line",
       replaced(kGoodConfig, "activation_code", "U0VDUkVULUNPTlQ\nactivation_code"), 0600, 1,
       {"[line 5]: not a section, a setting or a comment", "the agent would not start"}},
      {"key twice", replaced(kGoodConfig, "discovery_cycle", "refresh_cycle = 30\ndiscovery_cycle"),
       0600, 1, {"[line 11]: key already exists in its section"}},
      // Base64 padding makes a stray credential line look like a setting: it is reported by
      // line, without its text.
      {"stray line that reads as a key",
       replaced(kGoodConfig, "activation_code", "U0VDUkVULVBBRA==\nactivation_code"), 0600, 0,
       {":5: warning: [General] key not used by the agent", "ok\n"}},
      {"direct download in lower case",
       replaced(kGoodConfig, "allow_direct_download = False", "allow_direct_download = true"),
       0600, 0, {":16: warning: allow_direct_download: 'true' reads as False"}},
      {"second credential without Basic",
       replaced(kGoodConfig, "secure_auth = Basic", "secure_auth = Bearer"), 0600, 0,
       {":6: warning: secure_auth: does not start with \"Basic\" (value not shown)"}},
      {"readable by others", kGoodConfig, 0644, 0,
       {": warning: mode 0644: the file holds credentials; make it 0600"}},
      {"byte-order mark and colons", "\xEF\xBB\xBF" + replaced(kGoodConfig, "refresh_cycle = 15", "REFRESH_CYCLE: 1x"),
       0600, 1, {":10: error: refresh_cycle value '1x' is not a whole number"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "agent.ini";
    write_file(path, c.text, c.mode);
    ::chmod(path.c_str(), c.mode);
    const Outcome result = run({"--check-config", path});
    EXPECT_EQ(result.exit_code, c.exit_code) << result.out << result.err;
    for (const auto& part : c.expected) {
      EXPECT_TRUE(contains(result.out, c.exit_code == 1 && part.starts_with(":") ? path + part : part))
          << "missing '" << part << "' in:\n" << result.out;
    }
    if (c.exit_code != 0) {
      EXPECT_FALSE(contains(result.out, "\nok\n")) << result.out;
    }
    // A clean file gets its verdict first, with no stray line before it.
    if (std::string(c.name) == "good") {
      EXPECT_TRUE(result.out.starts_with("ok\njobs the agent registers with these values:\n"))
          << result.out;
    }
  }
}

TEST_F(OperatorCommandsTest, CheckConfigReadsTheHomeFileAndChangesNothing) {
  write_file(kHome + "config.ini", replaced(kGoodConfig, "refresh_cycle = 15", "refresh_cycle ="),
             0600);
  const auto before = home_snapshot();
  const Outcome result = run({"--check-config"});
  EXPECT_EQ(result.exit_code, 0) << result.out;
  EXPECT_TRUE(contains(result.out, "  refresh_cycle      not registered\n")) << result.out;
  EXPECT_EQ(home_snapshot(), before);
}

TEST_F(OperatorCommandsTest, CheckConfigRefusesWhatIsNoConfigFileWithoutWaiting) {
  TempDir dir;
  const std::string fifo = dir / "fifo.ini";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_file(dir / "huge.ini", kGoodConfig + std::string(2 << 20, '#'), 0600);
  for (const std::string& path :
       {dir / "missing.ini", fifo, dir / "huge.ini", std::string(dir.path())}) {
    const Outcome result = run({"--check-config", path});
    EXPECT_EQ(result.exit_code, 1) << path;
    EXPECT_TRUE(contains(result.out, path)) << result.out;
    EXPECT_TRUE(contains(result.out, "error: cannot be read")) << result.out;
  }
}

// ---- --status ----------------------------------------------------------------------------------

TEST_F(OperatorCommandsTest, StatusReadsTheQueueWhileAnotherProcessWritesToIt) {
  write_file(kHome + "config.ini", kGoodConfig, 0600);
  fill_queue();
  const long long checked_in = now_millis() - 90 * 1000;
  const std::string at = std::to_string(checked_in);
  write_file(kHome + "agent_state.json",
             "{\"lastCheckIn\": {\"time\": " + at + ", \"answered\": true, \"status\": 200}, "
             "\"lastAnswered\": " + at + ", \"jobs\": {\"recorded\": " + at + ", \"list\": "
             "[{\"tag\": \"refresh_cycle\", \"interval\": 15, \"unit\": \"minutes\", "
             "\"nextRun\": " + std::to_string(checked_in + 15 * 60 * 1000) + "}]}}");

  // The agent stores a command meanwhile; what it has not committed is not shown.
  Writer writer(kHome + "agent.db", "BEGIN IMMEDIATE",
                "INSERT INTO patch (command_id, patch_name, status) VALUES (103, 'curl', 'RECEIVED')");
  ASSERT_TRUE(writer.held());
  const auto before = home_snapshot();

  const Outcome text = run({"--status"});
  EXPECT_EQ(text.exit_code, 0) << text.out << text.err;
  for (const std::string part :
       {"agent id:       57\n", "server:         https://127.0.0.1:9/api\n",
        "service:        active\n", "(1 min ago): answered, HTTP 200\n",
        "  refresh_cycle      every 15 minutes  next ", "stored commands: 2\n",
        "  UPDATE_CONFIG         PENDING/PENDING      2  oldest 2 h 0 min\n", "deployments: 5\n",
        "  patch        EXECUTE_FAILED               1\n", "  patch        RECEIVED                     2\n",
        "  package      DOWNLOAD_SUCCESS             1  files since ",
        "    patch 104 RECEIVED", "?]0;owned?zlib"}) {
    EXPECT_TRUE(contains(text.out, part)) << "missing '" << part << "' in:\n" << text.out;
  }
  EXPECT_FALSE(contains(text.out, "\x1b")) << "an escape sequence from the store reached the terminal";
  EXPECT_FALSE(contains(text.out, "curl")) << "an uncommitted row was shown";

  const Outcome as_json = run({"--status", "--json"});
  EXPECT_EQ(as_json.exit_code, 0) << as_json.err;
  const auto status = nlohmann::json::parse(as_json.out);
  EXPECT_EQ(status.at("agentId"), "57");
  EXPECT_EQ(status.at("serverUrl"), "https://127.0.0.1:9/api");
  EXPECT_EQ(status.at("service"), "active");
  EXPECT_EQ(status.at("lastCheckIn").at("time"), checked_in);
  EXPECT_EQ(status.at("lastCheckIn").at("answered"), true);
  EXPECT_EQ(status.at("lastCheckIn").at("status"), 200);
  EXPECT_EQ(status.at("jobs").at("list").at(0).at("tag"), "refresh_cycle");
  EXPECT_EQ(status.at("commands").at("total"), 2);
  EXPECT_EQ(status.at("commands").at("groups").size(), 1u);
  EXPECT_NEAR(status.at("commands").at("groups").at(0).at("oldestAgeSeconds").get<double>(),
              7200, 30);
  EXPECT_EQ(status.at("deployments").at("total"), 5);
  std::set<std::tuple<std::string, std::string, long long>> groups;
  for (const auto& g : status.at("deployments").at("groups"))
    groups.insert({g.at("kind").get<std::string>(), g.at("status").get<std::string>(),
                   g.at("count").get<long long>()});
  EXPECT_EQ(groups, (std::set<std::tuple<std::string, std::string, long long>>{
                        {"patch", "RECEIVED", 2},
                        {"patch", "EXECUTE_FAILED", 1},
                        {"package", "DOWNLOAD_SUCCESS", 1},
                        {"assetConfig", "RECEIVED", 1}}));
  for (const auto& row : status.at("deployments").at("rows")) {
    EXPECT_EQ(row.at("filesAgeSeconds").is_null(), row.at("commandId") != 201) << row.dump();
  }
  EXPECT_TRUE(status.at("problems").empty()) << status.at("problems").dump();
  const auto asked = programs.calls("systemctl");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back(), (std::vector<std::string>{"is-active", "zentrova_tarnwick.service"}));

  EXPECT_EQ(home_snapshot(), before) << "--status wrote into the home";
  ASSERT_TRUE(writer.commit()) << "the reader kept the writer from committing";
  const auto after = nlohmann::json::parse(run({"--status", "--json"}).out);
  EXPECT_EQ(after.at("deployments").at("total"), 6);
}

TEST_F(OperatorCommandsTest, StatusEndsWhenTheDatabaseStaysLockedAndSaysSo) {
  write_file(kHome + "config.ini", kGoodConfig, 0600);
  fill_queue();
  Writer writer(kHome + "agent.db", "BEGIN EXCLUSIVE",
                "INSERT INTO patch (command_id, patch_name, status) VALUES (103, 'curl', 'RECEIVED')");
  ASSERT_TRUE(writer.held());
  const Outcome result = run({"--status", "--json"});
  EXPECT_EQ(result.exit_code, 1);
  const auto status = nlohmann::json::parse(result.out);
  EXPECT_EQ(status.at("agentId"), "57");
  EXPECT_EQ(status.at("service"), "active");
  EXPECT_TRUE(status.at("commands").is_null());
  ASSERT_FALSE(status.at("problems").empty());
  EXPECT_TRUE(contains(status.at("problems").dump(), "locked")) << status.at("problems").dump();
  EXPECT_TRUE(writer.commit());
}

TEST_F(OperatorCommandsTest, StatusOfABrokenHomeReportsEachPartAndStaysValidJson) {
  write_file(kHome + "config.ini", "[General]\nthis is no setting\n", 0600);
  write_file(kHome + "agent.db", "this is not a database, just text that is long enough to be read");
  write_file(kHome + "agent_state.json", "{\"lastCheckIn\": {\"time\": \"yesterday\"}, \"jobs\": [1,");
  programs.add("systemctl", "inactive\n", 3);
  const Outcome result = run({"--status", "--json"});
  EXPECT_EQ(result.exit_code, 1);
  const auto status = nlohmann::json::parse(result.out);
  EXPECT_TRUE(status.at("agentId").is_null());
  EXPECT_TRUE(status.at("lastCheckIn").is_null());
  EXPECT_EQ(status.at("service"), "inactive");
  const std::string problems = status.at("problems").dump();
  EXPECT_TRUE(contains(problems, "config.ini [line 2]")) << problems;
  EXPECT_TRUE(contains(problems, "state record")) << problems;
  EXPECT_TRUE(contains(problems, "agent.db")) << problems;
  EXPECT_FALSE(contains(problems, "this is no setting")) << problems;

  const Outcome text = run({"--status"});
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_TRUE(contains(text.out, "last check-in:  none recorded\n")) << text.out;
  EXPECT_TRUE(contains(text.out, "service:        inactive\n")) << text.out;
}

TEST_F(OperatorCommandsTest, StatusOfAHomeWithoutDatabaseOrSystemctl) {
  write_file(kHome + "config.ini", kGoodConfig, 0600);
  programs.add_script("systemctl", "exit 127");
  const Outcome result = run({"--status"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(contains(result.out, "agent.db: no database yet")) << result.out;
  EXPECT_FALSE(fs::exists(kHome + "agent.db")) << "--status made a database";
}

// The running agent records its check-in; --status, run beside it, shows it.
TEST_F(OperatorCommandsTest, StatusShowsTheCheckInOfTheRunningAgent) {
  // The built agent: its start-up discovery would otherwise wait 450 s for service patterns.
  FakeServer server{FakeServer::for_built_agent()};
  programs.add("who", "         system boot  2000-01-01 00:00\n");
  programs.add("uptime", "2000-01-01 00:00:00\n");
  programs.add("lshw", "    \"uuid\" : \"e2e-uuid\",\n");
  programs.add("dmidecode", "\tUUID: e2e-uuid\n");
  server.grant_token("e2e-token");
  server.on("GET", "/", Reply::text(200, "up"));
  server.on("POST", "/api/agent/refresh", Reply::json(200, {{"agentId", 57}}));
  write_file(kHome + "config.ini", agent::testing::e2e::config_text(server, "15"), 0600);

  const long long started = now_millis();
  TempDir agent_out;
  AgentProcess agent(agent_out.path());
  ASSERT_TRUE(agent.wait_for_text(kHome + "logs/main.log", "Entering the job loop"))
      << "stderr: " << agent.err();

  const Outcome result = run({"--status", "--json"});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  const auto status = nlohmann::json::parse(result.out);
  EXPECT_EQ(status.at("agentId"), "57");
  const auto& check_in = status.at("lastCheckIn");
  ASSERT_TRUE(check_in.is_object()) << result.out;
  EXPECT_GE(check_in.at("time").get<long long>(), started);
  EXPECT_EQ(check_in.at("answered"), true);
  EXPECT_EQ(check_in.at("status"), 200);
  EXPECT_EQ(status.at("lastAnswered").at("time"), check_in.at("time"));
  std::set<std::string> tags;
  for (const auto& job : status.at("jobs").at("list")) {
    tags.insert(job.at("tag").get<std::string>());
    EXPECT_GT(job.at("nextRun").get<long long>(), started) << job.dump();
  }
  EXPECT_TRUE(tags.count("refresh_cycle") && tags.count("deployment_cycle")) << result.out;
  EXPECT_FALSE(contains(read_file(kHome + "agent_state.json"), "e2e-token"));
  EXPECT_TRUE(agent.stop());
}

}  // namespace
