// The commands the agent carries out at once for the server: wake-on-LAN, shell commands and
// the upload of its own logs.
#include <filesystem>
#include <stdexcept>
#include <string>

#include "foundation/process.hpp"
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

// "0", "3", or what ended the command when it did not end by itself.
std::string exit_status_text(const foundation::ProcessResult& result,
                             const foundation::ProcessOptions& options) {
  if (result.timed_out)
    return fmt::format("none, stopped after {} seconds", options.timeout_seconds.value_or(0));
  if (result.stopped) return "none, cut short by the agent's stop";
  return std::to_string(result.status);
}

// "\\x" and two hex digits, or "\\u" and four.
void append_escape(std::string& out, char form, unsigned value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('\\');
  out.push_back(form);
  for (int shift = form == 'x' ? 4 : 12; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

// A command's output as logged: escaped, and only as much as a log line keeps (the logger cuts
// a message there anyway), so a flooding command costs no copy of its output.
std::string shown_output(const std::string& bytes) {
  constexpr std::size_t kShown = foundation::loggers::kMaxMessageBytes / 4;
  if (bytes.size() <= kShown) return log_safe_text(bytes);
  return fmt::format("{} [... {} more bytes of output left out]",
                     log_safe_text(std::string_view(bytes).substr(0, kShown)),
                     bytes.size() - kShown);
}

}  // namespace

std::string log_safe_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7F)
            append_escape(out, 'x', c);
          else
            out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    // A well-formed UTF-8 sequence stays as it is, unless it is a C1 control or a line or
    // paragraph separator; any other byte is shown by its value.
    std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    unsigned cp = len == 2 ? c & 0x1Fu : len == 3 ? c & 0x0Fu : c & 0x07u;
    bool valid = len > 0 && i + len <= n;
    for (std::size_t k = 1; valid && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (s[i + k] & 0x3Fu);
    }
    static constexpr unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (valid && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
      valid = false;
    if (!valid) {
      append_escape(out, 'x', c);
      ++i;
      continue;
    }
    if (cp <= 0x9F || cp == 0x2028 || cp == 0x2029)
      append_escape(out, 'u', cp);
    else
      out.append(bytes.substr(i, len));
    i += len;
  }
  return out;
}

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
        log::command().info("Executing command {} -> {}.", log_safe_text(name),
                            log_safe_text(query));
        // The server's command line, run as given: running it is the job. A time-out kills
        // its process group, so a command that never ends cannot hold every job.
        foundation::ProcessOptions options;
        options.timeout_seconds = foundation::kServerCommandTimeoutSeconds;
        // Run here rather than through the discovery runner, which writes the output raw: what
        // a server command prints is logged at every run, escaped, with its exit status beside
        // it, and its error output goes to the error log as well.
        const auto result = foundation::run_shell_result(query, options);
        if (!result)
          throw std::runtime_error(fmt::format("could not start {}: {}", query, result.reason()));
        log::command().info("Command executed output {}. Exit status {}.",
                            shown_output(result->out), exit_status_text(*result, options));
        if (!result->err.empty()) {
          log::command().info("Command error output {}.", shown_output(result->err));
          log::error().error("Error while {} as {}.", log_safe_text(query),
                             shown_output(result->err));
        }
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
