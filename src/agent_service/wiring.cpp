#include "agent_service/wiring.hpp"

#include "agent_service/jobs/jobs.hpp"
#include "foundation/job_catalogue.hpp"
#include "mainApp/feature_hooks.hpp"

namespace agent::agent_service {

void fill_job_catalogue() {
  auto& catalogue = foundation::job_catalogue();
  catalogue.clear();
  // Registration order of the job table.
  catalogue.push_back(jobs::setup_context());
  catalogue.push_back(jobs::refresh_cycle());
  // meter_monitor, meter_cycle, discovery_cycle
  catalogue.push_back(jobs::command_executor());
  // repo_file_watcher, delete_tracks, repo_cycle, patch_cycle, deployment_cycle
}

void set_feature_hooks() {
  mainApp::FeatureHooks& hooks = mainApp::feature_hooks();
  hooks = {};
}

void wire_agent() {
  fill_job_catalogue();
  set_feature_hooks();
}

}  // namespace agent::agent_service
