#pragma once
// What the deployment cycle needs from other features: the asset-configuration command
// runner, dependency resolution on the Red Hat family and the macOS installers. The entry
// module fills these in at start-up (tests set them directly). While a hook is unset, the rows
// that need it stay in their state.
#include <functional>
#include <string>
#include <vector>

#include "model/db_schema.hpp"

namespace agent::model {
class Agent;
}
namespace agent::foundation::loggers {
class Logger;
}

namespace agent::patchService {

struct DeploymentHooks {
  // Runs an asset configuration's command list, each command limited to timeout_seconds;
  // true when every command succeeded. Texts for the row's result list go to results.
  std::function<bool(foundation::loggers::Logger& log, model::Agent&,
                     const model::AssetConfig& row, double timeout_seconds,
                     std::vector<std::string>& results)>
      execute_asset_commands;
  // True when the row's folder can be considered complete (RESOLVE_DEPENDENCY rows).
  std::function<bool(model::Agent&, model::Patch&)> resolve_dependency;
  // macOS: install the file at path; upgrade the operating system after its installer ran.
  std::function<bool(model::Agent&, model::Patch&, const std::string& path)> deploy_mac_patch;
  std::function<bool(model::Patch&)> upgrade_mac_os;
};

// The hooks the cycle uses. Set before the first cycle runs.
DeploymentHooks& deployment_hooks();

}  // namespace agent::patchService
