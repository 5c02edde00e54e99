// The cycle: the shared work-and-report pass, the patch and package actions by status, and
// the install steps.
#include "patchService/Deployment.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "discovery/discovery_utils.hpp"
#include "discovery/platform_groups.hpp"
#include "foundation/ascii.hpp"
#include "foundation/clock.hpp"
#include "foundation/db_helper/db_service.hpp"
#include "foundation/db_helper/db_store.hpp"
#include "foundation/files.hpp"
#include "foundation/loggers.hpp"
#include "foundation/process.hpp"
#include "foundation/rest_client.hpp"
#include "foundation/boot_facts.hpp"
#include "model/agent.hpp"
#include "patchService/Helper.hpp"
#include "patchService/deployment_core.hpp"
#include "patchService/deployment_hooks.hpp"
#include "patchService/downloads.hpp"
#include "patchService/installer_run.hpp"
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
  // Set once a transfer ran without the job lock: the rows read at the start may be stale.
  mutable bool lock_released = false;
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
// the outcome is stored. Found at the next install, it means the agent died or stopped while
// one ran (and the installer may have gone on to finish by itself): it is never started
// again blindly. A file and not a column or a status, so stored rows and the states the
// server sees stay as they are; beside the folder and not in it, so no installer lists it.
// It holds the start time and, for an operating-system upgrade, the version running before.
// Beside it the installer leaves its process id and its exit status (installer_run.hpp).
std::string install_record(const model::Agent& context, const Deployment& row,
                           std::string_view what = "started") {
  return c::get_patch_dir(context, fmt::format(".{}.install-{}", row.command_id, what));
}

InstallerRecord installer_record(const model::Agent& context, const Deployment& row) {
  return {.status_file = install_record(context, row, "status"),
          .pid_file = install_record(context, row, "pid")};
}

bool install_was_interrupted(const model::Agent& context, const Deployment& row) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(install_record(context, row), ec));
}

void forget_install_start(const model::Agent& context, const Deployment& row) {
  std::error_code ec;
  for (const char* what : {"status", "pid", "started"})
    std::filesystem::remove(install_record(context, row, what), ec);
}

// A stop request before this thread started any child since `children_before`: the installer
// never ran (no child starts once a stop is requested), so its record goes and the install
// runs at the next start instead of counting as interrupted there.
bool stopped_before_the_installer(const model::Agent& context, const Deployment& row,
                                  std::uint64_t children_before) {
  if (!foundation::stop_requested() ||
      foundation::children_started_by_this_thread() != children_before)
    return false;
  forget_install_start(context, row);
  log::deployment().info(
      "Stop requested before the install of command {} started; it runs at the next start.",
      row.command_id);
  return true;
}

bool is_os_upgrade(const model::Agent& context, const Deployment& row) {
  return is_mac(context) && iequals(row.productType.value_or(""), "macosversionupdate");
}

// The lines of the record: the start time, then "os <version>" where one was read.
struct InstallStart {
  std::optional<double> started;
  std::optional<std::string> os_version;
};

InstallStart read_install_start(const model::Agent& context, const Deployment& row) {
  InstallStart start;
  std::string text;
  try {
    text = foundation::read_whole_file(install_record(context, row));
  } catch (const std::exception&) {
    return start;
  }
  if (text.size() > 4096) return start;
  std::size_t at = 0;
  for (int n = 0; at < text.size(); ++n) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (n == 0) {
      char* rest = nullptr;
      const double t = std::strtod(line.c_str(), &rest);
      if (rest != line.c_str() && *rest == '\0') start.started = t;
    } else if (line.rfind("os ", 0) == 0 && line.size() > 3) {
      start.os_version = line.substr(3);
    }
  }
  return start;
}

std::optional<std::string> running_os_version(model::Agent& context) {
  const auto version = discovery::get_os_version(context);
  if (!version) return std::nullopt;
  std::string text = foundation::ascii::trim(*version, " \t\r\n");
  if (text.empty() || text.size() > 64 || text.find('\n') != std::string::npos)
    return std::nullopt;
  return text;
}

