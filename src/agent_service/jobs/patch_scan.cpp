// The patch scan cycle, the repository sync cycle and the subscription key watcher.
#include "agent_service/jobs/common.hpp"
#include "agent_service/jobs/patch_scan.hpp"
#include "foundation/constants.hpp"
#include "model/agent.hpp"
#include "patchService/patch_scan.hpp"
#include "redhat/redhat_repo_service.hpp"

namespace agent::agent_service::jobs {

// Every minute, on Red Hat Enterprise Linux only: the watcher syncs when the key changes.
foundation::JobDefinition repo_file_watcher() {
  return {"repo_file_watcher", foundation::Unit::minutes,
          [](model::Agent& c) {
            return c.osplatform() ==
                   foundation::constants::value(foundation::constants::OsPlatform::UNIX_RED_HAT);
          },
          [](model::Agent&) {
            return static_cast<long long>(foundation::constants::COMMAND_EXECUTOR_CYCLE);
          },
          [](model::Agent& c) { redhat::file_watcher(c); }};
}

foundation::JobDefinition repo_cycle() {
  return {"repo_cycle", foundation::Unit::minutes,
          [](model::Agent& c) { return above_zero(c.repo_cycle(), "repo_cycle"); },
          [](model::Agent& c) { return cycle_value(c.repo_cycle(), "repo_cycle"); },
          [](model::Agent& c) { redhat::repo_cycle_job(c); }};
}

foundation::JobDefinition patch_cycle() {
  return {"patch_cycle", foundation::Unit::minutes,
          [](model::Agent& c) { return above_zero(c.patch_cycle(), "patch_cycle"); },
          [](model::Agent& c) { return cycle_value(c.patch_cycle(), "patch_cycle"); },
          [](model::Agent& c) { patchService::execute_patch_cycle(c); }};
}

}  // namespace agent::agent_service::jobs
