// macOS patch deployment by file type.
#include "mac/mac_deploy.hpp"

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
#include "mac/mac_hooks.hpp"
#include "model/agent.hpp"

namespace agent::mac {
namespace {

namespace c = foundation::constants;
namespace fs = std::filesystem;
using foundation::shell_quote;
using foundation::loggers::deployment;
using foundation::loggers::error;

using discovery::is_mac;

// A row without an action is described as an install.
std::string action_text(const model::Deployment& row) {
  return c::qualified(row.deploymentAction.value_or(c::DeployAction::INSTALL));
}

void add_result(model::Deployment& row, const std::string& text) {
  // The result hook is optional; when it is unset, results are only logged and never reach the
  // row.
  const auto& add = mac_hooks().add_result;
  if (add) add(row, text);
}

// The extension of the file's own name, lower-cased; empty without a ".".
std::string extension_of(const std::string& path) {
  // Only the last path component is searched, so a '.' in a folder name cannot supply an
  // extension; "/tmp/x.d/App.PKG" gives "pkg".
  const std::string name = fs::path(path).filename().string();
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : foundation::ascii::lower(name.substr(dot + 1));
}

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  // A bare file name makes the installer run in the current folder.
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

foundation::ProcessOptions install_options(const std::string& folder) {
  return foundation::installer_options(folder, kInstallTimeoutSeconds);
}


// Logs and records the failure and returns false, so callers can return failed(...) directly.
bool failed(model::Deployment& row, const std::string& text) {
  deployment().error("{} Failed", action_text(row));
  add_result(row, text);
  return false;
}

// Runs an installer command line and gives its result, or the failure already recorded.
std::optional<foundation::ProcessResult> run_installer(model::Deployment& row,
                                                       const std::string& command,
                                                       const std::string& folder,
                                                       const char* kind) {
  deployment().info("command {}.", command);
  auto result = foundation::run_shell_result(command, install_options(folder));
  // The result is false when the process could not be started, and reason() then says why.
  if (!result) {
    error().error("Error while starting {} installer as {}", kind,
                  result.reason());
    failed(row, "Installer could not be started.");
    return std::nullopt;
  }
  deployment().info("installing {} output {}.", kind, result->out);
  // Checked before timed_out, so a run that both stopped and timed out is reported as stopped.
  if (result->stopped) {
    failed(row, "The agent stopped while the installer ran; it was left to finish.");
    return std::nullopt;
  }
  if (result->timed_out) {
    failed(row, fmt::format("Installer timed out after {} seconds.", kInstallTimeoutSeconds));
    return std::nullopt;
  }
  return std::move(result).value();
}

// Uninstalls through the platform hook's command for the file. It throws when there is no command
// or the command does not finish, and deploy_mac_patch turns that into false. It records SUCCESS
// itself, so its result is returned directly.
bool remove_with_command(model::Agent& context, model::Patch& row, const std::string& file_path,
                         const std::string& folder) {
  const auto& uninstall = mac_hooks().uninstall_command;
  // An unset hook is treated like one that returned no command.
  const auto command = uninstall ? uninstall(context, file_path) : std::nullopt;
  if (!command || command->empty()) throw std::runtime_error("no uninstall command on this platform");
  deployment().info("Executing command : {} ", *command);
  // The folder's regular file names are logged as JSON, to show what the command had to work with.
  deployment().info("Files : {}", foundation::to_json_text(foundation::json(foundation::regular_file_names(folder))));
  auto result = foundation::run_shell_result(*command, install_options(folder));
  if (!result)
    throw std::runtime_error("cannot start the command: " + result.reason());
  if (result->stopped)
    throw std::runtime_error("the agent stopped while the command ran; it was left to finish");
  if (result->timed_out)
    throw std::runtime_error(
        fmt::format("command timed out after {} seconds", kInstallTimeoutSeconds));
  if (!result->out.empty()) deployment().info("console output {}.", result->out);
  // Only exit status 0 counts as success; any other status is recorded with its value.
  if (result->status != 0) {
    error().error("something went wrong while {} returncode {}.", action_text(row),
                  result->status);
    add_result(row, fmt::format("Process exited with exit code : {}", result->status));
    return false;
  }
  deployment().info("{} successfully", action_text(row));
  add_result(row, "SUCCESS");
  return true;
}

}  // namespace

bool install_mac_patch_pkg(model::Agent& context, model::Patch& row, const std::string& file_path) {
  // The OS check comes first, so nothing is started on an agent that is not a Mac.
  if (!is_mac(context)) return failed(row, "INCOMPATIBLE OS.");
  // The path is shell-quoted because the command runs through a shell, so spaces or quotes in it
  // stay one argument.
  const std::string command = "sudo installer -pkg " + shell_quote(file_path) + " -target /";
  auto result = run_installer(row, command, folder_of(file_path), "pkg");
  if (!result) return false;
  const std::string err = foundation::ascii::trim(result->err);
  // Standard error containing "error" in any case fails the install, even when the status is 0.
  if (!err.empty() && foundation::ascii::lower(err).find("error") != std::string::npos)
    return failed(row, err);
  // The installer exits non-zero when it refused or failed, whatever it printed.
  if (result->status != 0)
    return failed(row, fmt::format("Process exited with exit code : {}", result->status));
  // SUCCESS is recorded by deploy_mac_patch, not here.
  return true;
}

bool install_mac_patch_dmg(model::Agent& context, model::Patch& row, const std::string& file_path) {
  if (!is_mac(context)) return failed(row, "INCOMPATIBLE OS.");
  std::string script;
  try {
    // A missing hook and a throwing hook both end up as the same recorded failure.
    const auto& prepare = mac_hooks().prepare_dmg_installer;
    if (!prepare) throw std::runtime_error("the disk-image script is not available");
    script = prepare(context);
  } catch (const std::exception& e) {
    error().error("Error while writing the disk-image script as {}", e.what());
    return failed(row, "Disk image installer could not be written.");
  }
  // The script gets the disk image path as its first argument.
  const std::string command = "sudo sh " + shell_quote(script) + " " + shell_quote(file_path);
  auto result = run_installer(row, command, folder_of(file_path), "dmg");
  if (!result) return false;
  if (result->status != 0) {
    // The script's trace on standard error tells which step failed.
    error().error("Disk image install failed with status {} : {}", result->status, result->err);
    return failed(row, fmt::format("Process exited with exit code : {}", result->status));
  }
  return true;
}

bool deploy_mac_patch(model::Agent& context, model::Patch& row, const std::string& file_path) {
  try {
    deployment().info("file name to check for install {}", file_path);
    const std::string folder = c::get_patch_dir(context, row.command_id);
    // symlink_status does not follow links, so a folder that is only a link to a directory is
    // rejected.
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

    // Uninstall returns before the extension check, so a file of any type can be removed through
    // the command.
    if (row.deploymentAction.value_or(c::DeployAction::INSTALL) == c::DeployAction::UNINSTALL)
      return remove_with_command(context, row, file_path, folder);

    const std::string ext = extension_of(file_path);
    bool ok;
    // The extension arrives lower-cased, so "App.DMG" takes the disk-image path.
    if (ext == "dmg")
      ok = install_mac_patch_dmg(context, row, file_path);
    else if (ext == "pkg")
      ok = install_mac_patch_pkg(context, row, file_path);
    else
      throw std::runtime_error("no installer for file type '" + ext + "'");
    // A false result was already logged and recorded by the installer function.
    if (!ok) return false;
    deployment().info("{} successfully", action_text(row));
    add_result(row, "SUCCESS");
    return true;
  } catch (const std::exception& e) {
    deployment().error("Failed to deploy mac patch  as {}", e.what());
    return false;
  }
}

}  // namespace agent::mac
