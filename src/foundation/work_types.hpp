#pragma once
// The work types of the server's commands, one row each. Intake, dispatch, the target check,
// the command store and the patch cycle look a command's row up here instead of comparing
// names, so a work type is added or changed in one place.
#include <array>
#include <optional>
#include <string_view>

#include "foundation/constants.hpp"

namespace agent::foundation::work_types {

// What is kept of a command before it is acknowledged, so that a stop or kill after the
// acknowledgement cannot lose it.
enum class Kept {
  nothing,           // the handler reads the command as it came
  checked,           // the command store checks its fields and keeps nothing
  command_row,       // a row of the executor's queue
  metered_apps,      // a start action's application names
  scan_now_row,      // the scan-now row, so a resent one is not run twice
  deployment_row,    // the deployment row the deployment cycle runs
  immediate_action,  // the whole command, marked started before it runs, finished after
};

// Who carries the command out: the refresh cycle's hook or remote action of that name. The
// discovery and the metering stop run at intake, before the acknowledgement; the others after.
enum class Handler {
  none,
  cmdb_discovery,
  stop_metering,
  command_executor,
  scan_patch,
  refresh_command,
  process_repo_sync_command,
  process_execute_command,
  process_wake_on_lan_command,
  process_log_upload_command,
};

struct WorkType {
  std::string_view name;  // as the server sends it, in upper case
  // Its member; none for the remote actions that CommandType does not list.
  std::optional<constants::CommandType> command_type;
  bool needs_target;  // fetched before intake when the command comes without one
  Kept kept;
  Handler handler;
};

namespace detail {
constexpr WorkType listed(constants::CommandType type, bool needs_target, Kept kept,
                          Handler handler) {
  return {constants::name(type), type, needs_target, kept, handler};
}
}  // namespace detail

inline constexpr std::array<WorkType, 12> kWorkTypes{{
    detail::listed(constants::CommandType::SCAN_NOW, false, Kept::scan_now_row,
                   Handler::cmdb_discovery),
    detail::listed(constants::CommandType::STOP_NODE, true, Kept::checked, Handler::none),
    detail::listed(constants::CommandType::LDAP_USER_DISCOVERY, true, Kept::checked,
                   Handler::none),
    detail::listed(constants::CommandType::UPDATE_CONFIG, true, Kept::command_row,
                   Handler::command_executor),
    detail::listed(constants::CommandType::METERING, true, Kept::metered_apps,
                   Handler::stop_metering),
    detail::listed(constants::CommandType::SCAN_PATCH, true, Kept::checked, Handler::scan_patch),
    detail::listed(constants::CommandType::CONFIGURATION_COMMAND, true, Kept::deployment_row,
                   Handler::none),
    detail::listed(constants::CommandType::REDHAT_REPO_UPDATE, true, Kept::nothing,
                   Handler::process_repo_sync_command),
    detail::listed(constants::CommandType::REFRESH, true, Kept::checked,
                   Handler::refresh_command),
    detail::listed(constants::CommandType::EXECUTE_COMMAND, true, Kept::immediate_action,
                   Handler::process_execute_command),
    {"WAKE_ON_LAN_COMMAND", std::nullopt, true, Kept::immediate_action,
     Handler::process_wake_on_lan_command},
    {"UPLOAD_LOG", std::nullopt, false, Kept::immediate_action,
     Handler::process_log_upload_command},
}};

// The row of a work type as a command names it, ASCII letters in any case ("update_config");
// nullptr for a name no row has.
const WorkType* find(std::string_view name);

}  // namespace agent::foundation::work_types
