#pragma once
// The console's forms turned into the command records the agent takes in at its next
// check-in: cycles, a shell line, wake-on-LAN, a package deployment, a patch scan, a log upload.
#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/json_text.hpp"

namespace devserver {

using agent::foundation::json;

// A form that cannot become a command; the message says which field and why.
struct FormError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// A file the server can hand out for a package deployment.
struct PackageFile {
  std::string name;
  std::string path;  // empty for the built-in script
  std::size_t bytes = 0;
};

// Packages are served up to this size (the test server answers from memory).
constexpr std::size_t kPackageLimit = 256u << 20;

// The script package built into the server: runs as the agent, needs no root.
extern const char kBuiltinPackageName[];
const std::string& builtin_package();

// The built-in script, then the regular files of folder (no links, none above kPackageLimit),
// by name. An empty folder text gives the built-in script alone.
std::vector<PackageFile> list_packages(const std::string& folder);
// The bytes of the package called name, or nothing when there is none by that name.
std::optional<std::string> read_package(const std::string& folder, const std::string& name);

struct FormContext {
  long long id = 0;            // the command id to give
  long long created_ms = 0;    // createdTime
  int wol_port = 0;            // default UDP port of wake-on-LAN (the server's listener)
  std::string package_folder;  // where package files come from
};

struct QueuedCommand {
  json command;
  std::string label;  // one line for the console
};

// form: {"kind": "update_config" | "execute_command" | "wake_on_lan" | "package" |
// "patch_scan" | "upload_log", ...fields}. FormError when a field is missing or wrong.
QueuedCommand command_from_form(const json& form, const FormContext& context);

// The path a package file of command id is served under, below /api.
std::string package_reference(long long id, const std::string& name);

}  // namespace devserver
