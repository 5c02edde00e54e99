/*
 * Turns the web console's JSON forms into agent commands and manages the package files those
 * commands hand out. command_from_form picks a builder by the form's kind. Each builder checks its
 * fields, throws FormError with a readable message on bad input, and returns the command JSON with
 * a one-line label for the log. Every command carries the id and creation time from the
 * FormContext. A package form may only name a file that list_packages reports, and read_package
 * looks names up through the same listing, so the files offered and the files served pass the same
 * filters.
 */
#include "forms.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace devserver {
namespace {

namespace fs = std::filesystem;

constexpr long long kLargestCycle = 525600;  // a year of minutes, the agent's own bound
// Upper bound on a console shell line: the execute query and the optional install and uninstall
// command lines.
constexpr std::size_t kShellLineLimit = 4096;
// Caps how many accepted package files one folder listing returns.
constexpr std::size_t kFolderEntryLimit = 500;

// Contents of the built-in package. Because of set -e, the script stops at the first failing
// command. It leaves its note in the directory it runs in.
const char kBuiltinScript[] =
    "#!/bin/sh\n"
    "# The development server's built-in package: a script that needs no root. It leaves a\n"
    "# note in its command folder and says where it ran.\n"
    "set -e\n"
    "echo \"hello-console installed on $(hostname) by $(id -un) in $(pwd)\"\n"
    "date > hello-console.installed\n";

// A missing key or a JSON null yields the fallback. An empty string is returned as it is, so
// callers that need text must check for it themselves. Any other JSON type is a FormError.
std::string text_field(const json& form, const char* key, const std::string& fallback = "") {
  if (!form.contains(key) || form[key].is_null()) return fallback;
  if (!form[key].is_string()) throw FormError(std::string(key) + " must be text");
  return form[key].get<std::string>();
}

// Accepts a JSON integer or a string of 1 to 12 digits. Only digits pass, so a sign is rejected:
// "-1" fails, and stoll cannot overflow. A float such as 1.5 is also refused. Example: "15" gives
// 15, and the range check then applies to both forms.
long long number_field(const json& form, const char* key, long long low, long long high) {
  if (!form.contains(key)) throw FormError(std::string(key) + " is missing");
  const json& value = form[key];
  long long n = 0;
  if (value.is_number_integer()) {
    n = value.get<long long>();
  } else if (value.is_string()) {
    const std::string text = value.get<std::string>();
    if (text.empty() || text.size() > 12 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
      throw FormError(std::string(key) + " must be a whole number");
    n = std::stoll(text);
  } else {
    throw FormError(std::string(key) + " must be a whole number");
  }
  if (n < low || n > high)
    throw FormError(std::string(key) + " must lie between " + std::to_string(low) + " and " +
                    std::to_string(high));
  return n;
}

// Fields shared by every command: the queue id, the work type the agent switches on, and the
// creation time in milliseconds.
json base_command(const FormContext& context, const char* work_type) {
  return json{{"id", context.id}, {"workType", work_type}, {"createdTime", context.created_ms}};
}

// All five cycles are required. Only refreshCycle must be at least 1. The label lists them in loop
// order, as "UPDATE_CONFIG refreshCycle=5 discoveryCycle=0 ...".
QueuedCommand update_config(const json& form, const FormContext& context) {
  json target = json::object();
  std::string label = "UPDATE_CONFIG";
  struct Cycle {
    const char* key;
    long long low;
  };
  for (const Cycle& cycle : {Cycle{"refreshCycle", 1}, Cycle{"discoveryCycle", 0},
                             Cycle{"meterCycle", 0}, Cycle{"meterDataCycle", 0},
                             Cycle{"patchCycle", 0}}) {
    target[cycle.key] = number_field(form, cycle.key, cycle.low, kLargestCycle);
    label += " " + std::string(cycle.key) + "=" + target[cycle.key].dump();
  }
  json command = base_command(context, "UPDATE_CONFIG");
  command["commandTarget"] = target;
  return {command, label};
}

QueuedCommand execute_command(const json& form, const FormContext& context) {
  // A missing query falls back to "", which the whitespace check below rejects as empty.
  const std::string line = text_field(form, "query");
  if (line.find_first_not_of(" \t") == std::string::npos) throw FormError("query is empty");
  if (line.size() > kShellLineLimit) throw FormError("query is longer than 4096 characters");
  if (line.find_first_of("\r\n") != std::string::npos)
    throw FormError("query must be one line");
  // A name given as "" is treated like a missing one.
  std::string name = text_field(form, "name", "console command");
  if (name.empty()) name = "console command";
  json command = base_command(context, "EXECUTE_COMMAND");
  command["commandTarget"] = {
      {"systemActionDetails", {{"name", name}, {"ssh", json::array({{{"query", line}}})}}}};
  return {command, "EXECUTE_COMMAND " + line};
}

// Accepts 12 bare hex digits, or 17 characters where positions 2, 5, 8, 11 and 14 all equal the
// first separator, which must be ':' or '-'. "00:1A:2B:3C:4D:5E" passes; "00:1A-2B:3C:4D:5E" fails
// because its separators differ.
bool mac_text_ok(const std::string& mac) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  if (mac.size() == 12) return std::all_of(mac.begin(), mac.end(), hex);
  if (mac.size() != 17) return false;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    if (i % 3 == 2 ? mac[i] != mac[2] : !hex(mac[i])) return false;
  }
  return mac[2] == ':' || mac[2] == '-';
}

