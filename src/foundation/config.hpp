#pragma once
// config.ini in the agent home: the reader that fills the context and the three writers.
// All of them locate the file as the context's agenthome + "config.ini".
#include <concepts>
#include <optional>
#include <span>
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

namespace config_ini {
class IniFile;
}

inline constexpr std::string_view kGeneral = "General";
inline constexpr std::string_view kConfiguration = "Configuration";

// What a key holds: how --check-config judges it and how the jobs read it.
enum class ConfigKind {
  url,      // the server's API address
  text,     // shown, may not be empty
  secret,   // a credential: never shown
  id,       // a whole number of 0 or more
  whole,    // a whole number
  cycle,    // minutes between runs of a job; must be a usable cycle
  cycle_or_empty,  // minutes, or empty (no job)
  boolean,  // "True", anything else reads as False
  path,     // a readable file
  ipv4,     // an IPv4 address
};

// One key of config.ini, the one description that reading the file, --check-config and the
// configuration-update command all take it from.
struct ConfigKey {
  std::string_view section;
  std::string_view key;
  ConfigKind kind;
  // The file must hold it (the agent has no default); an optional key's empty value is unset.
  bool required;
  // Puts the file's text (or nothing) into the context field, and gives the field back as
  // text ("True"/"False" for a boolean), nothing when unset.
  void (*set)(model::Agent&, std::optional<std::string>);
  std::optional<std::string> (*get)(const model::Agent&);
  // The key of a configuration-update target that sets it (empty: the server never does), and
  // whether a target must carry it.
  std::string_view target_key;
  bool target_required;
  // The field as the configuration update's log line names it ("Updated {} in agentcontext").
  std::string_view label;
};

// Every key the agent reads, in the order of the file.
std::span<const ConfigKey> config_keys();

// The key's row, or nullptr when the agent does not use it. key is folded first.
const ConfigKey* find_config_key(std::string_view section, std::string_view key);

// Fills the context from a file the reader accepted: optional keys first, then the required
// ones in file order; IniError at the first missing one (what came before it stays set).
void fill_context(model::Agent& context, const config_ini::IniFile& ini);

// The agent home of the context (the compiled-in home until the identity step set it); it
// always ends with "/". The one place that answers "where does the agent live".
std::string agent_home(const model::Agent& context);

// agenthome + "config.ini".
std::string config_file_path(const model::Agent& context);

// Fills the context from the file (agent log). A missing file logs "Could not locate the
// config file in {}" and throws ServiceWontStart. An unreadable file or a missing key is
// logged; fields read before the failure keep their new values, the rest their old ones.
model::Agent& setup_context_from_config(model::Agent& context);

// Why the last setup_context_from_config could not fill the context (the reader refused the
// file, a key is missing), or nothing when it could. Start-up ends the agent on it.
std::optional<std::string> last_config_problem();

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
