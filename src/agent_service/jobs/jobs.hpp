#pragma once
// One descriptor per job of the agent, each in its own file beside this one; a job takes the
// hooks it runs with. agent_catalogue() (wiring.cpp) lists them once, in registration order.
#include "foundation/job_catalogue.hpp"
#include "mainApp/feature_hooks.hpp"
#include "patchService/deployment_hooks.hpp"

namespace agent::agent_service::jobs {

foundation::JobDefinition setup_context();
foundation::JobDefinition refresh_cycle(const mainApp::RefreshHooks& hooks);
// Re-registers changed cycles among hooks.jobs, read when the job runs.
foundation::JobDefinition command_executor(const mainApp::RefreshHooks& hooks);
foundation::JobDefinition meter_monitor();
foundation::JobDefinition meter_cycle();
foundation::JobDefinition discovery_cycle();
foundation::JobDefinition delete_tracks();
foundation::JobDefinition deployment_cycle(const patchService::DeploymentHooks& hooks);
// Waits for a deployment pass under way to end and ends its thread; the job loop calls it
// as it ends, so no pass outlives the loop.
void finish_deployment_cycle();

}  // namespace agent::agent_service::jobs
