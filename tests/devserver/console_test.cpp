// The development server's console against the server itself: a client that speaks for the
// agent over HTTPS, and the console's JSON endpoints over plain HTTP on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <functional>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "dev_server.hpp"
#include "forms.hpp"
#include "support/test_env.hpp"

namespace devserver {
namespace {

using agent::testing::TempDir;
using agent::testing::write_file;
using ::testing::HasSubstr;

// The agent's check-in body. agentId 0 is what an agent reports before the server assigns it one.
const json kPayload = {{"ipAddress", "127.0.0.1"},      {"hostName", "bench-07"},
                       {"agentVersion", "1.0.0"},       {"osPlatform", "unix_debian"},
                       {"startUp", true},               {"agentId", 0},
                       {"agentActivationCode", "ACT-1"}, {"macAddress", "00:11:22:33:44:55"},
                       {"commandIds", json::array()}};

// Starts a DevServer per test with ports of 0 and a temporary package directory. It talks to the
// server as the agent over HTTPS, and to the console over plain HTTP.
class ConsoleTest : public ::testing::Test {
 protected:
  // The package directory holds one plain script, one name with a space and one symlink. Only the
  // plain script is offered as a package.
  ConsoleTest() {
    write_file(packages / "tool.sh", "#!/bin/sh\necho tool\n", 0755);
    write_file(packages / "with space.sh", "x");
    ::symlink("/etc/hostname", (packages / "link.sh").c_str());
  }

  // Replaces any running server. The console port is read from the URL after its last colon, so a
  // URL ending ":41234" gives 41234.
  DevServer& start(Scenario scenario = {}, int wol_port = 0) {
    Options options;
    options.zmq_port = 0;
    options.console_port = 0;
    options.wol_port = wol_port;
    options.ca_out = work / "ca.pem";
    options.package_dir = packages.path();
    options.scenario = std::move(scenario);
    server = std::make_unique<DevServer>(options, log);
    const std::string url = server->console_url();
    console_port = std::stoi(url.substr(url.rfind(':') + 1));
    return *server;
  }

  // The agent's side: HTTPS with the server's CA and the bearer token.
  httplib::Result agent_call(const std::string& method, const std::string& path,
                             const json& body = nullptr, bool with_token = true) {
    // A new client for each call, verifying the server's certificate against the CA file the
    // server wrote.
    httplib::SSLClient client("127.0.0.1", server->port());
    client.set_ca_cert_path(server->ca_path().c_str());
    client.enable_server_certificate_verification(true);
    httplib::Headers headers;
    // with_token false sends no Authorization header, which the file download refuses with 401.
    if (with_token) headers.emplace("Authorization", "Bearer dev-token");
    // A null body is sent as an empty string.
    const std::string text = body.is_null() ? "" : body.dump();
    // Any method other than GET is sent as POST.
    if (method == "GET") return client.Get(path, headers);
    return client.Post(path, headers, text, "application/json");
  }
  // Expects 200 and returns the parsed answer, or null JSON when there was no reply.
  json checkin(const json& payload = kPayload) {
    auto reply = agent_call("POST", "/api/agent/refresh", payload);
    EXPECT_TRUE(reply && reply->status == 200);
    return reply ? json::parse(reply->body) : json();
  }

  httplib::Client console() {
    httplib::Client client("127.0.0.1", console_port);
    client.set_connection_timeout(5);
    return client;
  }
  // Checks the status against expect and then parses the body whatever the status was.
  json get(const std::string& path, int expect = 200) {
    auto reply = console().Get(path);
    EXPECT_TRUE(reply) << path;
    if (!reply) return {};
    EXPECT_EQ(reply->status, expect) << path << ": " << reply->body;
    return json::parse(reply->body);
  }
  httplib::Result queue(const json& form, const httplib::Headers& headers = {},
                        const std::string& type = "application/json") {
    return console().Post("/api/queue", headers, form.dump(), type);
  }
  // Expects 201 and returns the id the console gave, or 0 when there was no reply or no id.
  long long queue_ok(const json& form) {
    auto reply = queue(form);
    EXPECT_TRUE(reply);
    if (!reply) return 0;
    EXPECT_EQ(reply->status, 201) << reply->body;
    return json::parse(reply->body).value("id", 0LL);
  }
  // Looks the command up in the full state. A missing id fails the test and returns null JSON.
  json command_state(long long id) {
    const json state = get("/api/state");
    for (const auto& c : state["commands"])
      if (c["id"] == id) return c;
    ADD_FAILURE() << "command " << id << " not in the console's state";
    return {};
  }
  // The names of the command's states, oldest first.
  static std::vector<std::string> states_of(const json& command) {
    std::vector<std::string> out;
    for (const auto& s : command["states"]) out.push_back(s["state"]);
    return out;
  }

