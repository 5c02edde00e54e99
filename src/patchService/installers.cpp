// The downloads and installers of this folder, handed to the deployment cycle.
#include "patchService/installers.hpp"

#include "patchService/Deployment.hpp"
#include "patchService/downloads.hpp"

namespace agent::patchService {

void register_installer_steps() {
  InstallerSteps& steps = installer_steps();
  steps.download = download;
  steps.download_package_files = download_package_files;
  steps.get_pkg_result = get_pkg_result;
  steps.deploy_linux_patch = deploy_linux_patch;
  steps.deploy_package = deploy_package;
  steps.post_process_for_kernel_patches = post_process_for_kernel_patches;
}

}  // namespace agent::patchService
