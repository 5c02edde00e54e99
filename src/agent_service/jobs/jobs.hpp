#pragma once
// One descriptor per job of the agent, each in its own file beside this one. The catalogue
// (job_catalogue.cpp) lists them once, in registration order.
#include "foundation/job_catalogue.hpp"

namespace agent::agent_service::jobs {

foundation::JobDefinition setup_context();
foundation::JobDefinition refresh_cycle();
foundation::JobDefinition command_executor();
foundation::JobDefinition meter_monitor();
foundation::JobDefinition meter_cycle();
foundation::JobDefinition discovery_cycle();
foundation::JobDefinition delete_tracks();
foundation::JobDefinition deployment_cycle();

}  // namespace agent::agent_service::jobs
