// The built agent fetching and installing package files whose names and leftovers are hostile:
// names that are shell code meet the server's install lines only as data, and a download cut
// short by SIGKILL leaves no second copy behind the new one.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/agent_run.hpp"
#include "support/fake_server.hpp"
#include "support/test_env.hpp"

namespace agent::testing::e2e {
namespace {

namespace fs = std::filesystem;
using foundation::json;
using namespace std::chrono_literals;

json package_command(long long id, const std::string& url, const std::string& action,
                     const std::optional<std::string>& line) {
  json props = {{"remotedeployment.type", "packages"},
                {"policy.id", 7},
                {"policy.name", "Now"},
                {"policy.initiatePolicy", "ON_NEXT_CYCLE"},
                {"policy.rebootPolicy", "DO_NOTHING"},
                {"remotedeployment.retryCount", 0},
                {"command.timeout", 5},
                {"policy.startHour", 0},
                {"policy.startMin", 0},
                {"policy.endHour", 23},
                {"policy.endMin", 59},
                {"policy.deploymentDays",
                 {"SUNDAY", "MONDAY", "TUESDAY", "WEDNESDAY", "THURSDAY", "FRIDAY", "SATURDAY"}},
                {"packages.name", "files"},
                {"command.action", action},
                {"packages.installable.fileset", json::array({url})}};
  if (line)
    props[action == "INSTALL" ? "package.installation.commandWithArguments"
                              : "package.uninstallation.commandWithArguments"] = *line;
  return {{"id", id},
          {"workType", "CONFIGURATION_COMMAND"},
          {"createdTime", 1765800000000},
          {"userType", "ADMIN"},
          {"commandTarget", {{"commandProps", props}}}};
}

class AgentPackageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kHome.rfind("/opt/", 0) == 0 || kHome == "/") GTEST_SKIP() << "home " << kHome;
    ASSERT_TRUE(clear_home()) << kHome;
    programs.add("who", "         system boot  2000-01-01 00:00\n");
    programs.add("uptime", "2000-01-01 00:00:00\n");
    programs.add("lshw", "    \"uuid\" : \"e2e-uuid\",\n");
    programs.add("dmidecode", "\tUUID: e2e-uuid\n");
    // What a name that is shell code would run first.
    for (const char* power : {"reboot", "halt", "poweroff", "shutdown"}) programs.add(power, "");
    server.grant_token("e2e-token");
    server.on("GET", "/", Reply::text(200, "up"));
    server.on("POST", "/api/agent/command/ack", Reply::json(200, {{"status", "ok"}}));
    server.on("POST", "/api/agent/command/result", Reply::json(200, {{"status", "ok"}}));
    write_file(kHome + "config.ini", config_text(server, "15"), 0600);
  }
  void TearDown() override { clear_home(); }

  // The refresh hands out the commands once; afterwards the store holds them.
  void hand_out(const json& commands) {
    server.on("POST", "/api/agent/refresh",
              std::vector<Reply>{Reply::json(200, {{"agentId", 57}, {"commandList", commands}}),
                                 Reply::json(200, {{"agentId", 57}})});
  }
  std::map<long long, json> results() const {
    std::map<long long, json> out;
    for (const auto& r : server.requests("POST", "/api/agent/command/result"))
      out[r.json_body()["commandId"].get<long long>()] = r.json_body();
    return out;
  }
  size_t power_calls() const {
    size_t n = 0;
    for (const char* power : {"reboot", "halt", "poweroff", "shutdown"})
      n += programs.calls(power).size();
    return n;
  }
  std::string log(const std::string& name) const { return read_file(kHome + "logs/" + name); }

  FakePrograms programs;
  FakeServer server{FakeServer::for_built_agent()};
  TempDir out;
};

