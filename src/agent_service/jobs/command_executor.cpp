#include "agent_service/jobs/jobs.hpp"
#include "foundation/constants.hpp"
#include "mainApp/command_executor_service.hpp"

namespace agent::agent_service::jobs {

foundation::JobDefinition command_executor() {
  return {"command_executor", foundation::Unit::minutes, [](model::Agent&) { return true; },
          [](model::Agent&) {
            return static_cast<long long>(foundation::constants::COMMAND_EXECUTOR_CYCLE);
          },
          [](model::Agent& c) { mainApp::command_executor(c); }};
}

}  // namespace agent::agent_service::jobs
