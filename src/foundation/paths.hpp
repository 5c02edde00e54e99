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

}  // namespace agent::foundation
