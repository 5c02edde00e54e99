#include "rdp/rdp_agent_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "foundation/ascii.hpp"
#include "foundation/files.hpp"
#include "foundation/config_ini.hpp"
#include "foundation/loggers.hpp"
#include "foundation/paths.hpp"
#include "foundation/process.hpp"
#include "foundation/rest_client.hpp"
#include "model/agent.hpp"
#include "rdp/rdp_server_config.hpp"

namespace agent::rdp {
namespace {

namespace log = foundation::loggers;
namespace rest = foundation::rest_client;
using foundation::json;

constexpr const char* kKeys[] = {"OrganizationID", "Host", "ServerVerificationToken",
                                 "DeviceID"};

// A failure whose text is fixed by this module: it names paths and keys, never the content
// of the connection file (which holds a token).
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string trim(std::string_view text) {
  return foundation::ascii::trim(text, foundation::ascii::kBlanksAndLineBreaks);
}

// Reads a whole regular file, not through a symbolic link (the folder belongs to another
// service), refusing anything larger than limit.
std::string read_small_file(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw Failure(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string message = fmt::format("cannot read {}: {}", path, std::strerror(errno));
      ::close(fd);
      throw Failure(message);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > limit) {
      ::close(fd);
      throw Failure(fmt::format("{} is larger than {} bytes", path, limit));
    }
  }
  ::close(fd);
  return text;
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Real unit files repeat keys and carry lines an INI reader refuses; systemd's own rule is
// that the last assignment wins and an empty one resets the key.
std::optional<std::string> unit_working_directory(std::string_view unit_text) {
  std::optional<std::string> found;
  std::string section;
  std::size_t start = 0;
  while (start <= unit_text.size()) {
    std::size_t end = unit_text.find('\n', start);
    if (end == std::string_view::npos) end = unit_text.size();
    const std::string line = trim(unit_text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    if (section != "Service") continue;
    const auto equals = line.find('=');
    if (equals == std::string::npos || trim(line.substr(0, equals)) != "WorkingDirectory")
      continue;
    std::string value = trim(line.substr(equals + 1));
    // "-" only tells systemd not to mind a missing folder.
    if (!value.empty() && value.front() == '-') value = trim(value.substr(1));
    if (value.empty())
      found.reset();
    else
      found = value;
  }
  return found;
}

// Nothing when the unit file does not exist; throws when it exists but names no folder.
std::optional<std::string> read_working_dir() {
  const std::string unit = foundation::system_path(RDP_UNIT_FILE);
  if (!file_exists(unit)) return std::nullopt;
  log::agent().info("Found config file, context will be filled up");
  const auto folder = unit_working_directory(read_small_file(unit, kMaxConnectionFileBytes));
  if (!folder) throw Failure(fmt::format("{} has no WorkingDirectory in [Service]", unit));
  return foundation::system_path(*folder);
}

std::string connection_file_path(const std::string& folder) {
  return fmt::format("{}/{}", folder, CONNECTION_FILE_NAME);
}

json read_connection_file(const std::string& path) {
  const std::string text = read_small_file(path, kMaxConnectionFileBytes);
  json value;
  try {
    value = foundation::parse_json(text);
  } catch (const std::exception&) {
    // The parser's message quotes the text where it stopped, which may be the token.
    throw Failure(fmt::format("{} is not valid JSON", path));
  }
  if (!value.is_object()) throw Failure(fmt::format("{} does not hold a JSON object", path));
  return value;
}

void write_connection_file(const std::string& path, const json& config) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw Failure(fmt::format("{} is no longer there as a regular file", path));
  // Replaced atomically with the old file's owner, group and mode: the service need not run
  // as root.
  foundation::write_file_atomically(path, foundation::to_json_text(config));
}

// Empty as the connection file and the server mean it: null, "", 0, false, [] or {}.
bool is_empty(const json& value) {
  if (value.is_null()) return true;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number()) return value == 0;
  return value.empty();
}

// Host and port as they are written into the address: text as it stands, whole numbers in
// decimal; anything else does not count.
std::optional<std::string> address_part(const json& config, const char* key) {
  const auto found = config.find(key);
  if (found == config.end()) return std::nullopt;
  if (found->is_string()) {
    const auto& text = found->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return text;
  }
  if (found->is_number_integer()) return found->dump();
  return std::nullopt;
}

void restart_service() {
  log::agent().info("RDP service restarting.");
  foundation::ProcessOptions options;
  options.timeout_seconds = kRestartTimeoutSeconds;
  const auto result = foundation::run_shell_result(
      fmt::format("sudo systemctl restart {}", RDP_SERVICE_NAME), options);
  if (!result) {
    log::error().error("Error while restarting rdp service as : {}",
                       result.reason());
  } else if (result->status != 0 || result->timed_out) {
    log::error().error("Error while restarting rdp service as : status {} {}", result->status,
                       trim(result->err));
  }
}

}  // namespace

