#include "agent_service/wiring.hpp"

#include <string>

#include "agent_service/jobs/jobs.hpp"
#include "agent_service/jobs/patch_scan.hpp"
#include "agent_service/mac_wiring.hpp"
#include "agent_service/patch_scan_wiring.hpp"
#include "asset/asset_config.hpp"
#include "cmdb/cmdb.hpp"
#include "foundation/db_helper/db_service.hpp"
#include "foundation/job_catalogue.hpp"
#include "mainApp/feature_hooks.hpp"
#include "metering/metering.hpp"
#include "patchService/deployment_hooks.hpp"
#include "patchService/installers.hpp"
#include "rdp/rdp_agent_config.hpp"
#include "upgrade/upgrade.hpp"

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
  catalogue.push_back(jobs::repo_file_watcher());
  catalogue.push_back(jobs::delete_tracks());
  catalogue.push_back(jobs::repo_cycle());
  catalogue.push_back(jobs::patch_cycle());
  catalogue.push_back(jobs::deployment_cycle());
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
  hooks.check_and_upgade = [](model::Agent& c) {
    upgrade::check_and_upgade(c, foundation::loggers::agent());
  };
  hooks.check_and_update_rdp_data = [](model::Agent& c) { rdp::check_and_update_rdp_data(c); };
  patchService::deployment_hooks().execute_asset_commands =
      [](foundation::loggers::Logger& log, model::Agent& c, const model::AssetConfig& row,
         double timeout_seconds, std::vector<std::string>& results) {
        return asset::execute_commands(log, c, row, timeout_seconds, results);
      };
  set_patch_scan_hooks();
  set_mac_hooks();
  // The deployment cycle downloads and installs through these.
  patchService::register_installer_steps();
}

void wire_agent() {
  fill_job_catalogue();
  set_feature_hooks();
}

}  // namespace agent::agent_service
