// Service discovery: the three waits for the go-ahead, the command target, one service record
// per task id and the command result; without a usable executor the command is reported failed.
#include <filesystem>

#include "cmdb/cmdb_fixture.hpp"

namespace agent::testing {
namespace {

namespace fs = std::filesystem;

// Ends in the agent id, 57, the same agentId the records carry.
constexpr char kInfoPath[] = "/api/agent/service-discovery/get-command-execution-info/57";
// The target route ends in command id 31, the default that go_ahead() hands out.
constexpr char kTargetPath[] = "/api/agent/command/target/31";
constexpr char kDataPath[] = "/api/agent/service-discovery/data";

// Each test starts with the genuine executor already in the store as pattern-executor, and with
// the service data route answering ok.
class ServiceDiscoveryTest : public DiscoveryFixture {
 protected:
  ServiceDiscoveryTest() {
    fs::create_directories(store());
    write_file(verified(), executor, 0755);
    server.on("POST", kDataPath, Reply::json(200, {{"status", "ok"}}));
  }
  // The file the pass would have accepted, at the store's usual executor path.
  std::string verified() const { return store() + "/pattern-executor"; }
  // path set, empty reason, checked true: the form a pass gives when it accepted the executor.
  cmdb::ExecutorCheck usable() const { return cmdb::ExecutorCheck{verified(), {}, true}; }

  // A reply with shouldSkipExecution true and a command id is what these tests use as the
  // go-ahead.
  void go_ahead(long long command_id = 31) {
    server.on("GET", kInfoPath,
              Reply::json(200, {{"shouldSkipExecution", true}, {"commandId", command_id}}));
  }
  void target(const json& answer) { server.on("POST", kTargetPath, Reply::json(200, answer)); }

  // The JSON body of each post to the service data route, in the order they arrived.
  std::vector<json> service_records() const {
    std::vector<json> out;
    for (const auto& r : server.requests("POST", kDataPath)) out.push_back(r.json_body());
    return out;
  }
  std::size_t results() const { return server.count("POST", "/api/agent/command/result"); }
};

// Each wait sleeps 150 before it polls. The false answer leads to a second wait, whose true answer
// ends the waiting after two sleeps.
TEST_F(ServiceDiscoveryTest, FalseThenTrueGivesTheGoAheadOnTheSecondWait) {
  server.on("GET", kInfoPath,
            std::vector<Reply>{Reply::json(200, {{"shouldSkipExecution", false}}),
                               Reply::json(200, {{"shouldSkipExecution", true}, {"commandId", 0}})});
  cmdb::service_discovery(ctx(), usable());
  EXPECT_EQ(time.sleeps(), (std::vector<double>{150, 150}));
  EXPECT_EQ(server.count("GET", kInfoPath), 2u);
  // commandId 0: nothing more happens.
  EXPECT_EQ(server.count("POST", kTargetPath), 0u);
  EXPECT_EQ(results(), 0u);
}

// When every answer is false, the polling stops after three waits and the target is never fetched.
TEST_F(ServiceDiscoveryTest, NoGoAheadAfterThreeWaits) {
  server.on("GET", kInfoPath, Reply::json(200, {{"shouldSkipExecution", false}, {"commandId", 31}}));
  cmdb::service_discovery(ctx(), usable());
  EXPECT_EQ(time.sleeps(), (std::vector<double>{150, 150, 150}));
  EXPECT_EQ(server.count("GET", kInfoPath), 3u);
  EXPECT_EQ(server.count("POST", kTargetPath), 0u);
}

// Two task ids give two runs, each with its own service_wf_<id>.json and the shared
// SerContext.json. They also give two records and then exactly one command result.
TEST_F(ServiceDiscoveryTest, EachTaskIdGivesOneRecordThenOneCommandResult) {
  go_ahead();
  // The context's assetId 42 wins over the assetId 1 in the first output.
  target({{"context", {{"assetId", 42}, {"password", "hunter2"}}},
          {"serviceDiscoveryPatternsByTaskId",
           {{"7", {{"id", 700}, {"kind", "web"}}}, {"9", {{"id", 900}, {"kind", "db"}}}}}});
  output_for("service_wf_7.json", "Response => {\"service\": \"nginx\", \"assetId\": 1}");
  output_for("service_wf_9.json", "Response => {\"service\": \"postgres\"}");

  cmdb::service_discovery(ctx(), usable());

  const std::string s = store();
  EXPECT_EQ(runs(), (std::vector<std::vector<std::string>>{
                        {s + "/service_wf_7.json", s + "/SerContext.json"},
                        {s + "/service_wf_9.json", s + "/SerContext.json"}}));
  EXPECT_EQ(read_file(s + "/service_wf_7.json"), "{\"id\": 700, \"kind\": \"web\"}");
  EXPECT_EQ(mode_of(s + "/SerContext.json"), 0600);
  auto records = service_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["service"], "nginx");
  EXPECT_EQ(records[0]["assetId"], 42);
  // taskId is the map key, kept as a string. patternId is the pattern's own id field.
  EXPECT_EQ(records[0]["taskId"], "7");
  EXPECT_EQ(records[0]["patternId"], 700);
  EXPECT_EQ(records[0]["agentData"]["agentId"], 57);
  // Service records carry agentData but no discoveryTimestamp.
  EXPECT_FALSE(records[0]["agentData"].contains("discoveryTimestamp"));
  EXPECT_EQ(records[1]["taskId"], "9");
  EXPECT_EQ(records[1]["patternId"], 900);

