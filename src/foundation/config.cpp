/*
 * Maps each config.ini key to an Agent field through one table, and builds the reader and the
 * writers of the file on IniFile. Reading parses the whole file first, then fill_context pushes
 * each row's value through its setter; a file that group or others can access is reported
 * afterwards. Writing goes through edit_config, which reads the file once, applies a list of edits
 * in memory and writes it back once, only when something changed. edit_one wraps a single edit for
 * the three public writers and adds the logging. The reader, edit_config and read_config_key
 * locate the file through config_file_path.
 */
#include "foundation/config.hpp"
#include "foundation/config_keys.hpp"

#include <sys/stat.h>

#include <charconv>
#include <iostream>
#include <mutex>

#include "foundation/config_ini.hpp"
#include "foundation/constants.hpp"
#include "foundation/paths.hpp"
#include "model/agent.hpp"

namespace agent::foundation {
namespace {

using config_ini::IniError;
using config_ini::IniFile;
using model::Agent;
using model::Text;

// A key whose context field holds the file's text as it stands.
template <const Text& (Agent::*Get)() const, void (Agent::*Set)(Text)>
constexpr ConfigKey text_key(std::string_view section, std::string_view key, ConfigKind kind,
                             bool required, std::string_view target_key = {},
                             bool target_required = false, std::string_view label = {}) {
  // Get and Set are template arguments, so the lambdas capture nothing and convert to the plain
  // function pointers ConfigKey holds, which keeps the table constexpr.
  return {section,
          key,
          kind,
          required,
          [](Agent& c, Text value) { (c.*Set)(std::move(value)); },
          [](const Agent& c) -> Text { return (c.*Get)(); },
          target_key,
          target_required,
          label};
}

// fill_context walks the rows in this order within each of its passes, so the first missing
// required key stops every required row below it.
constexpr ConfigKey kKeys[] = {
    text_key<&Agent::serverurl, &Agent::set_serverurl>(kGeneral, "server_url", ConfigKind::url,
                                                       true),
    text_key<&Agent::agentversion, &Agent::set_agentversion>(kGeneral, "agent_version",
                                                             ConfigKind::text, true),
    text_key<&Agent::authorization, &Agent::set_authorization>(kGeneral, "authorization",
                                                               ConfigKind::secret, true),
    text_key<&Agent::activationcode, &Agent::set_activationcode>(kGeneral, "activation_code",
                                                                 ConfigKind::secret, true),
    text_key<&Agent::secure_auth, &Agent::set_secure_auth>(kGeneral, "secure_auth",
                                                           ConfigKind::secret, true),
    text_key<&Agent::agentid, &Agent::set_agentid>(kGeneral, "agent_id", ConfigKind::id, true),
    // Optional keys of our own; absent or empty means "use the default".
    text_key<&Agent::ca_bundle, &Agent::set_ca_bundle>(kGeneral, "ca_bundle", ConfigKind::path,
                                                       false),
    text_key<&Agent::probe_address, &Agent::set_probe_address>(kGeneral, "probe_address",
                                                               ConfigKind::ipv4, false),
    text_key<&Agent::refreshcycle, &Agent::set_refreshcycle>(
        kConfiguration, "refresh_cycle", ConfigKind::cycle_or_empty, true, "refreshCycle", true,
        "refresh cycle"),
    text_key<&Agent::discoverycycle, &Agent::set_discoverycycle>(
        kConfiguration, "discovery_cycle", ConfigKind::cycle, true, "discoveryCycle", true,
        "discovery cycle"),
    text_key<&Agent::metermonitor, &Agent::set_metermonitor>(
        kConfiguration, "metermonitor_cycle", ConfigKind::cycle, true, "meterCycle", true,
        "meter monitoring cycle"),
    text_key<&Agent::metercycle, &Agent::set_metercycle>(
        kConfiguration, "meterdata_cycle", ConfigKind::cycle, true, "meterDataCycle", true,
        "meter data cycle"),
    text_key<&Agent::patch_cycle, &Agent::set_patch_cycle>(
        kConfiguration, "patch_cycle", ConfigKind::cycle_or_empty, true, "patchCycle", true,
        "patch cycle"),
    text_key<&Agent::repo_cycle, &Agent::set_repo_cycle>(
        kConfiguration, "repo_cycle", ConfigKind::cycle_or_empty, true, "redhatRepoSyncCycle",
        false, "repo cycle"),
    // Exactly "True" turns it on; the update logs it with a second blank before "in".
    {kConfiguration, "allow_direct_download", ConfigKind::boolean, true,
     [](Agent& c, Text value) {
       // Only the exact text "True" gives true, so "true" or "1" give false; an absent key leaves
       // the field unset rather than false.
       c.set_allow_direct_download(value ? std::optional<bool>(*value == "True") : std::nullopt);
     },
     [](const Agent& c) -> Text {
       // An unset field reads back as nothing, not "False", so the row's text keeps absent and off
       // apart.
       if (!c.allow_direct_download()) return std::nullopt;
       return std::string(loggers::true_false(*c.allow_direct_download()));
     },
     "allowAgentToDownloadFileFromInternet", false, "allow_direct_download "},
    text_key<&Agent::connected, &Agent::set_connected>(kConfiguration, "connected",
                                                       ConfigKind::whole, true),
};

// config.ini holds both credentials: said once, in the error log and on standard error, when
// group or others may read or change it; said again only once its mode has changed.
void warn_when_others_can_read(const std::string& path) {
  // Static so the last report outlives the call; the mutex guards it against concurrent calls.
  static std::mutex mutex;
  static std::string told;  // path and mode last told of
  struct stat st {};
  // A file that cannot be stat'ed is not reported at all.
  if (::stat(path.c_str(), &st) != 0) return;
  std::lock_guard lock(mutex);
  // 066 is read and write for group and others: 0600 passes and clears the memory, so a later
  // change to 0644 is reported again.
  if ((st.st_mode & 066) == 0) {
    told.clear();
    return;
  }
  // Path and permission bits together, e.g. "home/config.ini:644"; the same file at the same mode
  // is told only once.
  const std::string state = fmt::format("{}:{:o}", path, st.st_mode & 07777);
  if (state == told) return;
  told = state;
  const std::string text = fmt::format(
      "{} has mode {:04o}: group or others may read or change its credentials; it should be "
      "0600",
      path, st.st_mode & 07777);
  loggers::error().error("{}", text);
  std::cerr << text << std::endl;
}

// An empty string becomes nothing, so an optional key written as "key =" counts as unset.
Text non_empty(Text value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

std::span<const ConfigKey> config_keys() {
  return kKeys;
}

const ConfigKey* find_config_key(std::string_view section, std::string_view key) {
  // Only the key is folded; sections compare case-sensitively, as the reader keeps them, so
  // "Refresh_Cycle" finds refresh_cycle but "configuration" finds nothing.
  const std::string folded = config_ini::fold_key(key);
  for (const auto& row : kKeys)
    if (row.section == section && row.key == folded) return &row;
  return nullptr;
}

const ConfigKey& config_key(std::string_view section, std::string_view key) {
  if (const ConfigKey* row = find_config_key(section, key)) return *row;
  throw std::logic_error(fmt::format("{} in section {} is no key of the agent", key, section));
}

std::optional<std::string> read_config_key(std::string_view home, const ConfigKey& row) noexcept {
  try {
    // Reads and parses the whole file for one value, so each call goes back to disk.
    Text value = IniFile::read(config_file_path(home)).get(row.section, row.key);
    return row.required ? value : non_empty(std::move(value));
  } catch (...) {
    return std::nullopt;
  }
}

void fill_context(model::Agent& context, const IniFile& ini) {
  // Optional rows go first because ini.at in the second pass throws at the first missing required
  // key; this way they are filled even then.
  for (const auto& row : kKeys)
    if (!row.required) row.set(context, non_empty(ini.get(row.section, row.key)));
  for (const auto& row : kKeys)
    if (row.required) row.set(context, ini.at(row.section, row.key));
}

std::string agent_home(const model::Agent& context) {
  // An unset agenthome falls back to get_agent_home(); e.g. "/opt/agent" becomes "/opt/agent/",
  // while an empty home stays empty.
  std::string home = context.agenthome().value_or(get_agent_home());
  if (!home.empty() && home.back() != '/') home += '/';
  return home;
}

std::string config_file_path(const model::Agent& context) {
  return config_file_path(agent_home(context));
}

std::string config_file_path(std::string_view home) {
  std::string path(home);
  // With an empty home the result is the bare file name, relative to the working directory.
  if (!path.empty() && path.back() != '/') path += '/';
  return path + constants::CONFIG_FILENAME;
}

model::Agent& setup_context_from_config(model::Agent& context) {
  (void)read_context_from_config(context);
  return context;
}

Result<model::Agent*> read_context_from_config(model::Agent& context) {
  loggers::agent().info("Setting up context from config file");
  const std::string path = config_file_path(context);
  struct stat st {};
  // Only a missing file ends start-up by exception; the other failures come back as a result or
  // are only logged.
  if (::stat(path.c_str(), &st) != 0) {
    loggers::error().error("Could not locate the config file in {}", agent_home(context));
    throw ServiceWontStart();
  }
  // Parsing is kept apart from filling so a refused file returns failure with the context
  // untouched, while a missing key still returns the context.
  std::optional<IniFile> ini;
  try {
    loggers::agent().info("Found config file, context will be filled up");
    ini = IniFile::read(path);
  } catch (const std::exception& e) {
    // Not readable by the INI rules at all: nothing in it can be trusted.
    loggers::error().error("Error while filling the context from config file as : {}", e.what());
    return Result<model::Agent*>::failure(e.what());
  }
  try {
    fill_context(context, *ini);
    loggers::agent().info("allow_direct_download value from config : {}",
                          loggers::true_false(context.allow_direct_download().value_or(false)));
  } catch (const std::exception& e) {
    // A missing key leaves its field and the ones after it as they were; start-up ends only
    // where it needs one of them.
    loggers::error().error("Error while filling the context from config file as : {}", e.what());
  }
  // Checked after every read that got past the parser, whatever fill_context did.
  warn_when_others_can_read(path);
  return &context;
}

Result<std::vector<ConfigEditOutcome>> edit_config(const model::Agent& context,
                                                   std::span<const ConfigEdit> edits) {
  using Rule = ConfigEdit::Rule;
  using Outcomes = Result<std::vector<ConfigEditOutcome>>;
  try {
    const std::string path = config_file_path(context);
    // All edits work on this one in-memory copy, so a later edit sees what an earlier one set, and
    // a throw anywhere leaves the file on disk as read.
    IniFile ini = IniFile::read(path);
    std::vector<ConfigEditOutcome> outcomes;
    outcomes.reserve(edits.size());
    bool changed = false;
    for (const auto& edit : edits) {
      ConfigEditOutcome outcome;
      if (edit.rule == Rule::any) {
        // An absent key gives an empty previous; set below appends it, but throws when the section
        // itself is missing.
        outcome.previous = ini.get(edit.section, edit.key).value_or("");
        outcome.changed = true;
      } else if (edit.rule == Rule::existing) {
        // at throws IniError for a missing section or key, which fails the whole batch.
        outcome.previous = ini.at(edit.section, edit.key);
        outcome.changed = true;
      } else {
        // Compared as numbers, not as text: stored 15 and wanted 15 leave changed false and the
        // file alone; wanted 20 stores "20". previous is the parsed number turned back into text,
        // not the stored characters.
        const std::optional<long long> current = parse_whole_number(ini.at(edit.section, edit.key));
        if (!current) {
          throw IniError(fmt::format("the value of '{}' in section '{}' is not a whole number",
                                     config_ini::fold_key(edit.key), edit.section));
        }
        const std::optional<long long> wanted = parse_whole_number(edit.value);
        if (!wanted) {
          throw IniError(fmt::format("the new value of '{}' in section '{}' is not a whole number",
                                     config_ini::fold_key(edit.key), edit.section));
        }
        outcome.previous = std::to_string(*current);
        outcome.changed = *current != *wanted;
      }
      // The new text is stored exactly as edit.value gives it; nothing reaches the disk until the
      // loop ends.
      if (outcome.changed) ini.set(edit.section, edit.key, edit.value);
      changed = changed || outcome.changed;
      outcomes.push_back(std::move(outcome));
    }
    // One write for the whole batch, and none when every edit was a whole-number one that found
    // its value already stored.
    if (changed) ini.write(path);
    return outcomes;
  } catch (const std::exception& e) {
    // Every IniError and write failure ends here with its message as the reason; outcomes gathered
    // so far are dropped.
    return Outcomes::failure(e.what());
  }
}

void log_config_edit(const ConfigEdit& edit, const ConfigEditOutcome& outcome) {
  switch (edit.rule) {
    case ConfigEdit::Rule::whole_number:
      if (outcome.changed) {
        loggers::command().info("Successfully updated config block={}, property={},value={}",
                                edit.section, edit.key, edit.value);
      } else {
        // Reached when the stored number already equals the wanted one, so nothing was set.
        loggers::command().info(
            "update won't performed, Both the values are same of block ={}, property ={}, value "
            "={}, toupdate value = {}",
            edit.section, edit.key, edit.value, outcome.previous);
      }
      return;
    case ConfigEdit::Rule::existing:
      loggers::command().info("configuration updated for property : {}", edit.key);
      return;
    // Rule any logs nothing here; update_config_file writes its own success line.
    case ConfigEdit::Rule::any:
      return;
  }
}

namespace {

// One edit through edit_config: its outcome, or nothing with the reason in the error log after
// the writer's own words.
std::optional<ConfigEditOutcome> edit_one(const model::Agent& context, ConfigEdit edit,
                                          std::string_view error_words) {
  // A span over the one local edit, so exactly one outcome comes back and front() is that edit's.
  auto outcomes = edit_config(context, std::span(&edit, 1));
  if (!outcomes) {
    // error_words carries its own separator, so the reason follows it directly.
    loggers::error().error("{}{}", error_words, outcomes.reason());
    return std::nullopt;
  }
  log_config_edit(edit, outcomes->front());
  return outcomes->front();
}

}  // namespace

void update_config_file(model::Agent& context) {
  // The id is read through its table row, so this section and key must exist in kKeys or
  // config_key throws logic_error.
  const ConfigKey& row = config_key(kGeneral, "agent_id");
  const Text id = row.get(context);
  loggers::command().info("Updating config file for agent id as : {}", id.value_or("None"));
  if (!id) {
    loggers::error().error("Error while updating config file as : the agent id is not set");
    return;
  }
  // Rule any adds agent_id to General when it is absent, instead of failing as the other writers
  // do.
  if (edit_one(context, {row.section, row.key, *id, ConfigEdit::Rule::any},
               "Error while updating config file as : "))
    loggers::command().info("Successfully updated agent id in config file");
}

bool update_configfile_given_props(model::Agent& context, std::string_view section,
                                   std::string_view key, long long value) {
  // Both unchanged and failed give false; callers that must tell them apart use
  // update_config_value.
  return update_config_value(context, section, key, value) == ConfigUpdate::updated;
}

ConfigUpdate update_config_value(model::Agent& context, std::string_view section,
                                 std::string_view key, long long value) {
  const auto outcome =
      edit_one(context, {section, key, std::to_string(value), ConfigEdit::Rule::whole_number},
               "Error while updating config file as ");
  if (!outcome) return ConfigUpdate::failed;
  return outcome->changed ? ConfigUpdate::updated : ConfigUpdate::unchanged;
}

bool update_config_for_all_type(model::Agent& context, std::string_view section,
                                std::string_view key, std::string_view value_text) {
  // Rule existing always counts as changed, so an existing key means a rewrite; true exactly when
  // that write succeeded.
  return edit_one(context, {section, key, std::string(value_text), ConfigEdit::Rule::existing},
                  "Error while updating config file as ")
      .has_value();
}

}  // namespace agent::foundation
