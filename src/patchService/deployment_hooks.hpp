#pragma once
// What the deployment cycle needs from other features: the asset-configuration command
// runner, and dependency resolution and the installed check on the Red Hat family. The entry module builds one at start-up and hands it to every cycle (tests pass
// their own). While a hook is unset, the rows that need it stay in their state.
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

// Red Hat family: 1 installed newer than the file, 0 same, -1 older, -2 not installed (or not
// known) for a package file name such as name-version-release.arch.rpm. Unset: -2.
using InstalledVersionCheck = std::function<int(const std::string& file_name)>;

struct DeploymentHooks {
  // Runs an asset configuration's command list, each command limited to timeout_seconds;
  // true when every command succeeded. Texts for the row's result list go to results.
  std::function<bool(foundation::loggers::Logger& log, model::Agent&,
                     const model::AssetConfig& row, double timeout_seconds,
                     std::vector<std::string>& results)>
      execute_asset_commands;
  // True when the row's folder can be considered complete (RESOLVE_DEPENDENCY rows).
  std::function<bool(model::Agent&, model::Patch&)> resolve_dependency;
  InstalledVersionCheck check_patch_version_installed;
};

}  // namespace agent::patchService
