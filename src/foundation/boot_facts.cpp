/*
 * Answers two start-up questions from the boot time that system_utils reports for the agent's
 * platform: start_up_delay sleeps until the machine has been up STARTUP_DELAY seconds, and
 * is_start_up tells whether it booted under 15 minutes ago. When no boot time is known, the first
 * does not wait and the second answers false.
 */
#include "foundation/boot_facts.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "foundation/clock.hpp"
#include "foundation/constants.hpp"
#include "foundation/system_utils.hpp"
#include "model/agent.hpp"

namespace agent::foundation {
namespace {

// Seconds with fractions written the way the logs have always shown them ("180.0").
std::string seconds_text(double seconds) {
  std::string text = fmt::format("{}", seconds);
  // fmt writes a whole double with no point (180.0 as "180"), so ".0" is added only when nothing
  // but sign and digits came out.
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

void start_up_delay(model::Agent& context) {
  auto boot =
      system_utils::get_system_boot_time(loggers::deployment(), context.osplatform().value_or(""));
  if (!boot) return;
  double elapsed = std::chrono::duration<double>(now() - *boot).count();
  if (elapsed >= constants::STARTUP_DELAY) return;
  // A boot time in the future would otherwise ask for more than the full delay.
  double delay = std::min<double>(constants::STARTUP_DELAY - elapsed, constants::STARTUP_DELAY);
  loggers::deployment().info("Service start up delayed by {}.", seconds_text(delay));
  sleep_seconds(delay);
  loggers::deployment().info("Service start up delayed completed.");
}

bool is_start_up(loggers::Logger& logger, model::Agent& context) {
  auto boot = system_utils::get_system_boot_time(logger, context.osplatform().value_or(""));
  if (!boot) return false;
  // For example, 840 seconds of uptime gives 14.0 minutes and counts as start-up, while 900
  // seconds gives 15.0 and does not.
  double minutes = std::chrono::duration<double>(now() - *boot).count() / 60.0;
  if (minutes < 15) {
    logger.info("System is started up within 15 minutes.");
    return true;
  }
  return false;
}

bool is_start_up(model::Agent& context) {
  return is_start_up(loggers::deployment(), context);
}

}  // namespace agent::foundation
