// The deployment cycle, every DEPLOYMENT_CYCLE seconds whatever config.ini says; a change of
// the patch cycle registers it anew (the patch cycle's descriptor renews it).
#include "agent_service/jobs/common.hpp"
#include "agent_service/jobs/jobs.hpp"
#include "foundation/constants.hpp"
#include "patchService/Deployment.hpp"

namespace agent::agent_service::jobs {

foundation::JobDefinition deployment_cycle(const patchService::DeploymentHooks& hooks) {
  return {.tag = "deployment_cycle",
          .unit = foundation::Unit::seconds,
          .wanted = always(),
          .interval = fixed(foundation::constants::DEPLOYMENT_CYCLE),
          .run = [&hooks](model::Agent& c) { patchService::deployment_service(c, hooks); }};
}

}  // namespace agent::agent_service::jobs
