#pragma once
// config.ini in the agent home: the reader that fills the context, the one-pass editor and the
// three writers built on it. All of them locate the file with config_file_path.
#include <concepts>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

// home + "config.ini", with a "/" between them when home does not end with one.
std::string config_file_path(std::string_view home);

// Fills the context from the file (agent log). A missing file logs "Could not locate the
// config file in {}" and throws ServiceWontStart. An unreadable file or a missing key is
// logged; fields read before the failure keep their new values, the rest their old ones.
model::Agent& setup_context_from_config(model::Agent& context);

// setup_context_from_config, giving the filled context, or why it could not be filled: the
// reader refused the file. A missing key is logged and the context given as it stands.
// Start-up ends the agent on the reason. A file that group or others may read is reported
// in the error log and on standard error, once while its mode stays the same.
Result<model::Agent*> read_context_from_config(model::Agent& context);

// One change to config.ini.
struct ConfigEdit {
  enum class Rule {
    whole_number,  // the stored value must be a whole number; set only when it differs
    existing,      // the key must already be in the file
    any,           // set, added at the end of its section when absent
  };
  std::string_view section;
  std::string_view key;
  std::string value;
  Rule rule = Rule::existing;
};

struct ConfigEditOutcome {
  bool changed = false;
  std::string previous;  // the stored text before the edit (empty when the key was absent)
};

// Reads config.ini once, applies the edits in order and, when one changed it, writes the file
// once. All or nothing: when the file cannot be read, an edit does not apply or the write
// fails, the reason is given and the file stays as it was. Nothing is logged.
Result<std::vector<ConfigEditOutcome>> edit_config(const model::Agent& context,
                                                   std::span<const ConfigEdit> edits);

// The command-log line of an applied edit, as its writer below logs it: "Successfully updated
// config block=..." or "update won't performed, ..." for a whole number, "configuration
// updated for property : {}" for an existing key; nothing for the rule any.
void log_config_edit(const ConfigEdit& edit, const ConfigEditOutcome& outcome);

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
