/*
 * Runs one pending stored command per call and reports or retries it. command_executor takes the
 * next command from the database and hands it to run_command, which carries out only UPDATE_CONFIG
 * commands through update_config_from_command. That function checks every cycle against a bound,
 * gathers edits from the config_keys table, writes them to config.ini in one pass, then copies
 * changed values into the context and calls reschedule_job for changed cycles. A success is
 * reported to the server; the command is deleted once an answer comes, otherwise its retry count
 * is changed.
 */
#include "mainApp/command_executor_service.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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
  // Rows without a target key cannot be set by the server; cycle_or_empty rows count as cycles
  // too.
  return !row.target_key.empty() &&
         (row.kind == ConfigKind::cycle || row.kind == ConfigKind::cycle_or_empty);
}
bool is_switch(const foundation::ConfigKey& row) {
  return !row.target_key.empty() && row.kind == ConfigKind::boolean;
}

std::string describe(const model::Command& command) {
  // The command is turned into a mapping by the command table's columns, for the log only.
  return foundation::to_json_text(model::as_mapping(model::command_table(), command));
}

}  // namespace

void command_executor(model::Agent& context, foundation::Jobs jobs) {
  try {
    log::command().info("Started execution of saved commands in db");
    // Only one command is handled per call; the next waits for a later run.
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
      // A failed run is not reported to the server; only its retry count changes.
      db_service::change_command_retry_count(*command);
      return;
    }
    const auto answer = build_send_command_result(context, true, command->id);
    log::command().info("Command result response from server {}",
                        answer ? fmt::format("status {}", answer->status) : std::string("None"));
    // Any answer, whatever its status, deletes the row.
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
  // "CommandType.None" is logged when the command carries no type.
  const std::string type =
      command.command_type ? constants::qualified(*command.command_type) : "CommandType.None";
  try {
    // A missing target becomes JSON null, which update_config_from_command refuses as not an
    // object.
    const json target = command.command_target.value_or(json());
    log::command().info("Running command type ={}, id ={}", type, command.id);
    if (command.command_type == constants::CommandType::UPDATE_CONFIG)
      return update_config_from_command(context, target, jobs);
    // Any other type counts as not carried out, so its retry count changes.
    return false;
  } catch (const std::exception& e) {
    log::error().error("Error while executing command id ={}, command_type ={} as {}", command.id,
                       type, e.what());
    return false;
  }
}

