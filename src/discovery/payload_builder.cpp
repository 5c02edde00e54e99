/*
 * Builds the refresh Payload from the Agent context, live system lookups and facts kept per agent
 * home. gather_host_facts stores four looked-up facts in a process-wide map guarded by a mutex.
 * build_payload copies its home's entry once through facts_of, and kept_or does a live lookup for
 * any fact left unset.
 */
#include "discovery/payload_builder.hpp"

#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "discovery/discovery_utils.hpp"
#include "foundation/config.hpp"
#include "foundation/db_helper/db_service.hpp"
#include "foundation/loggers.hpp"
#include "foundation/system_utils.hpp"
#include "model/agent.hpp"
#include "model/payload.hpp"

namespace agent::discovery {
namespace {

namespace log = foundation::loggers;
using model::Agent;
using model::Payload;

// "arm64" exactly stays "arm64". Any other value containing "64", such as "x86_64" or "aarch64",
// becomes "bit_64". Everything else, an unset arch included, becomes "bit_32".
std::string architecture_of(const Agent& context) {
  const std::string arch = context.arch().value_or("");
  if (arch == "arm64") return "arm64";
  if (arch.find("64") != std::string::npos) return "bit_64";
  return "bit_32";
}

long long agent_id_number(const Agent& context) {
  // An unset agentid is parsed as an empty string, while the error message shows "None" for it.
  // build_payload does not catch this, so a bad id stops the whole payload.
  const auto id = foundation::parse_whole_number(context.agentid().value_or(""));
  if (!id)
    throw std::invalid_argument("invalid literal for a whole number: " +
                                context.agentid().value_or("None"));
  return *id;
}

// Appends the command ids of the kind's pending deployments.
void append_pending_ids(std::vector<long long>& ids, std::string_view kind) {
  // Each call has its own try, so a failure for "patch" is logged and "package" is still asked.
  // Ids pushed before a throw stay in the list.
  try {
    if (const auto rows = foundation::db_service::get_pending_deployments(kind))
      for (const auto& row : *rows) ids.push_back(row.command_id);
  } catch (const std::exception& e) {
    log::error().error("Failed to get pending command ids as {}", e.what());
  }
}

// The facts gather_host_facts kept; an unset member was not kept.
struct HostFacts {
  std::optional<model::Text> os_name;
  std::optional<model::Text> os_version;
  std::optional<model::Text> baseboard_serial;
  std::optional<model::Text> bios_serial;
};

// Per agent home: a context with another home (a test's) never sees another's facts.
struct KeptFacts {
  std::mutex mutex;
  // Keyed by agenthome, with an empty key for a context that has none, so all such contexts share
  // one entry.
  std::map<std::string, HostFacts> by_home;
};

KeptFacts& kept_facts() {
  static auto* instance = new KeptFacts;  // never destroyed: the push thread may check in late
  return *instance;
}

// Returns a copy made under the lock, so build_payload's lookups run without holding the mutex. An
// unknown home yields all-unset facts, and every fact is then looked up live.
HostFacts facts_of(const Agent& context) {
  auto& kept = kept_facts();
  std::lock_guard lock(kept.mutex);
  const auto at = kept.by_home.find(context.agenthome().value_or(""));
  return at == kept.by_home.end() ? HostFacts{} : at->second;
}

// The kept value, or a lookup now.
template <typename Lookup>
model::Text kept_or(const std::optional<model::Text>& kept, Lookup lookup) {
  // The lookup runs only when nothing is kept, and its exceptions reach the caller.
  return kept ? *kept : lookup();
}

}  // namespace

void gather_host_facts(Agent& context) {
  HostFacts facts;
  auto gather = [&context](std::optional<model::Text>& slot, model::Text (*lookup)(Agent&)) {
    try {
      slot = lookup(context);
    } catch (const std::exception&) {
      slot.reset();  // the check-in looks it up and logs the failure itself
    }
  };
  gather(facts.os_name, get_os_name);
  gather(facts.os_version, get_os_version);
  gather(facts.baseboard_serial, get_baseboard_serial_number);
  gather(facts.bios_serial, get_bios_serial_number);
  auto& kept = kept_facts();
  std::lock_guard lock(kept.mutex);
  // The home's entry is replaced whole, so a fact kept by an earlier gather but failing now is
  // dropped.
  kept.by_home[context.agenthome().value_or("")] = std::move(facts);
}

Payload build_payload(Agent& context) {
  const HostFacts facts = facts_of(context);
  Payload payload;
  payload.set_ipAddress(get_ip_addr(context));
  payload.set_hostName(get_host_name());
  try {
    payload.set_domainName(get_domain_name(context));
  } catch (const std::exception& e) {
    log::error().error("Failed to get domain name as : {}", e.what());
  }
  payload.set_agentVersion(context.agentversion());
  payload.set_servicePack(get_os_service_pack(context));
  payload.set_osPlatform(context.osplatform());
  payload.set_startUp(context.startupcall());
  payload.set_uuid(context.uuid());
  payload.set_architecture(architecture_of(context));
  try {
    payload.set_loggedOnUser(foundation::system_utils::get_logged_on_user_name(log::agent()));
  } catch (const std::exception& e) {
    log::error().error("Failed to get loggedon username as {}", e.what());
  }
  payload.set_agentId(agent_id_number(context));
  payload.set_agentActivationCode(context.activationcode());
  payload.set_macAddress(get_mac_addrs(context));
  // A throwing OS-name lookup is not caught here and ends build_payload. The same holds for the
  // serial numbers, addresses, subnet mask, service pack and host name.
  payload.set_osName(kept_or(facts.os_name, [&] { return get_os_name(context); }));
  try {
    payload.set_osVersion(kept_or(facts.os_version, [&] { return get_os_version(context); }));
  } catch (const std::exception& e) {
    log::error().error("Failed to get osVersion as {}", e.what());
  }
  std::vector<long long> ids;
  // Patch ids come first, then package ids; nothing removes duplicates.
  append_pending_ids(ids, "patch");
  append_pending_ids(ids, "package");
  payload.set_commandIds(std::move(ids));
  payload.set_fullObjectRequired(false);
  payload.set_serialNumber(
      kept_or(facts.baseboard_serial, [&] { return get_baseboard_serial_number(context); }));
  payload.set_subnetMask(get_subnet_mask(context));
  payload.set_biosSerialNumber(
      kept_or(facts.bios_serial, [&] { return get_bios_serial_number(context); }));
  try {
    const auto boot = foundation::system_utils::get_system_boot_time(
        log::agent(), context.osplatform().value_or(""));
    if (boot) {
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(boot->time_since_epoch()).count();
      // Whole seconds times 1000: a boot 12.9 s after the epoch is sent as 12000. A boot time that
      // is not known leaves the field unset.
      payload.set_lastRebootTime(seconds * 1000);
    }
  } catch (const std::exception& e) {
    log::error().error("Failed to get last reboot time as {}", e.what());
  }
  return payload;
}

}  // namespace agent::discovery
