// The re-read of config.ini and the refresh cycle share one interval and are registered one
// after the other, so every periodic refresh follows a re-read.
#include "agent_service/jobs/common.hpp"
#include "agent_service/jobs/jobs.hpp"
#include "discovery/payload_builder.hpp"
#include "foundation/config.hpp"
#include "mainApp/command_manager.hpp"
#include "model/agent.hpp"

namespace agent::agent_service::jobs {

foundation::JobDefinition setup_context() {
  return {"setup_context", foundation::Unit::minutes,
          [](model::Agent& c) { return has_text(c.refreshcycle()); },
          [](model::Agent& c) { return cycle_value(c.refreshcycle(), "refresh_cycle"); },
          [](model::Agent& c) {
            foundation::setup_context_from_config(c);
            discovery::gather_host_facts(c);
          }};
}

foundation::JobDefinition refresh_cycle() {
  return {"refresh_cycle", foundation::Unit::minutes,
          [](model::Agent& c) { return has_text(c.refreshcycle()); },
          [](model::Agent& c) { return cycle_value(c.refreshcycle(), "refresh_cycle"); },
          [](model::Agent& c) { mainApp::start_command_manager(c); }};
}

}  // namespace agent::agent_service::jobs
