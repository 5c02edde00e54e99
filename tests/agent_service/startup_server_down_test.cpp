// The start-up's server calls with the server down: the connection check, the upgrade check,
// the first check-in, start-up discovery (and its service-discovery polls) and the remote-access
// check together wait no longer than the start-up's budget, on the replaceable clock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "agent_service/startup.hpp"
#include "agent_service/wiring.hpp"
#include "foundation/clock.hpp"
#include "foundation/rest_client.hpp"
#include "foundation/rest_client_startup.hpp"
#include "mainApp/command_manager.hpp"
#include "model/agent.hpp"
#include "support/test_env.hpp"
#include "support/text.hpp"

namespace {

namespace f = agent::foundation;
namespace entry = agent::agent_service;
using agent::testing::contains;
using agent::testing::FakePrograms;
using agent::testing::FakeTime;
using agent::testing::TempHome;
using agent::testing::write_file;

// A loopback port that refuses connections: bound for its number, then closed.
int closed_port() {
  // Binding to port 0 with a zero address (loopback) lets the kernel choose a free port, which
  // getsockname then reads back. After the close nothing listens on that port, so connections to
  // it are refused at once instead of hanging.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// With the server refusing every connection, the test adds up all the sleeps the start-up calls
// would make. FakeTime records these waits instead of spending them, so the test runs quickly.
TEST(StartUpServerDown, AllServerCallsTogetherWaitNoLongerThanTheBudget) {
  TempHome home;
  FakePrograms programs;
  // The start-up's calls to who and uptime get these fixed answers rather than the host's real
  // ones.
  programs.add("who", "         system boot  2000-01-01 00:00\n");
  programs.add("uptime", "2000-01-01 00:00:00\n");
  FakeTime clock;
  // Every server call in this test fails at connect time, because the URL points at the refused
  // loopback port.
  const std::string url = "https://127.0.0.1:" + std::to_string(closed_port()) + "/api";
  write_file(home.file("config.ini"),
             "[General]\nserver_url = " + url +
                 "\nagent_version = 1.0.0\nauthorization = Basic YTpi\nactivation_code = c\n"
                 "secure_auth = Basic YTpj\nagent_id = 0\nprobe_address = 127.0.0.1\n\n"
                 "[Configuration]\nrefresh_cycle = 15\ndiscovery_cycle = 60\n"
                 "metermonitor_cycle = 5\nmeterdata_cycle = 60\npatch_cycle = 0\nrepo_cycle = 0\n"
                 "allow_direct_download = False\nconnected = 1\n\n",
             0600);
  auto& ctx = home.agent();
  ctx.set_osplatform("unix_ubuntu");
  ctx.set_arch("x86_64");
  // The start-up flag makes these calls take their start-up path, which is the one the budget is
  // meant to bound.
  ctx.set_startupcall(true);
  const entry::AgentWiring wiring;
  {
    // The budget object exists only inside these braces, so exactly the four start-up steps share
    // it.
    const f::rest_client::UnansweredBudget budget{f::Seconds(entry::kStartUpUnansweredSeconds)};
    f::rest_client::check_connection_with_mainserver(ctx);
    agent::mainApp::start_command_manager(ctx, wiring.refresh);
    if (wiring.refresh.check_and_update_rdp_data) wiring.refresh.check_and_update_rdp_data(ctx);
  }
  const auto sleeps = clock.sleeps();
  const double waited = std::accumulate(sleeps.begin(), sleeps.end(), 0.0);
  std::printf("[ figure ] the start-up waited %.0f s (fake clock) with the server down\n", waited);
  // One second of slack is allowed over the budget.
  EXPECT_LE(waited, entry::kStartUpUnansweredSeconds + 1) << "waits: " << sleeps.size();
  // The error log must show that the calls stopped because the server never answered for the whole
  // budget.
  EXPECT_TRUE(contains(home.log("error.log"), "No answer from the server for 120 s"))
      << home.log("error.log");
  EXPECT_FALSE(contains(home.log("cmdb.log"), "Waiting for server to process data"))
      << "a service-discovery poll of a server that never answered";
}

}  // namespace
