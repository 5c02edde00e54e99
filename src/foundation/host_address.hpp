#pragma once
// The machine's name and the local address it talks from: the request bodies carry both.
#include <optional>
#include <string>

namespace agent::model {
class Agent;
}

namespace agent::foundation {

inline constexpr char kDefaultProbeAddress[] = "8.8.8.8";

// The local IPv4 address the system would use toward the probe address (a UDP "connect",
// which sends nothing). The context form aims at the context's probe_address (the default
// when it is unset). Nothing, with an error-log line, when there is no route.
std::optional<std::string> get_ip_addr(const model::Agent& context);
std::optional<std::string> get_ip_addr(const std::string& probe_address);

// gethostname(); empty when it fails.
std::string get_host_name();

}  // namespace agent::foundation
