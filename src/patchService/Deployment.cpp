// The cycle: the shared work-and-report pass, the patch and package actions by status, and
// the install steps.
#include "patchService/Deployment.hpp"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "discovery/discovery_utils.hpp"
#include "discovery/platform_groups.hpp"
#include "foundation/ascii.hpp"
#include "foundation/clock.hpp"
#include "foundation/db_helper/db_service.hpp"
#include "foundation/files.hpp"
#include "foundation/loggers.hpp"
#include "foundation/rest_client.hpp"
#include "foundation/boot_facts.hpp"
#include "model/agent.hpp"
#include "patchService/Helper.hpp"
#include "patchService/deployment_core.hpp"
#include "patchService/deployment_hooks.hpp"
#include "patchService/downloads.hpp"
#include "patchService/linux_deploy.hpp"
#include "patchService/package_deploy.hpp"
#include "patchService/mac_deploy.hpp"
#include "patchService/os_upgrade.hpp"
#include "patchService/reboot.hpp"

namespace agent::patchService {
namespace {

namespace c = foundation::constants;
namespace log = foundation::loggers;
namespace rest = foundation::rest_client;
using c::CommandStatus;
using c::DependencyResult;
using detail::Profile;
using detail::status_text;
using detail::store;
using foundation::json;


using discovery::is_mac;
using discovery::is_package_info_platform;
using discovery::is_red_hat_family;

using foundation::ascii::iequals;

// What one cycle runs with: the calls into other features and its own steps.
struct Run {
  const DeploymentHooks& hooks;
  const DeploymentSteps& steps;
};

json file_set_json(const std::vector<FileEntry>& files) {
  json list = json::array();
  for (const auto& [path, mark] : files)
    list.push_back(json::array({path ? json(*path) : json(nullptr), mark}));
  return list;
}

// Runs one installer. An error escaping it is a failed install with the error's text as a
// result, so the row is reported instead of being retried every cycle.
template <typename Install>
bool run_installer(model::Agent& context, Deployment& row, std::string_view noun,
                   Install&& install) {
  try {
    return install();
  } catch (const std::exception& e) {
    const std::string text = rest::redact(context, e.what());
    log::error().error("Failed to deploy {} commandid : {} status : {} as {}", noun,
                       row.command_id, status_text(row.status), text);
    add_result(row, text);
  } catch (...) {
    log::error().error("Failed to deploy {} commandid : {} status : {} as {}", noun,
                       row.command_id, status_text(row.status), "unknown error");
    add_result(row, "unknown error");
  }
  return false;
}

// The machine is going down: a new installer would be cut off half way.
bool held_by_power_action(const Deployment& row) {
  if (!power_action_issued()) return false;
  log::deployment().info("Reboot or shutdown issued, command {} installs in a later cycle.",
                         row.command_id);
  return true;
}

// A stop request during the install: its outcome is not known yet (an installer is left to
// finish), so nothing is stored and the next start judges the row.
bool cut_short_by_stop(const Deployment& row) {
  if (!foundation::stop_requested()) return false;
  log::deployment().info("Stop requested during the install of command {}; not stored.",
                         row.command_id);
  return true;
}

// ---- Installs under way --------------------------------------------------------------------

// A record beside the command folder, on disk before an installer starts and removed once
// the outcome is stored. Found at the next install, it means the agent died while one ran
// (and the installer may have gone on to finish by itself): it is never started again
// blindly. A file and not a column or a status, so stored rows and the states the server
// sees stay as they are; beside the folder and not in it, so no installer lists it.
std::string install_record(const model::Agent& context, const Deployment& row) {
  return c::get_patch_dir(context, "." + std::to_string(row.command_id) + ".install-started");
}

bool install_was_interrupted(const model::Agent& context, const Deployment& row) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(install_record(context, row), ec));
}

void forget_install_start(const model::Agent& context, const Deployment& row) {
  std::error_code ec;
  std::filesystem::remove(install_record(context, row), ec);
}

// False (with a failed outcome on the row) when the record cannot be written: an install
// that a kill could repeat is not started.
bool record_install_start(const model::Agent& context, Deployment& row) {
  try {
    const std::string record = install_record(context, row);
    std::filesystem::create_directories(std::filesystem::path(record).parent_path());
    foundation::write_file_atomically(record, fmt::format("{}\n", foundation::now_seconds()),
                                      0600);
    return true;
  } catch (const std::exception& e) {
    log::error().error("Command {} not installed: its start cannot be recorded as {}",
                       row.command_id, e.what());
    add_result(row, "The install could not be recorded as started.");
    row.status = CommandStatus::EXECUTE_FAILED;
    return false;
  }
}

