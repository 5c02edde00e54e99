// Endpoint wrappers, upload routine and the start-up connection check, against a real HTTPS
// server on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <functional>

#include "discovery/discovery_utils.hpp"
#include "foundation/config.hpp"
#include "foundation/paths.hpp"
#include "foundation/rest_client.hpp"
#include "foundation/rest_client_startup.hpp"
#include "support/fake_server.hpp"
#include "support/test_env.hpp"
#include "support/text.hpp"
#include "support/time_zone.hpp"
#include "support/utmp_file.hpp"

namespace agent::foundation::rest_client {
namespace {

using agent::testing::boot_record;
using agent::testing::FakeServer;
using agent::testing::FakeTime;
using agent::testing::IsoTimeLocale;
using agent::testing::Reply;
using agent::testing::Request;
using agent::testing::count_of;
using agent::testing::TempHome;
using agent::testing::write_file;
using agent::testing::write_utmp;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// config.ini text for the agent. agent_id 57 appears in several endpoint paths below,
// agent_version and activation_code appear in bodies, and TearDown checks that fragments of the
// two credential values never reach a log.
std::string config_text(const std::string& server_url, const std::string& ca_bundle) {
  return "[General]\nserver_url = " + server_url +
         "\nagent_version = 2.4.1\nauthorization = Basic b25lOnR3bw==\n"
         "activation_code = ACT-7\nsecure_auth = BasicdGhyZWU6Zm91cg==\nagent_id = 57\n"
         "ca_bundle = " +
         ca_bundle +
         "\n\n[Configuration]\nrefresh_cycle = 15\ndiscovery_cycle = 60\n"
         "metermonitor_cycle = 5\nmeterdata_cycle = 60\npatch_cycle = 0\nrepo_cycle = 0\n"
         "allow_direct_download = False\nconnected = 0\n";
}

class Endpoints : public ::testing::Test {
 protected:
  // Timeouts are set to 5 s before the config is read. The file is written with mode 0600 and
  // loaded into the agent, and the token is set afterwards. Any route without its own reply
  // answers 200 with a small JSON body.
  void SetUp() override {
    set_timeouts({5s, 5s, 5s});
    write_file(home_.file("config.ini"), config_text(server_.api_url(), server_.ca_pem_path()),
               0600);
    setup_context_from_config(ctx());
    ctx().set_token("Bearer tok-endpoints");
    server_.set_default([](const Request&) { return Reply::json(200, {{"ok", 1}}); });
  }
  // Checks every log for fragments of both config credentials and of the token. Timeouts are then
  // reset to their defaults so later tests do not inherit them.
  void TearDown() override {
    std::string logs = home_.all_logs();
    for (const char* secret : {"b25lOnR3bw", "dGhyZWU6Zm91cg", "tok-endpoints"})
      EXPECT_THAT(logs, Not(HasSubstr(secret)));
    set_timeouts({});
  }
  model::Agent& ctx() { return home_.agent(); }
  std::string log(const char* name) { return home_.log(name); }

  // The only request the server saw.
  Request only_request() {
    auto all = server_.requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Request{} : all[0];
  }

