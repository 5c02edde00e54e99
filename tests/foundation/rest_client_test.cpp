// The REST client against a real HTTPS server on 127.0.0.1 with its own CA.
#include "foundation/rest_client.hpp"
#include "foundation/rest_client_urls.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <tuple>

#include "foundation/config.hpp"
#include "support/fake_server.hpp"
#include "support/test_env.hpp"
#include "support/text.hpp"

namespace agent::foundation::rest_client {
namespace {

using agent::testing::FakeServer;
using agent::testing::FakeTime;
using agent::testing::read_file;
using agent::testing::Reply;
using agent::testing::count_of;
using agent::testing::TempHome;
using agent::testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The two credentials written into config.ini as authorization and secure_auth. Which one a token
// request uses depends on the connected counter, as the token tests below show.
constexpr char kFirstCredential[] = "Basic Zmcqm3MoM4IhIFFbgLldiX==";
constexpr char kSecondCredential[] = "BawslQ5Rid16oLBOdWFJuvmEvDXi=";

// Builds a config.ini text. The server URL, CA bundle and connected counter come from the caller,
// so use_server can aim the client at any FakeServer.
std::string config_text(const std::string& server_url, const std::string& ca_bundle,
                        const std::string& connected) {
  return "[General]\n"
         "server_url = " +
         server_url +
         "\n"
         "agent_version = 2.4.1\n"
         "authorization = " +
         kFirstCredential +
         "\n"
         "activation_code = ACT-7\n"
         "secure_auth = " +
         kSecondCredential +
         "\n"
         "agent_id = 57\n"
         "ca_bundle = " +
         ca_bundle +
         "\n\n"
         "[Configuration]\n"
         "refresh_cycle = 15\n"
         "discovery_cycle = 60\n"
         "metermonitor_cycle = 5\n"
         "meterdata_cycle = 60\n"
         "patch_cycle = 0\n"
         "repo_cycle = 0\n"
         "allow_direct_download = False\n"
         "connected = " +
         connected + "\n";
}

class RestClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // Timeouts of 5 s keep failing transfers short. TearDown passes an empty set back.
    set_timeouts({5s, 5s, 5s});
    use_server(server_);
  }

  // Every test ends with a scan of all logs for the secrets it used.
  void TearDown() override {
    // Each secret is searched as a substring of all logs together. The credential entries are the
    // encoded part without the scheme prefix and the trailing "=", so they match however the value
    // is written.
    std::string logs = home_.all_logs();
    for (const auto& secret : secrets_) EXPECT_THAT(logs, Not(HasSubstr(secret))) << secret;
    set_timeouts({});
  }

  // Points config.ini and the context at server.
  void use_server(const FakeServer& server, const std::string& connected = "0") {
    // The file is written with mode 0600, and the context is then loaded from it. Tests therefore
    // run through the same config parsing the agent uses.
    write_file(home_.file("config.ini"),
               config_text(server.api_url(), server.ca_pem_path(), connected), 0600);
    setup_context_from_config(ctx());
  }

  // A token already held, so calls go straight to the endpoint.
  void hold_token(const std::string& token = "tok-held-1") { ctx().set_token("Bearer " + token); }

  model::Agent& ctx() { return home_.agent(); }
  std::string error_log() { return home_.log("error.log"); }
  std::string api_log() { return home_.log("api.log"); }

  TempHome home_;
  // FakeTime records each requested pause instead of sleeping. Retry pauses are checked as numbers
  // from sleeps().
  FakeTime time_;
  FakeServer server_;
  std::vector<std::string> secrets_ = {"Zmcqm3MoM4IhIFFbgLldiX", "U2Rdc54nMPXsHMEdiaSpBQp",
                                       "tok-held-1", "tok-new-1", "tok-new-2"};
};

// get_hostname gives the host in lower case, without port, user info, query, fragment or IPv6
// brackets. A URL without a scheme, or with an empty host, gives nullopt.
TEST(GetHostname, IsTheLowerCaseHostWithoutPort) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://Server.Example.COM:8443/api", "server.example.com"},
      {"https://server.example.com/api", "server.example.com"},
      {"http://10.0.0.5:80", "10.0.0.5"},
      {"https://user:pw@Host.test:1/x?y#z", "host.test"},
      {"https://[FE80::1]:8443/api", "fe80::1"},
      {"https://host.test?q=1", "host.test"},
      {"server.example.com/api", std::nullopt},
      {"https:///api", std::nullopt},
      {"", std::nullopt}};
  for (const auto& [url, host] : cases) EXPECT_EQ(get_hostname(url), host) << url;
}

