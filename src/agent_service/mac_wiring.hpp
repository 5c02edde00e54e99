#pragma once
// The calls the macOS code takes from the deployment module (mac_wiring.cpp).
namespace agent::agent_service {

// Sets mac::mac_hooks().
void set_mac_hooks();

}  // namespace agent::agent_service
