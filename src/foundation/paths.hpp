#pragma once
// Absolute system paths ("/etc/os-release", "/boot", ...) are built from one root that is
// "/" in production and a temporary folder in tests.
#include <string>
#include <string_view>

namespace agent::foundation {

// root + absolute path, e.g. system_path("/etc/os-release").
std::string system_path(std::string_view absolute);

// Sets the root (tests only); an empty text restores "/".
void set_system_root(std::string root);
const std::string& system_root();

// The agent home compiled into this build (always ends with "/").
std::string get_agent_home();

// The server's base address from server_url: a final "/api" path segment (with any "/"
// after it) is removed, nothing else ("https://api.example.com:8443/api" ->
// "https://api.example.com:8443"). A URL without that segment comes back without its
// trailing "/".
std::string server_base_address(std::string_view server_url);

}  // namespace agent::foundation
