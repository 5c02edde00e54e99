// The macOS upgrade and the password hand-over. The password passes from its file to the
// upgrade program's standard input and nowhere else: no log line, error text or command line
// holds it, and the copies in memory are wiped once the program has run.
#include "patchService/os_upgrade.hpp"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "foundation/ascii.hpp"
#include "foundation/constants.hpp"
#include "foundation/files.hpp"
#include "foundation/json_text.hpp"
#include "foundation/loggers.hpp"
#include "foundation/paths.hpp"
#include "foundation/process.hpp"
#include "patchService/Deployment.hpp"
#include "patchService/package_deploy.hpp"

namespace agent::patchService {
namespace {

namespace c = foundation::constants;
namespace fs = std::filesystem;
using foundation::loggers::deployment;
using foundation::loggers::error;

// Read by open_ask_password each time it runs; set_password_wait_seconds is its only writer.
double g_password_wait_seconds = kPasswordWaitSeconds;

// Overwrites a secret before its memory is given back.
void wipe(std::string& secret) {
  // Filling first overwrites the characters in the current buffer; clear alone would only reset
  // the size and leave them in memory.
  std::fill(secret.begin(), secret.end(), '\0');
  secret.clear();
}

// Standard alphabet; "=" only as the last one or two characters.
std::string password_base64_decode(std::string_view text) {
  // Maps one character to its 6-bit value, or -1 for anything else, including spaces, newlines and
  // an "=" left in the middle.
  auto value = [](char ch) -> int {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '+') return 62;
    if (ch == '/') return 63;
    return -1;
  };
  size_t padding = 0;
  // At most two "=" are stripped, so a third one stays and is refused by value.
  while (!text.empty() && text.back() == '=' && padding < 2) {
    text.remove_suffix(1);
    ++padding;
  }
  // One leftover character holds only 6 bits, never a byte, so a length of 4n+1 is refused. Padded
  // text must fill whole groups of four, but unpadded text need not: "QUI" decodes like "QUI=".
  if (text.size() % 4 == 1 || (padding > 0 && (text.size() + padding) % 4 != 0))
    throw std::invalid_argument("the password file holds no valid base64 text");
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char ch : text) {
    const int v = value(ch);
    if (v < 0) throw std::invalid_argument("the password file holds no valid base64 text");
    buffer = ((buffer << 6) | static_cast<unsigned>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

// The folder of /Applications whose name begins with "Install macOS" that was placed last;
// nothing when there is none.
std::optional<fs::path> newest_upgrade_application() {
  // A missing or unreadable /Applications leaves the iterator empty through ec, so the result is
  // nothing instead of a throw. An entry whose write time cannot be read gets the earliest time
  // and sorts first; equal times are ordered by name.
  deployment().info("Searching OS Upgrade file...");
  std::vector<std::tuple<fs::file_time_type, std::string, fs::path>> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(foundation::system_path(kApplicationsFolder), ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code type_ec;
    if (!name.starts_with("Install macOS") || !entry.is_directory(type_ec)) continue;
    found.emplace_back(fs::last_write_time(entry.path(), type_ec), name, entry.path());
  }
  std::sort(found.begin(), found.end());
  foundation::json listed = foundation::json::array();
  for (const auto& one : found) listed.push_back(std::get<2>(one).string());
  deployment().info("OS Upgrade files : '{}'.", foundation::to_json_text(listed));
  if (found.empty()) {
    deployment().info("No OS Upgrade file found.");
    return std::nullopt;
  }
  // An older installer left in /Applications must not win over the one just installed.
  return std::get<2>(found.back());
}

// Looks only at regular files in Contents/Resources whose name contains "startosinstall", and
// takes the first in path order, so the same one is chosen on every run.
std::optional<fs::path> upgrade_program(const fs::path& application) {
  std::vector<fs::path> programs;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(application / "Contents" / "Resources", ec)) {
    std::error_code type_ec;
    if (entry.path().filename().string().find("startosinstall") != std::string::npos &&
        entry.is_regular_file(type_ec))
      programs.push_back(entry.path());
  }
  std::sort(programs.begin(), programs.end());
  foundation::json listed = foundation::json::array();
  for (const auto& p : programs) listed.push_back(p.string());
  deployment().info("OS install files : '{}'.", foundation::to_json_text(listed));
  if (programs.empty()) {
    deployment().info("Start OS Installer file not found.");
    return std::nullopt;
  }
  return programs.front();
}

// Where the password application may leave the password for user, in the order looked at.
std::vector<std::string> password_files(const std::string& user) {
  // With an empty user only root's file is listed; otherwise the user name fills the {} of
  // kUserPasswordFile.
  std::vector<std::string> files;
  // A name that could step into another folder is no user's container.
  if (!user.empty() && user.find('/') == std::string::npos && user != "." && user != "..")
    files.push_back(foundation::system_path(fmt::format(kUserPasswordFile, user)));
  files.push_back(foundation::system_path(kRootPasswordFile));
  return files;
}

// Builds text only for the log, each argument shell-quoted and joined by spaces; argv holds the
// user name but never the password.
std::string quoted_command(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& arg : argv) {
    if (!text.empty()) text += ' ';
    text += foundation::shell_quote(arg);
  }
  return text;
}

}  // namespace

void set_password_wait_seconds(double seconds) {
  // Zero, negative and NaN all fail the "> 0" test and restore the default.
  g_password_wait_seconds = seconds > 0 ? seconds : kPasswordWaitSeconds;
}