// False (with a failed outcome on the row) when the record cannot be written: an install
// that a kill could repeat is not started.
bool record_install_start(model::Agent& context, Deployment& row) {
  try {
    forget_install_start(context, row);  // an exit status of an earlier run is no answer
    const std::string record = install_record(context, row);
    std::filesystem::create_directories(std::filesystem::path(record).parent_path());
    std::string text = fmt::format("{}\n", foundation::now_seconds());
    // The upgrade restarts the machine before its outcome is known: the next start compares
    // the version then running with this one.
    if (is_os_upgrade(context, row))
      if (const auto version = running_os_version(context)) text += "os " + *version + "\n";
    foundation::write_file_atomically(record, text, 0600);
    return true;
  } catch (const std::exception& e) {
    log::error().error("Command {} not installed: its start cannot be recorded as {}",
                       row.command_id, e.what());
    add_result(row, "The install could not be recorded as started.");
    row.status = CommandStatus::EXECUTE_FAILED;
    return false;
  }
}

// ---- Work without the job lock -------------------------------------------------------------

std::optional<Deployment> stored_row(long long command_id, std::string_view kind) {
  const auto rows = foundation::db_service::get_pending_deployments(kind);
  if (!rows) throw std::runtime_error("the deployment rows could not be read");
  for (const auto& one : *rows)
    if (one.command_id == command_id) return one;
  return std::nullopt;
}

// Runs work with the job lock released where the steps can release it, on a snapshot of the
// context, and reads the row again afterwards: false (nothing to carry on with) when it was
// removed meanwhile, as by a cancellation, or its state changed. Without the steps' release
// the work runs on the context as it stands.
bool outside_lock(model::Agent& context, const Deployment& row, std::string_view kind,
                  const Run& run, const std::function<void(model::Agent&)>& work) {
  if (!run.steps.unlocked) {
    work(context);
    return true;
  }
  const auto copy = context.snapshot();
  run.lock_released = true;
  run.steps.unlocked([&] { work(*copy); });
  const auto now = stored_row(row.command_id, kind);
  if (!now) {
    log::deployment().info("Command {} was removed meanwhile; left alone.", row.command_id);
    clean_up(context, row);
    return false;
  }
  if (now->status != row.status) {
    log::deployment().info("Command {} changed to {} meanwhile; left alone.", row.command_id,
                           status_text(now->status));
    return false;
  }
  return true;
}

