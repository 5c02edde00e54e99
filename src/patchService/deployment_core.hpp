#pragma once
// Inside the deployment module: the report routines written once for both the Deployment
// and the Helper forms (the differences are the profile), and the work-and-report pass that
// patch, package and asset-configuration rows share.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/constants.hpp"
#include "model/db_schema.hpp"

namespace agent::model {
class Agent;
}
namespace agent::foundation::loggers {
class Logger;
}

namespace agent::patchService::detail {

using foundation::constants::CommandStatus;
using model::Deployment;

// Where a form writes and how it reboots.
struct Profile {
  foundation::loggers::Logger* info;    // progress lines
  foundation::loggers::Logger* errors;  // error lines
  bool kernel_post_processing;          // after an acknowledged patch
  bool delayed_reboot;                  // "shutdown -r " instead of "shutdown -r now"
};
Profile deployment_profile();
Profile helper_profile(foundation::loggers::Logger& log);

bool check_if_not_cancelled(const Profile& p, model::Agent& context, long long command_id);
void clean_up(const Profile& p, model::Agent& context, const Deployment& row);
void execute_success(const Profile& p, model::Agent& context, Deployment& row,
                     std::string_view kind);
void execute_failed(const Profile& p, model::Agent& context, Deployment& row,
                    std::string_view kind);
void execute_not_applicable(const Profile& p, model::Agent& context, Deployment& row,
                            std::string_view kind);
void execute_package_not_found(const Profile& p, model::Agent& context, Deployment& row,
                               std::string_view kind);
void reboot_shutdown_policy(const Profile& p, const Deployment& row);

// "CommandStatus.RECEIVED"; "None" for a row without status.
std::string status_text(const std::optional<CommandStatus>& status);
bool is_final(const std::optional<CommandStatus>& status);
// ON_NEXT_CYCLE rows always; SYSTEM_STARTUP rows only in a start-up cycle.
bool takes_part(const Deployment& row, bool startup);

// Stores the row; false (logged by the store) when that failed.
bool store(const Deployment& row, std::string_view kind);

// One kind's work pass and report pass over rows, in order.
struct PassRules {
  std::string_view kind;     // store kind: "patch", "package", "assetConfig"
  std::string_view noun;     // in the work pass's error line: "linux patch", "package", ...
  const Profile* profile;    // logs
  bool quiet_wait_not_applicable = false;  // no progress line for WAIT_NOT_APPLICABLE rows
  // Acts on a row that takes part, by its status. Errors are logged per row by the pass.
  std::function<void(Deployment&)> act;
  // Reports a row that takes part, by its status (final statuses only).
  std::function<void(Deployment&)> report;
  // Asked after each row acted on: true ends the pass there, without its report pass.
  std::function<bool()> ended;
};
void run_passes(model::Agent& context, std::vector<Deployment>& rows, bool startup,
                const PassRules& rules);

// Prints "execute task window not match." on standard output.
void window_not_match();

}  // namespace agent::patchService::detail