// Names a shell would parse as code, under install lines that put the path inside a command
// substitution (every other pairing of names, lines and quoting is in install_package_test):
// the fake power programs never run, and each line reads its own file.
TEST_F(AgentPackageFiles, HostileNamesStayDataInsideCommandSubstitutions) {
  const std::string read = out / "read";
  // The fake dpkg reads the package it is given, as the real one would.
  programs.add_script("dpkg", "[ \"$1\" = -i ] && cat \"$2\" >> '" + read + "'");
  const std::pair<std::string, std::string> cases[] = {
      {"a;reboot;b.deb", "dpkg -i \"$(readlink -f $PKGPATH)\""},
      {"$(halt)x.sh", "cat \"$(echo $PKGPATH)\" >> '" + read + "'"},
      {"`poweroff`.deb", "dpkg -i \"`readlink -f $PKGPATH`\""},
  };
  auto encoded = [](const std::string& name) {
    std::string text;
    for (unsigned char ch : name) text += fmt::format("%{:02X}", ch);
    return text;
  };
  json commands = json::array();
  std::map<long long, std::string> content;
  long long id = 6100;
  for (const auto& [name, line] : cases) {
    ++id;
    content[id] = "content of " + std::to_string(id) + "\n";
    commands.push_back(package_command(
        id, server.api_url() + "/files/" + std::to_string(id) + "/" + encoded(name), "INSTALL",
        line));
  }
  hand_out(commands);
  server.set_default([&](const Request& request) {
    const std::string prefix = "/api/files/";
    if (request.path.rfind(prefix, 0) != 0) return Reply::text(404, "no such page");
    const long long file = std::stoll(request.path.substr(prefix.size()));
    return content.count(file) ? Reply::file(content[file], "package")
                               : Reply::text(404, "no such file");
  });

  AgentProcess agent(out.path());
  EXPECT_TRUE(wait_until([&] { return results().size() == content.size(); }))
      << results().size() << " of " << content.size() << "\n"
      << agent.err() << log("error.log");
  ASSERT_TRUE(agent.stop());
  EXPECT_TRUE(agent.exited_with(0)) << agent.err();

  EXPECT_EQ(power_calls(), 0u) << "a file name ran as shell code";
  const std::string was_read = read_file(read);
  for (const auto& [command, text] : content) {
    SCOPED_TRACE(command);
    EXPECT_EQ(results()[command]["success"], true) << results()[command].dump();
    size_t times = 0;
    for (size_t at = was_read.find(text); at != std::string::npos; at = was_read.find(text, at + 1))
      ++times;
    EXPECT_EQ(times, 1u) << "the line did not read its own file once:\n" << was_read;
  }
}

// SIGKILL while a file trickles in leaves its hidden partial file; after the restart the
// folder holds the new file alone when the installer runs.
TEST_F(AgentPackageFiles, KillDuringADownloadLeavesNoStaleTemporary) {
  constexpr long long kCommand = 6201;
  const std::string listing = out / "listing";
  const std::string script = "#!/bin/sh\nls -A \"$(dirname \"$0\")\" > '" + listing + "'\n";
  Reply slow = Reply::file(script + "#" + std::string(20000, 'x') + "\n", "slow.sh");
  slow.trickle = 5ms;
  server.on("GET", "/api/files/slow.sh", slow);
  hand_out(json::array(
      {package_command(kCommand, server.api_url() + "/files/slow.sh", "INSTALL", std::nullopt)}));
  const std::string folder = kHome + "swresource/" + std::to_string(kCommand);
  auto partials = [&] {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
      if (entry.path().filename().string().rfind(".slow.sh.", 0) == 0)
        found.push_back(entry.path().filename());
    return found;
  };
  {
    AgentProcess agent(out.path());
    ASSERT_TRUE(wait_until([&] { return fs::exists(folder) && partials().size() == 1; }))
        << agent.err() << log("error.log");
    std::this_thread::sleep_for(300ms);  // some bytes are in
    agent.signal(SIGKILL);
    ASSERT_TRUE(agent.wait_exit());
  }
  ASSERT_EQ(partials().size(), 1u) << "the kill left no partial file to clean up";
  EXPECT_GT(fs::file_size(folder + "/" + partials()[0]), 0u);

  server.on("GET", "/api/files/slow.sh", Reply::file(script, "slow.sh"));
  AgentProcess agent(out.path());
  ASSERT_TRUE(wait_until([&] { return results().count(kCommand) > 0; }))
      << agent.err() << log("error.log");
  ASSERT_TRUE(agent.stop());
  EXPECT_TRUE(agent.exited_with(0)) << agent.err();
  EXPECT_EQ(results()[kCommand]["success"], true) << results()[kCommand].dump();
  EXPECT_EQ(read_file(listing), "slow.sh\n") << "the folder when the installer ran";
}

}  // namespace
}  // namespace agent::testing::e2e
