// macOS patch deployment by file type.
#include "patchService/mac_deploy.hpp"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "foundation/archives.hpp"
#include "foundation/files.hpp"
#include "foundation/ascii.hpp"
#include "discovery/platform_groups.hpp"
#include "foundation/constants.hpp"
#include "foundation/json_text.hpp"
#include "foundation/loggers.hpp"
#include "foundation/process.hpp"
#include "model/agent.hpp"
#include "patchService/Deployment.hpp"
#include "patchService/installer_run.hpp"
#include "patchService/linux_deploy.hpp"
#include "patchService/package_deploy.hpp"

namespace agent::patchService {
namespace {

namespace c = foundation::constants;
namespace fs = std::filesystem;
using foundation::loggers::deployment;
using foundation::loggers::error;

using discovery::is_mac;

// The extension of the file's own name, lower-cased; empty without a ".".
std::string extension_of(const std::string& path) {
  // Only the last path element is searched, so a dot in a folder name never counts, and the last
  // dot wins: "/tmp/v1.2/Tool.PKG" gives "pkg", "x.tar.gz" gives "gz", and a name ending in "."
  // gives an empty extension.
  const std::string name = fs::path(path).filename().string();
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : foundation::ascii::lower(name.substr(dot + 1));
}

// Everything before the last "/": "/opt/p/a.pkg" gives "/opt/p", a bare name gives ".", and
// "/a.pkg" gives an empty string.
std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Removes the file with the platform's uninstall command, run in the command folder with that
// command's own environment for at most kInstallTimeoutSeconds. A missing or empty command throws,
// and deploy_mac_patch's catch turns that into false with no result text. A non-zero status
// appends the exit-code text.
bool remove_with_command(model::Agent& context, model::Patch& row, const std::string& file_path,
                         const std::string& folder) {
  const auto command = get_uninstall_command(context, file_path);
  if (!command || command->text.empty())
    throw std::runtime_error("no uninstall command on this platform");
  deployment().info("Executing command : {} ", command->text);
  deployment().info("Files : {}", foundation::to_json_text(foundation::json(foundation::regular_file_names(folder))));
  const auto result = run_install(command->text, folder, kInstallTimeoutSeconds, command->environment);
  if (result.status != 0) {
    error().error("something went wrong while {} returncode {}.", action_text(row),
                  result.status);
    add_result(row, fmt::format("Process exited with exit code : {}", result.status));
    return false;
  }
  deployment().info("{} successfully", action_text(row));
  add_result(row, "SUCCESS");
  return true;
}

}  // namespace

bool install_mac_patch_pkg(model::Agent& context, model::Patch& row, const std::string& file_path) {
  // The OS check comes first, so on another platform nothing runs. The path reaches the shell only
  // as PKGPATH's value, and the command runs in the file's own folder.
  if (!is_mac(context)) return failed(row, "INCOMPATIBLE OS.");
  // The installer exits non-zero when it refused or failed, whatever it printed.
  return run_installer(row, "sudo installer -pkg \"${PKGPATH}\" -target /", folder_of(file_path),
                       "pkg", true, {{"PKGPATH", file_path}});
}

bool install_mac_patch_dmg(model::Agent& context, model::Patch& row, const std::string& file_path) {
  if (!is_mac(context)) return failed(row, "INCOMPATIBLE OS.");
  std::string script;
  // prepare_dmg_installer rewrites the script under the agent home whenever its text differs from
  // the built-in one. A write failure is put on the row instead of being thrown.
  try {
    script = prepare_dmg_installer(context);
  } catch (const std::exception& e) {
    error().error("Error while writing the disk-image script as {}", e.what());
    return failed(row, "Disk image installer could not be written.");
  }
  // No user argument follows, so the script's "$2" is empty and any application on the image is
  // copied to the machine-wide Applications folder.
  auto result = start_installer(row, "sudo sh \"${PKGSCRIPT}\" \"${PKGPATH}\"", folder_of(file_path),
                                "dmg", {{"PKGSCRIPT", script}, {"PKGPATH", file_path}});
  // An empty result returns false at once, and this function adds no row text for it.
  if (!result) return false;
  if (result->status != 0) {
    // The script's trace on standard error tells which step failed.
    error().error("Disk image install failed with status {} : {}", result->status, result->err);
    return failed(row, fmt::format("Process exited with exit code : {}", result->status));
  }
  return true;
}

// The checks run in this order: the command folder must be a real directory (a link to one fails),
// the file must exist, and it must pass installer_file_problem. Only then does the action choose
// the route. Every throw ends in the catch below as false with only a log line. Refused files and
// failed commands also leave a result text on the row.
bool deploy_mac_patch(model::Agent& context, model::Patch& row, const std::string& file_path) {
  try {
    deployment().info("file name to check for install {}", file_path);
    const std::string folder = c::get_patch_dir(context, row.command_id);
    if (!fs::is_directory(fs::symlink_status(folder)))
      throw std::runtime_error("command folder " + folder + " does not exist");
    const std::string line(59, '=');
    deployment().info("{}", line);
    deployment().info(" Current Dir : {}", folder);
    deployment().info("{}", line);
    if (!fs::exists(fs::symlink_status(file_path)))
      throw std::runtime_error("file " + file_path + " does not exist");
    // The installers open only a regular file inside the command folder, never through a link.
    if (auto why = foundation::installer_file_problem(folder, file_path))
      return failed(row, "Installer file refused: " + *why + ".");

    // A row without an action installs. Removal is decided before the extension is looked at, so a
    // file of any type may be removed.
    if (row.deploymentAction.value_or(c::DeployAction::INSTALL) == c::DeployAction::UNINSTALL)
      return remove_with_command(context, row, file_path, folder);

    // Only "dmg" and "pkg" install here. For example, "setup.zip" throws with its type named.
    const std::string ext = extension_of(file_path);
    bool ok;
    if (ext == "dmg")
      ok = install_mac_patch_dmg(context, row, file_path);
    else if (ext == "pkg")
      ok = install_mac_patch_pkg(context, row, file_path);
    else
      throw std::runtime_error("no installer for file type '" + ext + "'");
    if (!ok) return false;
    deployment().info("{} successfully", action_text(row));
    add_result(row, "SUCCESS");
    return true;
  } catch (const std::exception& e) {
    deployment().error("Failed to deploy mac patch  as {}", e.what());
    return false;
  }
}

}  // namespace agent::patchService
