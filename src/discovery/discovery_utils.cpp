/*
 * Gathers the facts that identify this machine to the server: kernel release, hardware UUID, OS
 * name and version, board and BIOS serials, MAC address and netmask. It also provides the shell
 * and argv command runners used to collect them. Most facts choose a command or file by the
 * agent's OsPlatform value and run it through command_text, which turns a failed start or
 * non-UTF-8 output into an exception. The UUID, OS name and OS version let that exception reach
 * their caller; the serial, MAC and netmask getters catch it, log it and return nothing.
 * os-release is read from the file on every call and parsed by parse_os_detailas.
 */
#include "discovery/discovery_utils.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <stdexcept>

#include "foundation/ascii.hpp"
#include "discovery/platform_groups.hpp"
#include "foundation/constants.hpp"
#include "foundation/files.hpp"
#include "foundation/loggers.hpp"
#include "foundation/paths.hpp"
#include "foundation/repeat_log.hpp"
#include "foundation/utf8.hpp"
#include "model/agent.hpp"

namespace agent::discovery {
namespace {

namespace c = foundation::constants;
namespace log = foundation::loggers;
using P = c::OsPlatform;

// Compares against the constants' text values, so the agent's stored platform string is matched
// without converting it to the enum.
bool is_platform(std::string_view platform, std::initializer_list<P> members) {
  return std::any_of(members.begin(), members.end(), [&](P p) { return c::value(p) == platform; });
}

std::string platform_of(const model::Agent& context) {
  return context.osplatform().value_or("");
}

std::string trim(std::string_view text) {
  return foundation::ascii::trim(text);
}

// Removes every occurrence, not only those at the ends: "ab\ncd\n" with '\n' gives "abcd".
std::string without(std::string text, char gone) {
  text.erase(std::remove(text.begin(), text.end(), gone), text.end());
  return text;
}

// Output of a shell command as text. The facts that use it let failures reach their caller.
std::string command_text(const std::string& command) {
  auto result = run_command_from_terminal(command);
  if (!result) throw std::runtime_error("could not run " + command);
  // Checked before returning, so no caller parses or sends output that is not valid UTF-8.
  if (!foundation::utf8::valid(result->out)) throw std::runtime_error("output of " + command + " is not UTF-8");
  return result->out;
}

// The text between the first and second colon of the first line mentioning "uuid" in any
// letter case (to the end of the line when there is no second colon).
Text uuid_field(const std::string& output, bool strip_quotes) {
  // Walks the output one line at a time. For example, "Hardware UUID: 12AB-34CD" holds "uuid" once
  // lowered and has no second colon, so the value is " 12AB-34CD", which trims to "12AB-34CD".
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    const std::string folded = foundation::ascii::lower(line);
    if (folded.find("uuid") != std::string::npos) {
      size_t first = line.find(':');
      // A matching line with no colon throws; the search does not move on to a later line.
      if (first == std::string::npos) throw std::runtime_error("no value in line: " + line);
      size_t second = line.find(':', first + 1);
      std::string value = line.substr(
          first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
      if (strip_quotes) value = without(value, '"');
      return trim(value);
    }
    start = end + 1;
  }
  // Output with no line mentioning uuid gives nothing rather than an error.
  return std::nullopt;
}

std::string join_command(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& arg : argv) {
    if (!out.empty()) out += ' ';
    // Each argument is shell-quoted so the log line reads as one command; within this file the
    // joined text is only logged, and the argv itself is what runs.
    out += foundation::shell_quote(arg);
  }
  return out;
}

// Both flags can be set, and each gets its own warning. The limit is reported as 0 when no
// time-out was given.
void log_time_out(const std::string& command, const ProcessOptions& options,
                  const CommandResult& result) {
  if (result.timed_out)
    log::discovery().warning("Command {} stopped after {} seconds", command,
                             options.timeout_seconds.value_or(0));
  if (result.stopped) log::discovery().warning("Command {} cut short by the agent's stop", command);
}

const char* const kSerialCommandMac =
    "system_profiler SPHardwareDataType | awk '/Serial/ {print $4}'";

}  // namespace

std::optional<CommandResult> run_command_from_terminal(const std::string& command,
                                                       const ProcessOptions& options) {
  // A failure to start carries a reason. A command that started yields a result whatever its exit
  // status.
  auto result = foundation::run_shell_result(command, options);
  if (!result) {
    log::discovery().error("Error while executing command = {}, error={}", command,
                           result.reason());
    return std::nullopt;
  }
  if (!result->out.empty())
    log::discovery().info("Output of command {} = {}", command, result->out);
  // A missing program fails the same way at every check-in: written once, then counted.
  // What a command the server sent prints is written at every run.
  if (!result->err.empty()) {
    const std::string line = fmt::format("Error while {} as {}.", command, result->err);
    if (options.always_log_errors)
      log::error().error("{}", line);
    else
      log::write_repeating(log::error(), log::Level::ERROR, line);
  }
  log_time_out(command, options, *result);
  // The result is moved out of its holder so that large output is not copied.
  return std::move(result).value();
}

