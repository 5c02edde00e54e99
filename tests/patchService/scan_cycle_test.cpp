// The patch scan against the fake server: the scan command on each platform family, the
// queries, the patch cycle with its acknowledgement, and the REFRESH command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>

#include "foundation/rest_client.hpp"
#include "patchService/patch_scan.hpp"
#include "patchService/repo_files.hpp"
#include "support/connect.hpp"
#include "support/fake_server.hpp"
#include "support/test_env.hpp"
#include "support/text.hpp"

namespace agent::patchService {
namespace {

using agent::testing::count_of;
using agent::testing::FakeServer;
using agent::testing::FakeTime;
using agent::testing::read_file;
using agent::testing::Reply;
using agent::testing::Request;
using agent::testing::TempHome;
using agent::testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr char kStatusInProgress[] = "/api/agent/patchScanStatus/57/IN_PROGRESS";
constexpr char kStatusSuccess[] = "/api/agent/patchScanStatus/57/SUCCESS";
constexpr char kInstalledRoute[] = "/api/agent/linux/installedPatches";
constexpr char kDiscovered[] = "/api/agent/discoveredPatches";
constexpr char kLatest[] = "/api/agent/linux/download/latestPackageInfo/57";

json query(const std::string& cls, const std::string& text) {
  return {{"class", cls}, {"query", text}};
}

json scan_command(json queries, long long id = 5) {
  return {{"id", id}, {"workType", "SCAN_PATCH"}, {"commandTarget", {{"queries", queries}}}};
}

// The paths of the requests in arrival order, token requests left out.
std::vector<std::string> request_paths(const FakeServer& server) {
  std::vector<std::string> paths;
  for (const auto& r : server.requests())
    if (r.path != "/api/oauth/token") paths.push_back(r.method + " " + r.path);
  return paths;
}

class Scan : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& ctx = home.agent();
    agent::testing::connect_agent(ctx, server);
    ctx.set_token("Bearer held-token");
    ctx.set_agentversion("3.1.0");
    ctx.set_activationcode("act-1");
    ctx.set_probe_address("127.0.0.1");
    ctx.set_osplatform("unix_ubuntu");
    for (const char* path : {kStatusInProgress, kStatusSuccess, kInstalledRoute, kDiscovered})
      server.on("POST", path, Reply::json(200, json::object()));
  }
  void TearDown() override {
    foundation::rest_client::set_timeouts({});
    set_query_timeout_seconds(kQueryTimeoutSeconds);
  }
  json only_body(const std::string& method, const std::string& path) {
    auto requests = server.requests(method, path);
    EXPECT_EQ(requests.size(), 1u) << path;
    return requests.empty() ? json() : requests[0].json_body();
  }

  TempHome home;
  FakeTime time;
  FakeServer server;
};

TEST_F(Scan, CentosListIsRewrittenIntoInstalledCsvAndNoMissingPatchesAreSent) {
  home.agent().set_osplatform("unix_centos");
  server.on("GET", "/api/agent/download/repofile/57", Reply::text(404, "none"));
  const std::string raw = "a###1.0-1###x86_64^^---^^b###2.0-3###noarch^^---^^";
  scan_patch(home.agent(), scan_command({{{"name", "os"},
                                          {"ssh", {query("centos_installed_list",
                                                         "printf '%s' '" + raw + "'")}}}}));

  EXPECT_EQ(read_file(home.file("installed.csv")), "a,1.0-1,x86_64\nb,2.0-3,noarch\n");
  const json results = {{"centos_installed_list", raw}};
  json installed = only_body("POST", kInstalledRoute);
  EXPECT_EQ(installed["patchData"], results);
  EXPECT_EQ(installed["agentId"], 57);
  std::vector<std::string> keys;
  for (const auto& item : installed.items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ElementsAre("agentId", "agentVersion", "agentActivationCode", "ipAddress",
                                "hostName", "patchData"));
  json discovered = only_body("POST", kDiscovered);
  EXPECT_EQ(discovered["linuxMissingPatches"], json::array());
  EXPECT_EQ(discovered["patchData"], results);
  EXPECT_TRUE(discovered["macMissingPatches"].is_null());

  auto records = get_installed(home.agent());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1], linux_patch(std::nullopt, "b", "2.0-3", std::nullopt, "noarch"));
  // The repository file is asked for before any query, the status pair brackets the scan.
  auto paths = request_paths(server);
  ASSERT_GE(paths.size(), 4u);
  EXPECT_EQ(paths.front(), std::string("POST ") + kStatusInProgress);
  EXPECT_EQ(paths[1], "GET /api/agent/download/repofile/57");
  EXPECT_EQ(paths.back(), std::string("POST ") + kStatusSuccess);
}

