// The deployment cycle, every DEPLOYMENT_CYCLE seconds whatever config.ini says; a change of
// the patch cycle registers it anew.
#include "agent_service/jobs/jobs.hpp"
#include "foundation/constants.hpp"
#include "patchService/Deployment.hpp"

namespace agent::agent_service::jobs {

foundation::JobDefinition deployment_cycle() {
  return {"deployment_cycle", foundation::Unit::seconds, [](model::Agent&) { return true; },
          [](model::Agent&) {
            return static_cast<long long>(foundation::constants::DEPLOYMENT_CYCLE);
          },
          [](model::Agent& c) { patchService::deployment_service(c); }};
}

}  // namespace agent::agent_service::jobs