std::optional<CommandResult> run_command_from_terminal_as_list(
    const std::vector<std::string>& command, const ProcessOptions& options) {
  std::string shown = join_command(command);
  auto result = foundation::run_argv_result(command, options);
  // A start failure goes to the error log here, whereas the shell runner writes it to the
  // discovery log.
  if (!result) {
    log::error().error("Error while executing command = {}, error={}", shown,
                       result.reason());
    return std::nullopt;
  }
  // Unlike the shell runner, this logs the output even when it is empty.
  log::discovery().info("Output of command {} = {}", shown, result->out);
  if (!result->err.empty()) {
    const std::string line = fmt::format("Error of command {} = {}", shown, result->err);
    if (options.always_log_errors)
      log::error().error("{}", line);
    else
      log::write_repeating(log::error(), log::Level::ERROR, line);
  }
  log_time_out(shown, options, *result);
  return std::move(result).value();
}


Text get_domain_name(model::Agent&) {
  return std::nullopt;
}

// The release field of uname, the same text uname -r prints. It throws only when the uname call
// itself fails.
Text get_os_service_pack(model::Agent&) {
  struct utsname names {};
  if (::uname(&names) != 0) throw std::runtime_error("uname failed");
  return std::string(names.release);
}

Text get_uuid(const std::string& platform) {
  // These platforms read lshw's JSON output, so quotes are stripped from the value.
  if (is_platform(platform, {P::UNIX_UBUNTU, P::UNIX_RED_HAT, P::UNIX_MINT, P::UNIX_ZORIN,
                             P::UNIX_ORACLE_LINUX, P::UNIX_ROCKY_LINUX, P::UNIX_ALMA_LINUX}))
    return uuid_field(command_text("lshw -json -class system"), true);
  if (is_platform(platform, {P::UNIX_CENTOS, P::UNIX_OPENSUSE, P::UNIX_SUSE}))
    return uuid_field(command_text("dmidecode -t 1"), true);
  if (is_platform(platform, {P::UNIX_FEDORA, P::UNIX_PARDUS, P::UNIX_DEBIAN})) {
    // The file itself rather than cat's output of it: the same text without a program at
    // start-up. Missing or unreadable, it is empty, as cat's output was.
    const std::string file = foundation::system_path("/sys/devices/virtual/dmi/id/product_uuid");
    std::string text;
    try {
      // Reads at most 64 KiB. A read failure is logged, with repeats counted, and gives a present
      // but empty string rather than nothing.
      text = foundation::read_whole_file(file, 64 * 1024);
    } catch (const std::exception& e) {
      log::write_repeating(log::error(), log::Level::ERROR,
                           fmt::format("Error while reading the hardware UUID as {}.", e.what()));
      return std::string();
    }
    // Unlike a read failure, bytes that are not valid UTF-8 throw.
    if (!foundation::utf8::valid(text)) throw std::runtime_error(file + " is not UTF-8");
    return trim(text);
  }
  if (platform == c::value(P::MAC))
    return uuid_field(command_text("system_profiler SPHardwareDataType"), false);
  // Any other platform value, unknown ones included, gives nothing.
  return std::nullopt;
}

// Example: the line VERSION="12 (x)" loses its quotes and gives VERSION → "12 (x)". The line A=b=c
// gives A → "b", because the value stops at the second "=".
std::map<std::string, std::string> parse_os_detailas(std::string_view raw_data) {
  if (!foundation::utf8::valid(raw_data)) throw std::runtime_error("os-release is not UTF-8");
  std::string text(raw_data);
  for (char gone : {'\t', '"', '\''}) text = without(text, gone);
  std::map<std::string, std::string> details;
  size_t start = 0;
  // The loop uses <= so that a last line without a newline is still parsed. When the text does end
  // in a newline, the extra pass sees an empty line with no "=" and adds nothing.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Drops a trailing carriage return, so a file with CRLF line ends gives the same values as one
    // with LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t first = line.find('=');
    if (first != std::string::npos) {
      size_t second = line.find('=', first + 1);
      details[line.substr(0, first)] = line.substr(
          first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    }
    start = end + 1;
  }
  return details;
}