// The outcome of an install the agent was stopped during: the installed check where the file
// has one, otherwise a failed attempt (the retry count decides what follows).
void settle_interrupted_install(model::Agent& context, Deployment& row, std::string_view kind,
                                const Run& run) {
  log::deployment().info("Install of command {} was under way when the agent stopped; not run again.",
                         row.command_id);
  const auto path = first_installable(get_file_set(row));
  std::optional<bool> installed;
  if (path && run.steps.installed_check) {
    try {
      installed = run.steps.installed_check(context, row, *path,
                                            run.hooks.check_patch_version_installed);
    } catch (const std::exception& e) {
      log::error().error("Installed check of command {} failed as {}", row.command_id,
                         rest::redact(context, e.what()));
    }
  }
  if (installed == true) {
    row.status = CommandStatus::EXECUTE_SUCCESS;
  } else {
    add_result(row, installed ? "Install interrupted by an agent stop; the package is not installed."
                              : "Install interrupted by an agent stop; not run again.");
    row.status = CommandStatus::EXECUTE_FAILED;
  }
  if (store(row, kind)) forget_install_start(context, row);
}

// ---- Patch rows ---------------------------------------------------------------------------

void receive_patch(model::Agent& context, Patch& row, bool startup, const Run& run) {
  const auto& download = run.steps.download;
  if (!download) return;  // rows stay RECEIVED until the downloads are wired in
  forget_install_start(context, row);  // left by an earlier command of the same id
  bool downloaded = false;
  try {
    downloaded = download(context, row);
  } catch (const DownloadStopped&) {
    log::deployment().info("Download of command {} stopped; fetched again at the next start.",
                           row.command_id);
    return;
  }
  if (downloaded) {
    row.status = CommandStatus::DOWNLOAD_SUCCESS;
    if (is_red_hat_family(context)) {
      rest::send_command_status(context, row.command_id, "RESOLVING_DEPENDENCY");
      row.status = CommandStatus::RESOLVE_DEPENDENCY;
    }
  } else {
    // macOS carries no verdict: the next cycle fetches what is still missing, as long as the
    // row's attempts last; then the download has failed.
    if (is_mac(context)) {
      if (row.attempt_counter.value_or(0) > 0) {
        row.attempt_counter = *row.attempt_counter - 1;
        store(row, "patch");
        throw std::runtime_error("download incomplete, retried in the next cycle");
      }
      add_result(row, "FILE DOWNLOAD FAIL.");
      row.status = CommandStatus::DOWNLOAD_FAILED;
      store(row, "patch");
      return;
    }
    // No verdict: nothing is stored and the next cycle fetches what is still missing.
    if (!row.patch_status)
      throw std::runtime_error("download incomplete, retried in the next cycle");
    add_result(row, "FILE DOWNLOAD FAIL.");
    switch (*row.patch_status) {
      case DependencyResult::Missing:
        row.status = CommandStatus::DOWNLOAD_FAILED;
        break;
      case DependencyResult::NotApplicable:
        if (check_deployment_window(row, startup)) {
          row.status = CommandStatus::NOT_APPLICABLE;
        } else {
          row.status = CommandStatus::WAIT_NOT_APPLICABLE;
          log::deployment().info("Deployment status for command {} set to {}", row.command_id,
                                 status_text(row.status));
        }
        break;
      case DependencyResult::Installed:
        row.status = CommandStatus::DOWNLOAD_SUCCESS;
        break;
      case DependencyResult::PackageNotFound:
        add_result(row, "PACKAGE NOT FOUND.");
        row.status = CommandStatus::PACKAGE_NOT_FOUND;
        break;
    }
  }
  store(row, "patch");
}

void resolve_patch_dependency(model::Agent& context, Patch& row, const DeploymentHooks& hooks) {
  const auto& resolve = hooks.resolve_dependency;
  if (!resolve) return;  // waits until dependency resolution is wired in
  if (resolve(context, row)) {
    row.status = CommandStatus::DOWNLOAD_SUCCESS;
  } else if (row.attempt_counter.value_or(0) <= 0) {
    row.status = CommandStatus::DOWNLOAD_FAILED;
    add_result(row, "FAILED DOWNLOADING DEPENDENCY FILE(S).");
  } else {
    row.attempt_counter = *row.attempt_counter - 1;
  }
  log::deployment().info("updating deployment status : {} to db", status_text(row.status));
  if (store(row, "patch"))
    log::deployment().info("deployment status : {} updated to db", status_text(row.status));
}

