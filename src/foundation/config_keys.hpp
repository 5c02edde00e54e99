#pragma once
// The keys of config.ini, each described once: reading the file into the context
// (setup_context_from_config), --check-config and the configuration-update command all take
// a key's section, kind, context field and server name from this table.
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// The row of a key the agent uses; std::logic_error for any other key (a fault of the caller).
const ConfigKey& config_key(std::string_view section, std::string_view key);

// The row's value in the config.ini under home, or nothing when the file or the key is missing
// or the file unreadable; an optional key's empty value is nothing too. Never throws.
std::optional<std::string> read_config_key(std::string_view home, const ConfigKey& row) noexcept;

// Fills the context from a file the reader accepted: optional keys first, then the required
// ones in file order; IniError at the first missing one (what came before it stays set).
void fill_context(model::Agent& context, const config_ini::IniFile& ini);

}  // namespace agent::foundation
