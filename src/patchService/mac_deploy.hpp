#pragma once
// macOS patch deployment: installer packages (".pkg") and disk images (".dmg") are installed,
// any file is removed with the uninstall command. Every command runs with the deployment's
// command folder as the child's working folder, at most 600 seconds, every path in it quoted.
// A command that cannot be started, runs out of time or exits non-zero is a failure.
#include <string>

#include "model/db_schema.hpp"

namespace agent::model {
class Agent;
}

namespace agent::patchService {

// Installs or removes with the file at file_path; appends the row's result texts ("SUCCESS"
// on success). False when the command folder or the file is missing, the type is neither
// dmg nor pkg (install), or the command failed.
bool deploy_mac_patch(model::Agent& context, model::Patch& row, const std::string& file_path);

// "sudo installer -pkg FILE -target /": fails on error output mentioning "error" (any case)
// and on a non-zero exit. Only on "mac", else "INCOMPATIBLE OS.".
bool install_mac_patch_pkg(model::Agent& context, model::Patch& row, const std::string& file_path);

// Runs the disk-image script on the file, judged by its exit status (the script detaches the
// image before it fails). Only on "mac", else "INCOMPATIBLE OS.".
bool install_mac_patch_dmg(model::Agent& context, model::Patch& row, const std::string& file_path);

// Longest wait for one remove command.
inline constexpr double kInstallTimeoutSeconds = 600;

}  // namespace agent::patchService
