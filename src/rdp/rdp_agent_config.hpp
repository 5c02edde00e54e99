#pragma once
// The connection file of the companion remote-access service: completed from the server's
// remote-access configuration, its device id reported to the server, and the service
// restarted whenever the agent changed the file.
#include <optional>
#include <string>

#include "foundation/json_text.hpp"

namespace agent::model {
class Agent;
}

namespace agent::rdp {

inline constexpr char RDP_SERVICE_NAME[] = "znTarnwick-rdp.service";
inline constexpr char RDP_UNIT_FILE[] = "/etc/systemd/system/znTarnwick-rdp.service";
inline constexpr char CONNECTION_FILE_NAME[] = "ConnectionInfo.json";
inline constexpr double kRestartTimeoutSeconds = 120;
// A connection file is a few hundred bytes; anything this large is not one.
inline constexpr std::size_t kMaxConnectionFileBytes = 1 << 20;

// The whole check; never throws. Runs at the end of every refresh cycle and once at start-up.
void check_and_update_rdp_data(model::Agent& context);

// The service's working folder: the last WorkingDirectory of [Service] in its unit file
// (a leading "-" removed). Nothing when there is no unit file or it names no folder.
std::optional<std::string> get_working_dir();
// The connection file's JSON object, or nothing when it cannot be read.
std::optional<foundation::json> get_connection_info();
// Writes config back over the connection file (only when it exists), keeping its owner,
// group and mode; false on failure (logged).
bool set_connection_info(const foundation::json& config);
// "http://{host}:{port}" from the server's configuration when it holds both, else nothing.
std::optional<std::string> get_rdp_host_url(const foundation::json& rdp_config);

}  // namespace agent::rdp