  TempDir work;
  TempDir packages;
  // The server's terminal output, which ClientTextReachesTheTerminalEscaped inspects.
  std::ostringstream log;
  std::unique_ptr<DevServer> server;
  int console_port = 0;
};

// After one check-in the agent is listed with the id the server assigned and what it reported. A
// second check-in with that id adds to the same entry rather than listing it twice.
TEST_F(ConsoleTest, AgentAppearsWithItsFactsAfterACheckIn) {
  start();
  EXPECT_EQ(get("/api/state")["agents"], json::array());

  checkin();
  const json agents = get("/api/state")["agents"];
  ASSERT_EQ(agents.size(), 1u);
  const json& a = agents[0];
  EXPECT_EQ(a["agentId"], 57);  // the id the server assigned, not the 0 the agent reported
  EXPECT_EQ(a["reportedAgentId"], 0);
  EXPECT_EQ(a["hostName"], "bench-07");
  EXPECT_EQ(a["ipAddress"], "127.0.0.1");
  EXPECT_EQ(a["osPlatform"], "unix_debian");
  EXPECT_EQ(a["agentVersion"], "1.0.0");
  EXPECT_EQ(a["checkins"], 1);
  // ageMs is the time since the agent's last check-in. It is never negative.
  EXPECT_GE(a["ageMs"].get<long long>(), 0);
  EXPECT_EQ(a["facts"]["macAddress"], "00:11:22:33:44:55");
  // The activation code is kept out of facts.
  EXPECT_FALSE(a["facts"].contains("agentActivationCode"));

  json again = kPayload;
  again["agentId"] = 57;
  again["commandIds"] = {1001};
  checkin(again);
  const json after = get("/api/state")["agents"];
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["checkins"], 2);
  // The command ids the agent reported in its check-in are listed as pending.
  EXPECT_EQ(after[0]["pendingCommandIds"], json::array({1001}));
}

// The console page must be a single HTML document that loads nothing from any http or https
// address.
TEST_F(ConsoleTest, PageIsServedWholeWithoutOutsideAssets) {
  start();
  auto page = console().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->get_header_value("Content-Type"), HasSubstr("text/html"));
  EXPECT_THAT(page->body, HasSubstr("</html>"));
  EXPECT_THAT(page->body, HasSubstr("id=\"form-execute_command\""));
  EXPECT_THAT(page->body, ::testing::Not(HasSubstr("http://")));
  EXPECT_THAT(page->body, ::testing::Not(HasSubstr("https://")));
}

