// The built agent deploying hostile archives as packages: an archive of deep link chains is
// refused by its bounds and never holds a stop, and every refusal reaches the server as the
// deployment's result text. Figures (time from SIGTERM to exit) are printed for the record.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/agent_run.hpp"
#include "support/fake_server.hpp"
#include "support/small_fs.hpp"
#include "support/test_env.hpp"

namespace agent::testing::e2e {
namespace {

namespace fs = std::filesystem;
using foundation::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr long long kArchiveCommand = 5501;

// A gzip-compressed tar holding one file whose path is `bytes` long: folders of 200 bytes.
void write_long_path_archive(const std::string& path, size_t bytes) {
  std::string member;
  while (bytes - member.size() > 255) member += std::string(200, 'p') + "/";
  member += std::string(bytes - member.size(), 'f');
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, member.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0755);
  archive_entry_set_size(e, 3);
  ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
  archive_write_data(a, "x\n\n", 3);
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
}

class AgentArchive : public ::testing::Test {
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
    server.on("POST", "/api/agent/command/ack", Reply::json(200, {{"status", "ok"}}));
    server.on("POST", "/api/agent/command/result", Reply::json(200, {{"status", "ok"}}));
    write_file(kHome + "config.ini", config_text(server, "15"), 0600);
  }
  void TearDown() override { clear_home(); }

  // The server hands out one package deployment of the file `name`, served with content.
  void serve_package(const std::string& name, const std::string& content) {
    server.on("POST", "/api/agent/refresh",
              std::vector<Reply>{
                  Reply::json(200, {{"agentId", 57},
                                    {"commandList", json::array({package_deployment(kArchiveCommand,
                                                        server.api_url() + "/files/" + name, "bundle")})}}),
                  Reply::json(200, {{"agentId", 57}})});
    server.on("GET", "/api/files/" + name, Reply::file(content, name));
  }
  std::vector<json> results() const {
    std::vector<json> out;
    for (const auto& r : server.requests("POST", "/api/agent/command/result"))
      if (r.json_body()["commandId"] == kArchiveCommand) out.push_back(r.json_body());
    return out;
  }
  std::string log(const std::string& name) const { return read_file(kHome + "logs/" + name); }

  FakePrograms programs;
  // The built agent: its start-up discovery would otherwise wait 450 s for service patterns.
  FakeServer server{FakeServer::for_built_agent()};
  TempDir out;
};

// 41 links at folder depth 1,000, each "x/../" 8,000 times: SIGTERM while the agent unpacks it
// ends the agent at once, with status 0.
TEST_F(AgentArchive, StopWhileUnpackingDeepLinkChainsEndsTheAgentPromptly) {
  const std::string archive = out / "deep.tgz";
  write_deep_link_archive(archive, 41, 1000, 8000, true);
  serve_package("deep.tgz", read_file(archive));
  AgentProcess agent(out.path());
  ASSERT_TRUE(agent.wait_for_text(kHome + "logs/deployment.log", "Extracting file '"))
      << agent.err() << log("error.log");
  // Unbounded, the unpacking took minutes; the stop's own 30 s limit tells the two apart.
  const auto seconds = agent.stop();
  ASSERT_TRUE(seconds) << "ignored SIGTERM";
  EXPECT_TRUE(agent.exited_with(0)) << "status " << agent.status().value_or(-1) << agent.err();
  std::printf("[ figure ] SIGTERM to exit while unpacking deep link chains: %.2f s\n", *seconds);
}

// Each refusal of the unpacker fails the deployment with its reason as the result text.
TEST_F(AgentArchive, ARefusedArchiveFailsTheDeploymentWithTheReason) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> write;
    const char* reason;
  };
  const Case cases[] = {
      {"deep link chains",
       [](const std::string& path) { write_deep_link_archive(path, 41, 1000, 8000, true); },
       "has a target of 40000 bytes, more than 4095; refused"},
      {"member path longer than a path may be",
       [](const std::string& path) { write_long_path_archive(path, 5000); },
       "more than the 4095 a path may have"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(clear_home());
    SetUp();
    server.clear_requests();
    const std::string archive = out / "bundle.tgz";
    c.write(archive);
    serve_package("bundle.tgz", read_file(archive));
    AgentProcess agent(out.path());
    ASSERT_TRUE(wait_until([&] { return !results().empty(); })) << agent.err() << log("error.log");
    ASSERT_TRUE(agent.stop());
    EXPECT_TRUE(agent.exited_with(0)) << agent.err();
    ASSERT_EQ(results().size(), 1u);
    EXPECT_EQ(results()[0]["success"], false);
    const std::string result = results()[0]["result"].get<std::string>();
    EXPECT_THAT(result, HasSubstr(c.reason));
    EXPECT_THAT(result, HasSubstr("while Extracting file '"));
    // Nothing of the archive is left in the command folder but the archive itself.
    const std::string folder = kHome + "swresource/" + std::to_string(kArchiveCommand);
    if (fs::exists(folder)) {
      for (const auto& e : fs::directory_iterator(folder)) {
        EXPECT_EQ(e.path().filename(), "bundle.tgz");
      }
    }
  }
}

}  // namespace
}  // namespace agent::testing::e2e
