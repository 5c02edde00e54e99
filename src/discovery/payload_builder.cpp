#include "discovery/payload_builder.hpp"

#include <chrono>
#include <exception>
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

std::string architecture_of(const Agent& context) {
  const std::string arch = context.arch().value_or("");
  if (arch == "arm64") return "arm64";
  if (arch.find("64") != std::string::npos) return "bit_64";
  return "bit_32";
}

long long agent_id_number(const Agent& context) {
  const auto id = foundation::parse_whole_number(context.agentid().value_or(""));
  if (!id)
    throw std::invalid_argument("invalid literal for a whole number: " +
                                context.agentid().value_or("None"));
  return *id;
}

// Appends the command ids of the kind's pending deployments.
void append_pending_ids(std::vector<long long>& ids, std::string_view kind) {
  try {
    if (const auto rows = foundation::db_service::get_pending_deployments(kind))
      for (const auto& row : *rows) ids.push_back(row.command_id);
  } catch (const std::exception& e) {
    log::error().error("Failed to get pending command ids as {}", e.what());
  }
}

}  // namespace

Payload build_payload(Agent& context) {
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
  payload.set_osName(get_os_name(context));
  try {
    payload.set_osVersion(get_os_version(context));
  } catch (const std::exception& e) {
    log::error().error("Failed to get osVersion as {}", e.what());
  }
  std::vector<long long> ids;
  append_pending_ids(ids, "patch");
  append_pending_ids(ids, "package");
  payload.set_commandIds(std::move(ids));
  payload.set_fullObjectRequired(false);
  payload.set_serialNumber(get_baseboard_serial_number(context));
  payload.set_subnetMask(get_subnet_mask(context));
  payload.set_biosSerialNumber(get_bios_serial_number(context));
  try {
    const auto boot = foundation::system_utils::get_system_boot_time(
        log::agent(), context.osplatform().value_or(""));
    if (boot) {
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(boot->time_since_epoch()).count();
      payload.set_lastRebootTime(seconds * 1000);
    }
  } catch (const std::exception& e) {
    log::error().error("Failed to get last reboot time as {}", e.what());
  }
  return payload;
}

}  // namespace agent::discovery