// Each form becomes the command the agent takes in, handed out once with the next check-in.
TEST_F(ConsoleTest, EachFormIsQueuedForTheNextCheckIn) {
  // check runs on the command as the agent received it, after the shared checks on id, workType
  // and createdTime.
  struct Case {
    json form;
    std::string work_type;
    std::function<void(const json& command)> check;
  };
  const std::vector<Case> cases = {
      {{{"kind", "update_config"}, {"refreshCycle", "2"}, {"discoveryCycle", 720},
        {"meterCycle", "5"}, {"meterDataCycle", "60"}, {"patchCycle", "0"}},
       "UPDATE_CONFIG",
       [](const json& c) {
         // Cycle values given as strings are sent as integers, so "2" becomes 2.
         EXPECT_EQ(c["commandTarget"], (json{{"refreshCycle", 2}, {"discoveryCycle", 720},
                                             {"meterCycle", 5}, {"meterDataCycle", 60},
                                             {"patchCycle", 0}}));
       }},
      {{{"kind", "execute_command"}, {"query", "echo hi; uname -r"}, {"name", "check"}},
       "EXECUTE_COMMAND",
       [](const json& c) {
         const json& details = c["commandTarget"]["systemActionDetails"];
         EXPECT_EQ(details["name"], "check");
         // The query is sent as a one-element ssh array.
         EXPECT_EQ(details["ssh"], json::array({{{"query", "echo hi; uname -r"}}}));
       }},
      {{{"kind", "wake_on_lan"}, {"macAddress", "00-1a-2b-3c-4d-5e"}, {"port", "40009"}},
       "WAKE_ON_LAN_COMMAND",
       [](const json& c) {
         // The port "40009" from the form arrives as the integer 40009.
         EXPECT_EQ(c["commandTarget"]["wolport"], 40009);
         const json& machine = c["commandTarget"]["wolDetails"][0];
         EXPECT_EQ(machine["macAddress"], "00-1a-2b-3c-4d-5e");
         // Without a broadcastAddress in the form, loopback is used.
         EXPECT_EQ(machine["broadcastAddress"], "127.0.0.1");
         EXPECT_TRUE(machine["id"].is_number_integer());
       }},
      {{{"kind", "package"}, {"file", "tool.sh"}, {"installCommand", "sh $PKGPATH"}},
       "CONFIGURATION_COMMAND",
       [](const json& c) {
         EXPECT_EQ(c["userType"], "ADMIN");
         const json& props = c["commandTarget"]["commandProps"];
         EXPECT_EQ(props["remotedeployment.type"], "packages");
         EXPECT_EQ(props["command.action"], "INSTALL");
         EXPECT_EQ(props["packages.name"], "tool.sh");
         // The file set names the download path that package_reference builds from the command id
         // and file name.
         EXPECT_EQ(props["packages.installable.fileset"],
                   json::array({package_reference(c["id"], "tool.sh")}));
         EXPECT_EQ(props["package.installation.commandWithArguments"], "sh $PKGPATH");
         EXPECT_EQ(props["policy.initiatePolicy"], "ON_NEXT_CYCLE");
         EXPECT_EQ(props["policy.deploymentDays"].size(), 7u);
         for (const char* key : {"policy.id", "policy.name", "policy.rebootPolicy",
                                 "remotedeployment.retryCount", "command.timeout"})
           EXPECT_TRUE(props.contains(key)) << key;
       }},
      {{{"kind", "patch_scan"}},
       "SCAN_PATCH",
       [](const json& c) {
         // With no family given, the scan asks for the Debian installed list.
         const json& query = c["commandTarget"]["queries"][0];
         EXPECT_EQ(query["name"], "software");
         EXPECT_EQ(query["ssh"][0]["class"], "debian_installed_list");
       }},
      {{{"kind", "upload_log"}}, "UPLOAD_LOG",
       [](const json& c) { EXPECT_FALSE(c.contains("commandTarget")); }},
  };
  start();
  // Checks in once first, so the agent is known before anything is queued.
  checkin();
  for (const auto& test : cases) {
    SCOPED_TRACE(test.form.dump());
    const long long id = queue_ok(test.form);
    // The count stays 1 across cases, so each command leaves the queue when it is handed out.
    EXPECT_EQ(get("/api/state")["counts"]["queued"], 1);
    EXPECT_EQ(states_of(command_state(id)), std::vector<std::string>{"QUEUED"});

    const json answer = checkin();
    ASSERT_EQ(answer["commandList"].size(), 1u);
    const json& command = answer["commandList"][0];
    EXPECT_EQ(command["id"], id);
    EXPECT_EQ(command["workType"], test.work_type);
    EXPECT_TRUE(command["createdTime"].is_number_integer());
    test.check(command);
    EXPECT_EQ(states_of(command_state(id)), (std::vector<std::string>{"QUEUED", "SENT"}));
    // A third check-in gets nothing, so each command is handed out once only.
    EXPECT_EQ(checkin()["commandList"], json::array()) << "handed out twice";
  }
}

