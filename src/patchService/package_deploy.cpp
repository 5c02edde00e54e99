// Package deployment: the installer is chosen by the file's extension and the action.
#include "patchService/package_deploy.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "discovery/discovery_utils.hpp"
#include "discovery/platform_groups.hpp"
#include "foundation/archives.hpp"
#include "foundation/ascii.hpp"
#include "foundation/config.hpp"
#include "foundation/constants.hpp"
#include "foundation/json_text.hpp"
#include "foundation/paths.hpp"
#include "foundation/process.hpp"
#include "foundation/files.hpp"
#include "model/agent.hpp"
#include "patchService/Deployment.hpp"
#include "patchService/installer_run.hpp"
#include "patchService/linux_deploy.hpp"

namespace agent::patchService {
namespace {

namespace c = foundation::constants;
namespace fs = std::filesystem;
using foundation::shell_quote;
using foundation::loggers::deployment;
using foundation::loggers::error;
using foundation::archive_kind;
using foundation::ArchiveError;
using foundation::installer_file_problem;
using foundation::make_installer_executable;
using foundation::set_permission;
using foundation::strip_archive_suffix;
using foundation::unpack_archive;

// Nested archives ("x.tar.gz.zip") unpack step by step; more than this is no package.
constexpr int kMaxArchiveDepth = 4;


bool is_rpm_platform(const model::Agent& context) {
  return discovery::in_group(context, discovery::PlatformGroup::rpm_packages);
}

using discovery::is_mac;

using foundation::ascii::lower;

using foundation::ascii::trim_blanks;

// The extension of the file's own name, lower-cased; nothing without a ".".
std::optional<std::string> extension_of(const std::string& path) {
  std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  auto dot = base.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  return lower(base.substr(dot + 1));
}

bool per_user(const model::Deployment& row) {
  return row.user_type && lower(*row.user_type) == "current_user";
}

// The variables a package's command lines read: the file's path, the user of a per-user
// install, the disk-image script. Paths and names reach the shell only as values of these
// variables, never as text of a line, so nothing a file's name holds is ever parsed as code.
constexpr char kPathVariable[] = "PKGPATH";
constexpr char kUserVariable[] = "PKGUSER";
constexpr char kScriptVariable[] = "PKGSCRIPT";

// The server's line with each "$PKGPATH" made a reference to the variable that gives one
// word wherever it stands: where the shell reads code (the line itself, inside $(...) or
// backquotes) "${PKGPATH}", inside double quotes ${PKGPATH}, inside single quotes
// '"${PKGPATH}"' (closed around it and reopened). Only this fixed text goes in: the path
// reaches the shell as the variable's value, so a quote misjudged here can split or misplace
// the path but never run it.
std::string with_path_variable(const std::string& line) {
  static constexpr std::string_view kPlaceholder = "$PKGPATH";
  enum class Quote { none, substitution, parenthesis, backquote, single, dbl };
  std::vector<Quote> open{Quote::none};
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    const Quote quote = open.back();
    if (std::string_view(line).substr(i).starts_with(kPlaceholder)) {
      out += quote == Quote::single ? "'\"${PKGPATH}\"'"
             : quote == Quote::dbl  ? "${PKGPATH}"
                                    : "\"${PKGPATH}\"";
      i += kPlaceholder.size() - 1;
      continue;
    }
    const char ch = line[i];
    const bool next = i + 1 < line.size();
    out += ch;
    if (quote == Quote::single) {
      if (ch == '\'') open.pop_back();
    } else if (ch == '\\' && next) {
      out += line[++i];
    } else if (ch == '$' && next && line[i + 1] == '(') {
      out += line[++i];
      open.push_back(Quote::substitution);
    } else if (ch == '`') {
      if (quote == Quote::backquote)
        open.pop_back();
      else
        open.push_back(Quote::backquote);
    } else if (quote == Quote::dbl) {
      if (ch == '"') open.pop_back();
    } else if (ch == '\'') {
      open.push_back(Quote::single);
    } else if (ch == '"') {
      open.push_back(Quote::dbl);
    } else if (ch == '(') {
      open.push_back(Quote::parenthesis);
    } else if (ch == ')') {
      if (quote == Quote::substitution || quote == Quote::parenthesis) open.pop_back();
    } else if (ch == '#' && (i == 0 || std::string_view(" \t\n;&|(").find(line[i - 1]) !=
                                           std::string_view::npos)) {
      // A comment, to the end of its line: its quotes are no quotes.
      const size_t end = line.find('\n', i);
      out.append(line, i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
      i = end == std::string::npos ? line.size() : end - 1;
    }
  }
  return out;
}

std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Without following a link: a link in the command folder must not pass the mode on.
void make_executable(const std::string& path) {
  make_installer_executable(folder_of(path), path);
}

// An installer opens, changes and runs only a regular file inside its command folder; true
// (after recording why) when path is anything else.
bool refused_file(model::Deployment& row, const std::string& folder, const std::string& path) {
  auto why = installer_file_problem(folder, path);
  if (!why) return false;
  error().error("Refusing to {} with {}: {}", action_text(row), path, *why);
  deployment().error("{} Failed", action_text(row));
  add_result(row, "Installer file refused: " + *why + ".");
  return true;
}

foundation::ProcessOptions install_options(const std::string& folder) {
  return foundation::installer_options(folder, c::INSTALL_TIMEOUT_SECONDS);
}

// `su "$PKGUSER" -c '<command>'`: the whole command is one argument of su, whose shell
// expands the variables it names (su keeps the environment).
std::string as_user(const std::string& command) {
  return std::string("su \"${") + kUserVariable + "}\" -c " + shell_quote(command);
}

bool incompatible(model::Package& row, const std::string& text) {
  deployment().error("{} Failed", action_text(row));
  add_result(row, text);
  return false;
}

// The disk-image script. @APPLICATIONS@ and @USERS@ stand for the system folders (quoted). Its
// status is that of its last line: 0 installed, 1 the image could not be attached, 2 it holds
// neither an application nor an installer package, 3 copying failed, 4 the installer failed.
// The image is detached and the copy removed whatever happened.
constexpr char kDmgScript[] = R"(#!/bin/sh
install_dmg() {
  set -x
  rc=0
  device=
  tempd=$(mktemp -d) || rc=1
  if [ $rc -eq 0 ] && cp "$1" "$tempd/pkg.dmg"; then
    listing=$(hdiutil attach "$tempd/pkg.dmg") || rc=1
    line=$(printf '%s\n' "$listing" | grep Volumes | head -n 1)
    device=$(printf '%s\n' "$line" | cut -f 1 | sed 's/[[:space:]]*$//')
    volume=$(printf '%s\n' "$line" | cut -f 3 | sed 's/[[:space:]]*$//')
    if [ $rc -ne 0 ] || [ -z "$volume" ] || [ ! -d "$volume" ]; then
      rc=1
    elif ls -d "$volume"/*.app >/dev/null 2>&1; then
      target=@APPLICATIONS@
      if [ -n "$2" ]; then
        target=@USERS@/"$2"/Applications
        mkdir -p "$target" || rc=3
      fi
      if [ $rc -eq 0 ]; then
        cp -rf "$volume"/*.app "$target" || rc=3
      fi
    elif ls -d "$volume"/*.pkg >/dev/null 2>&1; then
      package=$(ls -1 "$volume" | grep '\.pkg$' | head -n 1)
      installer -pkg "$volume/$package" -target / || rc=4
    else
      rc=2
    fi
  else
    rc=1
  fi
  if [ -n "$device" ]; then
    hdiutil detach "$device"
  fi
  rm -rf "$tempd"
  set +x
  return $rc
}
install_dmg "$1" "$2"
)";

// The script with the system folders put in.
std::string dmg_script_text() {
  std::string text = kDmgScript;
  auto put = [&](std::string_view name, const std::string& value) {
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
      text.replace(at, name.size(), value);
  };
  put("@APPLICATIONS@", shell_quote(foundation::system_path("/Applications")));
  put("@USERS@", shell_quote(foundation::system_path("/Users")));
  return text;
}

bool deploy_at(model::Agent& context, model::Package& row, const std::string& file_path, int depth);

}  // namespace

std::string get_command_for_script_file(const std::string& file_path,
                                        const std::optional<std::string>& command_line) {
  make_executable(file_path);
  if (!command_line) return "\"${PKGPATH}\"";
  if (command_line->find(".sh") != std::string::npos) return *command_line;
  return with_path_variable(*command_line);
}

std::string get_login_user(const std::string& filter) {
  foundation::ProcessOptions options;
  options.timeout_seconds = 60;
  auto result = foundation::run_argv({"who"}, options);
  std::string out = result ? result->out : std::string();
  deployment().info("Console user output {}.", out);
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    at = end + 1;
    if (line.find(filter) == std::string::npos) continue;
    std::string user = trim_blanks(line).substr(0, trim_blanks(line).find_first_of(" \t"));
    if (!user.empty()) return user;
  }
  return {};
}

std::string get_current_user_mac() {
  foundation::ProcessOptions options;
  options.timeout_seconds = 60;
  auto result = foundation::run_argv({"stat", "-f", "%Su", "/dev/console"}, options);
  std::string out = result ? result->out : std::string();
  deployment().info("Console user output {}.", out);
  std::erase_if(out, [](char ch) { return ch == '\n' || ch == '\r'; });
  return out;
}

namespace {

// The three package-file installers differ only in their commands: the server's line when it
// sent one, else the per-user form run as the logged-on user (judged by its exit status), else
// the machine-wide form. The commands name the file as "${PKGPATH}".
struct InstallerCommands {
  const char* kind;
  std::string per_user;      // run as the user
  std::string machine_wide;  // run as it stands
};

bool install_by_type(model::Package& row, const std::string& file_path,
                     const InstallerCommands& commands, const std::function<std::string()>& user) {
  if (refused_file(row, folder_of(file_path), file_path)) return false;
  Environment environment{{kPathVariable, file_path}};
  std::string command;
  bool judge_exit = false;
  if (row.installation_arguments) {
    command = with_path_variable(*row.installation_arguments);
  } else if (per_user(row)) {
    const std::string name = user();
    if (name.empty()) return incompatible(row, "No user logged on for a per-user installation.");
    // su would take it for one of its options.
    if (name.starts_with("-"))
      return incompatible(row, "The logged-on user's name is not usable: " + name + ".");
    environment.emplace_back(kUserVariable, name);
    command = as_user(commands.per_user);
    judge_exit = true;
  } else {
    command = commands.machine_wide;
  }
  return run_installer(row, command, folder_of(file_path), commands.kind, judge_exit, environment);
}

std::string linux_user() {
  return get_login_user("");
}

}  // namespace

bool install_deb(model::Agent& context, model::Package& row, const std::string& file_path) {
  if (!is_debian_family(context))
    return incompatible(row, fmt::format("INCOMPATIBLE OS {}.", context.osplatform().value_or("")));
  return install_by_type(row, file_path,
                         {"deb", "dpkg -i \"${PKGPATH}\"", "sudo dpkg --force-all -i \"${PKGPATH}\""},
                         linux_user);
}

bool install_rpm(model::Agent& context, model::Package& row, const std::string& file_path) {
  if (!is_rpm_platform(context)) return incompatible(row, "INCOMPATIBLE OS.");
  return install_by_type(row, file_path, {"rpm", "rpm -Uv \"${PKGPATH}\"", "rpm -Uv \"${PKGPATH}\""},
                         linux_user);
}

bool install_pkg(model::Agent& context, model::Package& row, const std::string& file_path) {
  if (!is_mac(context)) return incompatible(row, "INCOMPATIBLE OS.");
  return install_by_type(row, file_path,
                         {"pkg", "installer -pkg \"${PKGPATH}\" -target /",
                          "sudo installer -pkg \"${PKGPATH}\" -target /"},
                         get_current_user_mac);
}

void create_dmg_installer(const std::string& script_path) {
  deployment().info("Creating dmg installer file at  {}.", script_path);
  foundation::write_file_atomically(script_path, dmg_script_text(), 0755);
}

std::string prepare_dmg_installer(const model::Agent& context) {
  const std::string script = foundation::agent_home(context) + "dmginstaller.sh";
  // An older or altered script would install without telling failure from success.
  std::string current;
  try {
    if (fs::is_regular_file(fs::symlink_status(script))) current = foundation::read_whole_file(script);
  } catch (const std::exception&) {
    current.clear();
  }
  if (current != dmg_script_text()) create_dmg_installer(script);
  return script;
}

bool install_dmg(model::Agent& context, model::Package& row, const std::string& file_path) {
  if (!is_mac(context)) return incompatible(row, "INCOMPATIBLE OS.");
  if (refused_file(row, folder_of(file_path), file_path)) return false;
  std::string script;
  try {
    script = prepare_dmg_installer(context);
  } catch (const std::exception& e) {
    error().error("Error while writing the disk-image script as {}", e.what());
    return incompatible(row, "Disk image installer could not be written.");
  }
  auto options = install_options(folder_of(file_path));
  options.environment = {{kScriptVariable, script}, {kPathVariable, file_path}};
  std::string command = "sudo sh \"${PKGSCRIPT}\" \"${PKGPATH}\"";
  if (per_user(row)) {
    options.environment.emplace_back(kUserVariable, get_current_user_mac());
    command += " \"${PKGUSER}\"";
  }
  deployment().info("command {}.", command);
  auto result = foundation::run_shell(command, options);
  if (!result || result->timed_out || result->stopped) {
    add_result(row, "Disk image installer could not be run.");
    return false;
  }
  deployment().info("installing dmg output {}.", result->out);
  if (result->status != 0) {
    // The script's trace on standard error tells which step failed.
    error().error("Disk image install failed with status {} : {}", result->status, result->err);
    return incompatible(row, fmt::format("Process exited with exit code : {}", result->status));
  }
  return true;
}

foundation::Result<std::string> extract_file(const std::string& file_path) {
  std::string current = file_path;
  const std::string folder = folder_of(file_path);
  try {
    for (int depth = 0; auto kind = archive_kind(current); ++depth) {
      if (depth >= kMaxArchiveDepth) throw ArchiveError("archives nested too deep");
      deployment().info("Extracting file '{}'.", current);
      unpack_archive(current, *kind, folder);
      std::string next = strip_archive_suffix(current);
      if (next == current) break;
      current = next;
    }
    set_permission(folder, 0755, true);
  } catch (const std::exception& e) {
    const std::string line = fmt::format("Error '{}' while Extracting file '{}'.", e.what(), current);
    deployment().error("{}", line);
    return foundation::Result<std::string>::failure(line);
  }
  return current;
}

namespace {

bool deploy_at(model::Agent& context, model::Package& row, const std::string& file_path, int depth) {
  const bool install = row.deploymentAction.value_or(c::DeployAction::INSTALL) ==
                       c::DeployAction::INSTALL;
  deployment().info("file name to check for {} {}", action_text(row), file_path);
  const std::string folder = c::get_patch_dir(context, row.command_id);
  if (!fs::is_directory(fs::symlink_status(folder))) {
    deployment().info("Failed to deploy package as {}", "command folder " + folder + " is missing");
    return false;
  }
  // An uninstall may run without the file; whatever stands at its name must still be a file.
  std::error_code ec;
  if ((install || fs::symlink_status(file_path, ec).type() != fs::file_type::not_found) &&
      refused_file(row, folder, file_path))
    return false;
  try {
    const auto ext = extension_of(file_path);
    deployment().info("Found file extension as {}", ext.value_or(""));
    std::optional<std::string> command;
    // The line reads the file's path (and a removal's package name) from these.
    Environment environment{{kPathVariable, file_path}};
    if (install) {
      if (ext == "dmg" || ext == "pkg" || ext == "deb" || ext == "rpm") {
        bool ok = *ext == "dmg"   ? install_dmg(context, row, file_path)
                  : *ext == "pkg" ? install_pkg(context, row, file_path)
                  : *ext == "deb" ? install_deb(context, row, file_path)
                                  : install_rpm(context, row, file_path);
        if (!ok) return false;
        deployment().info("{} successfully", action_text(row));
        add_result(row, "SUCCESS");
        return true;
      }
      if (ext == "sh") {
        command = get_command_for_script_file(file_path, row.installation_arguments);
      } else if (ext == "zip" || ext == "gz" || ext == "tar" || ext == "tbz" || ext == "tgz" ||
                 ext == "tbz2") {
        auto unpacked = extract_file(file_path);
        // The deployment's report says why: an empty result would leave the server guessing.
        if (!unpacked) {
          add_result(row, unpacked.reason());
          return false;
        }
        if (*unpacked == file_path || depth >= kMaxArchiveDepth) {
          deployment().info("Failed to deploy package as {}", "nothing usable was unpacked");
          return false;
        }
        return deploy_at(context, row, *unpacked, depth + 1);
      } else {
        command = row.installation_arguments;
        if (!ext) make_executable(file_path);
      }
    } else {
      if (ext == "dmg" || ext == "pkg") {
        command = row.uninstallation_arguments;
      } else if (ext == "deb" || ext == "rpm") {
        if (row.uninstallation_arguments) {
          command = get_command_for_script_file(file_path, row.uninstallation_arguments);
        } else if (auto removal = get_uninstall_command(context, file_path)) {
          command = removal->text;
          environment = removal->environment;
        }
      } else {
        command = get_command_for_script_file(file_path, row.uninstallation_arguments);
      }
    }
    if (!command || command->empty()) throw std::runtime_error("no command line to run");

    deployment().info("Executing command : {} ", *command);
    deployment().info("Files : {}", foundation::to_json_text(foundation::json(list_files(folder))));
    auto options = install_options(folder);
    options.environment = environment;
    auto result = foundation::run_shell_result(recorded_line(*command, options), options);
    if (!result) throw std::runtime_error("cannot start the command: " + result.reason());
    if (result->stopped)
      throw std::runtime_error("the agent stopped while the command ran; it was left to finish");
    if (result->timed_out)
      throw std::runtime_error(fmt::format("command timed out after {} seconds",
                                           c::INSTALL_TIMEOUT_SECONDS));
    if (!result->out.empty()) deployment().info("console output {}.", result->out);
    if (!result->err.empty())
      error().error("Error executing command for {} as {}.", action_text(row), result->err);
    if (result->status != 0) {
      error().error("something went wrong while {} returncode {}.", action_text(row),
                    result->status);
      add_result(row, fmt::format("Process exited with exit code : {}", result->status));
      return false;
    }
    deployment().info("{} successfully", action_text(row));
    add_result(row, "SUCCESS");
    return true;
  } catch (const std::exception& e) {
    deployment().info("Failed to deploy package as {}", e.what());
    return false;
  }
}

}  // namespace

bool deploy_package(model::Agent& context, model::Package& row, const std::string& file_path) {
  return deploy_at(context, row, file_path, 0);
}

}  // namespace agent::patchService