TEST(ServerUrlFor, PathsJoinWithOneSlashAndUrlsStandAsTheyAre) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"https://h:1/api", "swresource/tz.deb", "https://h:1/api/swresource/tz.deb"},
      {"https://h:1/api", "/swresource/tz.deb", "https://h:1/api/swresource/tz.deb"},
      {"https://h:1/api/", "/agent/refresh", "https://h:1/api/agent/refresh"},
      {"https://h:1/api//", "//x", "https://h:1/api/x"},
      {"https://h:1/api", "httpd-2.4.rpm", "https://h:1/api/httpd-2.4.rpm"},
      {"https://h:1/api", "https://cdn.test/a.deb", "https://cdn.test/a.deb"},
      {"https://h:1/api", "HTTP://cdn.test/a.deb", "HTTP://cdn.test/a.deb"},
  };
  for (const auto& [base, reference, url] : cases)
    EXPECT_EQ(server_url_for(base, reference), url) << base << " + " << reference;
}

// is_json_answer matches the media type without regard to case, ignores parameters such as
// charset, and accepts a "+json" suffix. A missing content-type is not JSON.
TEST(IsJsonAnswer, ByTheMediaType) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {"application/problem+json", true},
      {"application/octet-stream", false},
      {"application/x-rpm", false},
      {"text/plain", false},
      {std::nullopt, false},
  };
  for (const auto& [type, json_type] : cases) {
    Headers headers;
    if (type) headers["content-type"] = *type;
    EXPECT_EQ(is_json_answer(headers), json_type) << type.value_or("(none)");
  }
}

// ---- Token flow -----------------------------------------------------------------------------

TEST_F(RestClient, TokenIsStoredAndReturnedWithHostHeader) {
  // grant_token makes the token endpoint answer with this access token.
  server_.grant_token("tok-new-1");
  auto headers = get_token(ctx());
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->at("authorization"), "Bearer tok-new-1");
  // The returned headers carry the token with its "Bearer " prefix, and Host is the server URL's
  // host without its port.
  EXPECT_EQ(headers->at("Host"), "127.0.0.1");
  EXPECT_EQ(ctx().token(), "Bearer tok-new-1");

  auto calls = server_.requests("POST", "/api/oauth/token");
  ASSERT_EQ(calls.size(), 1u);
  // While connected is 0 the token request uses the first credential, sent as a form-encoded
  // client_credentials grant.
  EXPECT_EQ(calls[0].header("Authorization"), kFirstCredential);
  EXPECT_EQ(calls[0].body, "grant_type=client_credentials");
  EXPECT_THAT(calls[0].header("Content-Type"), HasSubstr("application/x-www-form-urlencoded"));
  EXPECT_THAT(api_log(), HasSubstr("Successfully got auth token from server"));
}

// Every token request is rejected with 401. Four calls are made, two with each credential, with a
// 60 s pause between calls: three pauses and none after the last call.
TEST_F(RestClient, EveryCredentialRejectedFromZeroMakesFourCallsAndThreeWaits) {
  server_.on("POST", "/api/oauth/token", Reply::text(401, "bad credential"));
  EXPECT_FALSE(get_token(ctx()));

  std::vector<std::string> used;
  for (const auto& r : server_.requests("POST", "/api/oauth/token"))
    used.push_back(r.header("Authorization"));
  EXPECT_THAT(
      used, ElementsAre(kFirstCredential, kFirstCredential, kSecondCredential, kSecondCredential));
  EXPECT_EQ(time_.sleeps(), (std::vector<double>{60, 60, 60}));
  // After the run the context holds 3 while config.ini holds 2.
  EXPECT_EQ(ctx().connected(), "3");
  EXPECT_THAT(read_file(home_.file("config.ini")), HasSubstr("connected = 2\n"));

  // From 3 on a rejection ends the acquisition at once.
  EXPECT_FALSE(get_token(ctx()));
  // Starting from 3, a single rejection ends the new acquisition: one more call, for a total of 5,
  // and no further pause.
  EXPECT_EQ(server_.count("POST", "/api/oauth/token"), 5u);
  EXPECT_EQ(time_.sleeps().size(), 3u);
}

TEST_F(RestClient, SecondCredentialOnceConnectedReachedTwo) {
  use_server(server_, "2");
  server_.grant_token("tok-new-1");
  ASSERT_TRUE(get_token(ctx()));
  // Starting from connected 2, the very first token request already uses the second credential.
  EXPECT_EQ(server_.requests()[0].header("Authorization"), kSecondCredential);
}

// A 403 from the token endpoint ends the acquisition at once: one call, no pause, one error line.
TEST_F(RestClient, TokenAnswer403IsOneErrorLineWithoutRetry) {
  server_.on("POST", "/api/oauth/token", Reply::text(403, "forbidden"));
  EXPECT_FALSE(get_token(ctx()));
  EXPECT_EQ(server_.count("POST", "/api/oauth/token"), 1u);
  EXPECT_TRUE(time_.sleeps().empty());
  EXPECT_EQ(count_of(error_log(), "Failed to get auth token from server response code : 403"),
            1u);
}

