// CMDB discovery on its own cycle.
#include "agent_service/jobs/common.hpp"
#include "agent_service/jobs/jobs.hpp"
#include "cmdb/cmdb.hpp"
#include "model/agent.hpp"

namespace agent::agent_service::jobs {

foundation::JobDefinition discovery_cycle() {
  return {"discovery_cycle", foundation::Unit::minutes, [](model::Agent&) { return true; },
          [](model::Agent& c) { return cycle_value(c.discoverycycle(), "discovery_cycle"); },
          [](model::Agent& c) { cmdb::cmdb_discovery(c); }};
}

}  // namespace agent::agent_service::jobs