// The query prints which shell ran it; dash is /bin/sh here.
TEST_F(Scan, SoftwareQueriesRunAgainThroughBashOnUbuntuMintAndZorin) {
  const std::string which = "if [ -n \"$BASH_VERSION\" ]; then echo bash; else echo sh; fi";
  struct Case {
    const char* platform;
    const char* group;
    const char* expected;
  } cases[] = {
      {"unix_ubuntu", "Software", "bash\n"}, {"unix_mint", "software", "bash\n"},
      {"unix_zorin", "SOFTWARE", "bash\n"},  {"unix_ubuntu", "kernel", "sh\n"},
      {"unix_debian", "software", "sh\n"},
  };
  for (const auto& c : cases) {
    home.agent().set_osplatform(c.platform);
    auto results = exec_scan_patch_commands(
        home.agent(), {{"queries", {{{"name", c.group}, {"ssh", {query("shell", which)}}}}}});
    ASSERT_TRUE(results) << c.platform;
    EXPECT_EQ((*results)["shell"], c.expected) << c.platform << " " << c.group;
  }
}

// A software query stuck behind the package manager's lock would only stall again through
// bash: it runs once.
TEST_F(Scan, StuckSoftwareQueryIsNotRunAgainThroughBash) {
  set_query_timeout_seconds(1);
  const std::string runs = home.path() + "runs";
  auto results = exec_scan_patch_commands(
      home.agent(), {{"queries",
                      {{{"name", "Software"},
                        {"ssh", {query("stuck", "echo run >>'" + runs + "'; sleep 20")}}}}}});
  ASSERT_TRUE(results);
  EXPECT_EQ(*results, json::object());
  EXPECT_EQ(read_file(runs), "run\n");
}

// The error output of the server's queries is logged at every run, not counted as a repeat.
TEST_F(Scan, ErrorOutputOfARepeatedQueryIsLoggedEachTime) {
  auto results = exec_scan_patch_commands(
      home.agent(), {{"queries",
                      {{{"name", "os"},
                        {"ssh", {query("first", "echo lock-held >&2; exit 1"),
                                 query("second", "echo lock-held >&2; exit 1")}}}}}});
  ASSERT_TRUE(results);
  const std::string errors = home.log("error.log");
  const std::string line = "Error while echo lock-held >&2; exit 1 as lock-held";
  const auto first = errors.find(line);
  ASSERT_NE(first, std::string::npos) << errors;
  EXPECT_NE(errors.find(line, first + 1), std::string::npos) << errors;
}

TEST_F(Scan, QueryGroupsAndQueriesThatCannotRunAreSkipped) {
  set_query_timeout_seconds(1);
  auto results = exec_scan_patch_commands(
      home.agent(),
      {{"queries",
        {{{"name", "no ssh"}},
         {{"name", "empty"}, {"ssh", json::array()}},
         {{"name", "os"},
          {"ssh",
           {query("stuck", "sleep 20; echo late"), query("failing", "echo partial; exit 3"),
            query("binary", "printf '\\377\\376'"), {{"class", "no query"}},
            query("same", "echo first"), query("same", "echo second")}}}}}});
  ASSERT_TRUE(results);
  // A failing query keeps its output; a stuck one, binary output and a broken entry keep none.
  EXPECT_EQ(*results, json({{"failing", "partial\n"}, {"same", "second\n"}}));
  const std::string patch_log = home.log("patch.log");
  EXPECT_THAT(patch_log, HasSubstr("ssh not found in : {\"name\": \"no ssh\"}"));
  EXPECT_THAT(patch_log, HasSubstr("ssh commands not found : []"));
  EXPECT_THAT(home.log("error.log"),
              HasSubstr("Error while executing query for class : stuck query : sleep 20; echo "
                        "late Err : timed out"));

  EXPECT_FALSE(exec_scan_patch_commands(home.agent(), json::object()));
  EXPECT_THAT(home.log("error.log"), HasSubstr("Error while executing unix_ubuntu commands as "));
}