QueuedCommand wake_on_lan(const json& form, const FormContext& context) {
  const std::string mac = text_field(form, "macAddress");
  if (!mac_text_ok(mac))
    throw FormError("macAddress must be six hexadecimal pairs (00:1A:2B:3C:4D:5E)");
  const std::string address = text_field(form, "broadcastAddress", "127.0.0.1");
  // The development server keeps everything on this machine: the agent sends where it is told.
  std::array<int, 4> octets{};
  char tail = 0;
  if (std::sscanf(address.c_str(), "%d.%d.%d.%d%c", &octets[0], &octets[1], &octets[2],
                  &octets[3], &tail) != 4 ||
      octets[0] != 127 || std::any_of(octets.begin(), octets.end(), [](int o) {
        return o < 0 || o > 255;
      }))
    throw FormError("broadcastAddress must be a loopback address (127.x.x.x)");
  json port_form = form;
  // A port that is missing, "" or null takes the server's wake-on-LAN port. Otherwise the given
  // value is range-checked like any number.
  if (!port_form.contains("port") || port_form["port"] == "" || port_form["port"].is_null()) {
    if (context.wol_port == 0) throw FormError("port is missing (the server has no --wol-port)");
    port_form["port"] = context.wol_port;
  }
  const long long port = number_field(port_form, "port", 1, 65535);
  // Without a historyId, the command's own id stands in for it.
  const long long history = form.contains("historyId") && form["historyId"] != ""
                                ? number_field(form, "historyId", 1, 1'000'000'000)
                                : context.id;
  json command = base_command(context, "WAKE_ON_LAN_COMMAND");
  command["commandTarget"] = {
      {"wolport", port},
      {"wolDetails",
       json::array({{{"id", history}, {"macAddress", mac}, {"broadcastAddress", address}}})}};
  return {command, "WAKE_ON_LAN " + mac + " via " + address + ":" + std::to_string(port)};
}

QueuedCommand package(const json& form, const FormContext& context) {
  // Defaults to the built-in script. The name must match an entry that list_packages reports now,
  // with the same folder filters.
  const std::string file = text_field(form, "file", kBuiltinPackageName);
  bool listed = false;
  for (const auto& p : list_packages(context.package_folder)) listed = listed || p.name == file;
  if (!listed) throw FormError("file \"" + file + "\" is not a package the server holds");
  const std::string action = text_field(form, "action", "INSTALL");
  if (action != "INSTALL" && action != "UNINSTALL")
    throw FormError("action must be INSTALL or UNINSTALL");
  json props{{"remotedeployment.type", "packages"},
             {"policy.id", 1},
             {"policy.name", "devserver console"},
             {"policy.initiatePolicy", "ON_NEXT_CYCLE"},
             {"policy.rebootPolicy", "DO_NOTHING"},
             {"remotedeployment.retryCount", 0},
             {"command.timeout", 10},
             // Every day, the whole day: the window is open except in the minute after midnight
             // (both bounds are exclusive).
             {"policy.startHour", 0},
             {"policy.startMin", 0},
             {"policy.endHour", 24},
             {"policy.endMin", 0},
             {"policy.deploymentDays", json::array({"MONDAY", "TUESDAY", "WEDNESDAY", "THURSDAY",
                                                    "FRIDAY", "SATURDAY", "SUNDAY"})},
             {"packages.name", file},
             {"command.action", action},
             {"packages.installable.fileset",
              json::array({package_reference(context.id, file)})}};
  const std::string install = text_field(form, "installCommand");
  const std::string uninstall = text_field(form, "uninstallCommand");
  // The install and uninstall lines are both optional; an empty one adds no property, and the
  // agent's own commands apply instead.
  if (install.size() > kShellLineLimit || uninstall.size() > kShellLineLimit)
    throw FormError("command lines must be shorter than 4096 characters");
  if (!install.empty()) props["package.installation.commandWithArguments"] = install;
  if (!uninstall.empty()) props["package.uninstallation.commandWithArguments"] = uninstall;
  json command = base_command(context, "CONFIGURATION_COMMAND");
  command["userType"] = "ADMIN";
  command["commandTarget"] = {{"commandProps", props}};
  return {command, "package " + action + " " + file};
}

QueuedCommand patch_scan(const json& form, const FormContext& context) {
  // The installed list in the form the agent reads on the Debian family; the Red Hat family
  // query writes name,version,arch lines joined the way the agent rewrites them.
  const std::string family = text_field(form, "family", "debian");
  json queries;
  if (family == "debian") {
    queries = json::array({{{"name", "software"},
                            {"ssh", json::array({{{"class", "debian_installed_list"},
                                                  {"query", "apt list --installed 2>/dev/null"}}})}}});
  } else if (family == "redhat") {
    queries = json::array(
        {{{"name", "software"},
          {"ssh", json::array({{{"class", "redhat_installed_list"},
                                {"query", "rpm -qa --qf '%{NAME}###%{VERSION}###%{ARCH}^^---^^'"}}})}}});
  } else {
    throw FormError("family must be debian or redhat");
  }
  json command = base_command(context, "SCAN_PATCH");
  command["commandTarget"] = {{"queries", queries}};
  return {command, "SCAN_PATCH (" + family + " installed list)"};
}

// Needs no form fields beyond the kind.
QueuedCommand upload_log(const FormContext& context) {
  return {base_command(context, "UPLOAD_LOG"), "UPLOAD_LOG"};
}

}  // namespace