TEST_F(ConsoleTest, BadFormsAreRefusedAndQueueNothing) {
  // Each bad form is paired with a part of the error text it must produce.
  const std::vector<std::pair<json, std::string>> cases = {
      {json::array(), "JSON object"},
      {{{"kind", "reboot"}}, "kind must be"},
      {{{"kind", "update_config"}, {"refreshCycle", "1"}}, "discoveryCycle is missing"},
      {{{"kind", "update_config"}, {"refreshCycle", "0"}, {"discoveryCycle", 1},
        {"meterCycle", 1}, {"meterDataCycle", 1}, {"patchCycle", 0}},
       "refreshCycle must lie between 1"},
      {{{"kind", "update_config"}, {"refreshCycle", "1x"}, {"discoveryCycle", 1},
        {"meterCycle", 1}, {"meterDataCycle", 1}, {"patchCycle", 0}},
       "refreshCycle must be a whole number"},
      {{{"kind", "update_config"}, {"refreshCycle", 525601}, {"discoveryCycle", 1},
        {"meterCycle", 1}, {"meterDataCycle", 1}, {"patchCycle", 0}},
       "refreshCycle must lie between"},
      {{{"kind", "execute_command"}, {"query", "  "}}, "query is empty"},
      {{{"kind", "execute_command"}, {"query", "ls\nreboot"}}, "one line"},
      {{{"kind", "execute_command"}, {"query", std::string(5000, 'x')}}, "longer than"},
      {{{"kind", "wake_on_lan"}, {"macAddress", "00:1a:2b:3c:4d"}, {"port", 9}}, "macAddress"},
      {{{"kind", "wake_on_lan"}, {"macAddress", "00:1a:2b:3c:4d:5e"}, {"port", 9},
        {"broadcastAddress", "192.168.1.255"}},
       "loopback"},
      {{{"kind", "wake_on_lan"}, {"macAddress", "00:1a:2b:3c:4d:5e"}}, "no --wol-port"},
      {{{"kind", "package"}, {"file", "link.sh"}}, "not a package the server holds"},
      {{{"kind", "package"}, {"file", "with space.sh"}}, "not a package the server holds"},
      {{{"kind", "package"}, {"file", "../etc/passwd"}}, "not a package the server holds"},
      {{{"kind", "package"}, {"action", "REMOVE"}}, "action must be"},
      {{{"kind", "patch_scan"}, {"family", "suse"}}, "family must be"},
  };
  start();
  for (const auto& [form, message] : cases) {
    SCOPED_TRACE(form.dump());
    auto reply = queue(form);
    ASSERT_TRUE(reply);
    // Every bad form gets 400, and its error text contains the expected part.
    EXPECT_EQ(reply->status, 400);
    EXPECT_THAT(json::parse(reply->body).value("error", ""), HasSubstr(message));
  }
  // No bad form queued anything, and the agent's next check-in gets an empty list.
  EXPECT_EQ(get("/api/state")["counts"]["queued"], 0);
  EXPECT_EQ(checkin()["commandList"], json::array());

  // A body that is not valid JSON is also refused with 400.
  auto not_json = console().Post("/api/queue", "{kind", "application/json");
  ASSERT_TRUE(not_json);
  EXPECT_EQ(not_json->status, 400);
}

