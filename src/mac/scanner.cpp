// The macOS patch scanner: distribution archive, product packages, installer check.
#include "mac/scanner.hpp"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "foundation/archives.hpp"
#include "foundation/ascii.hpp"
#include "foundation/clock.hpp"
#include "foundation/config.hpp"
#include "foundation/files.hpp"
#include "foundation/json_text.hpp"
#include "foundation/loggers.hpp"
#include "foundation/process.hpp"
#include "foundation/rest_client.hpp"
#include "foundation/rest_client_transport.hpp"
#include "model/agent.hpp"

namespace agent::mac {
namespace {

namespace fs = std::filesystem;
namespace rest = foundation::rest_client;
using foundation::loggers::error;
using foundation::loggers::patch;

// The home text is followed directly by "patches", with no separator added here.
std::string patches_folder(const model::Agent& context) {
  return foundation::agent_home(context) + "patches";
}

std::string packages_folder(const model::Agent& context) {
  return foundation::agent_home(context) + "packages";
}

// The entries of folder by name; nothing when it cannot be listed.
std::vector<fs::path> entries_by_name(const std::string& folder) {
  // An unlistable or missing folder leaves ec set and the loop empty, so callers see an empty list
  // rather than an exception.
  std::vector<fs::path> entries;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) entries.push_back(entry.path());
  // Path order makes packages get built and checked in the same name order on every scan.
  std::sort(entries.begin(), entries.end());
  return entries;
}

bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a file counts as not plain; a failed lookup
  // also gives false.
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

// Removes what folder holds, keeping the folder; creates it when missing.
void empty_folder(const std::string& folder) {
  // Both calls throw on failure, so a folder that cannot be made or emptied ends the scan before
  // any package is built.
  fs::create_directories(folder);
  for (const auto& entry : entries_by_name(folder)) fs::remove_all(entry);
}

}  // namespace

// A command that ran to its end is returned whatever its exit status; callers must check status
// themselves, and text on stderr is only logged.
std::optional<CommandOutput> run_command(
    const std::string& command, std::vector<std::pair<std::string, std::string>> environment) {
  patch().info("Executing command {}", command);
  foundation::ProcessOptions options;
  options.timeout_seconds = kScannerCommandTimeoutSeconds;
  options.environment = std::move(environment);
  auto result = foundation::run_shell_result(command, options);
  if (!result) {
    error().error("Error while executing command = {}, error={}", command,
                  result.reason());
    return std::nullopt;
  }
  if (!result->out.empty()) patch().info("Output of command {} = {}", command, result->out);
  if (!result->err.empty()) error().error("Error while {} as {}.", command, result->err);
  // A timed-out run may still have output, but it is logged and dropped so a half-finished command
  // never reads as a result.
  if (result->timed_out) {
    error().error("Error while executing command = {}, error={}", command,
                  fmt::format("no end within {} seconds", kScannerCommandTimeoutSeconds));
    return std::nullopt;
  }
  return CommandOutput{std::move(result->out), std::move(result->err), result->status};
}

std::optional<std::string> get_os_version() {
  auto result = run_command("sw_vers -productVersion");
  // A non-zero exit or empty output counts as no version, which later stops the archive request.
  if (!result || result->status != 0 || result->out.empty()) return std::nullopt;
  return result->out;
}

std::optional<std::string> save_dist_file(model::Agent& context, const std::string& file_data,
                                          const std::string& file_name) {
  // The path is built before the name check so the error log can still name it.
  const std::string path = patches_folder(context) + "/" + file_name;
  try {
    patch().info("Saving dist file '{}'.", path);
    // Throwing here routes an unsafe name to the same log-and-nothing path as a failed write.
    if (!rest::is_safe_file_name(file_name)) throw std::runtime_error("not a plain file name");
    fs::create_directories(patches_folder(context));
    // Written with mode 0644; the atomic write means readers see either the old file or the whole
    // new one.
    foundation::write_file_atomically(path, file_data, 0644);
    return path;
  } catch (const std::exception& e) {
    error().error("Error while writing dist file {} as : {}", path, e.what());
    return std::nullopt;
  }
}

std::optional<std::string> get_dist_file(model::Agent& context, const std::string& filename) {
  try {
    const auto version = get_os_version();
    // Without a version the server cannot pick an archive, so no request is sent.
    if (!version) throw std::runtime_error("the macOS version could not be read");
    namespace transport = rest::transport;
    const std::string path = "/agent/download/macosdist/" +
                             transport::escape(context.agentid().value_or("")) +
                             "?osVersion=" + transport::escape(*version);
    if (!rest::is_safe_file_name(filename)) throw std::runtime_error("not a plain file name");
    fs::create_directories(patches_folder(context));
    // The archive streams to disk beside its final name: its size costs no memory.
    auto file = rest::fetch_file_answer(context, "post", path, patches_folder(context), filename);
    if (!file) throw std::runtime_error("no successful answer");
    patch().info("Sent request for dist file to server response : {}",
                 fmt::format("{} ({} bytes)", file->status, file->size));
    return file->path;
  } catch (const std::exception& e) {
    error().error("Error while requesting dist file to main server as : {}", e.what());
    return std::nullopt;
  }
}

