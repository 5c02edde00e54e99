#pragma once
// The calls the macOS code takes from the deployment module, and the macOS installers and
// scanner handed to the deployment cycle and the patch scan (mac_wiring.cpp).
namespace agent::agent_service {

// Sets mac::mac_hooks(), the deployment cycle's deploy_mac_patch and upgrade_mac_os hooks and
// the patch scan's mac_missing_updates hook.
void set_mac_hooks();

}  // namespace agent::agent_service