std::string get_pass_text(const std::string& line, bool decode) {
  if (!decode) return line;
  if (line.size() < 8) throw std::invalid_argument("the password file holds no password");
  // read_password_mac keeps the line's newline, so the newline is one of the 2 dropped characters.
  // A line under 8 characters throws before any slicing.
  return password_base64_decode(foundation::ascii::trim(std::string_view(line).substr(6, line.size() - 8)));
}

void remove_password_file(const std::string& path) {
  try {
    // symlink_status means a link at path is removed itself and never followed. Errors are logged
    // and swallowed, so callers go on whether or not the file was removed.
    if (fs::exists(fs::symlink_status(path))) {
      deployment().info("Cleaning password file.");
      fs::remove(path);
    } else {
      deployment().info("File \"{}\" not exist.", path);
    }
  } catch (const std::exception& e) {
    error().error("Error while removing password file. error={}", e.what());
  }
}

bool open_ask_password() {
  const std::string program = foundation::system_path(kPasswordProgram);
  // Without the application installed this returns true, so a password file already on disk can
  // still be read.
  if (!fs::exists(program)) return true;
  foundation::ProcessOptions options;
  options.timeout_seconds = g_password_wait_seconds;
  auto result = foundation::run_shell_result(foundation::shell_quote(program), options);
  if (!result) {
    error().error("Error while starting the password application as {}",
                  result.reason());
    return false;
  }
  // What the application prints may hold what the user typed: only its size is logged.
  deployment().info("Started ask password output : {} error : {}.",
                    fmt::format("({} bytes)", result->out.size()),
                    fmt::format("({} bytes)", result->err.size()));
  wipe(result->out);
  wipe(result->err);
  if (result->timed_out) {
    deployment().info("Password application stopped after {} seconds without an answer.",
                      g_password_wait_seconds);
    return false;
  }
  return true;
}

std::optional<std::string> read_password_mac(const std::string& user) {
  // Only the first existing file is used, so root's file is never looked at while the user's
  // exists. A link or other non-regular file at that name counts as unreadable: it is removed and
  // the call throws.
  for (const std::string& file : password_files(user)) {
    const auto status = fs::symlink_status(file);
    if (!fs::exists(status)) continue;
    std::string line;
    bool readable = fs::is_regular_file(status);
    if (readable) {
      try {
        std::string whole = foundation::read_whole_file(file);
        const auto end = whole.find('\n');
        // Only the first line is kept, newline included; the rest of the file is wiped along with
        // whole.
        line = whole.substr(0, end == std::string::npos ? whole.size() : end + 1);
        wipe(whole);
      } catch (const std::exception&) {
        readable = false;
      }
    }
    // The file is deleted before the unreadable check and before decoding, so a bad file never
    // stays for the next run.
    remove_password_file(file);
    if (!readable) throw std::runtime_error("the password file could not be read");
    try {
      std::string password = get_pass_text(line, true);
      wipe(line);
      return password;
    } catch (...) {
      wipe(line);
      throw;
    }
  }
  deployment().info("File not found at data path for user : {}.", user);
  return std::nullopt;
}

bool upgrade_mac_os(model::Patch& row) {
  // The application and program are found before the password is asked for, so the user is never
  // prompted when there is nothing to run.
  const auto application = newest_upgrade_application();
  if (!application) return false;
  const auto program = upgrade_program(*application);
  if (!program) return false;
  // An empty console user leaves only root's password file and passes "--user" with an empty
  // value.
  const std::string user = get_current_user_mac();
  const std::vector<std::string> argv = {program->string(), "--nointeraction", "--agreetolicense",
                                         "--stdinpass",     "--user",           user};

  const bool answered = open_ask_password();
  std::optional<std::string> password;
  if (answered) {
    password = read_password_mac(user);
  } else {
    // Whatever the stopped application left behind is no answer and must not stay on disk.
    for (const std::string& file : password_files(user))
      if (fs::exists(fs::symlink_status(file))) remove_password_file(file);
  }
  if (!password || password->empty()) {
    deployment().info("OS upgrade must have password.");
    add_result(row, "Password not entered.");
    return false;
  }

  // The row's timeout is in minutes: 45 gives 2700 s; an absent, zero or negative timeout gives
  // 600 s.
  const double timeout =
      row.timeout && *row.timeout > 0 ? static_cast<double>(*row.timeout) * 60 : 600;
  deployment().info("Starting process '{}'.", quoted_command(argv));
  foundation::ProcessOptions options;
  options.timeout_seconds = timeout;
  // The OS installer restarts the machine itself: it outlives the agent.
  options.finish_on_stop_seconds = foundation::kInstallerFinishOnStopSeconds;
  options.ends_with_agent = false;
  options.input = std::move(*password);
  // Clears whatever the move left behind in password.
  wipe(*password);
  auto result = foundation::run_argv_result(argv, options);
  // Wiped before the result is looked at, so every return and the throw below come after it.
  wipe(*options.input);
  if (!result) {
    error().error("Error while starting the OS upgrade as {}", result.reason());
    add_result(row, "OS installer could not be started.");
    return false;
  }
  // A timeout throws instead of appending a result text.
  if (result->timed_out)
    throw std::runtime_error(fmt::format("OS upgrade did not finish within {} seconds", timeout));
  deployment().info("Exitcode => {}", result->status);
  if (result->status != 0) {
    add_result(row, fmt::format("Process exited with exit code : {}", result->status));
    return false;
  }
  deployment().info("{} successfully", action_text(row));
  add_result(row, "SUCCESS");
  return true;
}

}  // namespace agent::patchService
