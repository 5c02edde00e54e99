// Runs the built agent_service in the build's own home (compiled into the binary) and watches
// what it leaves there: logs, exit status, standard error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "support/fake_server.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using agent::testing::FakePrograms;
using agent::testing::FakeServer;
using agent::testing::read_file;
using agent::testing::read_lines;
using agent::testing::Reply;
using agent::testing::TempDir;
using agent::testing::write_file;

namespace {

const std::string kHome = AGENT_TEST_HOME;
const std::string kBinary = AGENT_SERVICE_BINARY;
// A limit on how long a run may take before the test gives up on it (not a speed check).
constexpr auto kPatience = std::chrono::seconds(90);

const char* const kLogFiles[] = {"main.log",       "schedule.log", "discovery.log",
                                 "deployment.log", "api.log",      "command.log",
                                 "error.log",      "patch.log",    "cmdb.log"};

std::string config_text(const FakeServer& server, const std::string& refresh_cycle) {
  return "[General]\n"
         "server_url = " +
         server.api_url() +
         "\n"
         "ca_bundle = " +
         server.ca_pem_path() +
         "\n"
         "agent_version = 1.0.0\n"
         "authorization = Basic ZTJlOmUyZQ==\n"
         "activation_code = E2E\n"
         "secure_auth = Basic ZTJlOnNlY3VyZQ==\n"
         "agent_id = 0\n"
         "probe_address = 127.0.0.1\n"
         "\n"
         "[Configuration]\n"
         "refresh_cycle = " +
         refresh_cycle +
         "\n"
         "discovery_cycle = 60\n"
         "metermonitor_cycle = 5\n"
         "meterdata_cycle = 60\n"
         "patch_cycle = 0\n"
         "repo_cycle = 0\n"
         "allow_direct_download = False\n"
         "connected = 1\n"
         "\n";
}

// Without config.ini the agent looks its local address up toward 8.8.8.8 (a UDP connect,
// nothing is sent); a machine with no route there keeps it in its identity step.
bool has_default_route() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(53);
  ::inet_pton(AF_INET, "8.8.8.8", &target.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
  ::close(fd);
  return ok;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class AgentProcess {
 public:
  explicit AgentProcess(const std::string& out_dir)
      : out_path_(out_dir + "stdout"), err_path_(out_dir + "stderr") {
    pid_ = ::fork();
    if (pid_ == 0) {
      int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execl(kBinary.c_str(), kBinary.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~AgentProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The wait status once the process has ended within the patience limit.
  std::optional<int> wait_exit() {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      if (!poll()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return status_;
  }
  // True once file contains part (the process still running or not).
  bool wait_for_text(const std::string& file, const std::string& part) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (contains(read_file(file), part)) return true;
      if (poll()) return contains(read_file(file), part);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool running() { return !poll(); }
  void signal(int sig) { ::kill(pid_, sig); }
  std::string err() const { return read_file(err_path_); }
  pid_t pid() const { return pid_; }

 private:
  // True when the process has ended.
  bool poll() {
    if (status_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_.has_value();
  }
  std::string out_path_, err_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class AgentBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Never let this test near a real installation.
    if (kHome.rfind("/opt/", 0) == 0 || kHome == "/") GTEST_SKIP() << "home " << kHome;
    fs::remove_all(kHome);
    fs::create_directories(kHome);
    // No start-up wait, a known hardware UUID, whatever the machine.
    programs.add("who", "         system boot  2000-01-01 00:00\n");
    programs.add("uptime", "2000-01-01 00:00:00\n");
    programs.add("lshw", "    \"uuid\" : \"e2e-uuid\",\n");
    programs.add("dmidecode", "\tUUID: e2e-uuid\n");
    // The start-up check-in gets a token and an agent id, and nothing else to do.
    server.grant_token("e2e-token");
    server.on("GET", "/", Reply::text(200, "up"));
    server.on("POST", "/api/agent/refresh", Reply::json(200, {{"agentId", 57}}));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(kHome, ec);
  }
  std::string log(const std::string& name) const { return read_file(kHome + "logs/" + name); }

  FakePrograms programs;
  FakeServer server;
  TempDir out;
};

TEST_F(AgentBinaryTest, WithoutConfigFileLogsAndEndsWithFailure) {
  if (!has_default_route()) GTEST_SKIP() << "no route toward the default probe address";
  AgentProcess agent(out.path());
  auto status = agent.wait_exit();
  ASSERT_TRUE(status) << "still running; stderr: " << agent.err();
  ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status << "; stderr: " << agent.err();
  EXPECT_NE(WEXITSTATUS(*status), 0);
  EXPECT_TRUE(contains(agent.err(), "Service won't start")) << agent.err();

  for (const char* file : kLogFiles) {
    auto lines = read_lines(kHome + "logs/" + file);
    ASSERT_FALSE(lines.empty()) << file;
    EXPECT_TRUE(contains(lines.front(), "Logger Created")) << file << ": " << lines.front();
  }
  EXPECT_TRUE(contains(log("error.log"), "Could not locate the config file in " + kHome))
      << log("error.log");
  EXPECT_TRUE(contains(log("main.log"), "Setting up context from config file"));
  EXPECT_FALSE(contains(log("main.log"), "Entering the job loop"));
}

TEST_F(AgentBinaryTest, WithCompleteConfigRunsUntilStopped) {
  write_file(kHome + "config.ini", config_text(server, "15"), 0600);
  AgentProcess agent(out.path());
  ASSERT_TRUE(agent.wait_for_text(kHome + "logs/main.log", "Entering the job loop"))
      << "stderr: " << agent.err() << "\nmain.log: " << log("main.log");
  // It stays in its loop: a few passes later it is still there.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_TRUE(agent.running()) << agent.err();
  EXPECT_TRUE(contains(log("main.log"), "allow_direct_download value from config : False"));

  agent.signal(SIGTERM);
  auto status = agent.wait_exit();
  ASSERT_TRUE(status) << "ignored SIGTERM";
  ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0) << agent.err();
  EXPECT_TRUE(contains(log("main.log"), "Stop requested, leaving the job loop"));
  // Credentials stay out of every log.
  for (const char* file : kLogFiles) {
    EXPECT_FALSE(contains(log(file), "ZTJlOmUyZQ")) << file;
    EXPECT_FALSE(contains(log(file), "ZTJlOnNlY3VyZQ")) << file;
    EXPECT_FALSE(contains(log(file), "e2e-token")) << file;
  }
}

TEST_F(AgentBinaryTest, RefreshCycleNotANumberEndsWithFailure) {
  write_file(kHome + "config.ini", config_text(server, "often"), 0600);
  AgentProcess agent(out.path());
  auto status = agent.wait_exit();
  ASSERT_TRUE(status) << "still running";
  ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status << "; stderr: " << agent.err();
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_TRUE(contains(agent.err(), "refresh_cycle value 'often' is not a whole number"))
      << agent.err();
  EXPECT_FALSE(contains(log("main.log"), "Entering the job loop"));
}

}  // namespace
