// The re-read of config.ini and the refresh cycle share one interval and are registered one
// after the other, so every periodic refresh follows a re-read; an update of the refresh
// cycle renews both, in this order.
#include "agent_service/jobs/common.hpp"
#include "agent_service/jobs/jobs.hpp"
#include "discovery/payload_builder.hpp"
#include "foundation/config.hpp"
#include "mainApp/command_manager.hpp"

namespace agent::agent_service::jobs {

constexpr const char* kRefreshKey = "refresh_cycle";

foundation::JobDefinition setup_context() {
  return {.tag = "setup_context",
          .unit = foundation::Unit::minutes,
          .config_key = kRefreshKey,
          .wanted = when_set(kRefreshKey),
          .interval = cycle_of(kRefreshKey),
          .run =
              [](model::Agent& c) {
                foundation::setup_context_from_config(c);
                discovery::gather_host_facts(c);
              },
          .renewal = {.schedule = foundation::constants::Schedules::REFRESH_CYCLE,
                      .cleared = "Cleared the setup context job, rescheduling it with {} minutes",
                      .rescheduled = "Rescheduled setup context job"}};
}

foundation::JobDefinition refresh_cycle(const mainApp::RefreshHooks& hooks) {
  return {.tag = "refresh_cycle",
          .unit = foundation::Unit::minutes,
          .config_key = kRefreshKey,
          .wanted = when_set(kRefreshKey),
          .interval = cycle_of(kRefreshKey),
          .run = [&hooks](model::Agent& c) { mainApp::start_command_manager(c, hooks); },
          .renewal = {.schedule = foundation::constants::Schedules::REFRESH_CYCLE,
                      .cleared = "Cleared the refresh cycle job, rescheduling it with {} minutes",
                      .rescheduled = "Rescheduled refresh cycle job"}};
}

}  // namespace agent::agent_service::jobs
