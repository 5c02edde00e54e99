/*
 * Fills the hook tables with lambdas that forward their arguments unchanged. The refresh cycle's
 * scan, refresh and repo-sync hooks go to patchService and redhat; the deployment and installer
 * hooks go to centos.
 */
#include "agent_service/patch_scan_wiring.hpp"

#include <string>

#include "centos/centos_repo_service.hpp"
#include "patchService/installers.hpp"
#include "mainApp/feature_hooks.hpp"
#include "patchService/deployment_hooks.hpp"
#include "patchService/patch_scan.hpp"
#include "redhat/redhat_repo_service.hpp"

namespace agent::agent_service {

void set_patch_scan_hooks() {
  mainApp::FeatureHooks& hooks = mainApp::feature_hooks();
  hooks.scan_patch = [](model::Agent& c, const foundation::json& command) {
    patchService::scan_patch(c, command);
  };
  hooks.refresh_command = [](model::Agent& c, const foundation::json& command) {
    patchService::refresh_command(c, command);
  };
  hooks.process_repo_sync_command = [](model::Agent& c, const foundation::json& command) {
    redhat::process_repo_sync_command(c, command);
  };
  // These two hooks sit in the patch service's own deployment and installer tables, not in
  // mainApp::feature_hooks().
  patchService::deployment_hooks().resolve_dependency = [](model::Agent& c, model::Patch& row) {
    return centos::resolve_dependency(c, row);
  };
  patchService::installer_hooks().check_patch_version_installed =
      [](const std::string& file) { return centos::check_patch_version_installed(file); };
}

}  // namespace agent::agent_service
