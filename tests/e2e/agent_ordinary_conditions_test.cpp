// The built agent in the conditions an ordinary machine brings: no default route, a config.ini
// of an older install, an agent.db with an older table, a kill's leftovers, loose file modes.
#include <fcntl.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/agent_run.hpp"
#include "foundation/db_helper/db_service.hpp"
#include "foundation/db_helper/db_store.hpp"
#include "model/agent.hpp"
#include "support/fake_server.hpp"
#include "support/test_env.hpp"

namespace agent::testing::e2e::ordinary {
namespace {

namespace fs = std::filesystem;
using foundation::json;
using namespace std::chrono_literals;

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

int mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The default route through loopback that the test process's own network has, as an ioctl
// request; nothing else is ever changed.
bool change_default_route(unsigned long request) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  rtentry route{};
  reinterpret_cast<sockaddr_in*>(&route.rt_dst)->sin_family = AF_INET;
  reinterpret_cast<sockaddr_in*>(&route.rt_genmask)->sin_family = AF_INET;
  reinterpret_cast<sockaddr_in*>(&route.rt_gateway)->sin_family = AF_INET;
  char device[] = "lo";
  route.rt_dev = device;
  route.rt_flags = RTF_UP;
  const bool ok = ::ioctl(fd, request, &route) == 0;
  ::close(fd);
  return ok;
}

// The test process took a network of its own (see private_home.cpp): its parent is outside.
bool in_private_network() {
  struct stat own {
  }, parent{};
  const std::string parents = "/proc/" + std::to_string(::getppid()) + "/ns/net";
  return ::stat("/proc/self/ns/net", &own) == 0 && ::stat(parents.c_str(), &parent) == 0 &&
         own.st_ino != parent.st_ino;
}

class AgentOrdinaryConditions : public ::testing::Test {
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
    server.on("POST", "/api/agent/refresh", Reply::json(200, {{"agentId", 57}}));
    server.on("POST", "/api/agent/command/result", Reply::json(200, {{"status", "ok"}}));
  }
  void TearDown() override {
    if (route_removed_) change_default_route(SIOCADDRT);
    clear_home();
  }
  // The agent's home network with its default route taken away; false when the test process
  // has no network of its own (the machine's route is never touched).
  bool without_default_route() {
    if (!in_private_network()) return false;
    route_removed_ = change_default_route(SIOCDELRT);
    return route_removed_;
  }
  std::string log(const std::string& name) const { return read_file(kHome + "logs/" + name); }
  bool reached_loop(AgentProcess& agent) {
    return agent.wait_for_text(kHome + "logs/main.log", "Entering the job loop");
  }
  std::string config() const { return config_text(server, "15"); }

  bool route_removed_ = false;
  FakePrograms programs;
  FakeServer server{FakeServer::for_built_agent()};
  TempDir out;
};

// No default route and no probe address: the address toward the server's host is the one
// sent, and the agent checks in at once.
TEST_F(AgentOrdinaryConditions, NoDefaultRouteTakesTheAddressTowardTheServer) {
  if (!without_default_route()) GTEST_SKIP() << "no network namespace of its own";
  write_file(kHome + "config.ini", replaced(config(), "probe_address = 127.0.0.1\n", ""), 0600);
  AgentProcess agent(out.path());
  ASSERT_TRUE(reached_loop(agent)) << agent.err();
  const auto refreshes = server.requests("POST", "/api/agent/refresh");
  ASSERT_FALSE(refreshes.empty());
  EXPECT_EQ(refreshes.front().json_body()["ipAddress"], "127.0.0.1");
  ASSERT_TRUE(agent.stop());
  EXPECT_TRUE(agent.exited_with(0)) << agent.err();
  EXPECT_FALSE(contains(log("error.log"), "No local address")) << log("error.log");
  EXPECT_FALSE(contains(agent.err(), "Identity step failed")) << agent.err();
}

// Nothing reachable at all: the agent starts without an address, says so once in error.log
// and on standard error, and goes on (it never stays in its identity step).
TEST_F(AgentOrdinaryConditions, NothingReachableStartsWithoutAnAddress) {
  if (!without_default_route()) GTEST_SKIP() << "no network namespace of its own";
  // 192.0.2.1 (a documentation address) has no route here: nothing is ever sent to it.
  write_file(kHome + "config.ini",
             replaced(replaced(config(), "probe_address = 127.0.0.1\n", ""), server.api_url(),
                      "https://192.0.2.1:9/api"),
             0600);
  AgentProcess agent(out.path());
  ASSERT_TRUE(agent.wait_for_text(kHome + "logs/main.log", "Checking connection with main server"))
      << agent.err();
  ASSERT_TRUE(agent.wait_for_text(kHome + "logs/error.log", "No local address")) << agent.err();
  // The start-up check-in fails and says nothing more about the address.
  ASSERT_TRUE(agent.wait_for_text(kHome + "logs/main.log", "Agent could not communicate", 20s))
      << log("main.log");
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(agent.running());
  ASSERT_TRUE(agent.stop());
  EXPECT_EQ(count_of(log("error.log"), "No local address"), 1u) << log("error.log");
  EXPECT_EQ(count_of(agent.err(), "going on without one"), 1u) << agent.err();
  EXPECT_FALSE(contains(agent.err(), "Identity step failed")) << agent.err();
}

