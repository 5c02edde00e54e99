#pragma once
// Child processes with captured output. Standard output and standard error are read at the
// same time, so a child that fills one pipe never blocks on the other. The agent's own
// working folder is never changed: a working folder is set in the child only. Each child runs
// in its own process group; a stop request (foundation/clock) ends every wait, and no child is
// started once a stop is requested.
//
// A child that ends with the agent runs under a small watcher process forked for it, which is
// a child subreaper: whatever the command leaves behind (a background job, a daemon that left
// the process group with setsid) is re-parented to the watcher, and the watcher kills all of
// it when the runner's wait ends or when the agent goes, even by SIGKILL (it sees the agent's
// end of a pipe close). The command itself also gets the parent-death signal from the watcher.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/errors.hpp"

namespace agent::foundation {

struct ProcessResult {
  std::string out, err;
  // Exit code, or 128 + signal number when the child was killed by a signal.
  int status = 0;
  bool timed_out = false;
  // The wait ended on a stop request: the work was cut short (or, for a child that may
  // outlive the agent, is left running), so it is neither a success nor a failure to record.
  bool stopped = false;
  // Bytes dropped from the head of out / err to keep the captured tail within the bound.
  std::size_t out_truncated_bytes = 0, err_truncated_bytes = 0;
};

// Captured standard output and standard error are each bounded to this many bytes; what a
// child writes beyond it is still read (so it never blocks) but only the tail is kept.
inline constexpr std::size_t kMaxCapturedBytes = 16u << 20;
// Between SIGTERM to a stopped child's group and SIGKILL.
inline constexpr double kStopGraceSeconds = 2.0;

struct ProcessOptions {
  // Working folder of the child.
  std::optional<std::string> cwd{};
  // After this many seconds the child's whole process group is killed (timed_out is set).
  std::optional<double> timeout_seconds{};
  // Variables set in the child on top of the agent's environment (NAME, value).
  std::vector<std::pair<std::string, std::string>> environment{};
  // Written to the child's standard input, which is then closed; without it the child's
  // standard input is /dev/null.
  std::optional<std::string> input{};
  // On a stop request the child is first given this long to end by itself (a package manager
  // cut off mid-transaction leaves its database half-configured). Without it the stop acts
  // at once.
  std::optional<double> finish_on_stop_seconds{};
  // True: the child and everything it started end with the runner's wait and with the agent
  // (its watcher, above), and a stop request ends its process group (SIGTERM, then SIGKILL
  // after kStopGraceSeconds). False, for work that must outlive the agent (the upgrade
  // service's start, power commands, installers): no watcher, a stop request ends only the
  // wait, and the child and what it started are left running.
  bool ends_with_agent = true;
  // Bound of each captured stream (tests make it small).
  std::size_t max_captured_bytes = kMaxCapturedBytes;
  // For the runners that log a child's standard error (discovery's command runners): true
  // logs it at every run, for what a command the server sent prints; false writes a repeat
  // within the hour once and then counts it, for the agent's own periodic commands.
  bool always_log_errors = false;
};

// An installer (dpkg, rpm, a package script) is never cut off halfway by a stop: it gets this
// long to finish, which is well inside the service manager's stop time-out, and is then left
// running on its own (ends_with_agent false).
inline constexpr double kInstallerFinishOnStopSeconds = 20;

// Options of an installer run: its folder, its time-out, the finish grace on a stop.
inline ProcessOptions installer_options(std::optional<std::string> folder, double timeout_seconds) {
  ProcessOptions options;
  options.cwd = std::move(folder);
  options.timeout_seconds = timeout_seconds;
  options.finish_on_stop_seconds = kInstallerFinishOnStopSeconds;
  options.ends_with_agent = false;
  return options;
}

// Time-out of a command line from the server where nothing else names one.
inline constexpr double kServerCommandTimeoutSeconds = 600;

// Runs command_line through "/bin/sh -c". Nothing when the shell cannot be started. The call
// returns once the shell has exited and its output is drained (up to a second more for what
// background children it left behind still write); those children are then killed, unless
// the child may outlive the agent.
std::optional<ProcessResult> run_shell(const std::string& command_line,
                                       const ProcessOptions& options = {});

// Runs argv[0] (looked up on PATH when it has no "/") with the given arguments and no shell.
// Nothing when the program cannot be started (missing, not executable, bad working folder).
std::optional<ProcessResult> run_argv(const std::vector<std::string>& argv,
                                      const ProcessOptions& options = {});

// A child's result, or why it could not be started ("empty command", "pipe: ...", "fork:
// ...", "start failed: <reason>: <program>", "working folder failed: <reason>: <folder>",
// kNotStartedOnStop).
using ProcessRun = Result<ProcessResult>;

// How many children the calling thread has started so far: a caller tells by it whether a
// step started anything at all (an install refused on a stop started nothing).
std::uint64_t children_started_by_this_thread();

// The reason of a child not started because a stop was requested.
inline constexpr char kNotStartedOnStop[] = "not started: the agent is stopping";

// run_shell and run_argv with the reason when the child could not be started.
ProcessRun run_shell_result(const std::string& command_line, const ProcessOptions& options = {});
ProcessRun run_argv_result(const std::vector<std::string>& argv,
                           const ProcessOptions& options = {});

// Makes the agent a child subreaper, so that what an installer (which may outlive the agent)
// leaves behind is re-parented to the agent rather than to init, and starts the thread that
// reaps such children and installers left running once they end. Called once, early in
// start-up; false (nothing changed) where the system has no subreapers.
bool become_child_subreaper();

// Reaps every ended child of the agent that no runner waits for; the number reaped.
int reap_unowned_children();

// Quotes text for a POSIX shell command line: safe text as it is, anything else in single
// quotes, an embedded quote written as '\'' (it's -> 'it'\''s'). The empty text becomes ''.
std::string shell_quote(std::string_view text);

}  // namespace agent::foundation