namespace {
// The file itself rather than the output of cat: the same bytes, without two processes at
// every check-in. A missing or unreadable file reads as empty, as cat's output was.
std::map<std::string, std::string> os_release_details() {
  constexpr std::size_t kMaxOsReleaseBytes = 64 * 1024;
  std::string text;
  try {
    text = foundation::read_whole_file(foundation::system_path("/etc/os-release"),
                                       kMaxOsReleaseBytes);
  } catch (const std::exception& e) {
    // The error is logged and text stays empty, so the parse returns an empty map rather than
    // throwing.
    log::write_repeating(log::error(), log::Level::ERROR,
                         fmt::format("Error while reading os-release as {}.", e.what()));
  }
  return parse_os_detailas(text);
}
}  // namespace

Text get_os_name(model::Agent& context) {
  if (is_mac(context)) return command_text("sw_vers -productName");
  auto details = os_release_details();
  // An empty map, as from an unreadable file, gives nothing. A file that has other keys but no
  // NAME still yields a name.
  if (details.empty()) return std::nullopt;
  // os-release's own default when NAME is missing.
  auto name_at = details.find("NAME");
  std::string name = name_at == details.end() ? "Linux" : name_at->second;
  auto version_at = details.find("VERSION_ID");
  // Example: NAME=Foo and VERSION_ID=9 give "Foo 9"; with VERSION_ID empty or missing, the result
  // is just "Foo".
  if (version_at != details.end() && !version_at->second.empty()) name += " " + version_at->second;
  return name;
}

Text get_os_version(model::Agent& context) {
  if (is_mac(context)) return command_text("sw_vers -productVersion");
  auto details = os_release_details();
  auto at = details.find("VERSION");
  // A missing or empty VERSION gives nothing, even when other keys were read.
  if (at == details.end() || at->second.empty()) return std::nullopt;
  return at->second;
}

Text get_baseboard_serial_number(model::Agent& context) {
  try {
    const char* command =
        is_mac(context) ? kSerialCommandMac : "dmidecode --string baseboard-serial-number";
    // Every newline is removed, not only the last: "ABC123\n" becomes "ABC123". Unlike get_uuid,
    // failures are caught and logged here.
    return without(command_text(command), '\n');
  } catch (const std::exception& e) {
    log::write_repeating(log::error(), log::Level::ERROR,
                         fmt::format("Error while getting mother board detail : {}", e.what()));
    return std::nullopt;
  }
}

Text get_bios_serial_number(model::Agent& context) {
  try {
    std::string platform = platform_of(context);
    const char* command = nullptr;
    if (platform == c::value(P::MAC)) {
      command = kSerialCommandMac;
    } else if (platform.starts_with("unix_") && c::from_value<P>(platform)) {
      command = "dmidecode --string system-serial-number";
    }
    if (!command) return std::nullopt;
    return without(command_text(command), '\n');
  } catch (const std::exception& e) {
    log::write_repeating(
        log::error(), log::Level::ERROR,
        fmt::format("Error while getting bios serial number detail : {}", e.what()));
    return std::nullopt;
  }
}

Text get_mac_addrs(model::Agent& context) {
  try {
    // With no start-up address there is nothing to match, so no table is read.
    if (!context.ipaddr()) return std::nullopt;
    const std::string& ip = *context.ipaddr();
    if (!is_mac(context)) return get_mac_from_ip(ip);

    // The address is shell-quoted because it is placed into a shell pipeline.
    std::string output = command_text("arp -a | grep " + foundation::shell_quote(ip));
    // Takes the first run of 6 to 12 hex digits, each optionally followed by a colon, anywhere in
    // the arp output.
    static const std::regex run("([0-9A-Fa-f]:?){6,12}");
    std::smatch match;
    if (!std::regex_search(output, match, run)) return std::nullopt;
    // 0:1c:42:a:b:c -> 00:1c:42:0a:0b:0c
    std::string found = match.str(0), mac, group;
    // Pads each group to two digits and puts colons between groups; an empty group, from two
    // colons in a row, becomes "00".
    auto flush = [&] {
      if (!mac.empty()) mac += ':';
      mac += group.empty() ? "00" : group.size() == 1 ? "0" + group : group;
      group.clear();
    };
    for (char ch : found) {
      if (ch == ':')
        flush();
      else
        group.push_back(ch);
    }
    // Adds the group after the last colon, which no colon in the loop flushed.
    flush();
    return mac;
  } catch (const std::exception& e) {
    log::agent().info("Failed to get mac address as {}", e.what());
    return std::nullopt;
  }
}

Text get_subnet_mask(model::Agent& context) {
  try {
    if (!context.ipaddr()) return std::nullopt;
    return get_subnet_mask_from_ip(*context.ipaddr());
  } catch (const std::exception& e) {
    log::agent().error("Error while getting subnet mask detail : {}", e.what());
    return std::nullopt;
  }
}

}  // namespace agent::discovery