// Another site's page in the same browser, or a name rebound to 127.0.0.1, queues nothing.
TEST_F(ConsoleTest, QueueTakesOnlyTheConsolesOwnJsonForms) {
  // The queue refuses a non-JSON content type with 415 and a foreign Origin with 403. A Host
  // header naming another host gets 403 even on a plain GET of the state. An Origin of localhost
  // at the console's own port is accepted.
  start();
  const json form = {{"kind", "upload_log"}};
  auto plain = queue(form, {}, "text/plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 415);
  auto foreign = queue(form, {{"Origin", "http://example.test"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  auto rebound = console().Get("/api/state", {{"Host", "attacker.test:" + std::to_string(console_port)}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
  EXPECT_EQ(get("/api/state")["counts"]["queued"], 0);

  // Same form as before, sent with the console's own Origin, and now queued.
  auto own = queue(form, {{"Origin", "http://localhost:" + std::to_string(console_port)}});
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 201);
}

// The road of one package deployment as the agent walks it: taken in, file downloaded,
// IN_PROGRESS, the result; the console shows each stage and the result list.
TEST_F(ConsoleTest, PackageDeploymentShowsItsStagesAndResultList) {
  // A package command with no file queues the built-in script, and its stages and results are
  // followed from ack to result.
  start();
  checkin();
  const long long id = queue_ok({{"kind", "package"}});  // the built-in script
  const json answer = checkin();
  const std::string reference =
      answer["commandList"][0]["commandTarget"]["commandProps"]["packages.installable.fileset"][0];
  EXPECT_EQ(reference, package_reference(id, kBuiltinPackageName));

  ASSERT_EQ(agent_call("POST", "/api/agent/command/ack", {{"commandIds", {id}}})->status, 200);
  // The download needs the bearer token.
  EXPECT_EQ(agent_call("GET", "/api" + reference, nullptr, false)->status, 401);
  // A file name the command does not hold gives 404.
  EXPECT_EQ(agent_call("GET", "/api/files/" + std::to_string(id) + "/missing.sh")->status, 404);
  auto file = agent_call("GET", "/api" + reference);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->body, builtin_package());
  EXPECT_THAT(file->get_header_value("Content-Disposition"), HasSubstr("filename"));

  // The cancellation question gets the server's last word, never "cancelled".
  auto state = agent_call("GET", "/api/agent/command/status/" + std::to_string(id));
  ASSERT_TRUE(state);
  // The status is a JSON string naming the last state the server recorded.
  EXPECT_EQ(state->body, "\"DOWNLOADED\"");

  // Stages keep a fixed order: index 1 is DOWNLOAD_SUCCESS and index 2 is IN_PROGRESS. A stage not
  // yet reached has a null atMs.
  const json before_install = command_state(id)["deployment"];
  EXPECT_TRUE(before_install["stages"][1]["atMs"].is_number());  // DOWNLOAD_SUCCESS
  EXPECT_TRUE(before_install["stages"][2]["atMs"].is_null());    // IN_PROGRESS not yet
  EXPECT_TRUE(before_install["success"].is_null());

  agent_call("POST", "/api/agent/command/update/status/" + std::to_string(id) +
                         "?commandState=IN_PROGRESS");
  // The result text is split at commas, so "SUCCESS,done twice" becomes the list ["SUCCESS", "done
  // twice"].
  agent_call("POST", "/api/agent/command/result",
             {{"commandId", id}, {"success", true}, {"result", "SUCCESS,done twice"}});

  const json view = get("/api/state");
  ASSERT_EQ(view["deployments"].size(), 1u);
  const json& d = view["deployments"][0];
  EXPECT_EQ(d["id"], id);
  EXPECT_EQ(d["name"], kBuiltinPackageName);
  EXPECT_EQ(d["success"], true);
  EXPECT_EQ(d["results"], json::array({"SUCCESS", "done twice"}));
  std::vector<std::string> stages;
  for (const auto& s : d["stages"]) {
    stages.push_back(s["stage"]);
    EXPECT_TRUE(s["atMs"].is_number()) << s.dump();
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"RECEIVED", "DOWNLOAD_SUCCESS", "IN_PROGRESS",
                                              "EXECUTE_SUCCESS"}));
  // Each agent request adds one state, in the order the requests arrived.
  EXPECT_EQ(states_of(command_state(id)),
            (std::vector<std::string>{"QUEUED", "SENT", "ACKNOWLEDGED", "DOWNLOADED",
                                      "IN_PROGRESS", "EXECUTE_SUCCESS"}));

  // The summary is the same record.
  const json summary = server->summary();
  // summary() gives the same results, downloads and acknowledgements the console shows.
  EXPECT_EQ(summary["results"][0]["commandId"], id);
  EXPECT_EQ(summary["downloads"][0]["file"], kBuiltinPackageName);
  EXPECT_EQ(summary["acknowledged"], json::array({id}));
}

// A result with success false ends the stages with EXECUTE_FAILED at index 3. Its text has no
// comma and stays one entry.
TEST_F(ConsoleTest, FailedDeploymentReportsItsFailure) {
  start();
  const long long id = queue_ok({{"kind", "package"}, {"file", "tool.sh"}});
  checkin();
  agent_call("POST", "/api/agent/command/result",
             {{"commandId", id}, {"success", false}, {"result", "Process exited with exit code : 2"}});
  const json d = command_state(id)["deployment"];
  EXPECT_EQ(d["success"], false);
  EXPECT_EQ(d["stages"][3]["stage"], "EXECUTE_FAILED");
  EXPECT_EQ(d["results"], json::array({"Process exited with exit code : 2"}));
}

// A log upload becomes an entry with a URL. The command's archive field names that URL, and the
// console serves the uploaded bytes back from it.
TEST_F(ConsoleTest, LogUploadIsLinkedFromItsCommand) {
  start();
  const long long id = queue_ok({{"kind", "upload_log"}});
  checkin();
  httplib::SSLClient client("127.0.0.1", server->port());
  client.set_ca_cert_path(server->ca_path().c_str());
  client.enable_server_certificate_verification(true);
  const std::string bytes = "PK\x03\x04 archive bytes";
  // The upload's file name carries a full path. The console's list still gives a URL under
  // /uploads.
  httplib::MultipartFormDataItems items = {{"file", bytes, "/opt/x/agent_57.zip", ""}};
  auto upload = client.Post("/api/agent/logs/upload/57",
                            httplib::Headers{{"Authorization", "Bearer dev-token"}}, items);
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->status, 200);
  agent_call("POST", "/api/agent/command/update/status/" + std::to_string(id) +
                         "?commandState=success");

  const json view = get("/api/state");
  ASSERT_EQ(view["uploads"].size(), 1u);
  const std::string url = view["uploads"][0]["url"];
  EXPECT_EQ(view["uploads"][0]["commandId"], id);
  const json command = command_state(id);
  EXPECT_EQ(command["archive"], url);
  EXPECT_EQ(command["lastState"], "success");

  auto archive = console().Get(url);
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->status, 200);
  EXPECT_EQ(archive->body, bytes);
  // An encoded ../ in the path is refused with 404 and does not reach ca.pem in the work
  // directory.
  EXPECT_EQ(console().Get("/uploads/..%2Fca.pem")->status, 404);
  EXPECT_EQ(console().Get("/uploads/nothing.zip")->status, 404);
}

