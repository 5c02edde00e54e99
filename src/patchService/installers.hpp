#pragma once
// The install entry points the deployment cycle calls.
//
// Every command runs with the deployment's command folder as the child's working folder and
// with a time-out: the row's timeout minutes for the patch install command, 600 s for every
// other installer. Every file name, package name and path put into a command line is quoted
// with shell_quote; the server's own command lines run as given. A command that cannot be
// started, or that a shell answers with status 126 or 127, is a failure.
#include <functional>
#include <optional>
#include <string>

#include "model/db_schema.hpp"
#include "patchService/deployment_hooks.hpp"

namespace agent::model {
class Agent;
}

namespace agent::patchService {

// Installs (or removes) the Linux patch whose first file is file_path; appends its result
// texts. On the Red Hat family, installed_version tells whether the package is in place. A
// missing command folder throws to the caller.
bool deploy_linux_patch(model::Agent& context, model::Patch& row, const std::string& file_path,
                        const InstalledVersionCheck& installed_version);

// After an acknowledged patch whose folder holds a kernel, firmware or microcode package:
// rebuilds the initial RAM disks and the boot loader configuration. Only logs.
bool post_process_for_kernel_patches(model::Agent& context, model::Patch& row);

// Installs (or removes) a package file by its type; appends its result texts.
bool deploy_package(model::Agent& context, model::Package& row, const std::string& file_path);

// Whether the install with the file at path is in place, for an install the agent was killed
// during (appending "SUCCESS." when it is); nothing where the file or platform has no check.
std::optional<bool> installed_check(model::Agent& context, model::Deployment& row,
                                    const std::string& path,
                                    const InstalledVersionCheck& installed_version);

}  // namespace agent::patchService