bool update_config_from_command(model::Agent& context, const json& target,
                                foundation::Jobs jobs) {
  using foundation::ConfigEdit;
  try {
    log::command().info("Updating config file of agent");
    if (!target.is_object()) throw std::invalid_argument("command target is not a JSON object");
    // A cycle above the bound refuses the whole command before anything is written: a huge
    // interval in config.ini would come back at every start.
    const auto rows = foundation::config_keys();
    for (const auto& row : rows) {
      const std::string target_key(row.target_key);
      if (!is_cycle(row) || !target.contains(target_key)) continue;
      // json_whole_number gives nothing for a non-whole value; such a value passes this check and
      // is refused by whole_number below.
      const auto value = foundation::json_whole_number(target.at(target_key));
      if (value && *value > foundation::kMaxCycleMinutes)
        throw std::invalid_argument(fmt::format("{} {} is above the largest cycle of {} minutes",
                                                row.target_key, *value,
                                                foundation::kMaxCycleMinutes));
    }

    // Every row's edit first, then one pass over config.ini. A target that lacks a required
    // cycle or holds no whole number still keeps the rows before it; a file that cannot take
    // the edits takes none of them.
    std::vector<const foundation::ConfigKey*> edited;
    std::vector<ConfigEdit> edits;
    std::exception_ptr target_fault;
    std::optional<std::string> switch_text;
    try {
      for (const auto& row : rows) {
        const std::string target_key(row.target_key);
        // A required cycle is read even when absent, so target.at throws and the fault is kept; an
        // optional absent cycle is skipped.
        if (!is_cycle(row) || (!row.target_required && !target.contains(target_key))) continue;
        const long long value = whole_number(target.at(target_key));
        edited.push_back(&row);
        // Cycle edits are made even when the value is unchanged; the edit outcome decides whether
        // anything follows.
        edits.push_back({row.section, row.key, std::to_string(value),
                         ConfigEdit::Rule::whole_number});
      }
      for (const auto& row : rows) {
        const std::string target_key(row.target_key);
        if (!is_switch(row) || !target.contains(target_key)) continue;
        const json& allow = target.at(target_key);
        // A boolean becomes "True" or "False"; any other value becomes its text.
        switch_text = allow.is_boolean() ? log::true_false(allow.get<bool>()) : text_of(allow);
        // The comparison is case-sensitive, so only the exact text "True" turns the switch on.
        const std::string flag = log::true_false(*switch_text == "True");
        // A switch already at its value adds no edit.
        if (row.get(context) == flag) continue;
        edited.push_back(&row);
        edits.push_back({row.section, row.key, flag, ConfigEdit::Rule::existing});
      }
    } catch (...) {
      // The fault waits until the edits gathered so far are written and applied; it is rethrown
      // afterwards.
      target_fault = std::current_exception();
    }

    std::vector<foundation::ConfigEditOutcome> outcomes;
    if (!edits.empty()) {
      auto done = foundation::edit_config(context, edits);
      if (!done) {
        log::error().error("Error while updating config file as {}", done.reason());
        // Name the keys that needed the write; none of the edits is in the file.
        std::string keys, all;
        for (std::size_t i = 0; i < edits.size(); ++i) {
          const std::string key(edited[i]->key);
          all += (all.empty() ? "" : ", ") + key;
          // Keys whose context value already equals the edit are left out. Example: two edits, one
          // already matching, name only the other; if every key matches, all are named.
          if (edited[i]->get(context) != edits[i].value) keys += (keys.empty() ? "" : ", ") + key;
        }
        throw std::runtime_error(
            fmt::format("{} could not be written to config.ini", keys.empty() ? all : keys));
      }
      outcomes = std::move(*done);
    }
    bool switch_told = false;
    // The switch text is logged once: at the first switch edit, or at the end if there was none.
    auto tell_switch = [&] {
      if (!switch_text || switch_told) return;
      switch_told = true;
      log::command().info("allowAgenttoDownloadFileFromInternet from Commandtarget : {}",
                          *switch_text);
    };
    // edited, edits and outcomes are read by the same index i.
    for (std::size_t i = 0; i < edits.size(); ++i) {
      const foundation::ConfigKey& row = *edited[i];
      if (is_switch(row)) tell_switch();
      foundation::log_config_edit(edits[i], outcomes[i]);
      // An unchanged value leaves the context and the schedule as they were.
      if (!outcomes[i].changed) continue;
      row.set(context, edits[i].value);
      log::command().info("Updated {} in agentcontext {}", row.label, edits[i].value);
      if (!is_cycle(row)) continue;
      // Only cycles get here, and their values came from std::to_string, so stoll parses them;
      // keys without a schedule re-register nothing.
      if (const auto schedule = foundation::schedule_of_key(jobs, row.key))
        reschedule_job(context, *schedule, std::stoll(edits[i].value), jobs);
    }
    // Edits applied above stay applied, but the command still counts as failed.
    if (target_fault) std::rethrow_exception(target_fault);
    tell_switch();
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
      // Each matching job is cleared before it is registered, so it never runs twice on the
      // schedule.
      if (job.renewal.schedule != schedule) continue;
      scheduler.clear(job.tag);
      log::command().info("{}", fmt::format(fmt::runtime(job.renewal.cleared), value));
      // With a disabled text, a value of 0 or less leaves the job cleared and unregistered.
      if (!job.renewal.disabled.empty() && value <= 0) {
        log::command().info("{}", job.renewal.disabled);
        continue;
      }
      foundation::register_job(scheduler, context, jobs, job.tag, value);
      log::command().info("{}", job.renewal.rescheduled);
      // Dependent jobs are re-registered with their own interval from the context; tags missing
      // from jobs are skipped.
      for (const auto& tag : job.renewal.renews) {
        const foundation::JobDefinition* renewed = foundation::find_job(jobs, tag);
        if (!renewed) continue;
        scheduler.clear(tag);
        foundation::register_job(scheduler, context, jobs, tag, renewed->interval(context));
      }
    }
  } catch (const std::exception& e) {
    // A throw after a clear leaves that job cleared; the error is only logged.
    log::error().error("Error while rescheduling {} as {}", name, e.what());
  }
}

}  // namespace agent::mainApp