std::optional<std::string> get_rdp_host_url(const json& rdp_config) {
  if (!rdp_config.is_object()) return std::nullopt;
  const auto host = address_part(rdp_config, "host");
  const auto port = address_part(rdp_config, "port");
  if (!host || !port) return std::nullopt;
  return fmt::format("http://{}:{}", *host, *port);
}

std::optional<std::string> get_working_dir() {
  try {
    return read_working_dir();
  } catch (const std::exception& e) {
    log::error().error("Error while get working directory of rdp service {}", e.what());
    return std::nullopt;
  }
}

std::optional<json> get_connection_info() {
  const auto folder = get_working_dir();
  if (!folder) return std::nullopt;
  try {
    return read_connection_file(connection_file_path(*folder));
  } catch (const std::exception& e) {
    log::error().error("RDP Service not be found.{}", e.what());
    return std::nullopt;
  }
}

bool set_connection_info(const json& config) {
  const auto folder = get_working_dir();
  if (!folder) return false;
  const std::string path = connection_file_path(*folder);
  try {
    write_connection_file(path, config);
    return true;
  } catch (const std::exception& e) {
    log::error().error("Error while set connection info of rdp service {} .", e.what());
    return false;
  }
}

void check_and_update_rdp_data(model::Agent& context) {
  const auto folder = get_working_dir();
  if (!folder) return;
  const std::string path = connection_file_path(*folder);
  RDPAgentConfig& record = rdp_agent_config();
  try {
    json file = read_connection_file(path);
    if (file.empty()) return;
    // Every key is checked before anything is acted on, so a file without one changes
    // nothing, not even the record.
    for (const char* key : kKeys)
      if (!file.contains(key))
        throw Failure(fmt::format("{} has no key '{}'", path, key));

    // Values the file is about to be written with; taken into the record once written.
    RDPAgentConfig seen = record;
    bool changed = false;

    std::optional<json> server;
    if (is_empty(file["OrganizationID"])) {
      server = rest::get_rdp_config(context);
      if (!server) throw Failure("no remote-access configuration from the server");
      if (!server->is_object())
        throw Failure("the server's remote-access configuration is not a JSON object");
      const auto organization = server->find("OrganizationID");
      if (organization != server->end()) {
        if (!is_empty(*organization)) file["OrganizationID"] = *organization;
        // Without both host and port there is no address: the Host is left as it is.
        if (const auto url = get_rdp_host_url(*server)) file["Host"] = *url;
      }
    }

    if (!is_empty(file["OrganizationID"]) && seen.organization_id != file["OrganizationID"]) {
      seen.organization_id = file["OrganizationID"];
      changed = true;
    }
    if (!is_empty(file["Host"]) && server) {
      if (const auto url = get_rdp_host_url(*server)) {
        seen.host = *url;
        if (file["Host"] != *url) {
          file["Host"] = *url;
          changed = true;
        }
      }
    }
    if (!is_empty(file["ServerVerificationToken"]) &&
        seen.server_verification_token != file["ServerVerificationToken"]) {
      seen.server_verification_token = file["ServerVerificationToken"];
      changed = true;
    }
    // Taken as known only once the server has it, so a failed report is made again.
    if (record.device_id != file["DeviceID"]) {
      if (rest::send_deviceid(context, file["DeviceID"])) {
        record.device_id = file["DeviceID"];
        changed = true;
      } else {
        log::error().error("Error while reporting rdp device id to server, retried next time");
      }
    }

    if (changed) {
      bool written = false;
      try {
        write_connection_file(path, file);
        written = true;
      } catch (const std::exception& e) {
        log::error().error("Error while set connection info of rdp service {} .", e.what());
      }
      // A change that did not reach the file is acted on again at the next check.
      if (written) {
        record.organization_id = seen.organization_id;
        record.host = seen.host;
        record.server_verification_token = seen.server_verification_token;
      }
      restart_service();
    }
  } catch (const std::exception& e) {
    log::error().error("RDP Service not be found.{}", e.what());
  }
}

}  // namespace agent::rdp
