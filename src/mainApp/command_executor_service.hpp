#pragma once
// The stored-command executor: runs the next stored configuration command, reports its
// result and keeps the retry count; configuration updates re-register the affected jobs.
#include "foundation/constants.hpp"
#include "foundation/json_text.hpp"
#include "model/db_schema.hpp"

namespace agent::model {
class Agent;
}

namespace agent::mainApp {

// Runs the next pending stored command, if any. Never throws.
void command_executor(model::Agent& context);

// True when the command was carried out (only UPDATE_CONFIG commands can be).
bool run_command(model::Agent& context, const model::Command& command);

// Applies a configuration-update target to config.ini, the context and the job schedule.
// True when every step succeeded; rows applied before a failure stay applied.
bool update_config_from_command(model::Agent& context, const foundation::json& target);

// Clears the job(s) of the schedule member and registers them anew with the interval.
void reschedule_job(model::Agent& context, foundation::constants::Schedules schedule,
                    long long value);

}  // namespace agent::mainApp
