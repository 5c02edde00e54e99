#pragma once
// The stored-command executor: runs the next stored configuration command, reports its
// result and keeps the retry count; configuration updates re-register the affected jobs.
#include "foundation/constants.hpp"
#include "foundation/job_catalogue.hpp"
#include "foundation/json_text.hpp"
#include "model/db_schema.hpp"

namespace agent::model {
class Agent;
}

namespace agent::mainApp {

// Runs the next pending stored command, if any; a changed cycle re-registers its job among
// jobs. Never throws.
void command_executor(model::Agent& context, foundation::Jobs jobs);

// True when the command was carried out (only UPDATE_CONFIG commands can be).
bool run_command(model::Agent& context, const model::Command& command, foundation::Jobs jobs);

// Applies a configuration-update target to config.ini, the context and the job schedule.
// True when every step succeeded; rows applied before a failure stay applied.
bool update_config_from_command(model::Agent& context, const foundation::json& target,
                                foundation::Jobs jobs);

// Clears the job(s) of jobs the schedule member renews and registers them anew with the
// interval.
void reschedule_job(model::Agent& context, foundation::constants::Schedules schedule,
                    long long value, foundation::Jobs jobs);

}  // namespace agent::mainApp
