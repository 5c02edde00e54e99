/*
 * Handles the command-line options that run in place of the service: help, version, config check
 * and status. run_operator_command returns empty when there are no arguments, which lets main go
 * on to start the service; otherwise it returns the exit status to end with, 2 for bad usage.
 * printable cleans each piece of outside text before it is written, and the time, span and address
 * helpers format values for the check and status output.
 */
#include "agent_service/operator_commands.hpp"

#include <ctime>
#include <exception>
#include <ostream>

#include <fmt/format.h>

#include "agent_service/operator_detail.hpp"
#include "foundation/files.hpp"
#include "foundation/config.hpp"
#include "foundation/config_ini.hpp"
#include "foundation/constants.hpp"
#include "foundation/paths.hpp"

#ifndef AGENT_BUILD_VERSION
// Used when the build does not define it, so the version line then reads unknown.
#define AGENT_BUILD_VERSION "unknown"
#endif

namespace agent::agent_service {
namespace {

using namespace operator_detail;

constexpr char kUsage[] =
    "usage: agent_service                      run the service (as the service manager does)\n"
    "       agent_service --version            print the version and build details\n"
    "       agent_service --check-config [FILE]\n"
    "                                          check config.ini (the agent home's by default)\n"
    "       agent_service --status [--json]    show what the agent holds and how it is doing\n";

// Always returns 0: an unreadable config.ini or build file becomes a line of the output, not a
// failure.
int version(std::ostream& out) {
  const std::string home = foundation::get_agent_home();
  out << "agent_service " << AGENT_BUILD_VERSION << "\n";
  out << "agent home: " << printable(home, 4096) << "\n";
  const std::string config = foundation::config_file_path(home);
  try {
    const auto ini = foundation::config_ini::IniFile::parse(
        foundation::read_whole_file(config, kMaxConfigBytes), config);
    // The version is read from [General] agent_version of the home's config.ini, which is parsed
    // whole.
    const auto value = ini.get("General", "agent_version");
    out << "agent_version: " << (value ? printable(*value) : "not set in " + config) << "\n";
  } catch (const std::exception& e) {
    out << "agent_version: unknown (" << printable(e.what(), 4096) << ")\n";
  }
  // The lines the start-up logs as its build details.
  const std::string build_file = home + ".agent_build.txt";
  try {
    const std::string text = foundation::read_whole_file(build_file, kMaxBuildFileBytes);
    out << "build details (" << printable(build_file, 4096) << "):\n";
    // Prints each line of the build file indented, a last line without a newline included; start =
    // end + 1 steps past the newline, and a trailing newline ends the loop without an empty line.
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      out << "  " << printable(std::string_view(text).substr(start, end - start), 4096) << "\n";
      start = end + 1;
    }
  } catch (const std::exception& e) {
    out << "build details: none (" << printable(e.what(), 4096) << ")\n";
  }
  return 0;
}

// Always returns 2, the status for bad usage, and writes the usage text to the error stream.
int usage(std::ostream& err, std::string_view problem) {
  if (!problem.empty()) err << "agent_service: " << printable(problem) << "\n";
  err << kUsage;
  return 2;
}

}  // namespace

namespace operator_detail {

// Copies text, replacing malformed UTF-8 and control characters with '?', and stops with "..."
// once the output has reached max bytes; "a", ESC, "[2J" becomes "a?[2J".
std::string printable(std::string_view text, std::size_t max) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (out.size() >= max) {
      out += "...";
      break;
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    // Length and first bits of a UTF-8 sequence; anything malformed is one "?".
    std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xe ? 3
                                        : (byte >> 3) == 0x1e ? 4 : 0;
    unsigned code = length == 1 ? byte : length == 2 ? byte & 0x1f : length == 3 ? byte & 0x0f
                                                                               : byte & 0x07;
    bool valid = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xc0) == 0x80;
      code = (code << 6) | (next & 0x3f);
    }
    // Control characters, C1 ones included, could move the cursor or start an escape.
    if (!valid || code < 0x20 || (code >= 0x7f && code < 0xa0)) {
      out.push_back('?');
      i += valid ? length : 1;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

// Milliseconds since the epoch, cut to whole seconds and shown in local time; gives "?" if the
// conversion or the formatting fails.
std::string local_time(long long millis) {
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm parts{};
  if (!::localtime_r(&seconds, &parts)) return "?";
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts) == 0) return "?";
  return text;
}

// Lower units are cut, not rounded: 3725 s is 62 min, so "1 h 2 min", and 90000 s is 25 h, so "1 d
// 1 h".
std::string span_text(long long seconds) {
  if (seconds < 0) return "in the future";
  if (seconds < 60) return fmt::format("{} s", seconds);
  const long long minutes = seconds / 60;
  if (minutes < 60) return fmt::format("{} min", minutes);
  const long long hours = minutes / 60;
  if (hours < 24) return fmt::format("{} h {} min", hours, minutes % 60);
  return fmt::format("{} d {} h", hours / 24, hours % 24);
}

std::string without_userinfo(std::string_view url) {
  const auto scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const auto end = url.find_first_of("/?#", start);
  const std::string_view authority =
      url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

}  // namespace operator_detail

// Only the first argument picks the command; the others are checked by that command, and an
// unknown first argument gives usage with status 2.
std::optional<int> run_operator_command(const std::vector<std::string>& args, std::ostream& out,
                                        std::ostream& err) {
  if (args.empty()) return std::nullopt;
  const std::string& command = args[0];
  try {
    if (command == "--help" || command == "-h") {
      if (args.size() != 1) return usage(err, "--help takes no argument");
      out << kUsage;
      return 0;
    }
    if (command == "--version") {
      if (args.size() != 1) return usage(err, "--version takes no argument");
      return version(out);
    }
    if (command == "--check-config") {
      if (args.size() > 2) return usage(err, "--check-config takes at most one file");
      // A second argument starting with '-' is taken as an option and not a file, so a path
      // beginning with '-' needs ./ in front.
      if (args.size() == 2 && args[1].starts_with("-"))
        return usage(err, "unknown option " + args[1]);
      const std::string path = args.size() == 2
                                   ? args[1]
                                   : foundation::config_file_path(foundation::get_agent_home());
      return check_config(path, out);
    }
    // --status and --json are accepted in either order; two arguments choose the JSON form.
    const bool status = (args.size() == 1 && command == "--status") ||
                        (args.size() == 2 && ((command == "--status" && args[1] == "--json") ||
                                              (command == "--json" && args[1] == "--status")));
    if (status) return show_status(foundation::get_agent_home(), args.size() == 2, out);
    // --status followed by anything other than --json names its second argument as unknown.
    if (command == "--status") return usage(err, "unknown argument " + args[1]);
    return usage(err, "unknown argument " + command);
  } catch (const std::exception& e) {
    // Nothing an operator command does may end in an uncaught exception.
    err << "agent_service: " << printable(e.what(), 4096) << "\n";
    return 1;
  }
}

}  // namespace agent::agent_service