// Fetches the row's files with fetch(context, row), the transfer outside the lock. A failure
// of the fetch reaches the caller only for a row that still stands.
template <typename Fetch>
bool fetch_files(model::Agent& context, Deployment& row, std::string_view kind, const Run& run,
                 bool& downloaded, Fetch&& fetch) {
  Deployment work = row;
  std::exception_ptr failure;
  const bool stands = outside_lock(context, row, kind, run, [&](model::Agent& fetching) {
    try {
      downloaded = fetch(fetching, work);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (!stands) return false;
  row = std::move(work);
  if (failure) std::rethrow_exception(failure);
  return true;
}

// ---- Installs the agent was stopped during --------------------------------------------------

// Dotted numbers compared part by part ("14.2" after "13.6.1"); nothing when either is not
// of that form.
std::optional<int> compare_dotted(const std::string& a, const std::string& b) {
  auto parts = [](const std::string& text) -> std::optional<std::vector<long>> {
    std::vector<long> out;
    std::size_t at = 0;
    while (at <= text.size()) {
      const std::size_t end = std::min(text.find('.', at), text.size());
      const std::string part = text.substr(at, end - at);
      if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
      out.push_back(std::stol(part));
      at = end + 1;
    }
    return out;
  };
  const auto x = parts(a), y = parts(b);
  if (!x || !y) return std::nullopt;
  for (std::size_t i = 0; i < std::max(x->size(), y->size()); ++i) {
    const long p = i < x->size() ? (*x)[i] : 0, q = i < y->size() ? (*y)[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

// The version a row's name offers ("macOS Sonoma 14.2" -> "14.2"): its first word of digits
// and dots with at least one dot.
std::optional<std::string> offered_version(const Deployment& row) {
  const std::string name = row.patch_name.value_or("");
  std::size_t at = 0;
  while (at < name.size()) {
    const std::size_t start = name.find_first_of("0123456789", at);
    if (start == std::string::npos) break;
    std::size_t end = name.find_first_not_of("0123456789.", start);
    if (end == std::string::npos) end = name.size();
    std::string word = name.substr(start, end - start);
    while (!word.empty() && word.back() == '.') word.pop_back();
    if (word.find('.') != std::string::npos && compare_dotted(word, word)) return word;
    at = end;
  }
  return std::nullopt;
}

// An operating-system upgrade restarts the machine before its outcome reaches the agent: it
// is judged by the version running now against the one offered (when the row's name gives
// it) or else the one running when the upgrade started. Nothing when neither can tell.
std::optional<bool> upgrade_outcome(model::Agent& context, Deployment& row,
                                    const InstallStart& start) {
  const auto now = running_os_version(context);
  if (!now) return std::nullopt;
  const auto offered = offered_version(row);
  std::optional<bool> done;
  if (offered) {
    if (const auto order = compare_dotted(*now, *offered)) done = *order >= 0;
  }
  if (!done && start.os_version) {
    if (const auto order = compare_dotted(*now, *start.os_version)) done = *order > 0;
  }
  if (!done) return std::nullopt;
  log::deployment().info("Operating-system upgrade of command {}: running {} (before {}, offered {}).",
                         row.command_id, *now, start.os_version.value_or("unknown"),
                         offered.value_or("unknown"));
  add_result(row, *done ? "SUCCESS"
                        : fmt::format("The operating-system upgrade did not complete: the system "
                                      "runs version {}.",
                                      *now));
  return done;
}

// How long an installer left running may still take: what is left of its time-out since the
// recorded start, at most the whole time-out.
double left_of_install_time(const InstallStart& start) {
  const double whole = c::INSTALL_TIMEOUT_SECONDS;
  if (!start.started) return whole;
  return std::clamp(*start.started + whole - foundation::now_seconds(), 0.0, whole);
}

// Waits for the exit status of an installer left running, while it runs, at most seconds
// and until a stop request. The installer runs in real time whatever the time source, so
// the wait is measured on the steady clock, in steps short enough for a stop to end it.
void wait_for_installer(const InstallerRecord& record, double seconds) {
  using Steady = std::chrono::steady_clock;
  const auto deadline =
      Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
  while (!recorded_exit_status(record) && recorded_installer_running(record) &&
         Steady::now() < deadline && !foundation::stop_requested())
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// The outcome of an install the agent was stopped or killed during, never run again: an
// operating-system upgrade by the version running now; otherwise the exit status the
// installer recorded (waited for while the installer left running still runs), else the
// installed check where the file has one; "interrupted" only when none of them can tell.
void settle_interrupted_install(model::Agent& context, Deployment& row, std::string_view kind,
                                const Run& run) {
  log::deployment().info("Install of command {} was under way when the agent stopped; not run again.",
                         row.command_id);
  const InstallStart start = read_install_start(context, row);
  const InstallerRecord record = installer_record(context, row);
  auto status = recorded_exit_status(record);
  if (!status && recorded_installer_running(record)) {
    const double seconds = left_of_install_time(start);
    log::deployment().info("Waiting at most {:.0f} s for the installer of command {} to end.",
                           seconds, row.command_id);
    if (!outside_lock(context, row, kind, run,
                      [&](model::Agent&) { wait_for_installer(record, seconds); }))
      return;
    status = recorded_exit_status(record);
    if (!status && foundation::stop_requested()) return;  // judged at the next start
  }
  std::optional<bool> done;
  if (is_os_upgrade(context, row)) {
    done = upgrade_outcome(context, row, start);
  } else if (status) {
    log::deployment().info("The installer of command {} ended with exit code {}.", row.command_id,
                           *status);
    done = *status == 0;
    add_result(row, *status == 0 ? std::string("SUCCESS")
                                 : fmt::format("Process exited with exit code : {}", *status));
  } else {
    const auto path = first_installable(get_file_set(row));
    if (path && run.steps.installed_check) {
      try {
        done = run.steps.installed_check(context, row, *path,
                                         run.hooks.check_patch_version_installed);
      } catch (const std::exception& e) {
        log::error().error("Installed check of command {} failed as {}", row.command_id,
                           rest::redact(context, e.what()));
      }
    }
    if (done == false)
      add_result(row, "Install interrupted by an agent stop; the package is not installed.");
  }
  if (!done) add_result(row, "Install interrupted by an agent stop; not run again.");
  row.status = done == true ? CommandStatus::EXECUTE_SUCCESS : CommandStatus::EXECUTE_FAILED;
  if (store(row, kind)) forget_install_start(context, row);
}

// ---- Patch rows ---------------------------------------------------------------------------

void receive_patch(model::Agent& context, Patch& row, bool startup, const Run& run) {
  const auto& download = run.steps.download;
  if (!download) return;  // rows stay RECEIVED until the downloads are wired in
  forget_install_start(context, row);  // left by an earlier command of the same id
  bool downloaded = false;
  try {
    if (!fetch_files(context, row, "patch", run, downloaded, download)) return;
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
  // Posted before the record: a kill while the server takes it leaves no record, and the
  // next start installs instead of reporting an install that never began.
  rest::send_command_status(context, row.command_id, "IN_PROGRESS");
  if ((path || !product.empty()) && !record_install_start(context, row)) {
    store(row, "patch");
    return;
  }
  const ScopedInstallerRecord installer(installer_record(context, row));
  const std::uint64_t children_before = foundation::children_started_by_this_thread();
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
  if (stopped_before_the_installer(context, row, children_before) || cut_short_by_stop(row))
    return;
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
  rest::send_command_status(context, row.command_id, "IN_PROGRESS");  // before the record
  if (path && !record_install_start(context, row)) {
    store(row, "package");
    return;
  }
  const ScopedInstallerRecord installer(installer_record(context, row));
  const std::uint64_t children_before = foundation::children_started_by_this_thread();
  if (path) {
    const bool ok =
        run_installer(context, row, "package", [&] { return deploy(context, row, *path); });
    row.status = ok ? CommandStatus::EXECUTE_SUCCESS : CommandStatus::EXECUTE_FAILED;
  } else {
    add_result(row, "EMPTY INSTALLABLE FILE SET.");
    row.status = CommandStatus::EXECUTE_FAILED;
  }
  if (stopped_before_the_installer(context, row, children_before) || cut_short_by_stop(row))
    return;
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
        if (!fetch_files(context, row, "package", run, downloaded, download)) return;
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
      if (rules.ended && rules.ended()) return;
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

namespace {

void package_pass(model::Agent& context, std::vector<Package>& rows, const Run& run) {
  const bool startup = foundation::is_start_up(context);
  const Profile p = detail::deployment_profile();
  detail::PassRules rules;
  rules.kind = "package";
  rules.noun = "package";
  rules.profile = &p;
  rules.act = [&](Deployment& row) { act_on_package(context, row, startup, run); };
  rules.report = [&](Deployment& row) { report_outcome(context, row, "package"); };
  rules.ended = [&run] { return run.lock_released; };
  detail::run_passes(context, rows, startup, rules);
}

}  // namespace

void package_deploy_service(model::Agent& context, std::vector<Package>& rows,
                            const DeploymentHooks& hooks, const DeploymentSteps& steps) {
  package_pass(context, rows, Run{hooks, steps});
}

DeploymentSteps real_steps() {
  return {.download = download,
          .download_package_files = download_package_files,
          .get_pkg_result = get_pkg_result,
          .deploy_linux_patch = deploy_linux_patch,
          .deploy_package = deploy_package,
          .installed_check = installed_check};
}

namespace {

// The store and its write count when a pass last found every table empty; nothing while
// rows stood. The store's path is part of it: another store is another set of rows.
using StoreState = std::pair<std::string, std::uint64_t>;
std::mutex idle_mutex;
std::optional<StoreState> empty_at;

StoreState store_state() {
  return {foundation::db_store::database_path(), foundation::db_service::deployment_writes()};
}

}  // namespace

bool deployment_pass_idle() {
  const StoreState now = store_state();
  std::lock_guard guard(idle_mutex);
  return empty_at == now;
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
    // Taken before the reads: a row written after them changes the count.
    const StoreState state = store_state();
    {
      std::lock_guard guard(idle_mutex);
      if (empty_at == state) return;  // nothing stored, nothing written since
      empty_at.reset();
    }
    auto patches = db::get_pending_deployments("patch");
    auto packages = db::get_pending_deployments("package");
    auto assets = db::get_pending_deployments("assetConfig");
    if (patches && patches->empty() && packages && packages->empty() && assets &&
        assets->empty()) {
      std::lock_guard guard(idle_mutex);
      empty_at = state;
      return;
    }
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
      rules.ended = [&run] { return run.lock_released; };
      detail::run_passes(context, *patches, startup, rules);
      if (run.lock_released) return;
    }
    if (packages && !packages->empty()) {
      package_pass(context, *packages, run);
      if (run.lock_released) return;
    }
    if (assets && !assets->empty())
      helper::asset_config_service(log::deployment(), context, *assets, hooks);
  } catch (const std::exception& e) {
    log::error().error("Error executing Deployment service as {}", e.what());
  }
}

}  // namespace agent::patchService
