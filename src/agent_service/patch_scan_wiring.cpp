#include "agent_service/patch_scan_wiring.hpp"

#include <string>

#include "centos/centos_repo_service.hpp"
#include "patchService/installers.hpp"
#include "mainApp/feature_hooks.hpp"
#include "patchService/deployment_hooks.hpp"
#include "patchService/patch_scan.hpp"
#include "patchService/rpm_version.hpp"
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
  patchService::deployment_hooks().resolve_dependency = [](model::Agent& c, model::Patch& row) {
    return centos::resolve_dependency(c, row);
  };
  centos::version_hooks().compare_packages = [](const std::string& installed,
                                                const std::string& file) {
    return patchService::compare_packages(installed, file);
  };
  patchService::installer_hooks().check_patch_version_installed =
      [](const std::string& file) { return centos::check_patch_version_installed(file); };
  centos::version_hooks().package_name = [](const std::string& package) {
    return patchService::parse_package(package).name;
  };
}

}  // namespace agent::agent_service
