/*
 * Fills the macOS hook table with calls into the deployment module, so the macOS code reaches
 * those calls through mac::mac_hooks().
 */
#include "agent_service/mac_wiring.hpp"

#include <string>

#include "mac/mac_hooks.hpp"
#include "patchService/Deployment.hpp"
#include "patchService/linux_deploy.hpp"
#include "patchService/package_deploy.hpp"

namespace agent::agent_service {

void set_mac_hooks() {
  mac::MacHooks& hooks = mac::mac_hooks();
  // Reset first, so a hook not assigned below is left empty and keeps no earlier value.
  hooks = {};
  hooks.add_result = [](model::Deployment& row, const std::string& text) {
    patchService::add_result(row, text);
  };
  hooks.uninstall_command = [](const model::Agent& c, const std::string& file_path) {
    return patchService::get_uninstall_command(c, file_path);
  };
  hooks.console_user = [] { return patchService::get_current_user_mac(); };
  hooks.prepare_dmg_installer = [](const model::Agent& c) {
    return patchService::prepare_dmg_installer(c);
  };
}

}  // namespace agent::agent_service
