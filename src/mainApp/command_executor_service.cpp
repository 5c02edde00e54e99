#include "mainApp/command_executor_service.hpp"

#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "foundation/config.hpp"
#include "foundation/config_keys.hpp"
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

using foundation::ConfigKind;

// The rows of config.ini the server's configuration update sets, in the table's order.
bool is_cycle(const foundation::ConfigKey& row) {
  return !row.target_key.empty() &&
         (row.kind == ConfigKind::cycle || row.kind == ConfigKind::cycle_or_empty);
}
bool is_switch(const foundation::ConfigKey& row) {
  return !row.target_key.empty() && row.kind == ConfigKind::boolean;
}

std::string describe(const model::Command& command) {
  return foundation::to_json_text(model::as_mapping(model::command_table(), command));
}

}  // namespace

void command_executor(model::Agent& context, foundation::Jobs jobs) {
  try {
    log::command().info("Started execution of saved commands in db");
    const auto command = db_service::get_pending_command_from_db(context);
    if (!command) {
      log::command().info("No commands are pending");
      return;
    }
    log::command().info("Found pending command {}", describe(*command));
    const bool executed = run_command(context, *command, jobs);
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

bool run_command(model::Agent& context, const model::Command& command, foundation::Jobs jobs) {
  const std::string type =
      command.command_type ? constants::qualified(*command.command_type) : "CommandType.None";
  try {
    const json target = command.command_target.value_or(json());
    log::command().info("Running command type ={}, id ={}", type, command.id);
    if (command.command_type == constants::CommandType::UPDATE_CONFIG)
      return update_config_from_command(context, target, jobs);
    return false;
  } catch (const std::exception& e) {
    log::error().error("Error while executing command id ={}, command_type ={} as {}", command.id,
                       type, e.what());
    return false;
  }
}

bool update_config_from_command(model::Agent& context, const json& target,
                                foundation::Jobs jobs) {
  try {
    log::command().info("Updating config file of agent");
    if (!target.is_object()) throw std::invalid_argument("command target is not a JSON object");
    // A cycle above the bound refuses the whole command before anything is written: a huge
    // interval in config.ini would come back at every start.
    const auto rows = foundation::config_keys();
    for (const auto& row : rows) {
      const std::string target_key(row.target_key);
      if (!is_cycle(row) || !target.contains(target_key)) continue;
      const auto value = foundation::json_whole_number(target.at(target_key));
      if (value && *value > foundation::kMaxCycleMinutes)
        throw std::invalid_argument(fmt::format("{} {} is above the largest cycle of {} minutes",
                                                row.target_key, *value,
                                                foundation::kMaxCycleMinutes));
    }
    for (const auto& row : rows) {
      const std::string target_key(row.target_key);
      if (!is_cycle(row) || (!row.target_required && !target.contains(target_key))) continue;
      long long value = whole_number(target.at(target_key));
      const auto written = foundation::update_config_value(context, row.section, row.key, value);
      // A value that could not be written is a failed command, not "already stored".
      if (written == foundation::ConfigUpdate::failed)
        throw std::runtime_error(fmt::format("{} could not be written to config.ini", row.key));
      if (written == foundation::ConfigUpdate::unchanged) continue;
      row.set(context, std::to_string(value));
      log::command().info("Updated {} in agentcontext {}", row.label, value);
      if (const auto schedule = foundation::schedule_of_key(jobs, row.key))
        reschedule_job(context, *schedule, value, jobs);
    }

    for (const auto& row : rows) {
      const std::string target_key(row.target_key);
      if (!is_switch(row) || !target.contains(target_key)) continue;
      const json& allow = target.at(target_key);
      const std::string text =
          allow.is_boolean() ? log::true_false(allow.get<bool>()) : text_of(allow);
      log::command().info("allowAgenttoDownloadFileFromInternet from Commandtarget : {}", text);
      const std::string flag = log::true_false(text == "True");
      if (row.get(context) != flag) {
        const auto previous = row.get(context);
        row.set(context, flag);
        if (!foundation::update_config_for_all_type(context, row.section, row.key, flag)) {
          // Put the flag back, so the retry of this command writes it again.
          row.set(context, previous);
          throw std::runtime_error(
              fmt::format("{} could not be written to config.ini", row.key));
        }
        log::command().info("Updated {} in agentcontext {}", row.label, flag);
      }
    }
    log::command().info("Successfully updated config file");
    return true;
  } catch (const std::exception& e) {
    log::error().error("Error while updating config file as {}", e.what());
    return false;
  }
}

void reschedule_job(model::Agent& context, Schedules schedule, long long value,
                    foundation::Jobs jobs) {
  const std::string_view name = constants::value(schedule);
  try {
    log::command().info("Rescheduling {} job", name);
    auto& scheduler = foundation::job_scheduler();
    // Each job the cycle renews, in catalogue order, with the value itself (the added minute
    // of the meter data cycle's start-up registration is not repeated here).
    for (const auto& job : jobs) {
      if (job.renewal.schedule != schedule) continue;
      scheduler.clear(job.tag);
      log::command().info("{}", fmt::format(fmt::runtime(job.renewal.cleared), value));
      if (!job.renewal.disabled.empty() && value <= 0) {
        log::command().info("{}", job.renewal.disabled);
        continue;
      }
      foundation::register_job(scheduler, context, jobs, job.tag, value);
      log::command().info("{}", job.renewal.rescheduled);
      for (const auto& tag : job.renewal.renews) {
        const foundation::JobDefinition* renewed = foundation::find_job(jobs, tag);
        if (!renewed) continue;
        scheduler.clear(tag);
        foundation::register_job(scheduler, context, jobs, tag, renewed->interval(context));
      }
    }
  } catch (const std::exception& e) {
    log::error().error("Error while rescheduling {} as {}", name, e.what());
  }
}

}  // namespace agent::mainApp