TEST_F(RestClient, TokenAfterTransportFailureIsRepeatedThreeTimesWithGrowingPauses) {
  // The port of a server that was started and then destroyed, so connecting to it is refused.
  int port;
  {
    FakeServer gone;
    port = gone.port();
  }
  ctx().set_serverurl("https://127.0.0.1:" + std::to_string(port) + "/api");
  EXPECT_FALSE(get_token(ctx()));
  // Transport failures are repeated three times with doubling pauses: 5, then 10, then 20 s.
  EXPECT_EQ(time_.sleeps(), (std::vector<double>{5, 10, 20}));
  // The repeats of one failure are counted, not written again.
  EXPECT_EQ(count_of(error_log(),
                        "Connection exception occurred while requesting auth token from server"),
            1u);
}

TEST_F(RestClient, TokenAnswerWithoutAccessTokenIsRepeatedWithPauses) {
  // An answer without access_token, or one that is not JSON, counts as a failed answer. It is
  // repeated with the same 5 and 10 s pauses until the third reply brings the token.
  server_.on(
      "POST", "/api/oauth/token",
      std::vector<Reply>{Reply::json(200, {{"token_type", "bearer"}}), Reply::text(200, "not json"),
                         Reply::json(200, {{"access_token", "tok-new-1"}})});
  ASSERT_TRUE(get_token(ctx()));
  EXPECT_EQ(ctx().token(), "Bearer tok-new-1");
  EXPECT_EQ(time_.sleeps(), (std::vector<double>{5, 10}));
  EXPECT_EQ(count_of(error_log(), "Failed to get request header as : "), 2u);
}

TEST_F(RestClient, TokenAnswer429WaitsThenStartsAgain) {
  server_.on(
      "POST", "/api/oauth/token",
      std::vector<Reply>{Reply::text(429, "slow down").with_header("X-Rate-Limit-Reset", "2000"),
                         Reply::json(200, {{"access_token", "tok-new-1"}})});
  ASSERT_TRUE(get_token(ctx()));
  // X-Rate-Limit-Reset is read as milliseconds: 2000 gives 2 s, plus a 1 ms margin, which is
  // 2.001.
  EXPECT_EQ(time_.sleeps(), (std::vector<double>{2.001}));
  EXPECT_THAT(api_log(), HasSubstr("Received 429 : slow down attempt 1."));
}

// A token endpoint that keeps answering 429 used to restart the acquisition with a fresh
// budget for ever, without pausing when the reset header was unreadable.
struct TokenLimitCase {
  // Name of the case, headers set on every 429 reply, and the pause expected before each repeat.
  const char* name;
  std::vector<std::pair<std::string, std::string>> headers;
  double wait;
};

class TokenRateLimit : public RestClient, public ::testing::WithParamInterface<TokenLimitCase> {};

