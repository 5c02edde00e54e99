#include "agent_service/wiring.hpp"

#include <string>

#include "agent_service/jobs/jobs.hpp"
#include "cmdb/cmdb.hpp"
#include "foundation/db_helper/db_service.hpp"
#include "foundation/job_catalogue.hpp"
#include "mainApp/feature_hooks.hpp"
#include "metering/metering.hpp"

namespace agent::agent_service {

void fill_job_catalogue() {
  auto& catalogue = foundation::job_catalogue();
  catalogue.clear();
  // Registration order of the job table.
  catalogue.push_back(jobs::setup_context());
  catalogue.push_back(jobs::refresh_cycle());
  catalogue.push_back(jobs::meter_monitor());
  catalogue.push_back(jobs::meter_cycle());
  catalogue.push_back(jobs::discovery_cycle());
  catalogue.push_back(jobs::command_executor());
  // repo_file_watcher
  catalogue.push_back(jobs::delete_tracks());
  // repo_cycle, patch_cycle, deployment_cycle
}

void set_feature_hooks() {
  mainApp::FeatureHooks& hooks = mainApp::feature_hooks();
  hooks = {};
  hooks.cmdb_discovery = [](model::Agent& c) { return cmdb::cmdb_discovery(c); };
  hooks.stop_metering = [](model::Agent& c, const std::string& name) {
    metering::stop_metering(c, name);
  };
  foundation::db_service::set_add_app_meter_hook(
      [](const std::string& name) { metering::add_app_meter(name); });
}

void wire_agent() {
  fill_job_catalogue();
  set_feature_hooks();
}

}  // namespace agent::agent_service