  auto result = server.requests("POST", "/api/agent/command/result");
  ASSERT_EQ(result.size(), 1u);
  json body = result[0].json_body();
  std::vector<std::string> keys;
  for (const auto& item : body.items()) keys.push_back(item.key());
  // The command result keeps this exact key order.
  EXPECT_EQ(keys, (std::vector<std::string>{"ipAddress", "hostName", "agentId", "agentVersion",
                                            "commandId", "success", "agentActivationCode"}));
  EXPECT_EQ(body["commandId"], 31);
  EXPECT_EQ(body["success"], true);
  // The context carries credentials of the machines being discovered: not in the cmdb log.
  EXPECT_FALSE(has(home.log("cmdb.log"), "hunter2"));
  EXPECT_EQ(server.count("POST", kTargetPath), 1u);
  // The target request carries the agent id in its body.
  EXPECT_EQ(server.requests("POST", kTargetPath)[0].json_body()["agentId"], 57);
}

// When the target has no context, the earlier SerContext.json is used unchanged and records get
// assetId 0.
TEST_F(ServiceDiscoveryTest, PatternsWithoutContextUseTheEarlierContextAndAssetIdZero) {
  write_file(store() + "/SerContext.json", "{\"earlier\": true}", 0600);
  go_ahead();
  target({{"serviceDiscoveryPatternsByTaskId", {{"7", {{"id", 700}}}}}});
  output_for("service_wf_7.json", "Response => {\"service\": \"nginx\"}");
  cmdb::service_discovery(ctx(), usable());
  auto records = service_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["assetId"], 0);
  EXPECT_EQ(read_file(store() + "/SerContext.json"), "{\"earlier\": true}");
  EXPECT_EQ(results(), 1u);
}

// Task ids that contain path parts are skipped. Only "7" runs, and the skipped ids appear in the
// log in quotes.
TEST_F(ServiceDiscoveryTest, TaskIdsThatAreNoPlainNameWriteNothing) {
  go_ahead();
  target({{"context", json::object()},
          {"serviceDiscoveryPatternsByTaskId",
           {{"../x", {{"id", 1}}}, {"a/../../../escaped", {{"id", 2}}}, {"7", {{"id", 700}}}}}});
  output_for("service_wf_7.json", "Response => {\"service\": \"nginx\"}");
  cmdb::service_discovery(ctx(), usable());

  // Only the plain id ran; nothing was written beside the store or above it.
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0][0], store() + "/service_wf_7.json");
  // Searches the whole home for any file named from the skipped ids, at any depth.
  for (const auto& e : fs::recursive_directory_iterator(home.path())) {
    const auto name = e.path().filename().string();
    EXPECT_FALSE(name.starts_with("x") && name.ends_with(".json")) << e.path();
    EXPECT_FALSE(name.starts_with("escaped")) << e.path();
  }
  EXPECT_FALSE(fs::exists(store() + "/service_wf_..") );
  EXPECT_TRUE(has(home.log("cmdb.log"), "\"../x\""));
  EXPECT_EQ(service_records().size(), 1u);
  EXPECT_EQ(results(), 1u);
}

