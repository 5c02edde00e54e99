/*
 * Builds the command executor's job descriptor: a job counted in minutes, registered whatever
 * config.ini says, on the fixed COMMAND_EXECUTOR_CYCLE.
 */
#include "agent_service/jobs/common.hpp"
#include "agent_service/jobs/jobs.hpp"
#include "foundation/constants.hpp"
#include "mainApp/command_executor_service.hpp"

namespace agent::agent_service::jobs {

// hooks is captured by reference, so it must outlive every run of the job; each run passes
// hooks.jobs to mainApp::command_executor.
foundation::JobDefinition command_executor(const mainApp::RefreshHooks& hooks) {
  return {.tag = "command_executor",
          .unit = foundation::Unit::minutes,
          .wanted = always(),
          .interval = fixed(foundation::constants::COMMAND_EXECUTOR_CYCLE),
          .run = [&hooks](model::Agent& c) { mainApp::command_executor(c, hooks.jobs); }};
}

}  // namespace agent::agent_service::jobs