bool patch_installers_ready(const model::Agent& context, const DeploymentSteps& steps) {
  if (is_mac(context)) return true;
  return steps.deploy_linux_patch && (!is_package_info_platform(context) || steps.get_pkg_result);
}

// A patch with a product type: an operating-system upgrade on macOS, the first file on
// macOS otherwise, nothing elsewhere. Gives the success flag.
bool install_product_type(model::Agent& context, Patch& row, const std::vector<FileEntry>& files,
                          const std::optional<std::string>& path, const std::string& product) {
  auto& deployment = log::deployment();
  const std::string files_text = foundation::to_json_text(file_set_json(files));
  deployment.info("product type : {}\r\n\tFileset : {}.", product, files_text);
  bool ok = true;
  try {
    if (!is_mac(context)) {
      deployment.info("product type found for OS : {}.", context.osplatform().value_or(""));
    } else if (iequals(product, "macosversionupdate")) {
      static const std::string kInstaller = "InstallAssistant.pkg";
      deployment.info("Checking installable file in list : {}", files_text);
      std::vector<FileEntry> filtered;
      for (const auto& entry : files) {
        if (entry.first &&
            std::filesystem::path(*entry.first).filename().string().find(kInstaller) !=
                std::string::npos)
          filtered.push_back(entry);
      }
      deployment.info("Filtered file list : '{}'.",
                      foundation::to_json_text(file_set_json(filtered)));
      if (filtered.empty()) {
        deployment.info("File '{}' not found in download list for product '{}'\tFile list : {}.",
                        kInstaller, product, files_text);
        // Without the installer nothing was upgraded.
        add_result(row, kInstaller + " not found in the downloaded files.");
        ok = false;
      } else {
        deployment.info("First object from list : '{}'.",
                        foundation::to_json_text(file_set_json({filtered.front()})[0]));
        ok = deploy_mac_patch(context, row, *filtered.front().first) && upgrade_mac_os(row);
      }
    } else if (path) {
      if (row.deploymentAction == c::DeployAction::INSTALL)
        deployment.info("Remove file name, installed version {}", *path);
      ok = deploy_mac_patch(context, row, *path);
    }
  } catch (const std::exception& e) {
    // A failed upgrade is a failed install, never a success.
    const std::string text = rest::redact(context, e.what());
    log::error().error("Error for product type : '{}' as {}", product, text);
    add_result(row, text);
    ok = false;
  }
  return ok;
}

void install_patch(model::Agent& context, Patch& row, const Run& run) {
  if (!patch_installers_ready(context, run.steps)) return;  // waits until its installer is wired in
  if (held_by_power_action(row)) return;
  const auto files = get_file_set(row);
  const auto path = first_installable(files);
  const std::string product = row.productType.value_or("");
  if ((path || !product.empty()) && !record_install_start(context, row)) {
    store(row, "patch");
    return;
  }
  rest::send_command_status(context, row.command_id, "IN_PROGRESS");
  bool ok = true;
  if (!product.empty()) {
    ok = install_product_type(context, row, files, path, product);
  } else if (path) {
    ok = run_installer(context, row, "linux patch", [&] {
      return is_mac(context) ? deploy_mac_patch(context, row, *path)
                             : run.steps.deploy_linux_patch(
                                   context, row, *path, run.hooks.check_patch_version_installed);
    });
  }
  if (path) {
    row.status = ok ? CommandStatus::EXECUTE_SUCCESS : CommandStatus::EXECUTE_FAILED;
  } else if (is_package_info_platform(context)) {
    std::string summary;
    ok = run_installer(context, row, "linux patch", [&] {
      summary = run.steps.get_pkg_result(row);
      return true;
    });
    if (ok) add_result(row, summary);
    row.status = ok ? CommandStatus::EXECUTE_SUCCESS : CommandStatus::EXECUTE_FAILED;
  } else {
    add_result(row, "EMPTY INSTALLABLE FILE SET.");
    row.status = CommandStatus::EXECUTE_FAILED;
  }
  if (cut_short_by_stop(row)) return;
  if (store(row, "patch")) forget_install_start(context, row);
}

void clean_up_acknowledged(const Profile& p, model::Agent& context, Deployment& row,
                           std::string_view kind) {
  p.info->info("Clean up process.");
  detail::clean_up(p, context, row);
  foundation::db_service::delete_deployment(row.command_id, kind);
}

