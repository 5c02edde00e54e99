#pragma once
// Shared by the operator commands (operator_commands.hpp); not for other modules.
#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

namespace agent::agent_service::operator_detail {

// The service manager's name of the agent's own unit; the self-upgrade stops it by it.
inline constexpr char kServiceUnit[] = "zentrova_tarnwick.service";
// Bounds on what the commands read: no config.ini or build file of the agent comes near.
inline constexpr std::size_t kMaxConfigBytes = 1 << 20;
inline constexpr std::size_t kMaxBuildFileBytes = 64 * 1024;

// Text safe to print on a terminal: control characters (escape sequences included) become
// "?", and text longer than max is cut with "...".
std::string printable(std::string_view text, std::size_t max = 200);

// Local time "YYYY-mm-dd HH:MM:SS" of milliseconds since the epoch.
std::string local_time(long long millis);
// "45 s", "12 min", "3 h 5 min", "2 d 4 h"; a negative span is "in the future".
std::string span_text(long long seconds);

// server_url without any user name or password in its authority part.
std::string without_userinfo(std::string_view url);

// The commands; each gives its exit status.
int check_config(const std::string& path, std::ostream& out);
int show_status(const std::string& home, bool as_json, std::ostream& out);

}  // namespace agent::agent_service::operator_detail