TEST_F(Scan, StatusPairIsSentEvenWithoutQueries) {
  scan_patch(home.agent(), {{"id", 5}, {"workType", "SCAN_PATCH"}, {"commandTarget", json::object()}});
  EXPECT_THAT(request_paths(server), ElementsAre(std::string("POST ") + kStatusInProgress,
                                                 std::string("POST ") + kStatusSuccess));
  EXPECT_THAT(home.log("error.log"), HasSubstr("Error while scanning patch as "));
}

TEST_F(Scan, DebianWithoutAnInstalledListKeySendsTheInstalledDataOnly) {
  home.agent().set_osplatform("unix_debian");
  scan_patch(home.agent(),
             scan_command({{{"name", "os"}, {"ssh", {query("kernel", "echo 6.1")}}}}));
  EXPECT_EQ(server.count("POST", kInstalledRoute), 1u);
  EXPECT_EQ(server.count("POST", kDiscovered), 0u);
  EXPECT_EQ(server.count("POST", kStatusSuccess), 1u);
}

// The missing list on Debian comes from check_version; when the installed data is refused the
// latest list is not downloaded and the earlier packageInfo.csv stands in.
TEST_F(Scan, DebianMissingListUsesTheEarlierPackageInfoWhenTheInstalledDataIsRefused) {
  home.agent().set_osplatform("unix_debian");
  write_file(home.file("packageInfo.csv"),
             "patchId,name,version,distribution,arch\n"
             "11,zlib1g,1:1.2.13.dfsg-1,bookworm,amd64\n"
             "12,zlib1g,1:1.2.11,bookworm,amd64\n");
  server.on("GET", kLatest, Reply::text(200, "patchId,name,version,distribution,arch\n"
                                             "99,zlib1g,1:9.0,bookworm,amd64\n"));
  const std::string listing =
      "Listing...\nzlib1g/stable,now 1:1.2.12.dfsg-1 amd64 [installed,automatic]\n";

  struct Case {
    int installed_status;
    std::vector<long long> missing;
    std::size_t latest_downloads;
  } cases[] = {{500, {11}, 0}, {200, {99}, 1}};
  for (const auto& c : cases) {
    server.clear_requests();
    server.on("POST", kInstalledRoute, Reply::json(c.installed_status, json::object()));
    scan_patch(home.agent(),
               scan_command({{{"name", "os"},
                              {"ssh", {query("debian_installed_list",
                                             "printf '%s' '" + listing + "'")}}}}));
    EXPECT_EQ(server.count("GET", kLatest), c.latest_downloads);
    json discovered = only_body("POST", kDiscovered);
    EXPECT_EQ(discovered["linuxMissingPatches"], json(c.missing)) << c.installed_status;
    EXPECT_TRUE(discovered["patchData"].is_null());
    EXPECT_TRUE(discovered["macMissingPatches"].is_null());
  }
  EXPECT_EQ(read_file(home.file("installed.csv")), listing);
}

TEST_F(Scan, UbuntuParserReadsTheListingAndSkipsRowsThatDoNotFit) {
  write_file(home.file("installed.csv"),
             "Listing...\n"
             "zlib1g/jammy-updates,jammy-security,now 1:1.2.11.dfsg-2ubuntu9.2 amd64 "
             "[installed,automatic]\n"
             "no-slash now 1.0 amd64\n"
             "tzdata/jammy,jammy-updates\n"
             "zn-demo/now 1:1.2-3 amd64 [installed,local]\n");
  auto records = get_installed_ubuntu(home.agent());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], linux_patch(std::nullopt, "zlib1g", "1:1.2.11.dfsg-2ubuntu9.2",
                                    "jammy-updates", "amd64"));
  EXPECT_EQ(records[1].name(), "zn-demo");
  EXPECT_EQ(records[1].version(), "1:1.2-3");
  const std::string errors = home.log("error.log");
  EXPECT_THAT(errors, HasSubstr("row data : 'no-slash now 1.0 amd64'"));
  EXPECT_THAT(errors, HasSubstr("row data : 'tzdata/jammy,jammy-updates'"));
}