const char kBuiltinPackageName[] = "hello-console.sh";

// Built once on first use; callers get a reference to the same string.
const std::string& builtin_package() {
  static const std::string script = kBuiltinScript;
  return script;
}

std::vector<PackageFile> list_packages(const std::string& folder) {
  // The built-in package always comes first, marked by an empty path. With no folder, it is the
  // only entry.
  std::vector<PackageFile> out{{kBuiltinPackageName, "", builtin_package().size()}};
  if (folder.empty()) return out;
  std::error_code error;
  std::vector<PackageFile> found;
  // A directory error, at opening or while iterating, ends the listing quietly and keeps what was
  // found so far.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    // Counts accepted files only. Directory order is unspecified, so with more than 500
    // candidates, which ones are kept may vary.
    if (found.size() >= kFolderEntryLimit) break;
    const fs::path path = it->path();
    struct stat info {};
    // lstat: a link could lead out of the folder.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    // Files larger than kPackageLimit are left out of the listing, so they can never be offered or
    // served.
    if (static_cast<std::size_t>(info.st_size) > kPackageLimit) continue;
    const std::string name = path.filename().string();
    // Names go into a URL and become the agent's file name: plain characters only.
    const bool plain = std::all_of(name.begin(), name.end(), [](unsigned char c) {
      return std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '+';
    });
    // A folder file named like the built-in one is skipped so it cannot replace the built-in
    // script. Hidden names are skipped too.
    if (!plain || name == kBuiltinPackageName || name.empty() || name[0] == '.') continue;
    found.push_back({name, path.string(), static_cast<std::size_t>(info.st_size)});
  }
  // Sorting by name gives the console a stable order, since the directory iterator guarantees
  // none.
  std::sort(found.begin(), found.end(),
            [](const PackageFile& a, const PackageFile& b) { return a.name < b.name; });
  out.insert(out.end(), found.begin(), found.end());
  return out;
}

// Goes through the listing rather than opening folder/name, so only names that passed its filters
// can be read. Returns nullopt for an unknown name, an unreadable file, or one that grew past the
// limit after it was listed.
std::optional<std::string> read_package(const std::string& folder, const std::string& name) {
  for (const auto& p : list_packages(folder)) {
    if (p.name != name) continue;
    // An empty path marks the built-in entry.
    if (p.path.empty()) return builtin_package();
    std::ifstream in(p.path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (bytes.str().size() > kPackageLimit) return std::nullopt;
    return bytes.str();
  }
  return std::nullopt;
}

// Example: id 7 with "hello-console.sh" gives "/files/7/hello-console.sh".
std::string package_reference(long long id, const std::string& name) {
  return "/files/" + std::to_string(id) + "/" + name;
}

QueuedCommand command_from_form(const json& form, const FormContext& context) {
  if (!form.is_object()) throw FormError("the form must be a JSON object");
  // A missing kind reads as "" and reaches the final FormError; a kind that is not text fails
  // inside text_field.
  const std::string kind = text_field(form, "kind");
  if (kind == "update_config") return update_config(form, context);
  if (kind == "execute_command") return execute_command(form, context);
  if (kind == "wake_on_lan") return wake_on_lan(form, context);
  if (kind == "package") return package(form, context);
  if (kind == "patch_scan") return patch_scan(form, context);
  if (kind == "upload_log") return upload_log(context);
  throw FormError("kind must be update_config, execute_command, wake_on_lan, package, "
                  "patch_scan or upload_log");
}

}  // namespace devserver
