#pragma once
// One installer command line run and judged, for the package and macOS installers. It runs
// through the shell in the given folder, in its own process group, at most
// INSTALL_TIMEOUT_SECONDS; its failures go to the row's result list.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/process.hpp"
#include "model/db_schema.hpp"

namespace agent::patchService {

// Where the installer of the install under way records, as it runs, its process id and, once
// it has ended, its exit status: an agent started again after a stop or a kill judges by them
// an installer it left behind. Without a record in place the installer runs as it stands.
struct InstallerRecord {
  std::string status_file;  // the exit status and a line break, renamed into place
  std::string pid_file;     // the process id of the installer's shell
};

// Puts a record in place for the installers started on this thread while it lives.
class ScopedInstallerRecord {
 public:
  explicit ScopedInstallerRecord(InstallerRecord record);
  ~ScopedInstallerRecord();
  ScopedInstallerRecord(const ScopedInstallerRecord&) = delete;
  ScopedInstallerRecord& operator=(const ScopedInstallerRecord&) = delete;

 private:
  InstallerRecord record_;
  const InstallerRecord* outer_;
};

// The exit status an installer left in its record, or nothing.
std::optional<int> recorded_exit_status(const InstallerRecord& record);
// True while the process named in the record's pid file lives and is the installer that
// writes this record (a process id used again by another program does not count).
bool recorded_installer_running(const InstallerRecord& record);

// The line to run for an installer command: the command itself, or, while a record is in
// place, the wrapper that records the installer's process id and exit status (its variables
// are added to options).
std::string recorded_line(const std::string& command, foundation::ProcessOptions& options);

// The finished run, or nothing (its failure on the row) when the command could not start,
// ran out of time or the agent stopped meanwhile (the installer is left to finish). The
// command reads the paths and names it needs from environment (NAME, value).
std::optional<foundation::ProcessResult> start_installer(
    model::Deployment& row, const std::string& command, const std::string& folder,
    const char* kind, const std::vector<std::pair<std::string, std::string>>& environment = {});

// start_installer, then judged: error output that mentions "error" fails, so does a shell
// refusal (126, 127) and, with judge_exit, any non-zero exit.
bool run_installer(model::Deployment& row, const std::string& command, const std::string& folder,
                   const char* kind, bool judge_exit,
                   const std::vector<std::pair<std::string, std::string>>& environment = {});

}  // namespace agent::patchService
