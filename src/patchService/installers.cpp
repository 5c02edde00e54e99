// The downloads and installers of this folder, handed to the deployment cycle.
#include "patchService/installers.hpp"

#include <filesystem>

#include "foundation/ascii.hpp"
#include "foundation/process.hpp"
#include "model/agent.hpp"
#include "patchService/Deployment.hpp"
#include "patchService/downloads.hpp"
#include "patchService/linux_deploy.hpp"

namespace agent::patchService {
namespace {

namespace c = foundation::constants;

// Whether the package of an .rpm file is installed at exactly its version and release.
std::optional<bool> rpm_file_installed(const std::string& path) {
  // Both rpm queries below share this 60-second limit.
  foundation::ProcessOptions options;
  options.timeout_seconds = 60;
  // Reads the package header of the file itself (-p) and prints name-version-release.arch; "--"
  // keeps a path that starts with "-" from being read as an option.
  auto nevra = foundation::run_argv(
      {"rpm", "-q", "-p", "--qf", "%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}", "--", path}, options);
  // Any failure to read the file gives nothing ("cannot tell"), not false. An answer that starts
  // with "-" is refused because it goes back to rpm as an argument.
  if (!nevra || nevra->timed_out || nevra->status != 0 || nevra->out.empty() ||
      nevra->out.starts_with("-"))
    return std::nullopt;
  // rpm -q on the exact name-version-release.arch exits 0 only for that exact build, so a newer
  // installed build gives false.
  auto query = foundation::run_argv({"rpm", "-q", "--", nevra->out}, options);
  if (!query || query->timed_out) return std::nullopt;
  return query->status == 0;
}

// The installed check of an install the agent was killed during.
std::optional<bool> installed_check(model::Agent& context, Deployment& row,
                                    const std::string& path,
                                    const InstalledVersionCheck& installed_version) {
  // A row with no action counts as an install. Removals have no check.
  if (row.deploymentAction.value_or(c::DeployAction::INSTALL) != c::DeployAction::INSTALL)
    return std::nullopt;
  // Patches use the patch installed check with after_install set, so a hit appends "SUCCESS.".
  if (row.kind == model::DeploymentKind::PATCH) {
    if (!is_debian_family(context) && !is_red_hat_family(context)) return std::nullopt;
    return check_for_installed(context, row, path, installed_version, true);
  }
  // The extension is lower-cased, so ".DEB" matches as well.
  const std::string ext =
      foundation::ascii::lower(std::filesystem::path(path).extension().string());
  if (ext == ".deb" && is_debian_family(context)) {
    // check_version_installed gives 1, 0, -1 or -2, and any negative is false. An installed 1.2
    // against a 1.1 file gives 1, so true.
    if (check_version_installed(path) < 0) return false;
    add_result(row, "SUCCESS.");
    return true;
  }
  if (ext == ".rpm" && (is_red_hat_family(context) || is_suse_family(context))) {
    auto installed = rpm_file_installed(path);
    // Only a definite true appends a result. False and nothing are returned unchanged.
    if (installed == true) add_result(row, "SUCCESS.");
    return installed;
  }
  return std::nullopt;
}

}  // namespace

// Writes each entry point into the table that installer_steps() returns, and the deployment cycle
// reaches them through it. installed_check here is this file's local one.
void register_installer_steps() {
  InstallerSteps& steps = installer_steps();
  steps.download = download;
  steps.download_package_files = download_package_files;
  steps.get_pkg_result = get_pkg_result;
  steps.deploy_linux_patch = deploy_linux_patch;
  steps.deploy_package = deploy_package;
  steps.post_process_for_kernel_patches = post_process_for_kernel_patches;
  steps.installed_check = installed_check;
}

}  // namespace agent::patchService
