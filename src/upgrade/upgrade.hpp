#pragma once
// Self-upgrade: before each check-in the agent asks the server for the build version of its
// platform. A higher version is downloaded, checked, copied with the agent home into the
// backup folder and installed by a small upgrade service that stops this agent and runs the
// new build. When the server's version is not higher, the upgrade service and the backup
// folder are removed.
#include <optional>
#include <string>
#include <string_view>

#include "foundation/loggers.hpp"
#include "foundation/process.hpp"

namespace agent::model {
class Agent;
}

namespace agent::upgrade {

inline constexpr char BACKUP_FOLDER[] = "/opt/zn_dis_bkp/";
inline constexpr char SYSTEMD_UNIT_FOLDER[] = "/etc/systemd/system/";
inline constexpr char LAUNCHD_FOLDER[] = "/Library/LaunchDaemons/";
inline constexpr char SERVICE_NAME[] = "znup_discovery";
inline constexpr char SERVICE_DESCRIPTION[] = "Zentrova Utility Service";
inline constexpr char UPDATE_SCRIPT_NAME[] = "update.sh";
inline constexpr char BUILD_FILE_NAME[] = "zntvAgent";
// In the agent home: the last offer whose build was refused, kept across restarts.
inline constexpr char REFUSED_OFFER_FILE_NAME[] = ".refused_build.json";
inline constexpr char AGENT_STOP_COMMAND[] = "systemctl stop zentrova_tarnwick";
// Started again by the update script when the new build cannot run, so a failed upgrade
// leaves the old agent running.
inline constexpr char AGENT_START_COMMAND[] = "systemctl start zentrova_tarnwick";

// Time-outs of the commands this module runs: the home copy can be large.
inline constexpr double kCommandTimeoutSeconds = 120;
inline constexpr double kCopyTimeoutSeconds = 1800;

// The whole check; logs to logger (the refresh cycle passes the agent log). Never throws.
void check_and_upgade(model::Agent& agent, foundation::loggers::Logger& logger);

// "mac" on macOS, "unix" elsewhere.
std::string get_osname(const model::Agent& agent);
// "all" on macOS; "bit_64" when arch contains "64"; else "bit_32".
std::string get_arch(const model::Agent& agent, std::string_view os_name);
// The code handed to the new build: the activation code below connected level 2, else the
// secure_auth credential without its "Basic" word. Never logged.
std::string get_server_code(foundation::loggers::Logger& logger, const model::Agent& agent);

// Why a downloaded build must not be installed on this host, or nothing when it may be:
// empty, not an executable of this host's format, or built for another machine type.
std::optional<std::string> build_refusal(std::string_view build, std::string_view os_name);

// The build details (as JSON text) of the last offer whose build was refused, or nothing. That
// offer is not fetched again; any change in the details makes a new offer.
std::optional<std::string> refused_offer(const model::Agent& agent);

// Writes file_data to agent home + file_name, mode 0700; the path, or nothing (logged).
std::optional<std::string> save_agent_build(foundation::loggers::Logger& logger,
                                            const model::Agent& agent, std::string_view file_data,
                                            const std::string& file_name);
// The text of update.sh for os_name (every substituted value shell-quoted).
std::string update_script_text(const model::Agent& agent, std::string_view os_name,
                               const std::string& server_code);
// Writes update.sh into the agent home, mode 0700; false on failure (logged).
bool create_update_script(foundation::loggers::Logger& logger, const model::Agent& agent,
                          std::string_view os_name);
// Replaces the backup folder with a copy of the agent home; true when the copy holds the
// build and the update script.
bool backup(foundation::loggers::Logger& logger, const model::Agent& context);

// The unit file and the launchd property list of the upgrade service.
std::string unit_file_text(std::string_view description, std::string_view exe_path);
std::string plist_text(std::string_view exe_path);
std::string unit_file_path();
std::string plist_path();

void create_service(foundation::loggers::Logger& logger, std::string_view description,
                    std::string_view exe_path, std::string_view os_name);
bool service_exist(foundation::loggers::Logger& logger, std::string_view os_name);
void cleanup(foundation::loggers::Logger& logger, std::string_view os_name);
bool create_plist_file(foundation::loggers::Logger& logger, std::string_view exe_path);

// One command line through the shell, with a time-out, logged to logger: "Executing command
// {}", then "Code {}, Output {}" for output and "Error while {} as {}." for error output.
// Nothing when it could not be started ("Error while executing command = {}, error={}").
std::optional<foundation::ProcessResult> run_command(
    foundation::loggers::Logger& logger, const std::string& command,
    double timeout_seconds = kCommandTimeoutSeconds);

}  // namespace agent::upgrade