// A token endpoint that answers 429 every time uses up the four-call budget. There is a pause
// before each repeat, so three pauses, and no token is stored.
TEST_P(TokenRateLimit, SpendsTheRepeatBudgetAndPausesEveryTime) {
  const auto& c = GetParam();
  Reply limited = Reply::text(429, "slow down");
  limited.headers = c.headers;
  server_.on("POST", "/api/oauth/token", limited);
  EXPECT_FALSE(get_token(ctx()));
  EXPECT_EQ(server_.count("POST", "/api/oauth/token"), 4u);
  EXPECT_EQ(time_.sleeps(), (std::vector<double>{c.wait, c.wait, c.wait}));
  EXPECT_FALSE(ctx().token());

  // Through the common routine the budget of each attempt is bounded the same way.
  server_.clear_requests();
  EXPECT_FALSE(common_execute(ctx(), "get", "/agent/command/status/5"));
  // 12 token calls are three attempts of the common routine, each running a full four-call
  // acquisition. The endpoint itself is never called.
  EXPECT_EQ(server_.count("POST", "/api/oauth/token"), 12u);
  EXPECT_EQ(server_.count("GET", "/api/agent/command/status/5"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, TokenRateLimit,
    ::testing::Values(TokenLimitCase{"Readable", {{"X-Rate-Limit-Reset", "2000"}}, 2.001},
                      TokenLimitCase{"Unreadable", {{"X-Rate-Limit-Reset", "soon"}}, 60},
                      TokenLimitCase{"Empty", {{"X-Rate-Limit-Reset", ""}}, 60},
                      TokenLimitCase{"Missing", {}, 60}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RestClient, Token429ThenSuccessWithinTheBudget) {
  // The first get_token meets 429 and then 500, and stops after 2 calls. The second get_token
  // continues with the remaining replies, 429 and then the token, and succeeds.
  server_.on("POST", "/api/oauth/token",
             std::vector<Reply>{Reply::text(429, "a"), Reply::text(500, "b").with_header("X", "y"),
                                Reply::text(429, "c"),
                                Reply::json(200, {{"access_token", "tok-new-1"}})});
  // 429, then an other status: "no token" at once (the rule for other statuses).
  EXPECT_FALSE(get_token(ctx()));
  EXPECT_EQ(server_.count("POST", "/api/oauth/token"), 2u);
  ASSERT_TRUE(get_token(ctx()));
  EXPECT_EQ(ctx().token(), "Bearer tok-new-1");
}

// ---- Common routine -------------------------------------------------------------------------

TEST_F(RestClient, FirstCallFetchesTokenInItsFirstAttemptThenSends) {
  // With no token held, the first attempt fetches one and then sends the request. api.log names
  // the full URL that needed the token.
  server_.grant_token("tok-new-1");
  server_.on("POST", "/api/agent/refresh", Reply::json(200, {{"agentId", 57}}));
  auto response = common_execute(ctx(), "post", "/agent/refresh", json{{"a", 1}});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  ASSERT_TRUE(response->parsed());
  EXPECT_EQ((*response->parsed())["agentId"], 57);
  EXPECT_THAT(api_log(), HasSubstr("Token not available / Expired, Get new token " +
                                   server_.api_url() + "/agent/refresh."));
  EXPECT_THAT(api_log(), HasSubstr("Response from server '{\"agentId\": 57}'"));
  auto sent = server_.requests("POST", "/api/agent/refresh");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-new-1");
}

TEST_F(RestClient, NoTokenObtainableSpendsEveryAttemptOnTheTokenAndSendsNothing) {
  server_.on("POST", "/api/oauth/token", Reply::text(401, ""));
  // 6 token calls: the first attempt's acquisition makes 4 while connected goes from 0 to 3, then
  // each of the two later attempts makes one, since from 3 a rejection ends it.
  EXPECT_FALSE(common_execute(ctx(), "get", "/agent/command/status/5"));
  EXPECT_EQ(server_.count("GET", "/api/agent/command/status/5"), 0u);
  // 4 calls in the first acquisition (0 -> 3), then one per later attempt.
  EXPECT_EQ(server_.count("POST", "/api/oauth/token"), 6u);
}

// A 401 from the endpoint replaces the held token. The next attempt fetches tok-new-1, resends
// with it, and the context keeps the new token.
TEST_F(RestClient, Unauthorized401ReplacesTheTokenAndRetriesWithinTheBudget) {
  hold_token();
  server_.grant_token("tok-new-1");
  server_.on("POST", "/api/agent/command/ack",
             std::vector<Reply>{Reply::text(401, "expired"), Reply::json(200, {{"ok", true}})});
  auto response = common_execute(ctx(), "post", "/agent/command/ack", json{{"x", 1}});
  ASSERT_TRUE(response);
  auto sent = server_.requests("POST", "/api/agent/command/ack");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-held-1");
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer tok-new-1");
  EXPECT_EQ(ctx().token(), "Bearer tok-new-1");
  EXPECT_EQ(count_of(error_log(), "Failed request status 401 as : expired"), 1u);
}

// Status 500 is retried on all three attempts without pausing, and each failure writes its own
// line.
TEST_F(RestClient, ThreeServerErrorsAreThreeLinesAndNothing) {
  hold_token();
  server_.on("POST", "/api/agent/refresh", Reply::text(500, "boom"));
  EXPECT_FALSE(common_execute(ctx(), "post", "/agent/refresh", json{{"a", 1}}));
  EXPECT_EQ(server_.count("POST", "/api/agent/refresh"), 3u);
  EXPECT_EQ(count_of(error_log(), "Failed request status 500 as : boom"), 3u);
  EXPECT_TRUE(time_.sleeps().empty());
}

// An unanswered call says why, and its last failure is the text its line gave.
TEST_F(RestClient, UnansweredCallSaysWhy) {
  hold_token();
  server_.on("POST", "/api/agent/refresh", Reply::text(500, "boom"));
  Reply cut = Reply::json(200, {{"commandList", std::string(5000, 'c')}});
  cut.cut_after = 100;
  server_.on("GET", "/api/rdp/configuration", cut);
  server_.on("GET", "/api/agent/command/status/5", Reply::text(200, "done"));

  Answer refused = common_execute(ctx(), "post", "/agent/refresh", json{{"a", 1}});
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.why(), Unanswered::failed);
  EXPECT_EQ(refused.failure(), "status 500");

  Answer dropped = common_execute(ctx(), "get", "/rdp/configuration");
  EXPECT_EQ(dropped.why(), Unanswered::failed);
  ASSERT_FALSE(dropped.failure().empty());
  EXPECT_THAT(error_log(), HasSubstr(dropped.failure()));

  {
    // A budget of zero seconds is spent from the start, so the call gives no_time without sending.
    UnansweredBudget spent(Seconds(0));
    EXPECT_EQ(common_execute(ctx(), "get", "/agent/command/status/5").why(), Unanswered::no_time);
  }
  request_stop();
  const Unanswered stopped = common_execute(ctx(), "get", "/agent/command/status/5").why();
  clear_stop_request();
  EXPECT_EQ(stopped, Unanswered::stopped);

  Answer answered = common_execute(ctx(), "get", "/agent/command/status/5");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered.why(), Unanswered::none);
  EXPECT_EQ(server_.count("GET", "/api/agent/command/status/5"), 1u) << "no call past a stop or the budget";
}

// Headers on the 429 reply, the pauses expected, and a line expected somewhere in the logs. An
// empty log line matches any log.
struct RateLimitCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<double> sleeps;
  const char* log_line;
};