// In both cases the command still gets a result with success false and the reason in its text.
// Nothing runs and no record is sent.
TEST_F(ServiceDiscoveryTest, WithoutAUsableExecutorTheCommandIsReportedFailedWithTheReason) {
  go_ahead();
  target({{"serviceDiscoveryPatternsByTaskId", {{"7", {{"id", 700}}}}}});
  output_for("service_wf_7.json", "Response => {\"service\": \"nginx\"}");

  struct Case {
    const char* name;
    cmdb::ExecutorCheck executor;
    bool remove_file;
    const char* reason;
  };
  // The first case was refused by the check. In the second, the check accepted a path but the file
  // is removed before the run.
  const Case cases[] = {
      {"the pass accepted none", {std::nullopt, "no executor matching the server's checksum", true},
       false, "no usable pattern executor: no executor matching the server's checksum"},
      {"accepted executor gone before the run", {"", {}, true}, true, "not found"},
  };
  // Each case is taken by copy, so its executor path can be set below.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    // An engaged path is pointed at the stored file. The empty optional of the first case stays
    // empty.
    if (c.executor.path) c.executor.path = verified();
    if (c.remove_file) fs::remove(verified());
    cmdb::service_discovery(ctx(), c.executor);
    EXPECT_TRUE(runs().empty());
    EXPECT_TRUE(service_records().empty());
    auto result = server.requests("POST", "/api/agent/command/result");
    ASSERT_EQ(result.size(), 1u);
    json body = result[0].json_body();
    EXPECT_EQ(body["commandId"], 31);
    EXPECT_EQ(body["success"], false);
    EXPECT_TRUE(has(body.value("result", ""), c.reason)) << body.dump();
  }
}

// Without patterns, the command gets no result, even though the executor check refused.
TEST_F(ServiceDiscoveryTest, ATargetWithoutPatternsGetsNoResultEvenWithoutAnExecutor) {
  go_ahead();
  target({{"context", json::object()}});
  cmdb::service_discovery(ctx(), cmdb::ExecutorCheck{std::nullopt, "none", true});
  EXPECT_EQ(server.count("POST", kTargetPath), 1u);
  EXPECT_EQ(results(), 0u);
}

// A refusal from a pass that checked is kept as it is. An unchecked check falls back to the stored
// executor, and if none is stored it reports "no executor is stored".
TEST_F(ServiceDiscoveryTest, ExecutorForServicesFallsBackToTheStoredOneOnlyWhenThePassNeverChecked) {
  const cmdb::ExecutorCheck refused{std::nullopt, "no executor matching the server's checksum", true};
  EXPECT_FALSE(cmdb::executor_for_services(ctx(), refused).path);
  EXPECT_EQ(cmdb::executor_for_services(ctx(), refused).reason, refused.reason);

  const cmdb::ExecutorCheck unchecked{std::nullopt, "the CMDB pass ended early", false};
  EXPECT_EQ(cmdb::executor_for_services(ctx(), unchecked).path, verified());
  fs::remove(verified());
  auto none = cmdb::executor_for_services(ctx(), unchecked);
  EXPECT_FALSE(none.path);
  EXPECT_TRUE(has(none.reason, "no executor is stored"));
}

TEST_F(ServiceDiscoveryTest, DiscoveryCallWhoseExecutorFailsTheCheckStillAnswersTheCommand) {
  // Clearing the flag lets cmdb_discovery go on to service discovery, as the single info poll
  // below shows.
  ctx().set_skipServiceDiscovery(std::nullopt);
  // The checksum is taken from different text, so the downloaded executor is refused.
  serve_version_details("1.21.5", sha256_hex("another executor"));
  serve_executor(executor);
  serve_patterns();
  go_ahead();
  target({{"serviceDiscoveryPatternsByTaskId", {{"7", {{"id", 700}}}}}});
  // With no stored file there is nothing to fall back on, and the refused download is never put in
  // place.
  fs::remove(verified());

  EXPECT_FALSE(cmdb::cmdb_discovery(ctx()));
  EXPECT_TRUE(runs().empty());
  EXPECT_FALSE(fs::exists(verified()));
  EXPECT_TRUE(has(home.log("cmdb.log"), "Service discovery configuration : None"));
  // The first poll gives the go-ahead, so there is only one.
  EXPECT_EQ(server.count("GET", kInfoPath), 1u);
  auto result = server.requests("POST", "/api/agent/command/result");
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].json_body()["success"], false);
  EXPECT_TRUE(has(result[0].json_body().value("result", ""), "checksum"));
}

// A 404 on details makes the pass run the freshly fetched executor unchecked. Service discovery
// then uses that same file and reports success.
TEST_F(ServiceDiscoveryTest, DiscoveryCallWithoutVersionDetailsRunsServicesWithTheFreshExecutor) {
  ctx().set_skipServiceDiscovery(std::nullopt);
  server.on("GET", "/api/discovery/go-executor/version-details/unix/bit_64",
            Reply::json(404, {{"error", "none"}}));
  serve_executor(executor);
  serve_patterns();
  go_ahead();
  target({{"serviceDiscoveryPatternsByTaskId", {{"7", {{"id", 700}}}}}});
  output_for("service_wf_7.json", "Response => {\"service\": \"nginx\"}");
  fs::remove(verified());

  EXPECT_TRUE(cmdb::cmdb_discovery(ctx()));
  EXPECT_EQ(service_records().size(), 1u);
  auto result = server.requests("POST", "/api/agent/command/result");
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].json_body()["success"], true);
}

}  // namespace
}  // namespace agent::testing
