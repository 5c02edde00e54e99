#include "foundation/config.hpp"

#include <sys/stat.h>

#include <charconv>

#include "foundation/config_ini.hpp"
#include "foundation/constants.hpp"
#include "foundation/paths.hpp"
#include "model/agent.hpp"

namespace agent::foundation {
namespace {

using config_ini::IniError;
using config_ini::IniFile;

constexpr std::string_view kGeneral = "General";
constexpr std::string_view kConfiguration = "Configuration";


std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

// Why the last setup_context_from_config could not fill the context.
std::optional<std::string>& last_problem() {
  static std::optional<std::string> problem;
  return problem;
}

}  // namespace

std::string agent_home(const model::Agent& context) {
  std::string home = context.agenthome().value_or(get_agent_home());
  if (!home.empty() && home.back() != '/') home += '/';
  return home;
}

std::string config_file_path(const model::Agent& context) {
  std::string home = agent_home(context);
  if (!home.empty() && home.back() != '/') home += '/';
  return home + constants::CONFIG_FILENAME;
}

model::Agent& setup_context_from_config(model::Agent& context) {
  loggers::agent().info("Setting up context from config file");
  const std::string path = config_file_path(context);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    loggers::error().error("Could not locate the config file in {}", agent_home(context));
    throw ServiceWontStart();
  }
  try {
    loggers::agent().info("Found config file, context will be filled up");
    IniFile ini = IniFile::read(path);
    // Optional keys of our own; absent means "use the default".
    context.set_ca_bundle(non_empty(ini.get(kGeneral, "ca_bundle")));
    context.set_probe_address(non_empty(ini.get(kGeneral, "probe_address")));

    context.set_serverurl(ini.at(kGeneral, "server_url"));
    context.set_agentversion(ini.at(kGeneral, "agent_version"));
    context.set_authorization(ini.at(kGeneral, "authorization"));
    context.set_activationcode(ini.at(kGeneral, "activation_code"));
    context.set_secure_auth(ini.at(kGeneral, "secure_auth"));
    context.set_agentid(ini.at(kGeneral, "agent_id"));
    context.set_refreshcycle(ini.at(kConfiguration, "refresh_cycle"));
    context.set_discoverycycle(ini.at(kConfiguration, "discovery_cycle"));
    context.set_metermonitor(ini.at(kConfiguration, "metermonitor_cycle"));
    context.set_metercycle(ini.at(kConfiguration, "meterdata_cycle"));
    context.set_patch_cycle(ini.at(kConfiguration, "patch_cycle"));
    context.set_repo_cycle(ini.at(kConfiguration, "repo_cycle"));
    context.set_allow_direct_download(ini.at(kConfiguration, "allow_direct_download") == "True");
    context.set_connected(ini.at(kConfiguration, "connected"));
    loggers::agent().info("allow_direct_download value from config : {}",
                          loggers::true_false(context.allow_direct_download().value_or(false)));
    last_problem() = std::nullopt;
  } catch (const std::exception& e) {
    loggers::error().error("Error while filling the context from config file as : {}", e.what());
    last_problem() = e.what();
  }
  return context;
}

std::optional<std::string> last_config_problem() {
  return last_problem();
}

void update_config_file(model::Agent& context) {
  try {
    loggers::command().info("Updating config file for agent id as : {}",
                            context.agentid().value_or("None"));
    if (!context.agentid()) throw IniError("the agent id is not set");
    const std::string path = config_file_path(context);
    IniFile ini = IniFile::read(path);
    ini.set(kGeneral, "AGENT_ID", *context.agentid());
    ini.write(path);
    loggers::command().info("Successfully updated agent id in config file");
  } catch (const std::exception& e) {
    loggers::error().error("Error while updating config file as : {}", e.what());
  }
}

bool update_configfile_given_props(model::Agent& context, std::string_view section,
                                   std::string_view key, long long value) {
  return update_config_value(context, section, key, value) == ConfigUpdate::updated;
}

ConfigUpdate update_config_value(model::Agent& context, std::string_view section,
                                 std::string_view key, long long value) {
  try {
    const std::string path = config_file_path(context);
    IniFile ini = IniFile::read(path);
    const std::string& current_text = ini.at(section, key);
    std::optional<long long> current = parse_whole_number(current_text);
    if (!current) {
      throw IniError(fmt::format("the value of '{}' in section '{}' is not a whole number",
                                 config_ini::fold_key(key), section));
    }
    if (*current != value) {
      ini.set(section, key, std::to_string(value));
      ini.write(path);
      loggers::command().info("Successfully updated config block={}, property={},value={}", section,
                              key, value);
      return ConfigUpdate::updated;
    }
    loggers::command().info(
        "update won't performed, Both the values are same of block ={}, property ={}, value ={}, "
        "toupdate value = {}",
        section, key, value, *current);
    return ConfigUpdate::unchanged;
  } catch (const std::exception& e) {
    loggers::error().error("Error while updating config file as {}", e.what());
    return ConfigUpdate::failed;
  }
}

bool update_config_for_all_type(model::Agent& context, std::string_view section,
                                std::string_view key, std::string_view value_text) {
  try {
    const std::string path = config_file_path(context);
    IniFile ini = IniFile::read(path);
    (void)ini.at(section, key);  // must already exist
    ini.set(section, key, std::string(value_text));
    ini.write(path);
    loggers::command().info("configuration updated for property : {}", key);
    return true;
  } catch (const std::exception& e) {
    loggers::error().error("Error while updating config file as {}", e.what());
    return false;
  }
}

}  // namespace agent::foundation