  TempHome home_;
  FakeTime time_;
  FakeServer server_;
};

// get_ip_addr may find no address; bodies then carry JSON null in ipAddress, and this gives the
// same value to compare against.
json ip_or_null(const model::Agent& context) {
  auto ip = discovery::get_ip_addr(context);
  return ip ? json(*ip) : json(nullptr);
}

// ---- Wrappers: method, path and body --------------------------------------------------------

struct WrapperCase {
  const char* name;
  std::function<bool(model::Agent&)> call;
  const char* method;
  const char* path;
  const char* query;
  std::string body;
};

// Each WrapperCase runs on a fresh Endpoints fixture, with its own server and home.
class Wrappers : public Endpoints, public ::testing::WithParamInterface<WrapperCase> {};

TEST_P(Wrappers, SendTheirMethodPathAndBody) {
  const auto& c = GetParam();
  EXPECT_TRUE(c.call(ctx()));
  Request r = only_request();
  EXPECT_EQ(r.method, c.method);
  EXPECT_EQ(r.path, c.path);
  EXPECT_EQ(r.query, c.query);
  EXPECT_EQ(r.body, c.body);
  EXPECT_EQ(r.header("Authorization"), "Bearer tok-endpoints");
  EXPECT_EQ(r.header("Host"), "127.0.0.1");
}

json payload() {
  return {{"uuid", "u-1"}, {"startUp", true}};
}
// Expected wire text of payload(). uuid comes before startUp although it sorts after it, so the
// client keeps insertion order and uses ": " and ", " as separators.
const std::string kPayloadText = "{\"uuid\": \"u-1\", \"startUp\": true}";

INSTANTIATE_TEST_SUITE_P(
    Table, Wrappers,
    ::testing::Values(
        WrapperCase{"Refresh", [](auto& c) { return do_refresh_request(c, payload()).has_value(); },
                    "POST", "/api/agent/refresh", "", kPayloadText},
        WrapperCase{"CommandTarget",
                    [](auto& c) { return get_command_target(c, 15, payload()).has_value(); },
                    "POST", "/api/agent/command/target/15", "", kPayloadText},
        WrapperCase{"Ack",
                    [](auto& c) {
                      return send_commmand_ack(c, json{{"commandIds", {1, 2}}}).has_value();
                    },
                    "POST", "/api/agent/command/ack", "", "{\"commandIds\": [1, 2]}"},
        WrapperCase{"Result",
                    [](auto& c) {
                      return send_command_result(c, json{{"commandId", 3}}).has_value();
                    },
                    "POST", "/api/agent/command/result", "", "{\"commandId\": 3}"},
        WrapperCase{"Status",
                    [](auto& c) { return send_command_status(c, 42, "IN_PROGRESS").has_value(); },
                    "POST", "/api/agent/command/update/status/42", "commandState=IN_PROGRESS", ""},
        WrapperCase{"GetStatus", [](auto& c) { return get_command_status(c, "42").has_value(); },
                    "GET", "/api/agent/command/status/42", "", ""},
        WrapperCase{"PatchScan",
                    [](auto& c) {
                      json p = payload();
                      bool ok = do_patch_scan_request(c, p).has_value();
                      // The wrapper adds fullObjectRequired to the caller's own object, so p shows
                      // it after the call and the sent body ends with it.
                      return ok && p["fullObjectRequired"] == true;
                    },
                    "POST", "/api/agent/command/scanpatch", "",
                    "{\"uuid\": \"u-1\", \"startUp\": true, \"fullObjectRequired\": true}"},
        WrapperCase{"PatchScanStatus",
                    [](auto& c) { return send_patch_scan_status(c, "COMPLETED").has_value(); },
                    "POST", "/api/agent/patchScanStatus/57/COMPLETED", "", ""},
        WrapperCase{"SyncCompleted",
                    [](auto& c) {
                      return send_sync_completed(c, {{"status", "done"}}).has_value();
                    },
                    "POST", "/api/redhat/sync/completed", "", "{\"status\": \"done\"}"},
        WrapperCase{"WolStatus",
                    [](auto& c) { return update_wol_status(c, 7, "SUCCESS").has_value(); }, "PATCH",
                    "/api/asset/wolhistory/7", "", "{\"wolStatus\": \"SUCCESS\"}"},
        WrapperCase{"DeviceId", [](auto& c) { return send_deviceid(c, "dev-1").has_value(); },
                    "PATCH", "/api/agent/57", "", "{\"rdpSessionId\": \"dev-1\"}"},
        WrapperCase{"RdpConfig", [](auto& c) { return get_rdp_config(c).has_value(); }, "GET",
                    "/api/rdp/configuration", "", ""},
        WrapperCase{
            "BuildDetails",
            [](auto& c) { return get_build_details(c, "Ubuntu 22.04", "bit_64").has_value(); },
            "GET", "/api/agentbuild/version/Ubuntu 22.04/bit_64/discovery", "", ""},
        WrapperCase{"Build", [](auto& c) { return get_build(c, "ubuntu", "arm64").has_value(); },
                    "GET", "/api/agentbuild/download/ubuntu/arm64/discovery", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// An id holding "../" and "?" is sent so that the server sees it verbatim in the path with an
// empty query: the text is neither collapsed into a parent path nor split off as a query.
TEST_F(Endpoints, IdsFromTheServerStayOnePathSegment) {
  EXPECT_TRUE(get_command_status(ctx(), "../../oauth/token?x=1"));
  Request r = only_request();
  EXPECT_EQ(r.path, "/api/agent/command/status/../../oauth/token?x=1");
  EXPECT_EQ(r.query, "");
}

// ---- Bodies built here ----------------------------------------------------------------------

TEST_F(Endpoints, AcknowledgeCommandBodyHasItsKeysInOrder) {
  ASSERT_TRUE(acknowledge_command(ctx(), 42, true, "EXECUTE_SUCCESS"));
  // The fifth argument asks for notApplicable, which the next lines find as the body's last key.
  ASSERT_TRUE(acknowledge_command(ctx(), 43, false, "NOT_APPLICABLE", true));
  auto sent = server_.requests("POST", "/api/agent/command/result");
  ASSERT_EQ(sent.size(), 2u);
  // The expected key order of the full result body, with agentId as the number 57 and result last;
  // the sent text must match its serialisation exactly.
  json first = {{"ipAddress", ip_or_null(ctx())},
                {"hostName", discovery::get_host_name()},
                {"agentId", 57},
                {"agentVersion", "2.4.1"},
                {"commandId", 42},
                {"success", true},
                {"agentActivationCode", "ACT-7"},
                {"result", "EXECUTE_SUCCESS"}};
  EXPECT_EQ(sent[0].body, to_json_text(first));
  json second = sent[1].json_body();
  EXPECT_EQ(second.back(), true);
  EXPECT_EQ(second["notApplicable"], true);
  EXPECT_EQ(second["success"], false);
}

TEST_F(Endpoints, BodyBuildersKeepTheirKeyOrders) {
  // Lists a body's keys in stored order, which is the order they are sent in.
  auto keys = [](const json& body) {
    std::vector<std::string> k;
    for (const auto& item : body.items()) k.push_back(item.key());
    return k;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(keys(short_command_result_body(ctx(), 5, true)),
            (V{"commandId", "success", "agentId", "hostName", "ipAddress", "agentVersion",
               "agentActivationCode"}));
  json ack = acknowledgement_body(ctx(), json::array({5, 6}));
  EXPECT_EQ(keys(ack), (V{"agentId", "hostName", "ipAddress", "agentVersion", "agentActivationCode",
                          "commandIds", "success"}));
  EXPECT_EQ(ack["agentId"], 57) << "a number, not the text of config.ini";
  EXPECT_EQ(keys(retry_count_body(ctx(), 5, 2)),
            (V{"ipAddress", "hostName", "agentId", "agentVersion", "commandId", "retryCount",
               "agentActivationCode"}));
}

TEST_F(Endpoints, AgentIdThatIsNotANumberFailsTheCallWithoutSending) {
  // An agent id that is not a number cannot fill the numeric agentId, so the call fails and
  // nothing reaches the server.
  ctx().set_agentid("abc");
  EXPECT_FALSE(acknowledge_command(ctx(), 42, true, "x"));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_THAT(log("error.log"), HasSubstr("Failed to request  as : "));
}

struct RetryCase {
  const char* name;
  Reply reply;
  bool result;
  const char* log_file;
  const char* line;
};

class RetryCount : public Endpoints, public ::testing::WithParamInterface<RetryCase> {};

// retry_command is true only for a 200 with a non-empty body. Every case still sends one request
// whose retryCount is 2.
TEST_P(RetryCount, AnswersTrueOnlyForANonEmptyBody) {
  const auto& c = GetParam();
  server_.on("POST", "/api/agent/command/retrycount", c.reply);
  EXPECT_EQ(retry_command(ctx(), 42, 2), c.result);
  EXPECT_THAT(log(c.log_file), HasSubstr(c.line));
  EXPECT_EQ(server_.requests()[0].json_body()["retryCount"], 2);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RetryCount,
    ::testing::Values(RetryCase{"Body", Reply::json(200, {{"ok", true}}), true, "api.log",
                                "retry count sent to server for Command id 42"},
                      RetryCase{"EmptyBody", Reply::text(200, ""), false, "error.log",
                                "Server failed to respond to ack status code : 200"},
                      RetryCase{"NoAnswer", Reply::text(500, "down"), false, "error.log",
                                "failed to send retry count to server ."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Endpoints, CommandTargetGivesTheBodyText) {
  server_.on("POST", "/api/agent/command/target/15", Reply::text(200, "{\"target\": 1}"));
  // The raw body text is returned without parsing, and the same text goes to api.log.
  EXPECT_EQ(get_command_target(ctx(), 15, payload()), "{\"target\": 1}");
  EXPECT_THAT(log("api.log"),
              HasSubstr("Command 15 target response from server : {\"target\": 1}"));
}

TEST_F(Endpoints, RdpConfigThatIsNotJsonIsNothing) {
  // A body that is not JSON gives an empty result, while its raw text is still logged.
  server_.on("GET", "/api/rdp/configuration", Reply::text(200, "<html>"));
  EXPECT_FALSE(get_rdp_config(ctx()));
  EXPECT_THAT(log("api.log"), HasSubstr("rdp config response from server : <html>"));
}

// ---- Uploads --------------------------------------------------------------------------------

TEST_F(Endpoints, LogUploadSendsOneFilePartNamedByTheFullPath) {
  const std::string archive = home_.file("57_logs.zip");
  // The length 14 is given so that the embedded NUL byte and the bytes after it are written.
  write_file(archive, std::string("PK\x03\x04\0zip-bytes", 14));
  server_.on("POST", "/api/agent/logs/upload/57", Reply::text(200, ""));
  auto body = upload_logs_to_server(ctx(), archive);
  ASSERT_TRUE(body);
  // An empty 200 body is still a value and not a failure.
  EXPECT_EQ(*body, "") << "an empty successful body is for the caller to judge";

  Request r = only_request();
  EXPECT_EQ(r.header("Authorization"), "Bearer tok-endpoints");
  EXPECT_EQ(r.header("Host"), "127.0.0.1");
  EXPECT_THAT(r.header("Content-Type"), HasSubstr("multipart/form-data; boundary="));
  ASSERT_EQ(r.parts.size(), 1u);
  EXPECT_EQ(r.parts[0].name, "file");
  // The part's filename is the full local path, and no content type is set for the part.
  EXPECT_EQ(r.parts[0].filename, archive);
  EXPECT_EQ(r.parts[0].content_type, "");
  EXPECT_EQ(r.parts[0].content, std::string("PK\x03\x04\0zip-bytes", 14));
  EXPECT_THAT(log("api.log"), HasSubstr("Uploaded agent logs, status code : 200"));
  // The empty response body is logged between the quotes.
  EXPECT_THAT(log("api.log"), HasSubstr("File uploaded to server ''"));
}

TEST_F(Endpoints, RepoUploadCarriesTheServerPathAsQuery) {
  const std::string archive = home_.file("repodata.tar.gz");
  write_file(archive, "tgz");
  // The server-side path holds a space and an "&"; it arrives as one filepath query value, so it
  // is encoded on the way out.
  ASSERT_TRUE(send_file_to_server(ctx(), "/var/cache/dnf/x y&z", archive));
  Request r = only_request();
  EXPECT_EQ(r.path, "/api/redhat/upload/repofile");
  EXPECT_EQ(r.param("filepath"), "/var/cache/dnf/x y&z");
  EXPECT_THAT(log("api.log"), HasSubstr("Successfully uploaded repo to server"));
}

TEST_F(Endpoints, UploadFailuresAreLoggedAndGiveNothing) {
  const std::string archive = home_.file("certs.zip");
  write_file(archive, "zip");
  server_.on("POST", "/api/redhat/upload/repofile", Reply::text(500, "disk full"));
  EXPECT_FALSE(send_file_to_server(ctx(), "/x", archive));
  // A 500 is logged once per attempt, three times in all, with the server's text.
  EXPECT_EQ(count_of(log("error.log"), "File upload to server failed status 500 as : disk full"),
            3u);
  EXPECT_THAT(log("error.log"), Not(HasSubstr("Error while sending the file as : ")))
      << "the upload's lines say the failure once";

  // A missing local file gives nothing and its own error line, and no request is made.
  EXPECT_FALSE(upload_certs_to_server(ctx(), home_.file("no-such-certs.zip")));
  EXPECT_THAT(log("error.log"), HasSubstr("Error while sending the certs as : "));
  EXPECT_FALSE(upload_logs_to_server(ctx(), home_.file("no-such-logs.zip")));
  EXPECT_THAT(log("error.log"), HasSubstr("Error while uploading agent logs as : "));
  EXPECT_EQ(server_.count("POST", "/api/redhat/upload/repofile"), 3u);
  // All three requests are the repo upload attempts; neither missing file was sent.
  EXPECT_EQ(server_.requests().size(), 3u) << "missing files are never sent";
}

TEST_F(Endpoints, UploadReplacesARejectedTokenAndRetries) {
  const std::string archive = home_.file("certs.zip");
  write_file(archive, "zip");
  // The server now issues a different token. The first 401 makes the client fetch it, and the
  // retry carries it.
  server_.grant_token("tok-endpoints-2");
  server_.on("POST", "/api/redhat/upload/crts/57",
             std::vector<Reply>{Reply::text(401, ""), Reply::json(200, {{"ok", true}})});
  ASSERT_TRUE(upload_certs_to_server(ctx(), archive));
  auto sent = server_.requests("POST", "/api/redhat/upload/crts/57");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer tok-endpoints-2");
  EXPECT_EQ(sent[1].parts.at(0).content, "zip");
}

// ---- Start-up connection check --------------------------------------------------------------

class ConnectionCheck : public Endpoints {
 protected:
  // The utmp boot record is 5 hours old, so the start-up wait that follows a recent boot does not
  // apply.
  void SetUp() override {
    Endpoints::SetUp();
    // Booted long ago: no start-up wait unless a test says otherwise.
    write_utmp({boot_record(now() - std::chrono::hours(5))});
  }
  IsoTimeLocale iso_;
};

TEST_F(ConnectionCheck, OpensTheServerAddressBeforeApiAfterReReadingTheConfig) {
  // check_connection_with_mainserver reads config.ini again, so this unreachable URL is replaced
  // by the server's and never used.
  ctx().set_serverurl("https://unused.invalid/api");  // replaced by the re-read
  // The root redirects to /welcome and the check follows it, so two requests arrive. Neither
  // carries the token, and nothing sleeps.
  server_.on("GET", "/", Reply::text(302, "").with_header("Location", "/welcome"));
  server_.on("GET", "/welcome", Reply::text(200, "hello"));
  check_connection_with_mainserver(ctx());
  EXPECT_THAT(log("main.log"), HasSubstr("Checking connection with main server"));
  EXPECT_THAT(log("main.log"), HasSubstr("Agent is connected to server"));
  auto sent = server_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].path, "/");
  EXPECT_FALSE(sent[0].has_header("Authorization"));
  EXPECT_TRUE(time_.sleeps().empty());
}

// The server address is server_url without its final "/api" segment only; it was cut at
// the first "/api" ("https://api.example.com:8443/api" became "https:/").
TEST(ServerBaseAddress, RemovesOnlyAFinalApiSegment) {
  const struct {
    const char* url;
    const char* base;
  } cases[] = {
      {"https://api.example.com:8443/api", "https://api.example.com:8443"},
      {"https://10.0.0.5:8443/api", "https://10.0.0.5:8443"},
      {"https://10.0.0.5:8443/api/", "https://10.0.0.5:8443"},
      {"https://apihost/api", "https://apihost"},
      {"https://h/prefix/api", "https://h/prefix"},
      {"https://h/api/v2/api", "https://h/api/v2"},
      {"https://h/apix", "https://h/apix"},
      {"https://h/", "https://h"},
      {"https://h", "https://h"},
      {"https://api", "https://api"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(server_base_address(c.url), c.base) << c.url;
}

TEST_F(ConnectionCheck, OpensTheBaseAddressOfEveryServerUrlShape) {
  const struct {
    std::string url;
    const char* path;
  } cases[] = {
      {server_.api_url(), "/"},
      {server_.api_url() + "/", "/"},
      {server_.url() + "/console/api", "/console"},
      {"https://LOCALHOST:" + std::to_string(server_.port()) + "/api", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Requests from the previous case are cleared, so each case must produce exactly one request
    // at its own path.
    server_.clear_requests();
    std::string text = config_text(c.url, server_.ca_pem_path());
    // The check re-reads config.ini, so rewriting the file is enough to change the URL for the
    // next call.
    write_file(home_.file("config.ini"), text, 0600);
    check_connection_with_mainserver(ctx());
    auto sent = server_.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, c.path);
  }
  EXPECT_THAT(log("error.log"), Not(HasSubstr("could not communicate")));
}

// The check follows redirects to https only.
TEST_F(ConnectionCheck, RedirectToPlainHttpIsAFailure) {
  server_.on("GET", "/",
             Reply::text(302, "").with_header(
                 "Location", "http://127.0.0.1:" + std::to_string(server_.port()) + "/plain"));
  check_connection_with_mainserver(ctx());
  EXPECT_THAT(log("main.log"), HasSubstr("Agent could not communicate with main server as "));
  EXPECT_EQ(server_.count("GET", "/plain"), 0u);
}

TEST_F(ConnectionCheck, WaitsOutTheStartUpDelayFirst) {
  // A boot two minutes ago falls inside the start-up delay, so one wait happens before the single
  // request to "/".
  write_utmp({boot_record(now() - std::chrono::minutes(2))});
  check_connection_with_mainserver(ctx());
  ASSERT_EQ(time_.sleeps().size(), 1u);
  // The boot time has minutes only: the wait is 180 s less the seconds of the current minute.
  EXPECT_GT(time_.sleeps()[0], 120.0);
  EXPECT_LE(time_.sleeps()[0], 180.0);
  EXPECT_EQ(server_.count("GET", "/"), 1u);
}

struct CheckFailure {
  const char* name;
  std::function<void(FakeServer&, model::Agent&, const std::string& home)> arrange;
};

class ConnectionCheckFailures : public ConnectionCheck,
                                public ::testing::WithParamInterface<CheckFailure> {};

TEST_P(ConnectionCheckFailures, AreOneErrorLineAndStartUpGoesOn) {
  // Each case changes the server, the config or the timeouts before the check runs. The check must
  // log exactly one failure line and no success line.
  GetParam().arrange(server_, ctx(), home_.path());
  check_connection_with_mainserver(ctx());
  EXPECT_EQ(count_of(log("main.log"), "Agent could not communicate with main server as "), 1u);
  EXPECT_THAT(log("main.log"), Not(HasSubstr("Agent is connected to server")));
}

void rewrite_config(const std::string& home, const std::string& url, const std::string& ca) {
  write_file(home + "config.ini", config_text(url, ca), 0600);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ConnectionCheckFailures,
    ::testing::Values(CheckFailure{"NotFound",
                                   [](FakeServer& s, model::Agent&, const std::string&) {
                                     s.on("GET", "/", Reply::text(404, "none"));
                                   }},
                      CheckFailure{"NeverAnswers",
                                   [](FakeServer& s, model::Agent&, const std::string&) {
                                     // The last timeout is 1 s while the reply comes after 20 s,
                                     // so the request times out.
                                     set_timeouts({5s, 5s, 1s});
                                     s.on("GET", "/", Reply::text(200, "late").after(20s));
                                   }},
                      CheckFailure{"Unreachable",
                                   [](FakeServer&, model::Agent&, const std::string& home) {
                                     // The port is taken from a server that is destroyed at the
                                     // end of the block, so the rewritten URL names a port this
                                     // test no longer serves. The CA path is left empty.
                                     int port;
                                     {
                                       FakeServer gone;
                                       port = gone.port();
                                     }
                                     rewrite_config(
                                         home, "https://127.0.0.1:" + std::to_string(port) + "/api",
                                         "");
                                   }},
                      CheckFailure{"UntrustedCertificate",
                                   [](FakeServer& s, model::Agent&, const std::string& home) {
                                     // The system store does not hold the test CA.
                                     rewrite_config(home, s.api_url(), "");
                                   }},
                      CheckFailure{"UnreadableUrl",
                                   [](FakeServer& s, model::Agent&, const std::string& home) {
                                     // A server_url that cannot be parsed as a URL.
                                     rewrite_config(home, "no url here", s.ca_pem_path());
                                   }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionCheck, MissingConfigEndsTheStartUp) {
  // Without config.ini the check throws ServiceWontStart instead of logging a line and going on.
  std::remove(home_.file("config.ini").c_str());
  EXPECT_THROW(check_connection_with_mainserver(ctx()), ServiceWontStart);
}

}  // namespace
}  // namespace agent::foundation::rest_client
