#pragma once
// Reboot and shutdown after an accepted success report, and the boot-time readings of the
// deployment log.
#include <chrono>
#include <optional>
#include <string>

#include "foundation/constants.hpp"

namespace agent::foundation::loggers {
class Logger;
}

namespace agent::patchService {

using foundation::constants::RebootPolicy;

// "shutdown -r now".
void reboot_now();
// "shutdown -r " without a time: the system's default delay applies.
void reboot();
// "shutdown -P now", and "poweroff -f" only when that did not succeed (an orderly stop first).
void shutdown();

// REBOOT or SHUTDOWN run unless the skip flag is true and no reboot is pending; any other
// policy only logs. Deployment log, immediate reboot.
void execute_reboot_shutdown_policy(std::optional<RebootPolicy> policy, std::optional<bool> skip,
                                    bool reboot_pending);

// Whether a reboot or shutdown was issued since the last clear: once it was, the cycle starts
// no further installer (the machine is going down under it).
bool power_action_issued();
void clear_power_action();

namespace helper {
// The asset-configuration form: writes to log and reboots with the delayed command.
void execute_reboot_shutdown_policy(foundation::loggers::Logger& log,
                                    std::optional<RebootPolicy> policy, std::optional<bool> skip,
                                    bool reboot_pending);
}  // namespace helper

// ---- Boot time, logged to the deployment log ---------------------------------------------

using TimePoint = std::chrono::system_clock::time_point;

// Last boot as local time, or nothing: "sysctl kern.boottime" on "mac", else "who -b" with
// "uptime -s" and the formatted "who -b" output as fall-backs.
std::optional<TimePoint> get_system_boot_time(const std::string& platform);
std::optional<TimePoint> get_uptime();
std::optional<TimePoint> get_formatted_boot_time();
std::optional<TimePoint> get_mac_boot_time();
TimePoint parse_mac_date_time(const std::string& date_text);

}  // namespace agent::patchService
