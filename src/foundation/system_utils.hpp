#pragma once
// Facts about the machine that decide how the rest of the agent behaves: platform and
// flavour, home folder, architecture, boot time and the logged-on user. Every call looks
// again; only the answer of "who -b" on a machine without a utmp file is kept (below).
//
// The platform, flavour, home, os-release and architecture operations run before the logs
// exist, so their diagnostics go to standard output.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/loggers.hpp"

namespace agent::foundation::system_utils {

using TimePoint = std::chrono::system_clock::time_point;
// os-release key to value, values exactly as written (quotes kept).
using OsReleaseMap = std::map<std::string, std::string>;

// The OsPlatform value of this machine ("unix_ubuntu", "mac", ...). Throws
// std::runtime_error when no rule matches or os-release lacks a key the rules need.
std::string get_agent_platform();
// The Linux rules alone, for a given host name (a Debian host named "pardus..." is Pardus).
std::string get_linux_platform(const std::string& host_name);

// The OsFlavours value of the platform ("UBUNTU", "CENT_OS", ...), or nothing.
std::optional<std::string> get_os_flavour();

// The agent home (ends with "/"), or nothing when the platform cannot be determined.
std::optional<std::string> get_agent_home();

// The path separator.
std::string get_file_splitter();

// Reads system_path("/etc/os-release"); throws std::runtime_error when it cannot be read.
OsReleaseMap get_os_release_dict();
// The line rules of get_os_release_dict: trailing blanks removed, a line with exactly one
// "=" gives key and value, every other line is skipped (and reported on standard output).
OsReleaseMap parse_os_release_lines(std::string_view text);

// Last boot as a local time, or nothing. "mac" asks sysctl. Every other platform reads the
// BOOT_TIME records of system_path(_PATH_UTMP), the file "who -b" reads, as the lines "who -b"
// prints for them; then "uptime -s", then a date-normalising pipeline. Without that file
// "who -b" is asked, and its answer kept while the file stays absent and the wall clock has
// not stepped by more than 30 s against the boot clock.
std::optional<TimePoint> get_system_boot_time(loggers::Logger& logger, const std::string& platform);
std::optional<TimePoint> get_mac_boot_time(loggers::Logger& logger);
std::optional<TimePoint> get_uptime(loggers::Logger& logger);
std::optional<TimePoint> get_formatted_boot_time(loggers::Logger& logger);
// "Mar 11 09:12" (a "~" allowed) in the current year; the current time when unreadable.
TimePoint parse_mac_date_time(loggers::Logger& logger, const std::string& date_text);

// "arm64", "bit_64" or "bit_32" from the machine name uname(2) gives ("uname -m").
std::string get_arch();
// The same for a machine name as "uname -m" prints it.
std::string arch_of(std::string_view machine);

struct LoggedInUser {
  std::string name;
  // Whole seconds since the epoch; absent when the session listed no "Timestamp=".
  std::optional<long long> login_time;
};

// The first user of the login records, else the latest loginctl user, else nothing.
// Throws std::runtime_error when the loginctl sessions cannot be ordered.
std::optional<std::string> get_logged_on_user_name(loggers::Logger& logger);
// loginctl sessions, latest login first. Throws std::runtime_error when two or more sessions
// are found and one has no login time (they cannot be ordered). Nothing, without running
// loginctl, unless systemd is PID 1 (system_path("/run/systemd/system") is a folder) and
// logind has a session file in system_path("/run/systemd/sessions").
std::vector<LoggedInUser> get_logged_in_users(loggers::Logger& logger);
// Session ids of a "loginctl list-sessions" listing, in listing order.
std::vector<std::string> parse_session_data(std::string_view listing);
// User names of the login records (USER_PROCESS entries), in file order.
std::vector<std::string> get_login_record_users();

// "Mon 2024-03-11 09:15:02 UTC" read as local time -> whole seconds since the epoch.
// The zone must be UTC, GMT or the local zone's name. Throws std::runtime_error otherwise.
long long to_epoch(const std::string& date_text);

}  // namespace agent::foundation::system_utils
