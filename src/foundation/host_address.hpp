#pragma once
// The machine's name and the local address it talks from: the request bodies carry both.
#include <optional>
#include <string>
#include <string_view>

namespace agent::model {
class Agent;
}

namespace agent::foundation {

inline constexpr char kDefaultProbeAddress[] = "8.8.8.8";

// The local IPv4 address the system would use toward the probe address (a UDP "connect",
// which sends nothing). The context form aims at the context's probe_address (the default
// when it is unset) and, when that has no route, at the host of server_url (the context's, or
// config.ini's before the file is read); with neither, nothing, and one error-log line until
// an address is found again. The text form logs every failure.
std::optional<std::string> get_ip_addr(const model::Agent& context);
std::optional<std::string> get_ip_addr(const std::string& probe_address);

// The host of a URL: no scheme, user, port or path; an IPv6 literal without its brackets.
std::string url_host(std::string_view url);

// gethostname(); empty when it fails.
std::string get_host_name();

}  // namespace agent::foundation