// The report of an install's outcome, for either kind of row; false when the row has none.
bool report_outcome(model::Agent& context, Deployment& row, std::string_view kind) {
  if (row.status == CommandStatus::EXECUTE_SUCCESS)
    execute_success(context, row, kind);
  else if (row.status == CommandStatus::EXECUTE_FAILED)
    execute_failed(context, row, kind);
  else if (row.status == CommandStatus::DOWNLOAD_FAILED)
    execute_download_failed(context, row, kind);
  else
    return false;
  return true;
}

// A patch row also ends not applicable or with its package not found.
void report_patch(model::Agent& context, Patch& row) {
  if (report_outcome(context, row, "patch")) return;
  if (row.status == CommandStatus::NOT_APPLICABLE)
    execute_not_applicable(context, row, "patch");
  else if (row.status == CommandStatus::PACKAGE_NOT_FOUND)
    execute_package_not_found(context, row, "patch");
}

void act_on_patch(model::Agent& context, Patch& row, bool startup, const Run& run) {
  const Profile p = detail::deployment_profile();
  if (!row.status) return;
  switch (*row.status) {
    case CommandStatus::RECEIVED:
      receive_patch(context, row, startup, run);
      break;
    case CommandStatus::EXECUTE_SUCCESS:
    case CommandStatus::EXECUTE_FAILED:
    case CommandStatus::DOWNLOAD_FAILED:
    case CommandStatus::NOT_APPLICABLE:
    case CommandStatus::PACKAGE_NOT_FOUND:
      report_patch(context, row);
      return;
    case CommandStatus::ACKNOWLEDGED:
      clean_up_acknowledged(p, context, row, "patch");
      return;
    case CommandStatus::WAIT_NOT_APPLICABLE:
      if (check_deployment_window(row, startup)) {
        row.status = CommandStatus::RECEIVED;
        store(row, "patch");
      }
      return;
    case CommandStatus::DOWNLOAD_SUCCESS:
      if (install_was_interrupted(context, row))
        settle_interrupted_install(context, row, "patch", run);
      else if (check_deployment_window(row, startup))
        install_patch(context, row, run);
      else
        detail::window_not_match();
      return;
    case CommandStatus::RESOLVE_DEPENDENCY:
      resolve_patch_dependency(context, row, run.hooks);
      return;
  }
}

// ---- Package rows -------------------------------------------------------------------------

void install_package(model::Agent& context, Package& row, const DeploymentSteps& steps) {
  const auto& deploy = steps.deploy_package;
  if (!deploy) return;  // waits until the package installer is wired in
  if (held_by_power_action(row)) return;
  const auto path = first_installable(get_file_set(row));
  if (path && !record_install_start(context, row)) {
    store(row, "package");
    return;
  }
  rest::send_command_status(context, row.command_id, "IN_PROGRESS");
  if (path) {
    const bool ok =
        run_installer(context, row, "package", [&] { return deploy(context, row, *path); });
    row.status = ok ? CommandStatus::EXECUTE_SUCCESS : CommandStatus::EXECUTE_FAILED;
  } else {
    add_result(row, "EMPTY INSTALLABLE FILE SET.");
    row.status = CommandStatus::EXECUTE_FAILED;
  }
  if (cut_short_by_stop(row)) return;
  if (store(row, "package")) forget_install_start(context, row);
}

void act_on_package(model::Agent& context, Package& row, bool startup,
                    const Run& run) {
  const Profile p = detail::deployment_profile();
  if (!row.status) return;
  switch (*row.status) {
    case CommandStatus::RECEIVED: {
      const auto& download = run.steps.download_package_files;
      if (!download) return;  // rows stay RECEIVED until the downloads are wired in
      forget_install_start(context, row);  // left by an earlier command of the same id
      bool downloaded = false;
      try {
        downloaded = download(context, row);
      } catch (const DownloadStopped&) {
        log::deployment().info(
            "Download of command {} stopped; fetched again at the next start.", row.command_id);
        return;
      }
      if (downloaded) {
        row.status = CommandStatus::DOWNLOAD_SUCCESS;
      } else {
        row.status = CommandStatus::DOWNLOAD_FAILED;
        add_result(row, "Failed to download file.");
      }
      store(row, "package");
      return;
    }
    case CommandStatus::EXECUTE_SUCCESS:
    case CommandStatus::EXECUTE_FAILED:
    case CommandStatus::DOWNLOAD_FAILED:
      report_outcome(context, row, "package");
      return;
    case CommandStatus::ACKNOWLEDGED:
      clean_up_acknowledged(p, context, row, "package");
      return;
    case CommandStatus::DOWNLOAD_SUCCESS:
      if (install_was_interrupted(context, row))
        settle_interrupted_install(context, row, "package", run);
      else if (check_deployment_window(row, startup))
        install_package(context, row, run.steps);
      else
        detail::window_not_match();
      return;
    default:
      return;
  }
}

}  // namespace

