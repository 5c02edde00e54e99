// Usage sampling, the usage report and the clean-up of reported tracks.
#include "agent_service/jobs/common.hpp"
#include "agent_service/jobs/jobs.hpp"
#include "metering/metering.hpp"

namespace agent::agent_service::jobs {

using foundation::constants::Schedules;

// Samples application usage on the metermonitor_cycle interval, in minutes. The job is always
// wanted, so an unusable cycle value throws CycleValueError from cycle_of; it is never quietly
// left unregistered.
foundation::JobDefinition meter_monitor() {
  constexpr const char* key = "metermonitor_cycle";
  return {.tag = "meter_monitor",
          .unit = foundation::Unit::minutes,
          .config_key = key,
          .wanted = always(),
          .interval = cycle_of(key),
          .run = [](model::Agent& c) { metering::meter_applications(c); },
          .renewal = {.schedule = Schedules::METER_MONITOR_CYCLE,
                      .cleared = "Cleared the meter_monitor job, rescheduling it with {} minutes",
                      .rescheduled = "Rescheduled meter_monitor cycle job"}};
}

// One minute more than configured at start-up; a changed cycle is registered as sent.
foundation::JobDefinition meter_cycle() {
  // cycle_of adds the extra 1 to the configured value, so meterdata_cycle = 15 registers the job
  // every 16 minutes.
  constexpr const char* key = "meterdata_cycle";
  // The tag meter_cycle differs from the key meterdata_cycle and from the log lines' meter_data;
  // each of the three is matched where it is used.
  return {.tag = "meter_cycle",
          .unit = foundation::Unit::minutes,
          .config_key = key,
          .wanted = always(),
          .interval = cycle_of(key, 1),
          .run = [](model::Agent& c) { metering::send_metered_data(c); },
          .renewal = {.schedule = Schedules::METER_DATA_CYCLE,
                      .cleared = "Cleared the meter_data job, rescheduling it with {} minutes",
                      .rescheduled = "Rescheduled meter_data cycle job"}};
}

// Has no config key and no renewal row, so it runs every 300 minutes whatever config.ini holds;
// its run ignores the context.
foundation::JobDefinition delete_tracks() {
  return {.tag = "delete_tracks",
          .unit = foundation::Unit::minutes,
          .wanted = always(),
          .interval = fixed(300),
          .run = [](model::Agent&) { metering::delete_archived_tracks(); }};
}

}  // namespace agent::agent_service::jobs
