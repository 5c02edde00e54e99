#pragma once
// The composition root: the calls each feature makes into other features, and the job
// catalogue, built once as values. main() builds one before any job runs; tests that drive
// whole cycles build their own.
#include "foundation/job_catalogue.hpp"
#include "mainApp/feature_hooks.hpp"
#include "patchService/deployment_hooks.hpp"
#include "patchService/patch_scan.hpp"

namespace agent::agent_service {

// The refresh hub's feature calls; its scan commands go through scan.
mainApp::RefreshHooks refresh_hooks(const patchService::ScanHooks& scan);
// The deployment cycle's calls into asset configuration, the dependency resolution and the
// Red Hat installed check.
patchService::DeploymentHooks deployment_hooks();
// The patch scan's macOS scanner.
patchService::ScanHooks scan_hooks();

// The agent's jobs in registration order; each job captures the hooks it runs with, so they
// must outlive the catalogue and every schedule it is registered on.
foundation::JobCatalogue agent_catalogue(const mainApp::RefreshHooks& refresh,
                                         const patchService::DeploymentHooks& deployment,
                                         const patchService::ScanHooks& scan);

// All of the above, kept together in one place: the jobs refer to the hooks, and the refresh
// hooks to the jobs, so it is neither copied nor moved.
struct AgentWiring {
  patchService::ScanHooks scan;
  patchService::DeploymentHooks deployment;
  mainApp::RefreshHooks refresh;
  foundation::JobCatalogue jobs;

  AgentWiring();
  AgentWiring(const AgentWiring&) = delete;
  AgentWiring& operator=(const AgentWiring&) = delete;
};

}  // namespace agent::agent_service