void extract_dist_file(const std::string& file_name) {
  // The archive unpacks beside itself, so its "dist" folder lands in the patches folder that
  // scan_files reads.
  const std::string folder = fs::path(file_name).parent_path().string();
  try {
    patch().info("Extracting file '{}' to dir {}.", file_name, folder);
    // Only what this archive holds may be scanned: files of an earlier one would report
    // updates the server has withdrawn.
    fs::remove_all(folder + "/dist");
    foundation::unpack_archive(file_name, foundation::ArchiveKind::seven_zip, folder);
  } catch (const std::exception& e) {
    error().error("Error while extracting file {} as : {}", file_name, e.what());
  }
}

void build_package_inbuilt(model::Agent& context, const std::string& dist_file) {
  const std::string name = fs::path(dist_file).filename().string();
  // Example: "ABC-1.0.dist" gives the id "ABC-1"; files whose names agree up to the first dot
  // share one package path.
  const std::string id = name.substr(0, name.find('.'));
  // A name starting with "." leaves no id and is refused before productbuild runs.
  if (id.empty()) throw std::runtime_error("the file name holds no update id");
  patch().info("file -> {}", dist_file);
  const std::string package = packages_folder(context) + "/" + id + ".pkg";
  // The paths reach productbuild through environment variables, so spaces or quotes in them need
  // no escaping in the command text.
  auto result = run_command(R"(productbuild --distribution "$DISTFILE" "$PKGPATH")",
                            {{"DISTFILE", dist_file}, {"PKGPATH", package}});
  if (!result || result->status != 0) {
    // Whatever a failed run left behind is no package to check.
    std::error_code ec;
    fs::remove_all(package, ec);
    throw std::runtime_error(result ? fmt::format("productbuild exited with {}", result->status)
                                    : std::string("productbuild did not run to its end"));
  }
  patch().info("Package generated for file {}.", dist_file);
}

namespace {
// A stop cuts the check short: a part of the list is no scan result.
void end_on_stop(const char* step) {
  // Thrown outside the per-file try blocks, so it ends the whole scan rather than one file.
  if (foundation::stop_requested())
    throw std::runtime_error(fmt::format("the agent is stopping: {} not finished", step));
}
}  // namespace

std::vector<std::string> check_installable_packages(const std::string& packages_path) {
  std::vector<std::string> missing;
  for (const auto& entry : entries_by_name(packages_path)) {
    const std::string path = entry.string();
    // Checked before each package, so no installer starts once a stop is requested.
    end_on_stop("the installer check");
    try {
      patch().info("checking package {}.", path);
      // Links and folders among the packages are passed over without running anything.
      if (!is_plain_file(entry)) continue;
      auto options = foundation::installer_options({}, kScannerCommandTimeoutSeconds);
      options.environment.emplace_back("PKGPATH", path);
      auto result = foundation::run_shell_result(R"(sudo installer -pkg "$PKGPATH" -target /)",
                                                 options);
      if (!result) throw std::runtime_error("cannot start installer: " + result.reason());
      // These throws are caught below for this package only; a stop is then caught by the next
      // loop check.
      if (result->stopped) throw std::runtime_error("the agent stopped while the installer ran");
      if (result->timed_out) throw std::runtime_error("installer did not finish in time");
      patch().info("install package : {} output : {}.", path, result->out);
      // Lower-casing makes the two phrases match whatever case the installer prints.
      const std::string out = foundation::ascii::lower(result->out);
      if (out.find("installing at base path") != std::string::npos ||
          out.find("upgrading at base path") != std::string::npos) {
        std::string id = entry.filename().string();
        // Every ".pkg" is removed, e.g. "ABC-1.pkg" gives "ABC-1", matching the id
        // build_package_inbuilt used.
        for (auto at = id.find(".pkg"); at != std::string::npos; at = id.find(".pkg"))
          id.erase(at, 4);
        missing.push_back(id);
      }
    } catch (const std::exception& e) {
      // One failing package is logged and skipped; the rest are still checked.
      error().error("Error creating package for file {}, error={}", path, e.what());
    }
  }
  // Repeated after the loop so a stop during the last package still ends in a throw, not a partial
  // list.
  end_on_stop("the installer check");
  patch().info("Mac OS missing patches : {}.", foundation::to_json_text(foundation::json(missing)));
  return missing;
}

std::vector<std::string> scan_files(model::Agent& context) {
  const std::string packages = packages_folder(context);
  // Emptied first so packages built by an earlier scan cannot be reported again.
  empty_folder(packages);
  const std::string dist = patches_folder(context) + "/dist";
  std::error_code ec;
  // A symlinked "dist" is rejected like a missing one.
  if (!fs::is_directory(fs::symlink_status(dist, ec)))
    throw std::runtime_error("the distribution archive held no dist folder");
  for (const auto& entry : entries_by_name(dist)) {
    end_on_stop("building the packages");
    try {
      patch().info("Getting details for file {}.", entry.string());
      // A build failure is logged and the next file is still tried; a file without a package is
      // simply not checked.
      if (is_plain_file(entry)) build_package_inbuilt(context, entry.string());
    } catch (const std::exception& e) {
      error().error("Error creating package for file {}, error={}", entry.string(), e.what());
    }
  }
  return check_installable_packages(packages);
}

std::optional<std::vector<std::string>> mac_missing_updates(model::Agent& context) {
  const auto archive = get_dist_file(context, kDistArchiveName);
  // Only a missing archive gives nothing; a failed unpack shows up as the throw from scan_files.
  if (!archive) return std::nullopt;
  extract_dist_file(*archive);
  return scan_files(context);
}

}  // namespace agent::mac
