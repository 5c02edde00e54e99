// The REST client on the real clock: a stop request ends every wait and every request in
// flight, and one attempt has an overall time limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "foundation/clock.hpp"
#include "foundation/rest_client.hpp"
#include "model/agent.hpp"
#include "support/fake_server.hpp"
#include "support/test_env.hpp"

namespace agent::foundation::rest_client {
namespace {

using agent::testing::FakeServer;
using agent::testing::Reply;
using agent::testing::TempHome;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A TCP listener that never accepts: the kernel completes the TCP handshake, so the client
// connects and then waits for a TLS answer that never comes.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class RestClientStop : public ::testing::Test {
 public:  // the case table's lambdas reach in through a reference
  void SetUp() override {
    clear_stop_request();
    ctx().set_serverurl(server_.api_url());
    ctx().set_ca_bundle(server_.ca_pem_path());
    ctx().set_authorization("Basic dGVzdDp0ZXN0");
    ctx().set_connected("0");
    ctx().set_agentid("57");
  }
  void TearDown() override {
    clear_stop_request();
    set_timeouts({});
  }

  // Runs call, requests a stop after 300 ms, and gives the time from the stop to the return.
  std::chrono::milliseconds stop_during(const std::function<void()>& call) {
    Clock::time_point stopped_at{};
    std::thread stopper([&] {
      std::this_thread::sleep_for(300ms);
      stopped_at = Clock::now();
      request_stop();
    });
    call();
    const auto returned = Clock::now();
    stopper.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(returned - stopped_at);
  }

  model::Agent& ctx() { return home_.agent(); }

  TempHome home_;
  FakeServer server_;
};

// Each kind of wait a stop request must end. The figure printed is the time from the stop
// request to the return of the call.
TEST_F(RestClientStop, EveryWaitEndsPromptlyOnStop) {
  SilentListener silent;
  struct Case {
    const char* name;
    std::function<void(RestClientStop&)> arrange;
    std::function<void(RestClientStop&)> call;
  } cases[] = {
      {"stalled answer",
       [](RestClientStop& t) {
         t.ctx().set_token("Bearer held");
         t.server_.on("POST", "/api/agent/refresh", Reply::text(200, "late").after(60s));
       },
       [](RestClientStop& t) { EXPECT_FALSE(common_execute(t.ctx(), "post", "/agent/refresh")); }},
      {"TLS handshake that never completes",
       [&silent](RestClientStop& t) {
         t.ctx().set_token("Bearer held");
         t.ctx().set_serverurl("https://127.0.0.1:" + std::to_string(silent.port()) + "/api");
       },
       [](RestClientStop& t) { EXPECT_FALSE(common_execute(t.ctx(), "get", "/rdp/configuration")); }},
      {"60 s wait after a rejected token",
       [](RestClientStop& t) { t.server_.on("POST", "/api/oauth/token", Reply::text(401, "")); },
       [](RestClientStop& t) { EXPECT_FALSE(get_token(t.ctx())); }},
      {"rate-limit wait",
       [](RestClientStop& t) {
         t.ctx().set_token("Bearer held");
         t.server_.on("GET", "/api/rdp/configuration",
                      Reply::text(429, "").with_header("X-Rate-Limit-Reset", "600000"));
       },
       [](RestClientStop& t) { EXPECT_FALSE(common_execute(t.ctx(), "get", "/rdp/configuration")); }},
      {"pause after a token transport failure",
       [&silent](RestClientStop& t) {
         set_timeouts({1s, 1s, 1s});
         t.ctx().set_serverurl("https://127.0.0.1:" + std::to_string(silent.port()) + "/api");
       },
       [](RestClientStop& t) { EXPECT_FALSE(get_token(t.ctx())); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_stop_request();
    set_timeouts({});
    server_.clear_requests();
    c.arrange(*this);
    const auto took = stop_during([&] { c.call(*this); });
    std::printf("[ figure ] stop to return, %s: %lld ms\n", c.name,
                static_cast<long long>(took.count()));
    EXPECT_LT(took, 5s);
    ctx().set_serverurl(server_.api_url());
  }
  // Nothing is retried once the stop was seen.
  EXPECT_LE(server_.count("POST", "/api/oauth/token"), 1u);
}

TEST_F(RestClientStop, NoRequestStartsOnceAStopWasRequested) {
  ctx().set_token("Bearer held");
  server_.on("GET", "/api/rdp/configuration", Reply::json(200, {{"ok", 1}}));
  request_stop();
  EXPECT_FALSE(common_execute(ctx(), "get", "/rdp/configuration"));
  EXPECT_FALSE(get_token(ctx()));
  EXPECT_TRUE(server_.requests().empty());
}

// A server trickling its answer cannot hold one attempt beyond the overall limit, even
// though no single wait for data is long.
TEST_F(RestClientStop, OneAttemptHasAnOverallTimeLimit) {
  Timeouts t;
  t.connect = 5s;
  t.data = 5s;
  t.overall = 1s;
  set_timeouts(t);
  ctx().set_token("Bearer held");
  server_.on("GET", "/api/agent/command/status/9",
             std::vector<Reply>{Reply::text(200, "late").after(3s), Reply::text(200, "done")});
  const auto start = Clock::now();
  auto response = common_execute(ctx(), "get", "/agent/command/status/9");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "done");
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_THAT(home_.log("error.log"),
              HasSubstr("Timeout exception occurred while performing request"));
}

}  // namespace
}  // namespace agent::foundation::rest_client
