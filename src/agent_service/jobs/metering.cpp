// Usage sampling, the usage report and the clean-up of reported tracks.
#include "agent_service/jobs/common.hpp"
#include "agent_service/jobs/jobs.hpp"
#include "metering/metering.hpp"
#include "model/agent.hpp"

namespace agent::agent_service::jobs {

foundation::JobDefinition meter_monitor() {
  return {"meter_monitor", foundation::Unit::minutes, [](model::Agent&) { return true; },
          [](model::Agent& c) { return cycle_value(c.metermonitor(), "metermonitor_cycle"); },
          [](model::Agent& c) { metering::meter_applications(c); }};
}

// One minute more than configured at start-up; a changed cycle is registered as sent.
foundation::JobDefinition meter_cycle() {
  return {"meter_cycle", foundation::Unit::minutes, [](model::Agent&) { return true; },
          [](model::Agent& c) { return cycle_value(c.metercycle(), "meterdata_cycle") + 1; },
          [](model::Agent& c) { metering::send_metered_data(c); }};
}

foundation::JobDefinition delete_tracks() {
  return {"delete_tracks", foundation::Unit::minutes, [](model::Agent&) { return true; },
          [](model::Agent&) { return 300LL; },
          [](model::Agent&) { metering::delete_archived_tracks(); }};
}

}  // namespace agent::agent_service::jobs