// A config.ini of an older install that lacks a key the agent can do without: the error line
// names it, and the agent starts.
TEST_F(AgentOrdinaryConditions, ConfigWithoutRepoCycleStarts) {
  write_file(kHome + "config.ini", replaced(config(), "repo_cycle = 0\n", ""), 0600);
  AgentProcess agent(out.path());
  ASSERT_TRUE(reached_loop(agent)) << agent.err();
  EXPECT_GE(server.count("POST", "/api/agent/refresh"), 1u);
  ASSERT_TRUE(agent.stop());
  EXPECT_TRUE(agent.exited_with(0)) << agent.err();
  EXPECT_TRUE(contains(log("error.log"), "No option 'repo_cycle' in section: 'Configuration'"))
      << log("error.log");
  EXPECT_FALSE(contains(log("error.log"), "Service won't start")) << log("error.log");
  EXPECT_FALSE(contains(read_file(kHome + "logs/schedule.log"), "repo_cycle"));
}

// An agent.db whose track table an older build made: that table alone is set aside and made
// anew, and the deployment stored beside it still runs.
TEST_F(AgentOrdinaryConditions, OlderTableKeepsTheStoredDeployment) {
  const std::string marker = out / "ran";
  server.on("GET", "/api/files/marker.sh",
            Reply::file("#!/bin/sh\necho ran >> '" + marker + "'\n", "marker.sh"));
  {
    model::Agent context;
    context.set_agenthome(kHome);
    foundation::db_store::create_db_if_required(context);
    ASSERT_EQ(foundation::db_service::store_configuration_command(
                  package_deployment(4501, server.api_url() + "/files/marker.sh", "marker")),
              foundation::db_service::StoreOutcome::stored);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((kHome + "agent.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "DROP TABLE track; CREATE TABLE track (id INTEGER NOT NULL, "
                           "app_id INTEGER, PRIMARY KEY (id)); INSERT INTO track VALUES (1, 2)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  write_file(kHome + "config.ini", config(), 0600);
  AgentProcess agent(out.path());
  ASSERT_TRUE(reached_loop(agent)) << agent.err();
  ASSERT_TRUE(wait_until([&] { return fs::exists(marker); }, 40s)) << log("error.log");
  ASSERT_TRUE(agent.stop());
  EXPECT_TRUE(contains(log("error.log"), "Table track of " + kHome + "agent.db"))
      << log("error.log");
  for (const auto& entry : fs::directory_iterator(kHome))
    EXPECT_EQ(entry.path().filename().string().find(".broken-"), std::string::npos) << entry.path();
}

// What a kill during an atomic write left is swept at start; the agent's own files are
// private, and a config.ini others can read is told of once, in error.log and on standard
// error.
TEST_F(AgentOrdinaryConditions, LeftoversSweptOwnFilesPrivateLooseConfigTold) {
  write_file(kHome + "config.ini", config(), 0644);
  write_file(kHome + ".agent_state.json.Ab12Cd", "{\"half", 0600);
  write_file(kHome + ".config.ini.Zx98Yw", "[General", 0600);
  AgentProcess agent(out.path());
  ASSERT_TRUE(reached_loop(agent)) << agent.err();
  ASSERT_TRUE(agent.stop());
  EXPECT_FALSE(fs::exists(kHome + ".agent_state.json.Ab12Cd"));
  EXPECT_FALSE(fs::exists(kHome + ".config.ini.Zx98Yw"));
  EXPECT_TRUE(contains(log("main.log"), "left by an interrupted write"));
  EXPECT_EQ(mode_of(kHome + "agent.db"), 0600);
  EXPECT_EQ(mode_of(kHome + "agent_state.json"), 0640);
  for (const char* file : kLogFiles) EXPECT_EQ(mode_of(kHome + "logs/" + file), 0640) << file;
  EXPECT_EQ(count_of(log("error.log"), "config.ini has mode 0644"), 1u) << log("error.log");
  EXPECT_EQ(count_of(agent.err(), "config.ini has mode 0644"), 1u) << agent.err();
}

}  // namespace
}  // namespace agent::testing::e2e::ordinary