TEST_F(Scan, MissingInstalledCsvIsAnEmptyListAndLoggedExceptForCentosParserOnRedHat) {
  struct Case {
    const char* platform;
    bool logged;
  } cases[] = {{"unix_ubuntu", true}, {"unix_centos", true}, {"unix_red_hat", false},
               {"unix_fedora", false}};
  for (const auto& c : cases) {
    TempHome fresh;
    fresh.agent().set_osplatform(c.platform);
    EXPECT_TRUE(get_installed(fresh.agent()).empty());
    EXPECT_EQ(fresh.log("patch.log").find("installed.csv file not exist.") != std::string::npos,
              c.logged)
        << c.platform;
  }
}

// ---- Patch cycle ----------------------------------------------------------------------------

TEST_F(Scan, PatchCycleRunsTheScansThenAcknowledgesEveryListedId) {
  server.on("POST", "/api/agent/command/scanpatch",
            Reply::json(200, {{"commandList",
                               {scan_command(json::array(), 5),
                                {{"id", 6}, {"workType", "REFRESH"}},
                                {{"id", 7}, {"workType", "scan_patch"},
                                 {"commandTarget", json::object()}}}}}));
  server.on("POST", "/api/agent/command/ack", Reply::json(200, json::object()));
  execute_patch_cycle(home.agent());

  const json request = only_body("POST", "/api/agent/command/scanpatch");
  EXPECT_EQ(request["fullObjectRequired"], true);
  EXPECT_EQ(server.count("POST", kStatusInProgress), 2u);
  auto paths = request_paths(server);
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.back(), "POST /api/agent/command/ack");
  EXPECT_EQ(only_body("POST", "/api/agent/command/ack")["commandIds"], json({5, 6, 7}));
}

TEST_F(Scan, PatchCycleWithAnEmptyOrMissingListRunsNothingAndAcknowledgesNothing) {
  for (const json& answer : {json({{"commandList", json::array()}}), json({{"other", 1}})}) {
    server.clear_requests();
    server.on("POST", "/api/agent/command/scanpatch", Reply::json(200, answer));
    execute_patch_cycle(home.agent());
    EXPECT_THAT(request_paths(server), ElementsAre("POST /api/agent/command/scanpatch"));
  }
  EXPECT_THAT(home.log("error.log"), HasSubstr("No commandList found from server"));
}

// ---- REFRESH ----------------------------------------------------------------------------------

TEST_F(Scan, RefreshReportsTheQueriesOnRedHatOnly) {
  const json command = {
      {"id", 8},
      {"workType", "REFRESH"},
      {"commandTarget", {{"queries", {{{"name", "os"}, {"ssh", {query("uname", "echo Linux")}}}}}}}};
  server.on("POST", "/api/agent/refreshinfo", Reply::json(200, json::object()));

  refresh_command(home.agent(), command);
  EXPECT_TRUE(request_paths(server).empty());

  home.agent().set_osplatform("unix_red_hat");
  refresh_command(home.agent(), command);
  EXPECT_THAT(request_paths(server), ElementsAre("POST /api/agent/refreshinfo"));
  EXPECT_EQ(only_body("POST", "/api/agent/refreshinfo")["patchData"], json({{"uname", "Linux\n"}}));
  EXPECT_THAT(home.log("api.log"), HasSubstr("Sent refresh call data to server"));
}

// A report the server refuses is the common routine's line per attempt: the sender adds none.
TEST_F(Scan, RefusedReportIsLoggedByTheCallAlone) {
  const struct {
    const char* method;
    const char* route;
    std::function<void(model::Agent&)> send;
  } cases[] = {
      {"POST", kInstalledRoute,
       [](model::Agent& a) { EXPECT_FALSE(send_installed_patch_data(a, json::object())); }},
      {"POST", kDiscovered,
       [](model::Agent& a) {
         EXPECT_FALSE(send_discovered_patches(a, std::nullopt, std::nullopt, std::nullopt,
                                              std::nullopt));
       }},
      {"POST", "/api/agent/refreshinfo",
       [](model::Agent& a) { EXPECT_FALSE(send_refresh_call_data(a, json::object())); }},
      {"GET", "/api/agent/download/repofile/57",
       [](model::Agent& a) { get_server_repo_file(a); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    server.on(c.method, c.route, Reply::text(500, "down"));
    const std::size_t before = home.log("error.log").size();
    c.send(home.agent());
    const std::string lines = home.log("error.log").substr(before);
    EXPECT_EQ(count_of(lines, "Failed request status 500 as : down"), 3u);
    EXPECT_EQ(count_of(lines, "\n"), 3u) << lines;
  }
}

}  // namespace
}  // namespace agent::patchService
