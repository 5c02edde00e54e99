#pragma once
// Job descriptors of the patch scan and the RHEL repository sync (jobs/patch_scan.cpp).
#include "foundation/job_catalogue.hpp"
#include "patchService/patch_scan.hpp"

namespace agent::agent_service::jobs {

foundation::JobDefinition repo_file_watcher();
foundation::JobDefinition repo_cycle();
foundation::JobDefinition patch_cycle(const patchService::ScanHooks& hooks);

}  // namespace agent::agent_service::jobs
