// The asset-configuration passes of the deployment cycle.
#include "patchService/Helper.hpp"

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/db_helper/db_service.hpp"
#include "foundation/loggers.hpp"
#include "foundation/rest_client.hpp"
#include "foundation/boot_facts.hpp"
#include "model/agent.hpp"
#include "patchService/deployment_core.hpp"
#include "patchService/deployment_hooks.hpp"
#include "patchService/reboot.hpp"

namespace agent::patchService::helper {
namespace {

namespace c = foundation::constants;
namespace log = foundation::loggers;
using c::CommandStatus;
using detail::Profile;

constexpr std::string_view kKind = "assetConfig";

struct ListOutcome {
  bool success = false;
  std::vector<std::string> results;
};

// Command ids whose list has run in this process, with what came of it. A list runs once
// even when storing its outcome fails and the row comes back as DOWNLOAD_SUCCESS.
std::map<long long, ListOutcome>& lists_run() {
  // The map lives for the whole process and nothing here removes entries, so a command id never
  // runs its list twice in one process.
  static std::map<long long, ListOutcome> runs;
  return runs;
}

void run_command_list(const Profile& p, model::Agent& context, model::AssetConfig& row,
                      const DeploymentHooks& hooks) {
  const auto& run = hooks.execute_asset_commands;
  // With no runner set, the row is left DOWNLOAD_SUCCESS and nothing is sent to the server.
  if (!run) return;  // waits until the command runner is wired in
  auto& runs = lists_run();
  auto done = runs.find(row.command_id);
  if (done == runs.end()) {
    // When a reboot or shutdown has been issued, the list is neither run nor marked IN_PROGRESS,
    // so the row stays DOWNLOAD_SUCCESS and is tried again in a later cycle.
    if (power_action_issued()) {
      p.info->info("Reboot or shutdown issued, command {} runs in a later cycle.",
                   row.command_id);
      return;
    }
    foundation::rest_client::send_command_status(context, row.command_id, "IN_PROGRESS");
    ListOutcome outcome;
    try {
      // A throwing runner counts as a failed list, and its message, passed through redact, becomes
      // the only result text.
      outcome.success = run(*p.info, context, row, install_timeout_seconds(row), outcome.results);
    } catch (const std::exception& e) {
      outcome.success = false;
      outcome.results.push_back(foundation::rest_client::redact(context, e.what()));
    }
    // The outcome is recorded before the row is stored, so if storing fails the next cycle stores
    // the same outcome again instead of rerunning the commands.
    done = runs.emplace(row.command_id, std::move(outcome)).first;
  } else {
    p.info->info("Command list of {} already ran, storing its outcome again.", row.command_id);
  }
  // The texts are appended to whatever result list the row holds now, so storing again after a
  // failed store adds them to the row as re-read.
  for (const auto& text : done->second.results) add_result(row, text);
  row.status = done->second.success ? CommandStatus::EXECUTE_SUCCESS : CommandStatus::EXECUTE_FAILED;
  detail::store(row, kKind);
}

void act_on_asset(const Profile& p, model::Agent& context, model::AssetConfig& row,
                  bool startup, const DeploymentHooks& hooks) {
  // A row without a status is skipped.
  if (!row.status) return;
  switch (*row.status) {
    case CommandStatus::RECEIVED:
      // Nothing to download.
      row.status = CommandStatus::DOWNLOAD_SUCCESS;
      detail::store(row, kKind);
      return;
    case CommandStatus::DOWNLOAD_SUCCESS:
      if (check_deployment_window(row, startup))
        run_command_list(p, context, row, hooks);
      else
        detail::window_not_match();
      return;
    case CommandStatus::EXECUTE_SUCCESS:
      detail::execute_success(p, context, row, kKind);
      return;
    case CommandStatus::EXECUTE_FAILED:
    case CommandStatus::DOWNLOAD_FAILED:
      detail::execute_failed(p, context, row, kKind);
      return;
    case CommandStatus::ACKNOWLEDGED:
      p.info->info("Clean up process.");
      detail::clean_up(p, context, row);
      foundation::db_service::delete_deployment(row.command_id, kKind);
      return;
    // Any other status, including IN_PROGRESS, leaves the row untouched.
    default:
      return;
  }
}

void report_asset(const Profile& p, model::Agent& context, model::AssetConfig& row) {
  // Only final statuses send a report here; rows in any other state are left for the work pass.
  if (row.status == CommandStatus::EXECUTE_SUCCESS)
    detail::execute_success(p, context, row, kKind);
  else if (row.status == CommandStatus::EXECUTE_FAILED ||
           row.status == CommandStatus::DOWNLOAD_FAILED)
    detail::execute_failed(p, context, row, kKind);
}

}  // namespace

void asset_config_service(log::Logger& logger, model::Agent& context,
                          std::vector<model::AssetConfig>& rows, const DeploymentHooks& hooks) {
  // Start-up is decided once per call and applies to every row of this pass.
  const bool startup = foundation::is_start_up(logger, context);
  const Profile p = detail::helper_profile(logger);
  detail::PassRules rules;
  rules.kind = kKind;
  rules.noun = "asset configuration";
  rules.profile = &p;
  // The callbacks hold references to locals and arguments, so they may be used only while
  // run_passes runs.
  rules.act = [&](Deployment& row) { act_on_asset(p, context, row, startup, hooks); };
  rules.report = [&](Deployment& row) { report_asset(p, context, row); };
  detail::run_passes(context, rows, startup, rules);
}

}  // namespace agent::patchService::helper
