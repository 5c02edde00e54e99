/*
 * Runs one installer command through the shell and judges its outcome, optionally recording its
 * process id and exit status in files. ScopedInstallerRecord publishes a record through a
 * thread-local pointer. When that pointer is set, recorded_line swaps the command for a wrapper
 * script that gets the command and file paths through environment variables. start_installer
 * builds the options, applies recorded_line, runs the line, and turns start failures, stops and
 * timeouts into row failures; run_installer then judges the output and exit status.
 * recorded_exit_status and recorded_installer_running read the record files back.
 */
#include "patchService/installer_run.hpp"

#include <signal.h>

#include <fstream>

#include <fmt/format.h>

#include "foundation/ascii.hpp"
#include "foundation/constants.hpp"
#include "foundation/loggers.hpp"
#include "patchService/Deployment.hpp"

namespace agent::patchService {
namespace {

namespace c = foundation::constants;
using foundation::loggers::deployment;
using foundation::loggers::error;

// Innermost record on this thread. Each ScopedInstallerRecord saves the one it replaces and
// restores it when destroyed, so scopes must end in reverse order of creation.
thread_local const InstallerRecord* current_record = nullptr;

// The installer's own line runs in a shell of its own; the paths and the line reach the
// wrapper as variables of its environment, never as text of the line.
constexpr char kStatusVariable[] = "AGENT_INSTALLER_STATUS";
// $$ is the wrapper shell's pid. The status goes to a ".tmp" file first and is renamed into place,
// so a reader sees either no status file or a whole line; the wrapper exits with the installer's
// own status.
constexpr char kWrapper[] =
    "printf '%s\\n' \"$$\" > \"$AGENT_INSTALLER_PID\"; "
    "/bin/sh -c \"$AGENT_INSTALLER_LINE\"; s=$?; "
    "printf '%s\\n' \"$s\" > \"$AGENT_INSTALLER_STATUS.tmp\" && "
    "mv -f \"$AGENT_INSTALLER_STATUS.tmp\" \"$AGENT_INSTALLER_STATUS\"; exit \"$s\"";

std::optional<std::string> small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // At most 64 bytes are read, enough for the one short line each record file holds.
  std::string text(64, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::optional<int> whole_number_line(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string line = foundation::ascii::trim(*text, " \t\r\n");
  // At most nine digits, so stoi cannot overflow int; signs, inner blanks and empty text give
  // nothing.
  if (line.empty() || line.size() > 9 ||
      line.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoi(line);
}

}  // namespace

ScopedInstallerRecord::ScopedInstallerRecord(InstallerRecord record)
    : record_(std::move(record)), outer_(current_record) {
  current_record = &record_;
}

ScopedInstallerRecord::~ScopedInstallerRecord() {
  current_record = outer_;
}

std::optional<int> recorded_exit_status(const InstallerRecord& record) {
  return whole_number_line(small_file(record.status_file));
}

bool recorded_installer_running(const InstallerRecord& record) {
  const auto pid = whole_number_line(small_file(record.pid_file));
  // Pids 0 and 1 are refused, since kill with pid 0 targets the caller's own process group. Signal
  // 0 only tests that the process exists and may be signalled.
  if (!pid || *pid <= 1 || ::kill(*pid, 0) != 0) return false;
  std::ifstream in("/proc/" + std::to_string(*pid) + "/environ", std::ios::binary);
  // Entries of /proc/<pid>/environ are separated by NUL bytes; the process counts only if it
  // carries the exact status-file variable this record sets.
  const std::string wanted = std::string(kStatusVariable) + "=" + record.status_file;
  // Bounded: an environment is at most a few MiB, and the variable is one entry of it.
  std::string entry;
  for (int n = 0; n < 100000 && std::getline(in, entry, '\0'); ++n)
    if (entry == wanted) return true;
  return false;
}

std::string recorded_line(const std::string& command, foundation::ProcessOptions& options) {
  if (!current_record) return command;
  options.environment.emplace_back("AGENT_INSTALLER_LINE", command);
  options.environment.emplace_back(kStatusVariable, current_record->status_file);
  options.environment.emplace_back("AGENT_INSTALLER_PID", current_record->pid_file);
  return kWrapper;
}

std::optional<foundation::ProcessResult> start_installer(
    model::Deployment& row, const std::string& command, const std::string& folder,
    const char* kind, const std::vector<std::pair<std::string, std::string>>& environment) {
  deployment().info("command {}.", command);
  auto options = foundation::installer_options(folder, c::INSTALL_TIMEOUT_SECONDS);
  // The caller's environment is set before recorded_line, which appends the record variables;
  // assigning it afterwards would drop them.
  options.environment = environment;
  const std::string line = recorded_line(command, options);
  auto result = foundation::run_shell_result(line, options);
  if (!result) {
    error().error("Error while starting {} installer as {}", kind, result.reason());
    failed(row, "Installer could not be started.");
    return std::nullopt;
  }
  deployment().info("installing {} output {}.", kind, result->out + result->err);
  if (result->stopped) {
    failed(row, "The agent stopped while the installer ran; it was left to finish.");
    return std::nullopt;
  }
  if (result->timed_out) {
    failed(row, fmt::format("Installer timed out after {} seconds.", c::INSTALL_TIMEOUT_SECONDS));
    return std::nullopt;
  }
  return std::move(result).value();
}

bool run_installer(model::Deployment& row, const std::string& command, const std::string& folder,
                   const char* kind, bool judge_exit,
                   const std::vector<std::pair<std::string, std::string>>& environment) {
  const auto result = start_installer(row, command, folder, kind, environment);
  if (!result) return false;
  const std::string err = foundation::ascii::trim(result->err, " \t\r\n");
  if (!err.empty() && foundation::ascii::lower(err).find("error") != std::string::npos)
    return failed(row, err);
  // 126 and 127 are the shell's codes for a command it could not run or could not find; they fail
  // even when judge_exit is false.
  if (result->status == 126 || result->status == 127 || (judge_exit && result->status != 0))
    return failed(row, fmt::format("Process exited with exit code : {}", result->status));
  return true;
}

}  // namespace agent::patchService
