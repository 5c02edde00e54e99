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

#include "e2e/agent_run.hpp"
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

using agent::testing::e2e::AgentProcess;
using agent::testing::e2e::clear_home;
using agent::testing::e2e::config_text;
using agent::testing::e2e::contains;
using agent::testing::e2e::kHome;
using agent::testing::e2e::kLogFiles;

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

class AgentBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Never let this test near a real installation.
    if (kHome.rfind("/opt/", 0) == 0 || kHome == "/") GTEST_SKIP() << "home " << kHome;
    ASSERT_TRUE(clear_home()) << kHome;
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
    clear_home();
  }
  std::string log(const std::string& name) const { return read_file(kHome + "logs/" + name); }

  FakePrograms programs;
  // The built agent: its start-up discovery would otherwise wait 450 s for service patterns.
  FakeServer server{FakeServer::for_built_agent()};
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

// A config.ini the reader refuses ends the agent at start-up, loudly, instead of leaving it idle
// without jobs: a failure status, the reason on standard error and in error.log.
TEST_F(AgentBinaryTest, UnreadableConfigEndsWithFailureAndTheReason) {
  write_file(kHome + "config.ini",
             config_text(server, "15") + "this line is neither key nor section\n", 0600);
  AgentProcess agent(out.path());
  auto status = agent.wait_exit();
  ASSERT_TRUE(status) << "still running";
  ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status << "; stderr: " << agent.err();
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_TRUE(contains(agent.err(), "config.ini")) << agent.err();
  EXPECT_TRUE(contains(agent.err(), "line 21")) << agent.err();
  EXPECT_FALSE(contains(agent.err(), "neither key nor section")) << "a line's text stays out";
  EXPECT_TRUE(contains(log("error.log"), "Service won't start: " + kHome + "config.ini"))
      << log("error.log");
  EXPECT_FALSE(contains(log("main.log"), "Entering the job loop"));
  EXPECT_EQ(server.count("POST", "/api/agent/refresh"), 0u);
}

}  // namespace
