#pragma once
// config.ini in the agent home: the reader that fills the context and the three writers.
// All of them locate the file as the context's agenthome + "config.ini".
#include <concepts>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "foundation/constants.hpp"
#include "foundation/errors.hpp"
#include "foundation/loggers.hpp"
#include "foundation/numbers.hpp"

namespace agent::model {
class Agent;
}

namespace agent::foundation {


// The agent home of the context (the compiled-in home until the identity step set it); it
// always ends with "/". The one place that answers "where does the agent live".
std::string agent_home(const model::Agent& context);

// agenthome + "config.ini".
std::string config_file_path(const model::Agent& context);

// Fills the context from the file (agent log). A missing file logs "Could not locate the
// config file in {}" and throws ServiceWontStart. An unreadable file or a missing key is
// logged; fields read before the failure keep their new values, the rest their old ones.
model::Agent& setup_context_from_config(model::Agent& context);

// setup_context_from_config, giving the filled context, or why it could not be filled: the
// reader refused the file. A missing key is logged and the context given as it stands.
// Start-up ends the agent on the reason. A file that group or others may read is reported
// in the error log and on standard error, once while its mode stays the same.
Result<model::Agent*> read_context_from_config(model::Agent& context);

// Writes the context's agentid as General agent_id (command log; failures to the error log).
void update_config_file(model::Agent& context);

// Largest cycle value, in minutes, the agent accepts: from config.ini at job registration and
// from the server in UPDATE_CONFIG.
using constants::kMaxCycleMinutes;

// Outcome of update_configfile_given_props: a failure is not "already stored".
enum class ConfigUpdate { updated, unchanged, failed };

// Sets section/key to value when its current whole-number value differs. Missing key,
// non-number current value or a failed write: failed, file unchanged (logged).
ConfigUpdate update_config_value(model::Agent& context, std::string_view section,
                                 std::string_view key, long long value);

// update_config_value as true (updated) or false (unchanged or failed).
bool update_configfile_given_props(model::Agent& context, std::string_view section,
                                   std::string_view key, long long value);

// Sets an existing section/key to value_text; true when the file was written.
bool update_config_for_all_type(model::Agent& context, std::string_view section,
                                std::string_view key, std::string_view value_text);

// Booleans are written "True" / "False". (A template so that a string literal never
// converts to bool and lands here.)
template <std::same_as<bool> B>
bool update_config_for_all_type(model::Agent& context, std::string_view section,
                                std::string_view key, B value) {
  return update_config_for_all_type(context, section, key,
                                    std::string_view(loggers::true_false(value)));
}

}  // namespace agent::foundation
