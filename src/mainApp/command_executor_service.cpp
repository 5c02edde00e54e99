#include "mainApp/command_executor_service.hpp"

#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "foundation/config.hpp"
#include "foundation/db_helper/db_service.hpp"
#include "foundation/loggers.hpp"
#include "foundation/job_catalogue.hpp"
#include "foundation/scheduler.hpp"
#include "mainApp/command_manager.hpp"
#include "mainApp/json_values.hpp"
#include "model/agent.hpp"

namespace agent::mainApp {
namespace {

namespace log = foundation::loggers;
namespace constants = foundation::constants;
namespace db_service = foundation::db_service;
using constants::Schedules;
using foundation::json;
using foundation::Unit;

constexpr char kSection[] = "Configuration";

// One cycle of a configuration-update target.
struct CycleRow {
  const char* target_key;
  bool required;
  const char* config_key;
  void (model::Agent::*set_field)(model::Text);
  // Logs the row's line once the value is in config.ini and the context.
  void (*log_updated)(long long value);
  Schedules schedule;
};

const CycleRow kCycleRows[] = {
    {"refreshCycle", true, "refresh_cycle", &model::Agent::set_refreshcycle,
     [](long long v) { log::command().info("Updated refresh cycle in agentcontext {}", v); },
     Schedules::REFRESH_CYCLE},
    {"discoveryCycle", true, "discovery_cycle", &model::Agent::set_discoverycycle,
     [](long long v) { log::command().info("Updated discovery cycle in agentcontext {}", v); },
     Schedules::DISCOVERY_CYCLE},
    {"meterCycle", true, "metermonitor_cycle", &model::Agent::set_metermonitor,
     [](long long v) {
       log::command().info("Updated meter monitoring cycle in agentcontext {}", v);
     },
     Schedules::METER_MONITOR_CYCLE},
    {"meterDataCycle", true, "meterdata_cycle", &model::Agent::set_metercycle,
     [](long long v) { log::command().info("Updated meter data cycle in agentcontext {}", v); },
     Schedules::METER_DATA_CYCLE},
    {"patchCycle", true, "patch_cycle", &model::Agent::set_patch_cycle,
     [](long long v) { log::command().info("Updated patch cycle in agentcontext {}", v); },
     Schedules::PATCH_CYCLE},
    {"redhatRepoSyncCycle", false, "repo_cycle", &model::Agent::set_repo_cycle,
     [](long long v) { log::command().info("Updated repo cycle in agentcontext {}", v); },
     Schedules::REPO_CYCLE},
};

std::string describe(const model::Command& command) {
  return foundation::to_json_text(model::as_mapping(model::command_table(), command));
}

}  // namespace

void command_executor(model::Agent& context) {
  try {
    log::command().info("Started execution of saved commands in db");
    const auto command = db_service::get_pending_command_from_db(context);
    if (!command) {
      log::command().info("No commands are pending");
      return;
    }
    log::command().info("Found pending command {}", describe(*command));
    const bool executed = run_command(context, *command);
    log::command().info("command execution status {}", log::true_false(executed));
    log::command().info("Command id {} result {}", command->id, log::true_false(executed));
    if (!executed) {
      db_service::change_command_retry_count(*command);
      return;
    }
    const auto answer = build_send_command_result(context, true, command->id);
    log::command().info("Command result response from server {}",
                        answer ? fmt::format("status {}", answer->status) : std::string("None"));
    if (answer) {
      log::command().info("Got response from server, deleting command id {}", command->id);
      db_service::delete_command_db(command->id);
    } else {
      log::command().info(
          "No response from server, changing retry count and status of command id {}", command->id);
      db_service::change_command_retry_count(*command);
    }
  } catch (const std::exception& e) {
    log::error().error("Error while executing commands as {}", e.what());
  }
}

bool run_command(model::Agent& context, const model::Command& command) {
  const std::string type =
      command.command_type ? constants::qualified(*command.command_type) : "CommandType.None";
  try {
    const json target = command.command_target.value_or(json());
    log::command().info("Running command type ={}, id ={}", type, command.id);
    if (command.command_type == constants::CommandType::UPDATE_CONFIG)
      return update_config_from_command(context, target);
    return false;
  } catch (const std::exception& e) {
    log::error().error("Error while executing command id ={}, command_type ={} as {}", command.id,
                       type, e.what());
    return false;
  }
}

bool update_config_from_command(model::Agent& context, const json& target) {
  try {
    log::command().info("Updating config file of agent");
    if (!target.is_object()) throw std::invalid_argument("command target is not a JSON object");
    // A cycle above the bound refuses the whole command before anything is written: a huge
    // interval in config.ini would come back at every start.
    for (const auto& row : kCycleRows) {
      if (!target.contains(row.target_key)) continue;
      const auto value = foundation::json_whole_number(target.at(row.target_key));
      if (value && *value > foundation::kMaxCycleMinutes)
        throw std::invalid_argument(fmt::format("{} {} is above the largest cycle of {} minutes",
                                                row.target_key, *value,
                                                foundation::kMaxCycleMinutes));
    }
    for (const auto& row : kCycleRows) {
      if (!row.required && !target.contains(row.target_key)) continue;
      long long value = whole_number(target.at(row.target_key));
      const auto written =
          foundation::update_config_value(context, kSection, row.config_key, value);
      // A value that could not be written is a failed command, not "already stored".
      if (written == foundation::ConfigUpdate::failed)
        throw std::runtime_error(fmt::format("{} could not be written to config.ini",
                                             row.config_key));
      if (written == foundation::ConfigUpdate::unchanged) continue;
      (context.*row.set_field)(std::to_string(value));
      row.log_updated(value);
      reschedule_job(context, row.schedule, value);
    }

    if (target.contains("allowAgentToDownloadFileFromInternet")) {
      const json& allow = target.at("allowAgentToDownloadFileFromInternet");
      const std::string text =
          allow.is_boolean() ? log::true_false(allow.get<bool>()) : text_of(allow);
      log::command().info("allowAgenttoDownloadFileFromInternet from Commandtarget : {}", text);
      const bool flag = text == "True";
      if (context.allow_direct_download() != flag) {
        const auto previous = context.allow_direct_download();
        context.set_allow_direct_download(flag);
        if (!foundation::update_config_for_all_type(context, kSection, "allow_direct_download",
                                                    flag)) {
          // Put the flag back, so the retry of this command writes it again.
          context.set_allow_direct_download(previous);
          throw std::runtime_error("allow_direct_download could not be written to config.ini");
        }
        log::command().info("Updated allow_direct_download  in agentcontext {}",
                            log::true_false(flag));
      }
    }
    log::command().info("Successfully updated config file");
    return true;
  } catch (const std::exception& e) {
    log::error().error("Error while updating config file as {}", e.what());
    return false;
  }
}

void reschedule_job(model::Agent& context, Schedules schedule, long long value) {
  const std::string_view name = constants::value(schedule);
  try {
    log::command().info("Rescheduling {} job", name);
    auto& scheduler = foundation::job_scheduler();
    // Clears tag, logs the cleared line, registers the catalogue's job for tag anew.
    auto renew = [&](const char* tag, const char* cleared_line, long long interval) {
      scheduler.clear(tag);
      log::command().info("{}", fmt::format(fmt::runtime(cleared_line), value));
      foundation::register_job(scheduler, context, tag, interval);
    };
    switch (schedule) {
      case Schedules::REFRESH_CYCLE:
        renew("setup_context", "Cleared the setup context job, rescheduling it with {} minutes",
              value);
        log::command().info("Rescheduled setup context job");
        renew("refresh_cycle", "Cleared the refresh cycle job, rescheduling it with {} minutes",
              value);
        log::command().info("Rescheduled refresh cycle job");
        break;
      case Schedules::DISCOVERY_CYCLE:
        renew("discovery_cycle", "Cleared the discovery job, rescheduling it with {} minutes",
              value);
        log::command().info("Rescheduled discovery cycle job");
        break;
      case Schedules::METER_MONITOR_CYCLE:
        renew("meter_monitor", "Cleared the meter_monitor job, rescheduling it with {} minutes",
              value);
        log::command().info("Rescheduled meter_monitor cycle job");
        break;
      case Schedules::METER_DATA_CYCLE:
        // The value itself: the added minute of start-up registration is not repeated here.
        renew("meter_cycle", "Cleared the meter_data job, rescheduling it with {} minutes", value);
        log::command().info("Rescheduled meter_data cycle job");
        break;
      case Schedules::PATCH_CYCLE:
        scheduler.clear("patch_cycle");
        log::command().info("Cleared the patch_cycle job, rescheduling it with {} minutes", value);
        if (value > 0) {
          foundation::register_job(scheduler, context, "patch_cycle", value);
          log::command().info("Rescheduled patch_cycle job");
          scheduler.clear("deployment_cycle");
          foundation::register_job(scheduler, context, "deployment_cycle",
                                   constants::DEPLOYMENT_CYCLE);
        } else {
          // The deployment job is left running whatever the patch cycle.
          log::command().info("Patch cycle execution is disable.");
        }
        break;
      case Schedules::REPO_CYCLE:
        scheduler.clear("repo_cycle");
        log::command().info("Cleared the repo_cycle job, rescheduling it with {} minutes", value);
        if (value > 0) {
          foundation::register_job(scheduler, context, "repo_cycle", value);
          log::command().info("Rescheduled repo_cycle job");
        } else {
          log::command().info("Repo cycle execution is disable.");
        }
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    log::error().error("Error while rescheduling {} as {}", name, e.what());
  }
}

}  // namespace agent::mainApp