// ---- The shared pass ----------------------------------------------------------------------

namespace detail {

void run_passes(model::Agent& context, std::vector<Deployment>& rows, bool startup,
                const PassRules& rules) {
  const Profile& p = *rules.profile;
  auto announce = [&](const Deployment& row) {
    if (rules.quiet_wait_not_applicable && row.status == CommandStatus::WAIT_NOT_APPLICABLE)
      return;
    p.info->info("Executing deployment for command {} status {}", row.command_id,
                 status_text(row.status));
  };
  std::vector<bool> cancelled(rows.size(), false);

  // Work pass: at most one row reaches a final state, so installs run one at a time.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Deployment& row = rows[i];
    if (!check_if_not_cancelled(p, context, row.command_id)) {
      p.info->info("Command {} cancelled. cleaning data.", row.command_id);
      clean_up(p, context, row);
      foundation::db_service::delete_deployment(row.command_id, rules.kind);
      cancelled[i] = true;
      continue;
    }
    if (takes_part(row, startup)) {
      announce(row);
      try {
        rules.act(row);
      } catch (const std::exception& e) {
        p.errors->error("Failed to deploy {} commandid : {} status : {} as {}", rules.noun,
                        row.command_id, status_text(row.status), e.what());
      }
    }
    if (is_final(row.status)) break;
  }

  // Report pass: every row read at the start, those deleted as cancelled excepted.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Deployment& row = rows[i];
    if (cancelled[i] || !takes_part(row, startup)) continue;
    announce(row);
    try {
      rules.report(row);
    } catch (const std::exception& e) {
      p.errors->error("Failed to deploy linux patch commandid : {} status : {} as {}",
                      row.command_id, status_text(row.status), e.what());
    }
  }
}

}  // namespace detail

// ---- Entry points -------------------------------------------------------------------------

void package_deploy_service(model::Agent& context, std::vector<Package>& rows,
                            const DeploymentHooks& hooks, const DeploymentSteps& steps) {
  const Run run{hooks, steps};
  const bool startup = foundation::is_start_up(context);
  const Profile p = detail::deployment_profile();
  detail::PassRules rules;
  rules.kind = "package";
  rules.noun = "package";
  rules.profile = &p;
  rules.act = [&](Deployment& row) { act_on_package(context, row, startup, run); };
  rules.report = [&](Deployment& row) { report_outcome(context, row, "package"); };
  detail::run_passes(context, rows, startup, rules);
}

DeploymentSteps real_steps() {
  return {.download = download,
          .download_package_files = download_package_files,
          .get_pkg_result = get_pkg_result,
          .deploy_linux_patch = deploy_linux_patch,
          .deploy_package = deploy_package,
          .installed_check = installed_check};
}

void deployment_service(model::Agent& context, const DeploymentHooks& hooks,
                        const DeploymentSteps& steps) {
  const Run run{hooks, steps};
  if (context.running_deployment()) return;
  context.set_running_deployment(true);
  struct ClearFlag {
    model::Agent& context;
    ~ClearFlag() { context.set_running_deployment(false); }
  } clear_flag{context};
  clear_power_action();
  try {
    namespace db = foundation::db_service;
    auto patches = db::get_pending_deployments("patch");
    auto packages = db::get_pending_deployments("package");
    auto assets = db::get_pending_deployments("assetConfig");
    if (patches && !patches->empty()) {
      const bool startup = foundation::is_start_up(context);
      const Profile p = detail::deployment_profile();
      detail::PassRules rules;
      rules.kind = "patch";
      rules.noun = "linux patch";
      rules.profile = &p;
      rules.quiet_wait_not_applicable = true;
      rules.act = [&](Deployment& row) { act_on_patch(context, row, startup, run); };
      rules.report = [&](Deployment& row) { report_patch(context, row); };
      detail::run_passes(context, *patches, startup, rules);
    }
    if (packages && !packages->empty()) package_deploy_service(context, *packages, hooks, steps);
    if (assets && !assets->empty())
      helper::asset_config_service(log::deployment(), context, *assets, hooks);
  } catch (const std::exception& e) {
    log::error().error("Error executing Deployment service as {}", e.what());
  }
}

}  // namespace agent::patchService
