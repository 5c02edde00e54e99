// Each work type of a refresh answer reaches its own hook, at intake or after the
// acknowledgement as its row says.
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "mainApp/command_manager.hpp"
#include "support/checkin_fixture.hpp"

namespace agent::mainApp {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class WorkTypeRouting : public testing::CheckinFixture {
 protected:
  WorkTypeRouting() {
    const auto record = [this](const char* hook) {
      return [this, hook](model::Agent&, const json& command) {
        calls.push_back(std::string(hook) + " " + command.at("id").dump());
      };
    };
    refresh_hooks.scan_patch = record("scan_patch");
    refresh_hooks.refresh_command = record("refresh_command");
    refresh_hooks.process_repo_sync_command = record("repo_sync");
    refresh_hooks.cmdb_discovery = [this](model::Agent&) {
      calls.push_back("cmdb_discovery");
      return true;
    };
    refresh_hooks.stop_metering = [this](model::Agent&, const std::string& name) {
      calls.push_back("stop_metering " + name);
    };
  }

  std::vector<std::string> calls;
};

json command(long long id, const char* work_type, json target = json::object()) {
  return {{"id", id}, {"workType", work_type}, {"createdTime", 1}, {"commandTarget", target}};
}

TEST_F(WorkTypeRouting, EachWorkTypeReachesItsOwnHook) {
  answer_refresh({{"agentId", 57},
                  {"commandList",
                   {command(81, "SCAN_NOW"), command(82, "STOP_NODE"),
                    command(83, "LDAP_USER_DISCOVERY"),
                    command(84, "METERING", {{"action", "Stop"}, {"exeNames", {"vim"}}}),
                    command(85, "SCAN_PATCH"), command(86, "REDHAT_REPO_UPDATE"),
                    command(87, "refresh"), command(88, "NO_SUCH_TYPE")}}});
  start_command_manager(ctx(), refresh_hooks);

  // The discovery and the metering stop run at intake, the others once acknowledged.
  EXPECT_THAT(calls, ElementsAre("cmdb_discovery", "stop_metering vim", "scan_patch 85",
                                 "repo_sync 86", "refresh_command 87"));
  const auto ack = bodies("POST", "/api/agent/command/ack");
  ASSERT_EQ(ack.size(), 1u);
  for (long long id : {81, 82, 83, 84, 85, 86, 87})
    EXPECT_THAT(ack[0]["commandIds"], Contains(id)) << id;
  EXPECT_THAT(error_log(),
              HasSubstr("Error while parsing server response as : 'NO_SUCH_TYPE' is not a "
                        "CommandType"));
}

}  // namespace
}  // namespace agent::mainApp