// Wake-on-LAN reports name the history id (the console gives its command id); scan reports
// name no command and join the last scan handed out.
TEST_F(ConsoleTest, WakeOnLanAndScanReportsJoinTheirCommands) {
  // The MAC is given without separators. The console's command id is also the wake-on-LAN history
  // id here.
  start();
  const long long wol = queue_ok({{"kind", "wake_on_lan"}, {"macAddress", "001a2b3c4d5e"},
                                  {"port", 40009}});
  const long long scan = queue_ok({{"kind", "patch_scan"}});
  checkin();
  httplib::SSLClient client("127.0.0.1", server->port());
  client.set_ca_cert_path(server->ca_path().c_str());
  client.enable_server_certificate_verification(true);
  // The PATCH on the history id adds WOKEN to that command's states.
  auto patched = client.Patch("/api/asset/wolhistory/" + std::to_string(wol),
                              httplib::Headers{{"Authorization", "Bearer dev-token"}},
                              R"({"wolStatus": 1})", "application/json");
  ASSERT_TRUE(patched);
  EXPECT_EQ(patched->status, 200);
  // The scan reports name no command id. Each one adds a state to the last scan handed out.
  agent_call("POST", "/api/agent/patchScanStatus/57/IN_PROGRESS");
  agent_call("POST", "/api/agent/linux/installedPatches",
             {{"agentId", 57}, {"patchData", {{"debian_installed_list", "Listing...\nzz/now 1 all\n"}}}});
  auto package_list = agent_call("GET", "/api/agent/linux/download/latestPackageInfo/57");
  ASSERT_TRUE(package_list);
  EXPECT_EQ(package_list->status, 200);
  agent_call("POST", "/api/agent/discoveredPatches", {{"linuxMissingPatches", json::array()}});
  agent_call("POST", "/api/agent/patchScanStatus/57/SUCCESS");

  EXPECT_EQ(states_of(command_state(wol)),
            (std::vector<std::string>{"QUEUED", "SENT", "WOKEN"}));
  EXPECT_EQ(states_of(command_state(scan)),
            (std::vector<std::string>{"QUEUED", "SENT", "SCAN_IN_PROGRESS", "INSTALLED_LIST",
                                      "MISSING_PATCHES", "SCAN_SUCCESS"}));
  // Every route used here is one the server knows.
  EXPECT_EQ(server->summary()["unknownRoutes"], json::array());
}

// Each request is one event with a sequence number that rises strictly. after=N returns only
// events with a larger number, and last is the highest number returned.
TEST_F(ConsoleTest, TimelineGivesEachRequestOnceInOrder) {
  start();
  checkin();
  agent_call("POST", "/api/agent/command/ack", {{"commandIds", json::array()}});
  // An unknown route still makes an event, of kind "unknown".
  agent_call("GET", "/api/agent/nowhere");

  const json first = get("/api/events?after=0");
  std::vector<std::string> kinds;
  long long seq = 0;
  for (const auto& e : first["events"]) {
    kinds.push_back(e["kind"]);
    EXPECT_GT(e["seq"].get<long long>(), seq);
    seq = e["seq"];
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"check-in", "ack", "unknown"}));
  EXPECT_EQ(first["last"], seq);
  EXPECT_EQ(first["events"][0]["target"], "/api/agent/refresh");
  EXPECT_EQ(first["events"][0]["status"], 200);

  // Asking after the last number gives nothing until the next request arrives.
  EXPECT_EQ(get("/api/events?after=" + std::to_string(seq))["events"], json::array());
  checkin();
  const json next = get("/api/events?after=" + std::to_string(seq));
  ASSERT_EQ(next["events"].size(), 1u);
  EXPECT_EQ(next["events"][0]["kind"], "check-in");
  get("/api/events?after=x", 400);
}

