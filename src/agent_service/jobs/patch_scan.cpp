// The patch scan cycle, the repository sync cycle and the subscription key watcher.
#include "agent_service/jobs/common.hpp"
#include "agent_service/jobs/patch_scan.hpp"
#include "foundation/constants.hpp"
#include "model/agent.hpp"
#include "patchService/patch_scan.hpp"
#include "redhat/redhat_repo_service.hpp"

namespace agent::agent_service::jobs {

using foundation::constants::Schedules;

// Every minute, on Red Hat Enterprise Linux only: the watcher syncs when the key changes.
foundation::JobDefinition repo_file_watcher() {
  return {.tag = "repo_file_watcher",
          .unit = foundation::Unit::minutes,
          .wanted =
              [](model::Agent& c) {
                return c.osplatform() == foundation::constants::value(
                                             foundation::constants::OsPlatform::UNIX_RED_HAT);
              },
          .interval = fixed(foundation::constants::COMMAND_EXECUTOR_CYCLE),
          .run = [](model::Agent& c) { redhat::file_watcher(c); }};
}

foundation::JobDefinition repo_cycle() {
  constexpr const char* key = "repo_cycle";
  return {.tag = "repo_cycle",
          .unit = foundation::Unit::minutes,
          .config_key = key,
          .wanted = when_above_zero(key),
          .interval = cycle_of(key),
          .run = [](model::Agent& c) { redhat::repo_cycle_job(c); },
          .renewal = {.schedule = Schedules::REPO_CYCLE,
                      .cleared = "Cleared the repo_cycle job, rescheduling it with {} minutes",
                      .rescheduled = "Rescheduled repo_cycle job",
                      .disabled = "Repo cycle execution is disable."}};
}

// A patch cycle turned on again also registers the deployment cycle anew; turned off, the
// deployment cycle keeps running.
foundation::JobDefinition patch_cycle(const patchService::ScanHooks& hooks) {
  constexpr const char* key = "patch_cycle";
  return {.tag = "patch_cycle",
          .unit = foundation::Unit::minutes,
          .config_key = key,
          .wanted = when_above_zero(key),
          .interval = cycle_of(key),
          .run = [&hooks](model::Agent& c) { patchService::execute_patch_cycle(c, hooks); },
          .renewal = {.schedule = Schedules::PATCH_CYCLE,
                      .cleared = "Cleared the patch_cycle job, rescheduling it with {} minutes",
                      .rescheduled = "Rescheduled patch_cycle job",
                      .disabled = "Patch cycle execution is disable.",
                      .renews = {"deployment_cycle"}}};
}

}  // namespace agent::agent_service::jobs
