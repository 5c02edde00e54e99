// The asset-configuration command-list runner.
#include "asset/asset_config.hpp"

#include <cmath>

#include <fmt/format.h>

#include "discovery/discovery_utils.hpp"
#include "foundation/clock.hpp"
#include "foundation/loggers.hpp"
#include "foundation/rest_client.hpp"
#include "model/agent.hpp"

namespace agent::asset {
namespace {

using foundation::json;

// The shell's answers for a command it could not run: found but not executable, not found.
constexpr int kCannotExecute = 126;
constexpr int kNotFound = 127;

std::string seconds_text(double seconds) {
  return std::floor(seconds) == seconds ? fmt::format("{:.0f}", seconds)
                                        : fmt::format("{}", seconds);
}

// Runs one command line; gives the failure text, or nothing when it succeeded.
std::optional<std::string> run_one(foundation::loggers::Logger& log, model::Agent& context,
                                   const std::string& command, std::size_t number,
                                   double timeout_seconds) {
  foundation::ProcessOptions options;
  options.timeout_seconds = timeout_seconds;
  options.always_log_errors = true;
  // The server's command line, run as given: running it is the job.
  const auto result = discovery::run_command_from_terminal(command, options);
  if (!result) {
    log.info("result:{}", "None");
    return fmt::format("Command {} could not be started.", number);
  }
  log.info("result:({}, {}, {})",
           foundation::quote_json_string(foundation::rest_client::redact(context, result->out)),
           foundation::quote_json_string(foundation::rest_client::redact(context, result->err)),
           result->status);
  if (result->stopped) return fmt::format("Command {} was cut short by the agent's stop.", number);
  if (result->timed_out)
    return fmt::format("Command {} timed out after {} seconds.", number,
                       seconds_text(timeout_seconds));
  if (result->status == kCannotExecute || result->status == kNotFound)
    return fmt::format("Command {} could not be started (exit code {}).", number, result->status);
  // A command killed by a signal shows 128 + the signal's number.
  if (result->status != 0)
    return fmt::format("Command {} exited with code {}.", number, result->status);
  return std::nullopt;
}

}  // namespace

bool run_command_list(foundation::loggers::Logger& log, model::Agent& context, const json& items,
                      double timeout_seconds, std::vector<std::string>& results) {
  log.info("Execute asset configuration start");
  bool success = true;
  json list = items;
  if (list.is_string()) {
    // Text the store could not read as JSON stays text; a list written as text still counts.
    try {
      list = foundation::parse_json(items.get_ref<const std::string&>());
    } catch (const std::exception&) {
    }
  }
  if (list.is_array()) {
    std::size_t number = 0;
    for (const json& item : list) {
      // The rest of the list is not started once the agent is stopping; the list fails, so
      // the retry count governs it.
      if (foundation::stop_requested()) {
        log.info("Stop requested, commands from {} on not run", number + 1);
        results.push_back(fmt::format("Commands from {} on were not run: the agent stopped.",
                                      number + 1));
        success = false;
        break;
      }
      ++number;
      std::optional<std::string> failure;
      if (!item.is_string()) {
        log.error("Command {} of the list is not text: {}", number,
                  foundation::to_json_text(item));
        failure = fmt::format("Command {} is not text.", number);
      } else {
        failure = run_one(log, context, item.get<std::string>(), number, timeout_seconds);
      }
      if (failure) {
        success = false;
        results.push_back(std::move(*failure));
      }
    }
  } else if (!list.is_null()) {
    log.error("The command list is not a list: {}", foundation::to_json_text(list));
    results.push_back("The command list is not a list.");
    success = false;
  }
  log.info("Execute asset configuration end");
  return success;
}

bool execute_commands(foundation::loggers::Logger& log, model::Agent& context,
                      const model::AssetConfig& row, double timeout_seconds,
                      std::vector<std::string>& results) {
  return run_command_list(log, context, row.configCmdItems.value_or(json(nullptr)),
                          timeout_seconds, results);
}

}  // namespace agent::asset
