/*
 * Builds the agent's cross-feature hooks and its job catalogue, and holds them together in
 * AgentWiring. The members are built in declaration order: scan first, because the refresh hooks
 * keep a reference to it. Then come deployment and refresh, which the catalogue's jobs are built
 * from. The catalogue is built last and is only then handed back to refresh.jobs. Because of these
 * references, the members must stay where they are, and changing the order of the fields in
 * wiring.hpp changes the order in which they are initialised.
 */
#include "agent_service/wiring.hpp"

#include <string>

#include "agent_service/jobs/jobs.hpp"
#include "agent_service/jobs/patch_scan.hpp"
#include "asset/asset_config.hpp"
#include "centos/centos_repo_service.hpp"
#include "cmdb/cmdb.hpp"
#include "mac/scanner.hpp"
#include "metering/metering.hpp"
#include "rdp/rdp_agent_config.hpp"
#include "redhat/redhat_repo_service.hpp"
#include "upgrade/upgrade.hpp"

namespace agent::agent_service {

mainApp::RefreshHooks refresh_hooks(const patchService::ScanHooks& scan) {
  mainApp::RefreshHooks hooks;
  // Adapts the upgrade call to the hook's shape by supplying the agent logger.
  hooks.check_and_upgade = [](model::Agent& c) {
    upgrade::check_and_upgade(c, foundation::loggers::agent());
  };
  hooks.refresh_command = patchService::refresh_command;
  // The lambda keeps a reference to scan, so the ScanHooks passed in must outlive these hooks; in
  // AgentWiring that is the scan member.
  hooks.scan_patch = [&scan](model::Agent& c, const foundation::json& command) {
    patchService::scan_patch(c, command, scan);
  };
  hooks.process_repo_sync_command = redhat::process_repo_sync_command;
  hooks.cmdb_discovery = cmdb::cmdb_discovery;
  hooks.stop_metering = metering::stop_metering;
  hooks.check_and_update_rdp_data = rdp::check_and_update_rdp_data;
  return hooks;
}

patchService::DeploymentHooks deployment_hooks() {
  patchService::DeploymentHooks hooks;
  hooks.execute_asset_commands = asset::execute_commands;
  hooks.resolve_dependency = centos::resolve_dependency;
  hooks.check_patch_version_installed = centos::check_patch_version_installed;
  return hooks;
}

patchService::ScanHooks scan_hooks() {
  patchService::ScanHooks hooks;
  // The macOS scanner needs only the agent, so the query results given to the hook are ignored.
  hooks.mac_missing_updates = [](model::Agent& c, const patchService::QueryResults&) {
    return mac::mac_missing_updates(c);
  };
  return hooks;
}

foundation::JobCatalogue agent_catalogue(const mainApp::RefreshHooks& refresh,
                                         const patchService::DeploymentHooks& deployment,
                                         const patchService::ScanHooks& scan) {
  // Registration order of the job table.
  return {jobs::setup_context(),    jobs::refresh_cycle(refresh), jobs::meter_monitor(),
          jobs::meter_cycle(),      jobs::discovery_cycle(),      jobs::command_executor(refresh),
          jobs::repo_file_watcher(), jobs::delete_tracks(),       jobs::repo_cycle(),
          jobs::patch_cycle(scan),  jobs::deployment_cycle(deployment)};
}

AgentWiring::AgentWiring()
    : scan(scan_hooks()),
      deployment(deployment_hooks()),
      refresh(refresh_hooks(scan)),
      jobs(agent_catalogue(refresh, deployment, scan)) {
  // Set after the catalogue exists, because the catalogue itself was built from refresh.
  refresh.jobs = jobs;
}

}  // namespace agent::agent_service
