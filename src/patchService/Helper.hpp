#pragma once
// The asset-configuration passes of the deployment cycle. They run the Deployment routines
// through the helper profile: every line goes to the log given (error lines included);
// execute_success does no kernel post-processing and reboots with the delayed command
// ("shutdown -r ").
#include <vector>

#include "model/db_schema.hpp"
#include "patchService/Deployment.hpp"

namespace agent::foundation::loggers {
class Logger;
}

namespace agent::patchService::helper {

// The asset-configuration rows of one cycle: work pass, then report pass. A row goes from
// RECEIVED to DOWNLOAD_SUCCESS, runs its command list once its window is open (through
// hooks.execute_asset_commands) and is reported. A list runs at most once in the life of the
// process, even when storing its outcome failed.
void asset_config_service(foundation::loggers::Logger& log, model::Agent& context,
                          std::vector<model::AssetConfig>& rows, const DeploymentHooks& hooks);

}  // namespace agent::patchService::helper
