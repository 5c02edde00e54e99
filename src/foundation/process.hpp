#pragma once
// Child processes with captured output. Standard output and standard error are read at the
// same time, so a child that fills one pipe never blocks on the other. The agent's own
// working folder is never changed: a working folder is set in the child only.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent::foundation {

struct ProcessResult {
  std::string out, err;
  // Exit code, or 128 + signal number when the child was killed by a signal.
  int status = 0;
  bool timed_out = false;
};

struct ProcessOptions {
  // Working folder of the child.
  std::optional<std::string> cwd;
  // After this many seconds the child's whole process group is killed (timed_out is set).
  std::optional<double> timeout_seconds;
  // Variables set in the child on top of the agent's environment (NAME, value).
  std::vector<std::pair<std::string, std::string>> environment;
  // Written to the child's standard input, which is then closed; without it the child's
  // standard input is /dev/null.
  std::optional<std::string> input;
};

// Time-out of a command line from the server where nothing else names one.
inline constexpr double kServerCommandTimeoutSeconds = 600;

// Runs command_line through "/bin/sh -c". Nothing when the shell cannot be started. The call
// returns once the shell has exited and its output is drained (up to a second more for what
// background children it left behind still write); those children are not waited for.
std::optional<ProcessResult> run_shell(const std::string& command_line,
                                       const ProcessOptions& options = {});

// Runs argv[0] (looked up on PATH when it has no "/") with the given arguments and no shell.
// Nothing when the program cannot be started (missing, not executable, bad working folder).
std::optional<ProcessResult> run_argv(const std::vector<std::string>& argv,
                                      const ProcessOptions& options = {});

// Why the last run_shell / run_argv on this thread gave nothing ("" after a successful start).
const std::string& last_process_error();

// Quotes text for a POSIX shell command line: safe text as it is, anything else in single
// quotes, an embedded quote written as '\'' (it's -> 'it'\''s'). The empty text becomes ''.
std::string shell_quote(std::string_view text);

}  // namespace agent::foundation
