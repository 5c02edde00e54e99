#pragma once
// Names of the running processes, the way process tables show them. Start-up keeps a
// snapshot; metering samples them on its cycle.
#include <string>
#include <vector>

namespace agent::foundation {

// Lower-cased names of the running processes, from system_path("/proc"). Processes that end
// during the walk or whose name cannot be read are skipped.
std::vector<std::string> running_process_names();

// Appends running_process_names() to constants::currently_running_apps.
void snapshot_running_apps();

}  // namespace agent::foundation