TEST_F(ConsoleTest, ScenarioCommandsShowTheirStatesToo) {
  // Command 101 comes from the scenario's first check-in list, with its target under the key
  // "101".
  start(parse_scenario(R"({"checkins": [{"commandList": [{"id": 101, "workType": "UPDATE_CONFIG",
                                          "createdTime": 1}]}],
                           "targets": {"101": {"refreshCycle": 1}}})",
                       "test"));
  // A scenario command appears in the state before any check-in.
  EXPECT_EQ(command_state(101)["source"], "scenario");
  checkin();
  agent_call("POST", "/api/agent/command/target/101");
  agent_call("POST", "/api/agent/command/ack", {{"commandIds", {101}}});
  agent_call("POST", "/api/agent/command/result", {{"commandId", 101}, {"success", true}});
  // A scenario command starts at SENT, with no QUEUED state, and each agent request adds its own
  // state.
  EXPECT_EQ(states_of(command_state(101)),
            (std::vector<std::string>{"SENT", "TARGET_FETCHED", "ACKNOWLEDGED", "RESULT_SUCCESS"}));
  // Console work gets ids after the scenario's.
  EXPECT_GT(queue_ok({{"kind", "upload_log"}}), 101);
}

// Only the built-in script and tool.sh are listed. The symlink and the name with a space are left
// out.
TEST_F(ConsoleTest, PackagesListTheBuiltInScriptAndPlainFilesOnly) {
  start();
  const json list = get("/api/packages")["files"];
  std::vector<std::string> names;
  for (const auto& f : list) names.push_back(f["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{kBuiltinPackageName, "tool.sh"}));
  EXPECT_EQ(list[0]["builtin"], true);
  // tool.sh is "#!/bin/sh\n" (10 bytes) plus "echo tool\n" (10 bytes), which makes 20.
  EXPECT_EQ(list[1]["bytes"], 20);
}

// Every result the agent posts for a command is kept with its time, not only the last, and
// each command names the agent whose check-in it went out with.
TEST_F(ConsoleTest, EveryResultOfACommandIsKeptWithItsAgent) {
  // Two results for one command are both kept in order, each with its time. The command names
  // agent 57, whose check-in took it out.
  start();
  const long long id = queue_ok({{"kind", "execute_command"}, {"query", "exit 3"}});
  checkin();
  agent_call("POST", "/api/agent/command/result",
             {{"commandId", id}, {"success", false}, {"result", "first try"}});
  agent_call("POST", "/api/agent/command/result",
             {{"commandId", id}, {"success", true}, {"result", "second try"}});
  const json command = command_state(id);
  ASSERT_EQ(command["results"].size(), 2u) << command.dump();
  EXPECT_EQ(command["results"][0]["body"]["result"], "first try");
  EXPECT_EQ(command["results"][0]["body"]["success"], false);
  EXPECT_EQ(command["results"][1]["body"]["success"], true);
  EXPECT_TRUE(command["results"][0]["atMs"].is_number_integer());
  EXPECT_EQ(command["agentId"], 57);
  // A command queued after the check-in has not gone out yet, so its agentId is null.
  EXPECT_TRUE(command_state(queue_ok({{"kind", "upload_log"}}))["agentId"].is_null());
}

// The magic packet that reaches the server's UDP port is the wake-on-LAN command's effect.
TEST_F(ConsoleTest, MagicPacketJoinsTheWakeOnLanCommandForItsAddress) {
  // Binds a UDP socket to loopback port 0 to get a free port, then closes it so the server can
  // take that port as its wake-on-LAN port.
  const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(probe);
  start({}, ntohs(address.sin_port));
  // A second command for another MAC shows the packet joins only the command with a matching
  // address.
  const long long other = queue_ok({{"kind", "wake_on_lan"}, {"macAddress", "00:00:00:00:00:01"}});
  const long long wol = queue_ok({{"kind", "wake_on_lan"}, {"macAddress", "00:1A:2B:3C:4D:5E"}});
  checkin();
  // The packet is six 0xff bytes and then the six-byte MAC repeated 16 times: 6 + 96 = 102 bytes.
  std::string packet(6, '\xff');
  // The queued MAC is upper case and the packet's bytes carry no case, so the match goes by value.
  const std::string mac("\x00\x1a\x2b\x3c\x4d\x5e", 6);
  for (int i = 0; i < 16; ++i) packet += mac;
  const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
  ::sendto(sender, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&address),
           sizeof address);
  ::close(sender);
  std::vector<std::string> states;
  // The packet is handled apart from this request, so the state is polled up to 100 times at 20
  // ms, about two seconds in all.
  for (int i = 0; i < 100; ++i) {
    states = states_of(command_state(wol));
    if (states.back() == "PACKET_SEEN") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(states, (std::vector<std::string>{"QUEUED", "SENT", "PACKET_SEEN"}));
  EXPECT_EQ(states_of(command_state(other)), (std::vector<std::string>{"QUEUED", "SENT"}));
}

// A scenario's wake-on-LAN command names its own history id: the status joins it by that id.
TEST_F(ConsoleTest, WakeOnLanStatusJoinsTheCommandByItsHistoryId) {
  // The history id 7 differs from command id 103, so the status must be joined by the history id.
  start(parse_scenario(R"({"checkins": [{"commandList": [{"id": 103, "workType": "WAKE_ON_LAN_COMMAND",
      "createdTime": 1, "commandTarget": {"wolport": 9, "wolDetails": [{"id": 7,
      "macAddress": "00:1A:2B:3C:4D:5E", "broadcastAddress": "127.0.0.1"}]}}]}]})",
                       "test"));
  checkin();
  httplib::SSLClient client("127.0.0.1", server->port());
  client.set_ca_cert_path(server->ca_path().c_str());
  client.enable_server_certificate_verification(true);
  auto patched = client.Patch("/api/asset/wolhistory/7",
                              httplib::Headers{{"Authorization", "Bearer dev-token"}},
                              R"({"wolStatus": 1})", "application/json");
  ASSERT_TRUE(patched);
  EXPECT_EQ(states_of(command_state(103)), (std::vector<std::string>{"SENT", "WOKEN"}));
}

