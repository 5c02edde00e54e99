#pragma once
// The deployment cycle: every 10 seconds it carries each stored patch, package and
// asset-configuration deployment from arrival to its final report and deletion, under its
// start-up policy, its deployment window and the server's cancellation.
//
// Rows come from the store detached, are changed in memory and written back by command id;
// a change reaches the store only with the next successful update of that row. Every routine
// here catches its own failures, except where a comment says an error reaches the caller.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/json_text.hpp"
#include "model/db_schema.hpp"
#include "patchService/deployment_hooks.hpp"

namespace agent::model {
class Agent;
}

namespace agent::patchService {

using model::Deployment;
using model::Package;
using model::Patch;

// ---- The cycle's own steps -----------------------------------------------------------------

// A download cut short by a stop request: no failure, the row stays as stored.
struct DownloadStopped : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The downloads and installers the cycle runs: real_steps() unless a test passes others.
// While one is unset, the rows that need it stay in their state (RECEIVED rows are not
// downloaded, DOWNLOAD_SUCCESS rows are not installed).
struct DeploymentSteps {
  // True when every file the patch row needs is in place; on failure the row's patch_status
  // holds the verdict of the last file examined. Both downloads throw DownloadStopped when a
  // stop request cut a fetch short.
  std::function<bool(model::Agent&, Patch&)> download;
  std::function<bool(model::Agent&, Package&)> download_package_files;
  // The package-check summary appended when a patch's file set is empty.
  std::function<std::string(Patch&)> get_pkg_result;
  // Install (or uninstall) with the file at path; they append their own result texts.
  std::function<bool(model::Agent&, Patch&, const std::string& path,
                     const InstalledVersionCheck& installed_version)>
      deploy_linux_patch;
  std::function<bool(model::Agent&, Package&, const std::string& path)> deploy_package;
  // Whether the install with the file at path is in place (appending its result text when
  // it is); nothing where the file or platform has no such check.
  std::function<std::optional<bool>(model::Agent&, Deployment&, const std::string& path,
                                    const InstalledVersionCheck& installed_version)>
      installed_check;
  // Runs a file transfer with the job lock released, where the cycle holds it (the job
  // sets it); unset: the transfer runs as the cycle does. The transfer then works on a
  // snapshot of the context and a copy of the row; afterwards the row is read again, and
  // one removed or changed meanwhile is left alone. A cycle that released the lock ends
  // after that row: the other rows it read may have changed meanwhile.
  std::function<void(const std::function<void()>& transfer)> unlocked{};
};
// This folder's downloads and installers.
DeploymentSteps real_steps();

// ---- The cycle -----------------------------------------------------------------------------

// The job body (tag "deployment_cycle"); hooks carries the calls into other features.
// Returns at once while another run is under way (the context's running_deployment flag),
// which it clears again however it ends.
void deployment_service(model::Agent& context, const DeploymentHooks& hooks,
                        const DeploymentSteps& steps = real_steps());

// True when a pass would have nothing to do: the last one found no row stored, and nothing
// was written to the deployment tables since. Such a pass reads nothing.
bool deployment_pass_idle();

// The package half of the cycle: work pass, then report pass.
void package_deploy_service(model::Agent& context, std::vector<Package>& rows,
                            const DeploymentHooks& hooks,
                            const DeploymentSteps& steps = real_steps());

// False only when the server says the command is cancelled; no answer counts as not cancelled.
bool check_if_not_cancelled(model::Agent& context, long long command_id);

// A SYSTEM_STARTUP row is open exactly when startup is true. Any other row: today (local
// time) is one of its deploymentDays and the minute of the day lies strictly between start and
// end. An end before the start spans midnight: open after the start on a listed day and
// before the end on the day after a listed day. Equal bounds never open. A missing bound
// throws std::runtime_error (the calling pass logs it for the row).
bool check_deployment_window(const Deployment& row, bool startup);

// ---- Reports (kind: "patch", "package" or "assetConfig", passed to the store) ---------------

// Final success report; once the server answers: ACKNOWLEDGED stored, kernel post-processing
// for patches, then the reboot policy, which runs only when ACKNOWLEDGED was stored.
void execute_success(model::Agent& context, Deployment& row, std::string_view kind);
// While retries remain: attempt + 1 stored, then the retry count sent (an unanswered retry
// count throws, after the attempt was stored). Otherwise the final failure report and, once
// answered, ACKNOWLEDGED stored.
void execute_failed(model::Agent& context, Deployment& row, std::string_view kind);
void execute_download_failed(model::Agent& context, Deployment& row, std::string_view kind);
// Final report with the not-applicable mark.
void execute_not_applicable(model::Agent& context, Deployment& row, std::string_view kind);
void execute_package_not_found(model::Agent& context, Deployment& row, std::string_view kind);

// ---- Result list and file set ---------------------------------------------------------------

// Appends text to the row's result list (held as JSON text or as a list; afterwards a list).
// A result list that is neither takes no entries.
void add_result(Deployment& row, const std::string& text);
// The row's action as the logs name it (install when the row has none).
std::string action_text(const Deployment& row);
// Logs "<action> Failed" and adds text to the result list; false, for a step to return.
bool failed(Deployment& row, const std::string& text);
// The texts joined with "," (no blank); empty for an empty or unusable list.
std::string get_multi_result(const Deployment& row);

// The (local path, mark) pairs of file_install_result in download order; a failed fetch
// leaves a pair without a path. Anything unreadable gives an empty set.
using FileEntry = std::pair<std::optional<std::string>, foundation::json>;
std::vector<FileEntry> get_file_set(const Deployment& row);
// The path an installer is handed: the first entry that has one.
std::optional<std::string> first_installable(const std::vector<FileEntry>& files);

// Removes the row's download folder (agent home + "swresource/" + command id); a failure is
// logged and otherwise ignored.
void clean_up(model::Agent& context, const Deployment& row);

// Seconds an install or command may run: the row's timeout minutes, 600 when not above 0.
double install_timeout_seconds(const Deployment& row);

}  // namespace agent::patchService
