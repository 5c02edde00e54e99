// Reboot and shutdown policies, and the boot-time readings of the deployment log.
#include "patchService/reboot.hpp"

#include <ctime>
#include <stdexcept>

#include "discovery/discovery_utils.hpp"
#include "foundation/ascii.hpp"
#include "foundation/loggers.hpp"
#include "foundation/system_utils.hpp"
#include "patchService/deployment_core.hpp"

namespace agent::patchService {
namespace {

namespace c = foundation::constants;
namespace log = foundation::loggers;
namespace su = foundation::system_utils;

// The power commands return as soon as the system has taken the request.
constexpr double kPowerCommandTimeout = 120.0;

// Set by each power function before its command runs, so it stays set even when the command fails;
// only clear_power_action resets it.
bool power_action = false;

// Runs one power command; true when it exited 0.
bool run_power_command(const std::string& command) {
  foundation::ProcessOptions options;
  options.timeout_seconds = kPowerCommandTimeout;
  // The machine going down stops the agent too: the command must not go with it.
  options.ends_with_agent = false;
  options.finish_on_stop_seconds = 2;
  const auto result = discovery::run_command_from_terminal(command, options);
  // No result, a time-out or a non-zero exit all count as failure.
  return result && !result->timed_out && result->status == 0;
}

void apply_policy(log::Logger& logger, std::optional<RebootPolicy> policy,
                  std::optional<bool> skip, bool reboot_pending, bool delayed_reboot) {
  // Runs unless skip is true with nothing pending: skip true and pending false returns without
  // logging, while an absent skip counts as false.
  const bool act = !skip.value_or(false) || reboot_pending;
  const char* skip_text = log::true_false(skip.value_or(false));
  const char* pending_text = log::true_false(reboot_pending);
  if (policy == RebootPolicy::REBOOT) {
    if (!act) return;
    logger.info("Reboot Policy found. Skip Reboot : {}, Reboot required : {}, Execute : {}",
                skip_text, pending_text, log::true_false(true));
    // The delayed form runs "shutdown -r " with the system's default delay; otherwise it reboots
    // at once.
    delayed_reboot ? reboot() : reboot_now();
  } else if (policy == RebootPolicy::SHUTDOWN) {
    if (!act) return;
    logger.info("Shutdown Policy found. Skip Reboot : {}, Reboot required : {}, Execute : {}",
                skip_text, pending_text, log::true_false(true));
    shutdown();
  } else {
    // An absent policy, or one other than REBOOT and SHUTDOWN, only logs.
    logger.info("System not reboot or shutdown.");
  }
}

// "2026-12-15 06:00" read as local time.
std::optional<TimePoint> parse_local_minutes(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%Y-%m-%d %H:%M", &tm);
  // The whole text must match the pattern; anything left over rejects it.
  if (!end || *end != '\0') return std::nullopt;
  // -1 lets mktime decide whether daylight saving applies to that local time.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

using foundation::ascii::trim_blanks;

std::string without(std::string text, const std::string& part) {
  // Every occurrence is removed, not just the first.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part))
    text.erase(at, part.size());
  return text;
}

}  // namespace

void reboot_now() {
  power_action = true;
  // The exit status is ignored; the flag is already set.
  run_power_command("shutdown -r now");
}

void reboot() {
  power_action = true;
  run_power_command("shutdown -r ");
}

void shutdown() {
  power_action = true;
  // Forcing the power off at once would cut services off mid-write; only when the orderly
  // stop was refused.
  if (run_power_command("shutdown -P now")) return;
  log::deployment().warning("shutdown -P now did not succeed, powering off with poweroff -f");
  run_power_command("poweroff -f");
}

void execute_reboot_shutdown_policy(std::optional<RebootPolicy> policy, std::optional<bool> skip,
                                    bool reboot_pending) {
  apply_policy(log::deployment(), policy, skip, reboot_pending, false);
}

bool power_action_issued() {
  return power_action;
}

void clear_power_action() {
  power_action = false;
}

namespace helper {
void execute_reboot_shutdown_policy(log::Logger& logger, std::optional<RebootPolicy> policy,
                                    std::optional<bool> skip, bool reboot_pending) {
  apply_policy(logger, policy, skip, reboot_pending, true);
}
}  // namespace helper

namespace detail {
void reboot_shutdown_policy(const Profile& p, const Deployment& row) {
  // Nothing is pending here, so a true skip flag means no power action.
  apply_policy(*p.info, row.reboot_policy, row.skipRebootPolicyIfNotRequired, false,
               p.delayed_reboot);
}
}  // namespace detail

// ---- Boot time ------------------------------------------------------------------------------

std::optional<TimePoint> get_system_boot_time(const std::string& platform) {
  auto& logger = log::deployment();
  if (platform == c::value(c::OsPlatform::MAC)) return get_mac_boot_time();
  std::optional<TimePoint> found;
  try {
    foundation::ProcessOptions options;
    options.timeout_seconds = 60;
    const auto result = discovery::run_command_from_terminal("who -b", options);
    const std::string out = result ? result->out : std::string();
    // A failed command or empty output gives nothing, and no fall-back is tried.
    if (out.empty()) return std::nullopt;
    logger.info("Checking for system boot time = {}", out);
    if (out.find("system boot") != std::string::npos) {
      // The fall-backs run only when the "system boot" line is present but its time does not
      // parse.
      found = parse_local_minutes(trim_blanks(without(out, "system boot")));
      if (!found) found = get_uptime();
      if (!found) found = get_formatted_boot_time();
    } else if (out.find("reboot") != std::string::npos) {
      // A throw from this parse is caught below and gives nothing.
      found = parse_mac_date_time(trim_blanks(without(out, "reboot")));
    }
  } catch (const std::exception& e) {
    logger.error("Error while get system boot time error={}", e.what());
  }
  return found;
}

std::optional<TimePoint> get_uptime() {
  return su::get_uptime(log::deployment());
}

std::optional<TimePoint> get_formatted_boot_time() {
  return su::get_formatted_boot_time(log::deployment());
}

std::optional<TimePoint> get_mac_boot_time() {
  return su::get_mac_boot_time(log::deployment());
}

TimePoint parse_mac_date_time(const std::string& date_text) {
  return su::parse_mac_date_time(log::deployment(), date_text);
}

}  // namespace agent::patchService