// What benchmarks need of a server that answers as a real one: the build it names, and an
// answer to the service-discovery poll, both from the scenario; without them, as before.
TEST_F(ConsoleTest, BuildDetailsAndServiceDiscoveryInfoComeFromTheScenario) {
  // A scenario can give the build details and the service-discovery answer.
  start(parse_scenario(R"({"buildDetails": {"version": "1.0.0"},
      "serviceDiscoveryInfo": {"shouldSkipExecution": true, "commandId": 900}})", "test"));
  auto build = agent_call("GET", "/api/agentbuild/version/unix/bit_64/discovery");
  ASSERT_TRUE(build);
  EXPECT_EQ(json::parse(build->body), json({{"version", "1.0.0"}}));
  auto info = agent_call("GET", "/api/agent/service-discovery/get-command-execution-info/57");
  ASSERT_TRUE(info);
  EXPECT_EQ(json::parse(info->body), json({{"shouldSkipExecution", true}, {"commandId", 900}}));
  // buildDetails must be a JSON object. A string makes parse_scenario throw.
  EXPECT_THROW(parse_scenario(R"({"buildDetails": "1.0.0"})", "test"), std::runtime_error);

  // Restarting without a scenario gives an empty object for the build and 404 for the
  // service-discovery poll.
  start();
  build = agent_call("GET", "/api/agentbuild/version/unix/bit_64/discovery");
  ASSERT_TRUE(build);
  EXPECT_EQ(json::parse(build->body), json::object());
  info = agent_call("GET", "/api/agent/service-discovery/get-command-execution-info/57");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 404);
}

// Control bytes and bytes that are not valid UTF-8 become \xNN in lower-case hex, and valid UTF-8
// is kept. A C1 control is a two-byte UTF-8 sequence, and both of its bytes are escaped. A
// backslash is doubled, so text already written as "\x1b" cannot pass for an escape.
TEST(TerminalSafe, ControlsAndBrokenBytesAreEscapedAndUtf8Stays) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"two\nlines\r", "two\\x0alines\\x0d"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"c1 \xc2\x9b" "31m", "c1 \\xc2\\x9b31m"},  // CSI as a C1 control
      {"bad \xff\xc3", "bad \\xff\\xc3"},
      {"a\\x1b", "a\\\\x1b"},  // a backslash cannot forge an escape
  };
  for (const auto& c : cases) EXPECT_EQ(terminal_safe(c.in), c.out) << c.in;
}

// What a client sends reaches the server's terminal escaped: a path with escape sequences.
TEST_F(ConsoleTest, ClientTextReachesTheTerminalEscaped) {
  // The percent-encoded path decodes to ESC and BEL bytes, which must show in the server's log
  // only in escaped form.
  start();
  agent_call("GET", "/api/agent/%1b%5b2J%1b%5d0;owned%07");
  const std::string text = log.str();
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
  EXPECT_THAT(text, HasSubstr("\\x1b[2J"));
}

}  // namespace
}  // namespace devserver
