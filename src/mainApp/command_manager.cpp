#include "mainApp/command_manager.hpp"

#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "foundation/ascii.hpp"
#include "foundation/clock.hpp"
#include "foundation/config.hpp"
#include "foundation/constants.hpp"
#include "foundation/db_helper/db_service.hpp"
#include "foundation/loggers.hpp"
#include "foundation/work_types.hpp"
#include "mainApp/command_executor_service.hpp"
#include "mainApp/feature_hooks.hpp"
#include "mainApp/json_values.hpp"
#include "mainApp/refresh_answer.hpp"
#include "model/agent.hpp"
#include "discovery/payload_builder.hpp"

namespace agent::mainApp {
namespace {

namespace log = foundation::loggers;
namespace db_service = foundation::db_service;
namespace rest_client = foundation::rest_client;
namespace work_types = foundation::work_types;
using work_types::Handler;
using work_types::Kept;
using work_types::WorkType;

// A work type that no row of the work-type table has.
class UnknownWorkType : public std::out_of_range {
 public:
  explicit UnknownWorkType(const std::string& work_type)
      : std::out_of_range(fmt::format("'{}' is not a CommandType", work_type)) {}
};

std::string work_type_of(const json& command) {
  return foundation::ascii::upper(command.at("workType").get<std::string>());
}

// What the intake did with one command.
struct Intake {
  std::optional<bool> result;  // what add_command_to_db gives
  // The store could not take what the command needs to survive a restart: it is neither
  // acknowledged nor carried out, so the server sends it again.
  bool hold_back = false;
  // Received before (the server sent it again): acknowledged, not carried out again.
  bool seen_before = false;
};

// The remote actions are carried out at once, during the refresh that brings them, from the
// command kept before its acknowledgement; other handlers run nothing here.
void run_immediate_action(model::Agent& context, Handler handler, const json& command) {
  switch (handler) {
    case Handler::process_wake_on_lan_command:
      process_wake_on_lan_command(context, command);
      return;
    case Handler::process_execute_command:
      process_execute_command(context, command);
      return;
    case Handler::process_log_upload_command:
      process_log_upload_command(context, command);
      return;
    default:
      return;
  }
}

// Marked started before it runs, so a restart never runs it twice; finished once it ends.
void carry_out_immediate_action(model::Agent& context, long long id, Handler handler,
                                const json& command) {
  // Left as received: the next start runs it.
  if (foundation::stop_requested()) return;
  if (!db_service::mark_immediate_action_started(id)) {
    log::error().error(
        "Command id {} could not be marked as started; it is not run now (it runs once the store "
        "takes the mark)",
        id);
    return;
  }
  run_immediate_action(context, handler, command);
  db_service::mark_immediate_action_finished(id);
}

// Immediate actions left from an earlier run (or whose start could not be marked): run what
// never started, settle what a stop or kill cut short without running it again.
void run_unfinished_immediate_actions(model::Agent& context) {
  const auto rows = db_service::get_unfinished_immediate_actions();
  if (!rows) return;
  for (const auto& row : *rows) {
    if (foundation::stop_requested()) return;
    if (row.started) {
      log::error().error(
          "Command id {} ({}) was cut short by an agent stop or kill while it ran; it is not run "
          "again",
          row.id, row.work_type);
      db_service::mark_immediate_action_finished(row.id);
      continue;
    }
    json command;
    try {
      command = foundation::parse_json(row.command_text);
    } catch (const std::exception& e) {
      log::error().error("Command id {} ({}) as stored cannot be read ({}); it is not run", row.id,
                         row.work_type, e.what());
      if (db_service::mark_immediate_action_started(row.id))
        db_service::mark_immediate_action_finished(row.id);
      continue;
    }
    log::command().info("Command id {} ({}) was received before a restart; it runs now", row.id,
                        row.work_type);
    // A work type this build has no row for is settled without running anything.
    const WorkType* type = work_types::find(row.work_type);
    carry_out_immediate_action(context, row.id, type ? type->handler : Handler::none, command);
  }
}

Intake take_in(model::Agent& context, const json& command, const RefreshHooks& hooks);

// Takes each command in, acknowledges those that may be, and marks in `skip` the ones that
// must not be dispatched (an id the whole-number rule refuses, a command held back).
void intake(model::Agent& context, const RefreshHooks& hooks, const model::Payload& payload,
            json& commands, std::vector<bool>& skip) {
  std::vector<long long> received;
  for (size_t i = 0; i < commands.size(); ++i) {
    // Whatever is not taken in before a stop is left for the server to send again.
    if (foundation::stop_requested()) break;
    json& command = commands[i];
    try {
      if (command.is_object() && command.contains("id") &&
          !foundation::json_whole_number(command["id"])) {
        // Refused here, before anything acts on it: the store would refuse it too.
        skip[i] = true;
        throw std::invalid_argument(fmt::format("command id {}; refused, not acknowledged",
                                                NotAWholeNumber(command["id"]).what()));
      }
      if (!(command.is_object() && command.contains("commandTarget")) &&
          command_target_required(command)) {
        const long long id = whole_number(command.at("id"));
        auto target = rest_client::get_command_target(context, id, payload);
        if (!target) {
          // Taken in without its target it would be acknowledged and then lost.
          log::error().error(
              "Command id {} has no target (the fetch failed); not acknowledged, left for the "
              "server to send again",
              id);
          skip[i] = true;
          continue;
        }
        command["commandTarget"] = foundation::parse_json(*target);
      }
      const long long id = whole_number(command.at("id"));
      const Intake taken = take_in(context, command, hooks);
      if (taken.hold_back) {
        log::error().error(
            "Command id {} could not be stored; not acknowledged, left for the server to send "
            "again",
            id);
        skip[i] = true;
        continue;
      }
      if (taken.seen_before) skip[i] = true;
      received.push_back(id);
    } catch (const std::exception& e) {
      log::error().error("Error while get command target as : {} ", e.what());
    }
  }
  ack_command(context, received);
}

// Runs the command's handler; true when it was a scan-now command.
bool dispatch(model::Agent& context, const RefreshHooks& hooks, const json& command) {
  log::command().info("Checking command of work type {}",
                      command.is_object() && command.contains("workType")
                          ? text_of(command.at("workType"))
                          : std::string("None"));
  const WorkType* type = work_types::find(work_type_of(command));
  if (!type) return false;
  const auto call = [&](const auto& hook) {
    if (hook) hook(context, command);
  };
  switch (type->handler) {
    case Handler::cmdb_discovery:
      return true;  // ran at intake, once its row was stored
    case Handler::refresh_command:
      call(hooks.refresh_command);
      break;
    case Handler::scan_patch:
      call(hooks.scan_patch);
      break;
    case Handler::process_repo_sync_command:
      call(hooks.process_repo_sync_command);
      break;
    case Handler::command_executor:
      command_executor(context, hooks.jobs);
      break;
    case Handler::process_execute_command:
    case Handler::process_wake_on_lan_command:
    case Handler::process_log_upload_command:
      carry_out_immediate_action(context, whole_number(command.at("id")), type->handler, command);
      break;
    case Handler::stop_metering:  // ran at intake
    case Handler::none:           // the deployment cycle, or nothing, carries it out
      break;
  }
  return false;
}

void refresh_cycle(model::Agent& context, const RefreshHooks& hooks);

}  // namespace

void start_command_manager(model::Agent& context, const RefreshHooks& hooks) {
  refresh_cycle(context, hooks);
  if (foundation::stop_requested()) return;
  try {
    run_unfinished_immediate_actions(context);
  } catch (const std::exception& e) {
    log::error().error("Error while running the unfinished commands as : {}", e.what());
  }
}

namespace {

void refresh_cycle(model::Agent& context, const RefreshHooks& hooks) {
  try {
    if (hooks.check_and_upgade) hooks.check_and_upgade(context);
  } catch (const std::exception& e) {
    log::error().error("Error while initiating command manager as : {}", e.what());
    return;
  }
  log::command().info("Command manager started");
  bool scan_now_seen = false;
  try {
    const model::Payload payload = discovery::build_payload(context);
    log::api().info("Successfully created payload to send to main server");
    const auto response = rest_client::do_refresh_request(context, payload);
    if (foundation::stop_requested()) {
      // Nothing of this answer is taken in or acknowledged: the server sends it again.
      log::command().info("Stop requested, the refresh cycle ends");
      return;
    }
    if (response) {
      const RefreshAnswer answer = read_refresh_answer(response->text());
      if (context.agentid() != answer.agent_id) {
        context.set_agentid(answer.agent_id);
        foundation::update_config_file(context);
      }
      if (answer.skip_service_discovery)
        context.set_skipServiceDiscovery(*answer.skip_service_discovery);
      if (answer.command_ids_state) {
        log::command().info("Found command id states : {}",
                            foundation::to_json_text(*answer.command_ids_state));
        check_command_cancelled(context, *answer.command_ids_state);
      }

      if (answer.command_list) {
        json commands = *answer.command_list;
        std::vector<bool> skip(commands.size(), false);
        log::command().info("Found command list : ");
        log::command().info("{}", foundation::to_json_text(commands));
        if (!commands.empty()) {
          log::command().info("------------------- Command Response --------------------");
          log::command().info("Response status code : {}", response->status);
          log::command().info("---------------------------------------------------------");
          intake(context, hooks, payload, commands, skip);
          // Not acknowledged, so sent again: carrying any of it out now could do it twice.
          if (foundation::stop_requested()) return;
        }
        for (size_t i = 0; i < commands.size(); ++i) {
          if (skip[i]) continue;
          const json& command = commands[i];
          try {
            if (dispatch(context, hooks, command)) scan_now_seen = true;
          } catch (const std::exception& e) {
            log::error().error("Error while processing command as : {} ", e.what());
          }
        }
      } else {
        log::command().info("No commandList found from server");
      }
    }
  } catch (const std::exception& e) {
    log::error().error("Error while building the payload as : {}", e.what());
    return;
  }

  if (foundation::stop_requested()) return;
  if (!scan_now_seen && context.startupcall()) {
    log::command().info(
        "Discovering agent as it is startup call and no commands found in refresh call from "
        "server");
    if (hooks.cmdb_discovery) hooks.cmdb_discovery(context);
    context.set_startupcall(false);
    log::command().info("Set startup call as {}", log::true_false(false));
    log::discovery().info("Discovery done successfully");
  }
  if (hooks.check_and_update_rdp_data) hooks.check_and_update_rdp_data(context);
}

using db_service::StoreOutcome;

void log_already_stored(const json& command) {
  log::command().info("Command id {} is already stored; it is not stored or run again",
                      text_of(command.at("id")));
}

// An immediate action is kept whole before its acknowledgement; one kept before is
// acknowledged again but not run again.
Intake keep_immediate_action(const json& command, const std::string& work_type) {
  log::command().info("Adding command to db {} data : {}", work_type,
                      foundation::to_json_text(command));
  switch (db_service::store_immediate_action(command, work_type)) {
    case StoreOutcome::stored:
      return {true};
    case StoreOutcome::already_stored:
      log_already_stored(command);
      return {false, false, true};
    case StoreOutcome::failed:
      return {false, true};
    case StoreOutcome::not_stored:
      break;
  }
  return {};
}

// Stored before the discovery runs, so a resent scan-now is recognised and not run twice.
Intake keep_scan_now(model::Agent& context, const json& command, const RefreshHooks& hooks) {
  log::command().info("Found Scan Now command");
  const StoreOutcome stored = db_service::store_scan_now(command);
  if (stored == StoreOutcome::failed) return {std::nullopt, true};
  if (stored == StoreOutcome::already_stored) {
    log_already_stored(command);
    return {};
  }
  if (hooks.cmdb_discovery) {
    const bool done = hooks.cmdb_discovery(context);
    build_send_command_result(context, done, whole_number(command.at("id")));
  }
  return {};
}

// A stop action ends metering of the named applications at once, before anything is stored.
void stop_metering(model::Agent& context, const json& command, const RefreshHooks& hooks) {
  const json& target = command.at("commandTarget");
  const std::string action = target.at("action").get<std::string>();
  if (foundation::ascii::lower(action) != "stop") return;
  log::command().info("Found metering {} command ", action);
  if (!hooks.stop_metering) return;
  for (const json& name : target.at("exeNames"))
    hooks.stop_metering(context, name.get<std::string>());
}

// The other work types: kept by the command store, or as a deployment row, or not at all.
Intake keep(model::Agent& context, const WorkType& type, const json& command) {
  StoreOutcome stored;
  switch (type.kept) {
    case Kept::nothing:
      return {true};
    case Kept::deployment_row:
      // Written before the acknowledgement: a stop after it must not lose the command.
      stored = db_service::store_configuration_command(command);
      break;
    default:
      stored = db_service::store_command(context, command);
      break;
  }
  switch (stored) {
    case StoreOutcome::stored:
      log::command().info("Successfully added commands to db");
      return {true};
    case StoreOutcome::already_stored:
      log_already_stored(command);
      return {false};
    case StoreOutcome::failed:
      return {false, true};
    case StoreOutcome::not_stored:
      break;
  }
  return {false};
}

Intake take_in(model::Agent& context, const json& command, const RefreshHooks& hooks) {
  try {
    const std::string work_type = work_type_of(command);
    const WorkType* type = work_types::find(work_type);
    if (!type) throw UnknownWorkType(work_type);
    if (type->kept == Kept::immediate_action) return keep_immediate_action(command, work_type);
    if (type->kept == Kept::scan_now_row) return keep_scan_now(context, command, hooks);
    if (type->handler == Handler::stop_metering) stop_metering(context, command, hooks);
    log::command().info("Adding command to db {} data : {}", work_type,
                        foundation::to_json_text(command));
    return keep(context, *type, command);
  } catch (const json::parse_error& e) {
    log::error().error("Failed to parse response to json as {}", e.what());
  } catch (const std::invalid_argument& e) {
    log::error().error("Failed to parse response to json as {}", e.what());
  } catch (const std::exception& e) {
    log::error().error("Error while parsing server response as : {}", e.what());
  }
  return {};
}

}  // namespace

std::optional<bool> add_command_to_db(model::Agent& context, const json& command,
                                      const RefreshHooks& hooks) {
  return take_in(context, command, hooks).result;
}

std::optional<rest_client::Response> build_send_command_result(model::Agent& context, bool success,
                                                               long long command_id) {
  try {
    log::command().info("Sending the command result of command id = {}, status = {}", command_id,
                        log::true_false(success));
    const json body = rest_client::short_command_result_body(context, command_id, success);
    log::command().info("Built the payload to send command result as {}",
                        foundation::to_json_text(body));
    return rest_client::send_command_result(context, body);
  } catch (const std::exception& e) {
    log::error().error("Error while send the command result of command id = {} as {}", command_id,
                       e.what());
    return std::nullopt;
  }
}

void check_command_cancelled(model::Agent& context, const json& command_ids_state) {
  if (!command_ids_state.is_object()) {
    log::error().error("Error while checking cancelled command : {}",
                       "'commandIdsState' is not an object");
    return;
  }
  for (const auto& [key, state] : command_ids_state.items()) {
    try {
      log::command().info("Checking cancelled command : {}", key);
      log::command().info("command : {} status : {}", key, text_of(state));
      if (foundation::ascii::lower(state.get<std::string>()) != "cancelled") continue;
      const long long id = whole_number_or_text(json(key));
      db_service::delete_deployment(id, "patch");
      db_service::delete_deployment(id, "package");
      log::command().info("Command : {} deleted successfully", key);
      rest_client::acknowledge_command(context, id, false, "COMMAND_CANCELLED", false);
    } catch (const std::exception& e) {
      log::error().error("Error while checking cancelled command : {}", e.what());
    }
  }
}

}  // namespace agent::mainApp
