// The built agent sends its token to the exact origin of server_url only: a package served from
// a plain-HTTP port of the server's own host gets the request without an Authorization header.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "e2e/agent_run.hpp"
#include "support/fake_server.hpp"
#include "support/plain_http.hpp"
#include "support/test_env.hpp"

namespace agent::testing::e2e {
namespace {

using foundation::json;
using namespace std::chrono_literals;

TEST(AgentTokenOrigin, PlainHttpPortOfTheServersHostGetsNoToken) {
  if (kHome.rfind("/opt/", 0) == 0 || kHome == "/") GTEST_SKIP() << "home " << kHome;
  ASSERT_TRUE(clear_home()) << kHome;
  FakePrograms programs;
  programs.add("who", "         system boot  2000-01-01 00:00\n");
  programs.add("uptime", "2000-01-01 00:00:00\n");
  programs.add("lshw", "    \"uuid\" : \"e2e-uuid\",\n");
  programs.add("dmidecode", "\tUUID: e2e-uuid\n");
  FakeServer server{FakeServer::for_built_agent()};
  PlainHttpListener plain("#!/bin/sh\nexit 0\n");
  server.grant_token("e2e-token");
  server.on("GET", "/", Reply::text(200, "up"));
  server.on("POST", "/api/agent/command/ack", Reply::json(200, {{"status", "ok"}}));
  server.on("POST", "/api/agent/command/result", Reply::json(200, {{"status", "ok"}}));
  // The server's own host (its URL's 127.0.0.1), another port, plain HTTP, the scheme in
  // capitals as a hostile reference would write it.
  const std::string reference = "HTTP://127.0.0.1:" + std::to_string(plain.port()) + "/x";
  server.on("POST", "/api/agent/refresh",
            std::vector<Reply>{
                Reply::json(200, {{"agentId", 57},
                                  {"commandList", json::array({package_deployment(4501, reference, "plain")})}}),
                Reply::json(200, {{"agentId", 57}})});
  write_file(kHome + "config.ini", config_text(server, "15"), 0600);
  TempDir out;

  AgentProcess agent(out.path());
  ASSERT_TRUE(wait_until([&] { return !plain.heads().empty(); }))
      << agent.err() << read_file(kHome + "logs/error.log");
  ASSERT_TRUE(agent.stop());
  EXPECT_TRUE(agent.exited_with(0)) << agent.err();

  for (const auto& head : plain.heads()) {
    EXPECT_FALSE(contains(head, "Authorization")) << head;
    EXPECT_FALSE(contains(head, "e2e-token")) << head;
  }
  // The server's own origin still got the token.
  const auto acks = server.requests("POST", "/api/agent/command/ack");
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks[0].header("Authorization"), "Bearer e2e-token");
  clear_home();
}

}  // namespace
}  // namespace agent::testing::e2e
