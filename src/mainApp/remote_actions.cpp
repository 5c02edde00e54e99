// The commands the agent carries out at once for the server: wake-on-LAN, shell commands and
// the upload of its own logs.
#include <filesystem>
#include <stdexcept>
#include <string>

#include "discovery/discovery_utils.hpp"
#include "foundation/clock.hpp"
#include "foundation/config.hpp"
#include "foundation/loggers.hpp"
#include "foundation/rest_client.hpp"
#include "foundation/wake_on_lan.hpp"
#include "mainApp/command_manager.hpp"
#include "mainApp/json_values.hpp"
#include "mainApp/log_archive.hpp"
#include "model/agent.hpp"

namespace agent::mainApp {
namespace {

namespace fs = std::filesystem;
namespace log = foundation::loggers;
namespace rest_client = foundation::rest_client;

std::string mac_text_of(const json& machine) {
  if (machine.is_object() && machine.contains("macAddress")) return text_of(machine["macAddress"]);
  return "None";
}

int port_of(const json& value) {
  const long long port = whole_number(value);
  if (port < 0 || port > 65535) throw std::invalid_argument(fmt::format("invalid port {}", port));
  return static_cast<int>(port);
}

// The agent id as it goes into file names: a whole number, never a path.
std::string agent_id_for_files(const model::Agent& context) {
  const auto id = foundation::parse_whole_number(context.agentid().value_or(""));
  if (!id)
    throw std::invalid_argument(
        fmt::format("invalid agent id {}", context.agentid().value_or("None")));
  return std::to_string(*id);
}

}  // namespace

void process_wake_on_lan_command(model::Agent& context, const json& command) {
  log::command().info("wake on lan command received.");
  try {
    const json& target = command.at("commandTarget");
    if (!target.is_object() || !target.contains("wolDetails")) {
      log::command().info("Details not found for wake on lan command.");
      return;
    }
    const int port = port_of(target.at("wolport"));
    const json& machines = target.at("wolDetails");
    if (!machines.is_array()) throw std::invalid_argument("'wolDetails' is not an array");
    for (const json& machine : machines) {
      try {
        log::command().info("Processing wol detail {}.", foundation::to_json_text(machine));
        foundation::WakeOnLAN::wake(machine.at("macAddress").get<std::string>(),
                                    machine.at("broadcastAddress").get<std::string>(), port);
        rest_client::update_wol_status(context, whole_number(machine.at("id")), 1);
      } catch (const std::exception& e) {
        log::error().error("Error while sending wake on lan command for {} as : {}",
                           mac_text_of(machine), e.what());
      }
    }
  } catch (const std::exception& e) {
    log::error().error("Error while process wake on lan command as : {}", e.what());
  }
}

void process_execute_command(model::Agent& context, const json& command) {
  log::command().info("Execute command received.");
  try {
    const json& target = command.at("commandTarget");
    if (!target.is_object() || !target.contains("systemActionDetails")) {
      log::command().info("Details not found for execute command.");
      return;
    }
    const json& details = target.at("systemActionDetails");
    log::command().info("Processing execute command {}.", foundation::to_json_text(details));
    const json ssh = details.is_object() ? details.value("ssh", json()) : json();
    if (ssh.is_null() || (ssh.is_array() && ssh.empty())) return;
    try {
      if (!ssh.is_array()) throw std::invalid_argument("'ssh' is not an array");
      for (const json& entry : ssh) {
        if (foundation::stop_requested()) {
          log::command().info("Stop requested, the remaining commands are not run.");
          break;
        }
        const std::string name = text_of(details.at("name"));
        const std::string query = entry.at("query").get<std::string>();
        log::command().info("Executing command {} -> {}.", name, query);
        // The server's command line, run as given: running it is the job. A time-out kills
        // its process group, so a command that never ends cannot hold every job.
        foundation::ProcessOptions options;
        options.timeout_seconds = foundation::kServerCommandTimeoutSeconds;
        options.always_log_errors = true;
        const auto result = discovery::run_command_from_terminal(query, options);
        if (!result) throw std::runtime_error(fmt::format("could not start {}", query));
        log::command().info("Command executed output {}.", result->out);
      }
    } catch (const std::exception& e) {
      log::error().error("Error while executing command {} as : {}",
                         foundation::to_json_text(details), e.what());
    }
  } catch (const std::exception& e) {
    log::error().error("Error while executing command as : {}", e.what());
  }
}

void process_log_upload_command(model::Agent& context, const json& command) {
  log::agent().info("log upload command received.");
  try {
    const std::string home = context.agenthome().value_or("");
    const std::string id = agent_id_for_files(context);
    const std::string copy_folder = home + "agent_" + id + "_logs";
    copy_logs_for_upload(home + "logs", home + "config.ini", copy_folder);

    const std::string archive_name = "agent_" + id;
    const std::string archive = home + archive_name + ".zip";
    create_log_archive(copy_folder, archive);
    log::agent().info("{} at {}", archive_name, archive);

    const auto body = rest_client::upload_logs_to_server(context, archive);
    if (!body || body->empty()) return;
    rest_client::send_command_status(context, whole_number(command.at("id")), "success");
    try {
      fs::remove(archive);
    } catch (const std::exception& e) {
      log::error().error("Error while removing zip file as : {}", e.what());
    }
  } catch (const std::exception& e) {
    log::error().error("Error while executing command as : {}", e.what());
  }
}

}  // namespace agent::mainApp
