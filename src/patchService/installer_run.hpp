#pragma once
// One installer command line run and judged, for the package and macOS installers. It runs
// through the shell in the given folder, in its own process group, at most
// INSTALL_TIMEOUT_SECONDS; its failures go to the row's result list.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/process.hpp"
#include "model/db_schema.hpp"

namespace agent::patchService {

// The finished run, or nothing (its failure on the row) when the command could not start,
// ran out of time or the agent stopped meanwhile (the installer is left to finish). The
// command reads the paths and names it needs from environment (NAME, value).
std::optional<foundation::ProcessResult> start_installer(
    model::Deployment& row, const std::string& command, const std::string& folder,
    const char* kind, const std::vector<std::pair<std::string, std::string>>& environment = {});

// start_installer, then judged: error output that mentions "error" fails, so does a shell
// refusal (126, 127) and, with judge_exit, any non-zero exit.
bool run_installer(model::Deployment& row, const std::string& command, const std::string& folder,
                   const char* kind, bool judge_exit,
                   const std::vector<std::pair<std::string, std::string>>& environment = {});

}  // namespace agent::patchService