class RateLimit : public RestClient, public ::testing::WithParamInterface<RateLimitCase> {};

TEST_P(RateLimit, WaitsAsTheAnswerAsksThenRetries) {
  const auto& c = GetParam();
  hold_token();
  Reply limited = Reply::text(429, "too many");
  limited.headers = c.headers;
  server_.on("GET", "/api/rdp/configuration",
             std::vector<Reply>{limited, Reply::json(200, {{"ok", 1}})});
  EXPECT_TRUE(common_execute(ctx(), "get", "/rdp/configuration"));
  EXPECT_EQ(time_.sleeps(), c.sleeps);
  EXPECT_THAT(home_.all_logs(), HasSubstr(c.log_line));
  // The number logged counts attempts still left, so the first of three attempts logs 2.
  EXPECT_THAT(api_log(), HasSubstr("Received 429 : too many attempt 2."));
  EXPECT_EQ(server_.count("GET", "/api/rdp/configuration"), 2u);
}

// From the cases: the reset value is in milliseconds, with a floor of 1 s (250 and -5 both give
// 1.001), and 0 waits 60.001. The retry-after header is in seconds, with a floor of 300 s plus 1
// s, so 30 gives 301. The reset header wins when both are present. A missing or unparsable value
// waits 60 s flat. Any wait is capped at 3600 s.
INSTANTIATE_TEST_SUITE_P(
    Headers, RateLimit,
    ::testing::Values(
        RateLimitCase{
            "ResetZero", {{"X-Rate-Limit-Reset", "0"}}, {60.001}, "X-Rate-Limit-Reset : 0"},
        RateLimitCase{"ResetBelowASecond", {{"X-Rate-Limit-Reset", "250"}}, {1.001}, ""},
        RateLimitCase{"ResetNegative", {{"x-rate-limit-reset", "-5"}}, {1.001}, ""},
        RateLimitCase{"ResetMilliseconds", {{"X-Rate-Limit-Reset", "1500"}}, {1.501}, ""},
        RateLimitCase{"RetryAfterShort",
                      {{"X-Zentrova-Rate-Limit-Retry-After-Seconds", "30"}},
                      {301},
                      "X-Zentrova-Rate-Limit-Retry-After-Seconds : 30"},
        RateLimitCase{
            "RetryAfterLong", {{"X-Zentrova-Rate-Limit-Retry-After-Seconds", "600"}}, {601}, ""},
        RateLimitCase{
            "ResetWinsOverRetryAfter",
            {{"X-Zentrova-Rate-Limit-Retry-After-Seconds", "600"}, {"X-Rate-Limit-Reset", "3000"}},
            {3.001},
            ""},
        RateLimitCase{
            "NoHeader", {}, {60}, "Rate-Limit header not found wait for 60 seconds to rety."},
        // An unreadable header waits the floor instead of retrying at once.
        RateLimitCase{"NotANumber",
                      {{"X-Rate-Limit-Reset", "soon"}},
                      {60},
                      "Failed to decode rate limit header as : "},
        RateLimitCase{"RetryAfterNotANumber",
                      {{"X-Zentrova-Rate-Limit-Retry-After-Seconds", "1e3"}},
                      {60},
                      "Failed to decode rate limit header as : "},
        RateLimitCase{"ResetTooLargeForANumber",
                      {{"X-Rate-Limit-Reset", "99999999999999999999999"}},
                      {60},
                      "Failed to decode rate limit header as : "},
        // A wait beyond an hour is cut to an hour.
        RateLimitCase{"ResetOfAYear", {{"X-Rate-Limit-Reset", "31536000000"}}, {3600}, ""},
        RateLimitCase{"RetryAfterOfAYear",
                      {{"X-Zentrova-Rate-Limit-Retry-After-Seconds", "31536000"}},
                      {3600},
                      ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Three 429 answers give three 60 s pauses, including one after the last attempt, and then the
// call returns nothing. The last attempt logs "attempt 0".
TEST_F(RestClient, RateLimitOnEveryAttemptEndsWithNothingAfterTheLastWait) {
  hold_token();
  server_.on("POST", "/api/agent/refresh", Reply::text(429, "busy"));
  EXPECT_FALSE(common_execute(ctx(), "post", "/agent/refresh", "x"));
  EXPECT_EQ(server_.count("POST", "/api/agent/refresh"), 3u);
  EXPECT_EQ(time_.sleeps(), (std::vector<double>{60, 60, 60}));
  EXPECT_THAT(api_log(), HasSubstr("Received 429 : busy attempt 0."));
}

// Authorization and the client's Host header go only to the server URL's host. The same server
// reached under another name gets neither, so Host is the one curl builds from the URL, with its
// port. Content-Type is still sent.
TEST_F(RestClient, HeadersGoToTheManagementHostOnly) {
  hold_token();
  const std::string port = std::to_string(server_.port());
  server_.on("GET", "/files/a.bin", Reply::text(200, "bytes"));
  // Same host by full URL: both headers.
  ASSERT_TRUE(common_execute(ctx(), "get", server_.url() + "/files/a.bin"));
  // Another host name (the same server under another name): neither.
  ASSERT_TRUE(common_execute(ctx(), "get", "https://localhost:" + port + "/files/a.bin"));
  auto sent = server_.requests("GET", "/files/a.bin");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-held-1");
  EXPECT_EQ(sent[0].header("Host"), "127.0.0.1");
  EXPECT_FALSE(sent[1].has_header("Authorization"));
  EXPECT_EQ(sent[1].header("Host"), "localhost:" + port) << "only the client's own Host header";
  EXPECT_EQ(sent[1].header("Content-Type"), "application/json");
}

// The server URL is spelled "LocalHost", so the Host header lower-cases it. The token still goes
// out because the host matches.
TEST_F(RestClient, HostHeaderIsTheLowerCaseHostWithoutPort) {
  hold_token();
  ctx().set_serverurl("https://LocalHost:" + std::to_string(server_.port()) + "/api");
  server_.on("GET", "/api/rdp/configuration", Reply::json(200, json::object()));
  ASSERT_TRUE(common_execute(ctx(), "get", "/rdp/configuration"));
  auto sent = server_.requests("GET", "/api/rdp/configuration");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Host"), "localhost");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-held-1");
}

struct BodyCase {
  const char* name;
  const char* method;
  Data data;
  // The exact bytes the server must receive; an empty string means no body.
  std::string body;  // what the server receives
};

class Bodies : public RestClient, public ::testing::WithParamInterface<BodyCase> {};

// A type with to_json(): Data accepts it, and the body is what to_json returns.
struct PartialRecord {
  json to_json() const { return {{"uuid", "u-1"}, {"startUp", true}}; }
};

// Content-Type is application/json for every body, including plain text and no body. api.log gets
// a "Data <body>" line only when the body is not empty.
TEST_P(Bodies, AreSentAsTheirText) {
  const auto& c = GetParam();
  hold_token();
  server_.on(c.method, "/api/x", Reply::json(200, {{"ok", 1}}));
  ASSERT_TRUE(common_execute(ctx(), c.method, "/x", c.data));
  auto sent = server_.requests(c.method, "/api/x");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, c.body);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  if (c.body.empty()) {
    EXPECT_THAT(api_log(), Not(HasSubstr("Data ")));
  } else {
    EXPECT_THAT(api_log(), HasSubstr("Data " + c.body));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Data, Bodies,
    ::testing::Values(
        BodyCase{"MappingKeepsOrderAndEscapes", "POST",
                 json{{"zeta", 1}, {"alpha", "Gr\u00fc\u00dfe"}, {"ok", true}, {"none", nullptr}},
                 "{\"zeta\": 1, \"alpha\": \"Gr\\u00fc\\u00dfe\", \"ok\": true, \"none\": null}"},
        BodyCase{"TextUnchanged", "POST", Data("a=1&b={x}"), "a=1&b={x}"},
        BodyCase{"RecordHasOnlyItsSetFields", "POST", Data(PartialRecord{}),
                 "{\"uuid\": \"u-1\", \"startUp\": true}"},
        BodyCase{"EmptyMappingIsNoBody", "POST", json::object(), ""},
        BodyCase{"EmptyTextIsNoBody", "PATCH", Data(""), ""},
        BodyCase{"PatchWithMapping", "PATCH", json{{"wolStatus", "DONE"}},
                 "{\"wolStatus\": \"DONE\"}"},
        BodyCase{"GetNeverHasABody", "GET", Data(), ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A file answer comes back raw and unparsed, and its bytes appear in no log.
TEST_F(RestClient, FileAnswerBodyIsNotLogged) {
  hold_token();
  server_.on("GET", "/api/agentbuild/download/linux/bit_64/discovery",
             Reply::file("BINARY-CONTENT", "agent.tar.gz"));
  auto response = common_execute(ctx(), "get", "/agentbuild/download/linux/bit_64/discovery");
  ASSERT_TRUE(response);
  EXPECT_TRUE(is_file_response(*response));
  EXPECT_EQ(response->body, "BINARY-CONTENT");
  EXPECT_FALSE(response->parsed());
  EXPECT_THAT(home_.all_logs(), Not(HasSubstr("BINARY-CONTENT")));
}

// ---- Transport ------------------------------------------------------------------------------

TEST_F(RestClient, CertificateNotSignedByTheTrustedCaIsRefused) {
  FakeServer::Options options;
  options.untrusted_certificate = true;
  FakeServer rogue(options);
  use_server(rogue);  // trusts the first CA of rogue, which did not sign its certificate
  hold_token();
  EXPECT_FALSE(common_execute(ctx(), "get", "/rdp/configuration"));
  EXPECT_TRUE(rogue.requests().empty());
  // Three attempts, one line: the repeats are counted.
  EXPECT_EQ(count_of(error_log(), "Connection exception occurred while performing request"), 1u);
}

TEST_F(RestClient, CertificateForAnotherNameIsRefused) {
  FakeServer::Options options;
  options.dns_names = {"elsewhere.test"};
  options.ip_addresses = {};
  FakeServer misnamed(options);
  use_server(misnamed);
  hold_token();
  EXPECT_FALSE(common_execute(ctx(), "get", "/rdp/configuration"));
  EXPECT_TRUE(misnamed.requests().empty());
}

// Without a bundle the client relies on the system store, which does not contain the test CA, so
// the handshake fails.
TEST_F(RestClient, WithoutBundleTheSystemStoreDoesNotTrustTheTestCa) {
  ctx().set_ca_bundle(std::nullopt);
  hold_token();
  EXPECT_FALSE(common_execute(ctx(), "get", "/rdp/configuration"));
  EXPECT_TRUE(server_.requests().empty());
}

// A body cut after 100 bytes fails on each of the three attempts, and each failure writes its own
// line.
TEST_F(RestClient, ConnectionDroppedMidBodyIsATransportFailure) {
  hold_token();
  Reply cut = Reply::json(200, {{"commandList", std::string(5000, 'c')}});
  cut.cut_after = 100;
  server_.on("POST", "/api/agent/refresh", cut);
  EXPECT_FALSE(common_execute(ctx(), "post", "/agent/refresh", json{{"a", 1}}));
  EXPECT_EQ(server_.count("POST", "/api/agent/refresh"), 3u);
  EXPECT_EQ(count_of(error_log(), "Request exception occurred while performing request"), 3u);
}

// The data timeout is 1 s. The first reply, held for 30 s, times out, and the second attempt gets
// the answer.
TEST_F(RestClient, ServerThatNeverAnswersTimesOut) {
  set_timeouts({5s, 1s, 5s});
  hold_token();
  server_.on("GET", "/api/agent/command/status/9",
             std::vector<Reply>{Reply::text(200, "late").after(30s), Reply::text(200, "done")});
  auto response = common_execute(ctx(), "get", "/agent/command/status/9");
  ASSERT_TRUE(response) << "the next attempt gets the answer";
  EXPECT_EQ(response->body, "done");
  EXPECT_EQ(count_of(error_log(), "Timeout exception occurred while performing request"), 1u);
}

// Ten calls cause one handshake and one connection, so the client keeps its TLS connection open
// between calls.
TEST_F(RestClient, ConsecutiveCallsShareOneTlsConnection) {
  hold_token();
  server_.on("GET", "/api/ping", Reply::json(200, {{"ok", 1}}));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(common_execute(ctx(), "get", "/ping"));
  EXPECT_EQ(server_.handshakes(), 1u);
  EXPECT_EQ(server_.connections(), 1u);
}

// Five calls from each of two threads run against one context. The test checks only that all ten
// succeed.
TEST_F(RestClient, CallsFromTwoThreadsAreServedOneAtATime) {
  hold_token();
  server_.on("GET", "/api/ping", Reply::json(200, {{"ok", 1}}));
  std::atomic<int> ok{0};
  auto work = [&] {
    for (int i = 0; i < 5; ++i) ok += common_execute(ctx(), "get", "/ping").has_value();
  };
  std::thread other(work);
  work();
  other.join();
  EXPECT_EQ(ok, 10);
}

// API calls never follow a redirect: the next hop could be plain HTTP or another host, would
// get the payload and could answer in the server's name.
TEST_F(RestClient, RedirectsAreRefusedAndLoggedWithStatusAndHost) {
  // A plain listener counts whether anything connected to the http:// target.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  // The listener is non-blocking, so the accept at the end returns -1 at once when nobody
  // connected instead of hanging.
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string plain = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  FakeServer other;
  other.on("POST", "/api/agent/refresh", Reply::json(200, {{"commandList", json::array()}}));
  // The same kind of server under the name localhost: a host other than the server URL's.
  const std::string other_host = "https://localhost:" + std::to_string(other.port());

  struct Case {
    const char* name;
    int status;
    std::string location;
    std::string host_logged;
  } cases[] = {
      {"307 to plain http", 307, plain + "/api/agent/refresh", "127.0.0.1"},
      {"302 to another host", 302, other_host + "/api/agent/refresh", "localhost"},
      {"301 relative", 301, "/elsewhere", "127.0.0.1"},
      {"308 without Location", 308, "", "(no Location)"},
  };
  // Each redirect status is answered on all three attempts. The error line names the Location's
  // host, or "(no Location)" when the header is absent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hold_token();
    server_.clear_requests();
    Reply moved = Reply::text(c.status, "moved");
    if (!c.location.empty()) moved.with_header("Location", c.location);
    server_.on("POST", "/api/agent/refresh", moved);
    EXPECT_FALSE(common_execute(ctx(), "post", "/agent/refresh", json{{"payload", 1}}));
    EXPECT_EQ(server_.count("POST", "/api/agent/refresh"), 3u);
    EXPECT_THAT(error_log(), HasSubstr("Failed request status " + std::to_string(c.status) +
                                       " as : redirect to " + c.host_logged + " not followed"));
  }
  EXPECT_TRUE(other.requests().empty());
  EXPECT_EQ(::accept(listener, nullptr, nullptr), -1) << "the http:// target was contacted";
  ::close(listener);

  // The token request does not follow one either.
  ctx().set_token(std::nullopt);
  server_.on("POST", "/api/oauth/token",
             Reply::text(307, "").with_header("Location", plain + "/api/oauth/token"));
  // A token request that gets a redirect is sent only once and logs the status with the target
  // host.
  EXPECT_FALSE(get_token(ctx()));
  EXPECT_EQ(server_.count("POST", "/api/oauth/token"), 1u);
  EXPECT_THAT(error_log(), HasSubstr("response code : 307 (redirect to 127.0.0.1 not followed)"));
}

// An answer above 16 MiB is a failed call logged with its size; it never reaches api.log.
TEST_F(RestClient, OversizedAnswerIsAFailedCallLoggedWithItsSize) {
  hold_token();
  // One byte over the 16 MiB limit, so the first attempt is refused and the second gets the JSON
  // reply.
  const size_t size = (16u << 20) + 1;
  server_.on("POST", "/api/agent/refresh",
             std::vector<Reply>{Reply::text(200, std::string(size, 'x')),
                                Reply::json(200, {{"agentId", 57}})});
  auto response = common_execute(ctx(), "post", "/agent/refresh", json{{"a", 1}});
  ASSERT_TRUE(response) << "the next attempt is read as usual";
  EXPECT_EQ((*response->parsed())["agentId"], 57);
  EXPECT_THAT(error_log(), HasSubstr("answer of " + std::to_string(size) +
                                     " bytes refused (limit 16777216 bytes)"));
  // api.log stays small because the refused body is not written to it.
  EXPECT_LT(api_log().size(), 100000u);

  // Exactly at the limit is still an answer.
  server_.on("GET", "/api/big", Reply::text(200, std::string(16u << 20, 'y')));
  // A body of exactly 16 MiB is accepted.
  auto big = common_execute(ctx(), "get", "/big");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body.size(), 16u << 20);
}

// ---- Secrets --------------------------------------------------------------------------------

TEST_F(RestClient, CredentialsAndTokensNeverReachALog) {
  // A server that echoes what it was sent, in successes and in failures.
  server_.on("POST", "/api/oauth/token", [](const agent::testing::Request& r) {
    // The token answer echoes the credential it received in "seen". If the answer were logged
    // unmasked, the credential would appear in a log.
    return Reply::json(200, {{"access_token", "tok-new-2"}, {"seen", r.header("Authorization")}});
  });
  server_.on("POST", "/api/echo", [](const agent::testing::Request& r) {
    // An empty body gets a 401 whose text contains the sent token, so failure logging is covered
    // too.
    return Reply::text(r.body.empty() ? 401 : 200, "got " + r.header("Authorization"));
  });
  common_execute(ctx(), "post", "/echo", json{{"a", 1}});
  common_execute(ctx(), "post", "/echo", "");
  // Unreachable server with the token in the text of the URL.
  ctx().set_token("Bearer tok-new-1");
  // Port 1 gives a connection failure, and the URL's own text contains the token.
  common_execute(ctx(), "get", "https://127.0.0.1:1/tok-new-1");
  upload_logs_to_server(ctx(), home_.file("missing-tok-new-1.zip"));
  // The echoed Authorization value appears masked as "***". TearDown then checks that no secret
  // appears in any log.
  EXPECT_THAT(api_log(), HasSubstr("got ***"));
}

}  // namespace
}  // namespace agent::foundation::rest_client
