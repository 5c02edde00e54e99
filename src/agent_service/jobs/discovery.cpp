// CMDB discovery on its own cycle.
#include "agent_service/jobs/common.hpp"
#include "agent_service/jobs/jobs.hpp"
#include "cmdb/cmdb.hpp"

namespace agent::agent_service::jobs {

// The interval comes from discovery_cycle through cycle_of, so an unusable value throws
// CycleValueError when the job is registered; the renewal row gives the schedule and the two log
// lines used when the cycle is registered anew.
foundation::JobDefinition discovery_cycle() {
  // The one key serves as the job's config row and as its interval source.
  constexpr const char* key = "discovery_cycle";
  return {.tag = "discovery_cycle",
          .unit = foundation::Unit::minutes,
          .config_key = key,
          .wanted = always(),
          .interval = cycle_of(key),
          .run = [](model::Agent& c) { cmdb::cmdb_discovery(c); },
          .renewal = {.schedule = foundation::constants::Schedules::DISCOVERY_CYCLE,
                      .cleared = "Cleared the discovery job, rescheduling it with {} minutes",
                      .rescheduled = "Rescheduled discovery cycle job"}};
}

}  // namespace agent::agent_service::jobs
