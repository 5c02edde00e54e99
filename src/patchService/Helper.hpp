#pragma once
// The twin routines that asset configuration uses, and the asset-configuration passes of the
// deployment cycle. They behave as the Deployment routines of the same name, with these
// differences: every line goes to the log given (error lines included); execute_success does
// no kernel post-processing and reboots with the delayed command ("shutdown -r ").
#include <string_view>
#include <vector>

#include "model/db_schema.hpp"
#include "patchService/Deployment.hpp"

namespace agent::foundation::loggers {
class Logger;
}

namespace agent::patchService::helper {

using patchService::add_result;
using patchService::check_deployment_window;
using patchService::get_multi_result;

bool check_if_not_cancelled(foundation::loggers::Logger& log, model::Agent& context,
                            long long command_id);
void execute_success(foundation::loggers::Logger& log, model::Agent& context, Deployment& row,
                     std::string_view kind);
void execute_failed(foundation::loggers::Logger& log, model::Agent& context, Deployment& row,
                    std::string_view kind);
void execute_download_failed(foundation::loggers::Logger& log, model::Agent& context,
                             Deployment& row, std::string_view kind);
void clean_up(foundation::loggers::Logger& log, model::Agent& context, const Deployment& row);

// The asset-configuration rows of one cycle: work pass, then report pass. A row goes from
// RECEIVED to DOWNLOAD_SUCCESS, runs its command list once its window is open (through
// deployment_hooks().execute_asset_commands) and is reported. A list runs at most once in
// the life of the process, even when storing its outcome failed.
void asset_config_service(foundation::loggers::Logger& log, model::Agent& context,
                          std::vector<model::AssetConfig>& rows);

}  // namespace agent::patchService::helper
