// A server that does not answer: the start-up's budget bounds the time all calls spend on it
// (closed port and silent port alike) while an answering server is never cut short; repeated
// transport failures are written once and counted, and the first answer afterwards says how
// many there were.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <numeric>
#include <string>

#include "foundation/clock.hpp"
#include "foundation/rest_client.hpp"
#include "model/agent.hpp"
#include "support/fake_server.hpp"
#include "support/test_env.hpp"
#include "support/text.hpp"

namespace agent::foundation::rest_client {
namespace {

using agent::testing::FakeServer;
using agent::testing::FakeTime;
using agent::testing::Reply;
using agent::testing::TempHome;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback socket bound and listening; with accept never called, the kernel completes the
// TCP handshake and the client then waits for an answer that never comes. Closed, its port
// refuses connections.
class Socket {
 public:
  Socket() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Socket() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string api_url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/api"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class Outage : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_stop_request();
    ctx().set_ca_bundle(server.ca_pem_path());
    ctx().set_authorization("Basic dGVzdDp0ZXN0");
    ctx().set_connected("0");
    ctx().set_agentid("57");
    server.grant_token("tok");
    server.on("POST", "/api/agent/refresh", Reply::json(200, {{"agentId", 57}}));
  }
  void TearDown() override { set_timeouts({}); }
  model::Agent& ctx() { return home.agent(); }

  // The calls of a start-up: the upgrade check, the check-in, the discovery's calls, a file.
  void start_up_calls() {
    common_execute(ctx(), "get", "/agentbuild/version/unix/bit_64/discovery");
    do_refresh_request(ctx(), json{{"startUp", true}});
    for (const char* path : {"/discovery/context/57", "/discovery/eligible/classification",
                             "/agent/discovery/data", "/rdp/configuration"})
      common_execute(ctx(), "post", path, json{{"x", 1}});
    download_to_file(ctx(), "/cmdb/executor", home.path(), "executor");
  }

  TempHome home;
  FakeServer server;
};

TEST_F(Outage, ClosedPortSpendsTheBudgetOnceThenEveryCallFailsAtOnce) {
  FakeTime clock;
  Socket closed;
  closed.close();
  ctx().set_serverurl(closed.api_url());
  {
    UnansweredBudget budget(Seconds(120));
    start_up_calls();
    const auto sleeps = clock.sleeps();
    const double waited = std::accumulate(sleeps.begin(), sleeps.end(), 0.0);
    EXPECT_LE(waited, 120.0 + 1e-6) << "pauses past the budget";
    EXPECT_GE(waited, 119.0) << "the budget is spent on pauses, not skipped";
    EXPECT_TRUE(unanswered_budget_spent());

    // Spent: even a server that would answer gets no request until the budget ends.
    ctx().set_serverurl(server.api_url());
    EXPECT_FALSE(do_refresh_request(ctx(), json{{"startUp", true}}));
    EXPECT_EQ(server.requests().size(), 0u);
    EXPECT_EQ(clock.sleeps().size(), sleeps.size()) << "no pause once spent";
  }
  EXPECT_EQ(occurrences(home.log("error.log"), "No answer from the server for 120 s"), 1u)
      << home.log("error.log");

  // Without a budget the client's own attempts apply again.
  EXPECT_FALSE(unanswered_budget_spent());
  EXPECT_TRUE(do_refresh_request(ctx(), json{{"startUp", false}}));
}

TEST_F(Outage, SilentPortHasItsTimeOutsCutToWhatIsLeft) {
  Socket silent;  // accepts, never answers: without the cut each attempt waits 300 s
  ctx().set_serverurl(silent.api_url());
  ctx().set_token("Bearer tok");
  const auto start = Clock::now();
  {
    UnansweredBudget budget(Seconds(1.5));
    EXPECT_FALSE(common_execute(ctx(), "post", "/agent/refresh", json{{"x", 1}}));
    EXPECT_FALSE(download_to_file(ctx(), "/files/a.deb", home.path(), "a.deb"));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("two calls to a silent port under a 1.5 s budget returned after %.1f s\n", seconds);
  EXPECT_LT(seconds, 60.0) << "the exchange waited out its own time-outs";
  EXPECT_THAT(home.log("error.log"), HasSubstr("No answer from the server for"));
}

TEST_F(Outage, AnsweredTimeIsNeverChargedToTheBudget) {
  // Every answer takes 300 ms: five of them outlast the 0.5 s budget, and all succeed.
  server.on("POST", "/api/agent/refresh", Reply::json(200, {{"agentId", 57}}).after(300ms));
  ctx().set_serverurl(server.api_url());
  UnansweredBudget budget(Seconds(0.5));
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(do_refresh_request(ctx(), json{{"n", i}})) << "call " << i;
  EXPECT_FALSE(unanswered_budget_spent());
}

TEST_F(Outage, RepeatedFailuresAreWrittenOnceAndCountedUntilTheServerAnswers) {
  FakeTime clock;
  Socket closed;
  closed.close();
  ctx().set_serverurl(closed.api_url());
  ctx().set_token("Bearer tok");
  for (int cycle = 0; cycle < 10; ++cycle) {
    EXPECT_FALSE(do_refresh_request(ctx(), json{{"payload", std::string(500, 'p')}}));
    EXPECT_FALSE(download_to_file(ctx(), "/files/a.deb", home.path(), "a.deb"));
  }
  const std::string errors = home.log("error.log");
  EXPECT_EQ(occurrences(errors, "Connection exception occurred"), 1u) << errors;
  // The attempt lines of the silence are left out too: the first cycle's only.
  EXPECT_LE(occurrences(home.log("api.log"), std::string(500, 'p')), 1u);
  const size_t bytes_in_silence = home.all_logs().size();

  ctx().set_serverurl(server.api_url());
  EXPECT_TRUE(do_refresh_request(ctx(), json{{"back", true}}));
  EXPECT_THAT(home.log("error.log"),
              HasSubstr("Requests are answered again, after 60 failed requests over"));
  EXPECT_LT(bytes_in_silence, 8000u) << home.all_logs();

  // A failure after the answer is a new one: written again.
  ctx().set_serverurl(closed.api_url());
  EXPECT_FALSE(do_refresh_request(ctx(), json{{"again", true}}));
  EXPECT_EQ(occurrences(home.log("error.log"), "Connection exception occurred"), 2u);
}

}  // namespace
}  // namespace agent::foundation::rest_client
