#pragma once
// The macOS patch scanner. The server sends, for the machine's macOS version, a 7z archive
// with a folder "dist" of installer distribution files, one per candidate update. Each becomes
// a product package (productbuild); a package the installer sets out to install or upgrade
// is a missing update, named by the distribution file's name up to its first ".".
//
// Folders in the agent home: "patches" (the archive and its "dist" folder) and "packages"
// (the built packages). Both lists are made afresh for every scan, so an update the server
// no longer sends is no longer reported. Every command runs with a time-out and its paths
// quoted; one that cannot start, or runs out of time, has no result.
#include <optional>
#include <string>
#include <vector>

namespace agent::model {
class Agent;
}

namespace agent::mac {

// The distribution archive's file name the patch scan asks for.
inline constexpr char kDistArchiveName[] = "mac_dist.7z";
// Longest run of one scanner command (sw_vers, productbuild, installer).
inline constexpr double kScannerCommandTimeoutSeconds = 600;

// What the patch scan calls on macOS: fetches and unpacks the archive and gives the missing
// update ids, or nothing when no archive was had. Throws when the archive left no "dist"
// folder (the scan then counts as failed).
std::optional<std::vector<std::string>> mac_missing_updates(model::Agent& context);

// POSTs to /agent/download/macosdist/{agent id}?osVersion={version} and saves the answer as
// patches/filename; the saved path, or nothing (logged).
std::optional<std::string> get_dist_file(model::Agent& context, const std::string& filename);
// Unpacks the archive into its own folder, the earlier "dist" folder removed first. Errors
// are logged.
void extract_dist_file(const std::string& file_name);
// Empties "packages", builds one package per file of patches/dist (by name) and checks them.
// Throws when there is no "dist" folder, and on a stop request.
std::vector<std::string> scan_files(model::Agent& context);

// "sw_vers -productVersion" as printed, line break included; nothing when it failed.
std::optional<std::string> get_os_version();
// Writes patches/file_name whole; its path, or nothing (logged).
std::optional<std::string> save_dist_file(model::Agent& context, const std::string& file_data,
                                          const std::string& file_name);
// Builds packages/<id>.pkg from the distribution file; throws when productbuild failed.
void build_package_inbuilt(model::Agent& context, const std::string& dist_file);
// The ids of the packages (by name) the installer would install or upgrade. Throws once a
// stop is requested: no installer is started after it, and a partial list is no result.
std::vector<std::string> check_installable_packages(const std::string& packages_path);

struct CommandOutput {
  std::string out, err;
  int status = 0;
};
// The scanner's shell runner; nothing when the command could not start or ran out of time.
// File names reach the line through `environment` (the line names them as "$VAR"), never as text.
std::optional<CommandOutput> run_command(
    const std::string& command,
    std::vector<std::pair<std::string, std::string>> environment = {});

}  // namespace agent::mac
