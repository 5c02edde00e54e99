#pragma once
// A patch deployment command as the server sends it: the policy and deployment properties a
// patch row needs, which a test extends or overrides before building the command.
#include <string>

#include "foundation/json_text.hpp"

namespace agent::testing {

inline foundation::json patch_props(const std::string& name = "openssl") {
  return {{"remotedeployment.type", "patch"},
          {"policy.id", 1},
          {"policy.name", "p"},
          {"policy.initiatePolicy", "ON_NEXT_CYCLE"},
          {"policy.rebootPolicy", "DO_NOTHING"},
          {"remotedeployment.retryCount", 2},
          {"command.timeout", 600},
          {"command.action", "INSTALL"},
          {"patch.name", name},
          {"patch.installable.fileset", foundation::json::array()}};
}

inline foundation::json patch_command(long long id,
                                      const foundation::json& props = patch_props(),
                                      long long created_time = 1) {
  return {{"id", id},
          {"workType", "CONFIGURATION_COMMAND"},
          {"createdTime", created_time},
          {"configType", "x"},
          {"commandTarget", {{"commandProps", props}}}};
}

}  // namespace agent::testing
