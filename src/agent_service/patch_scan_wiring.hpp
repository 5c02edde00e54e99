#pragma once
// The calls the patch scan, the repository sync and the dependency resolution take from other
// features, and the ones they answer (patch_scan_wiring.cpp).
namespace agent::agent_service {

// Sets the refresh cycle's scan_patch, refresh_command and process_repo_sync_command hooks,
// the deployment cycle's resolve_dependency hook and the RPM ordering of the dependency
// resolution. Call after the refresh hooks were reset.
void set_patch_scan_hooks();

}  // namespace agent::agent_service
