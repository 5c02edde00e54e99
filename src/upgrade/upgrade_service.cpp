// The upgrade service (a systemd unit, or a launchd job on macOS) that runs the update
// script outside the agent's own service, its clean-up, and this module's command runner.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "foundation/ascii.hpp"
#include "foundation/numbers.hpp"
#include "foundation/paths.hpp"
#include "foundation/files.hpp"
#include "upgrade/upgrade.hpp"

namespace agent::upgrade {
namespace {

using foundation::loggers::Logger;
using foundation::shell_quote;

// Only &, < and > are replaced, which is enough for text placed between plist tags; quotes pass
// through unchanged. For example, "a&b" becomes "a&amp;b".
std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// The unit lives in the systemd folder under SERVICE_NAME plus ".service", with the whole path
// passed through foundation::system_path. service_exist, cleanup and create_service all use this
// path.
std::string unit_file_path() {
  return foundation::system_path(std::string(SYSTEMD_UNIT_FOLDER) + SERVICE_NAME + ".service");
}

std::string plist_path() {
  return foundation::system_path(std::string(LAUNCHD_FOLDER) + SERVICE_NAME + ".plist");
}

// Restart=on-failure with RestartSec=60 runs the update script again a minute after it fails.
// SuccessExitStatus=143 (128 plus SIGTERM's 15) makes a stop by signal count as a clean end rather
// than a failure. The description and exe_path are inserted exactly as given.
std::string unit_file_text(std::string_view description, std::string_view exe_path) {
  return fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "After=syslog.target\n"
      "\n"
      "[Service]\n"
      "User=root\n"
      "WorkingDirectory=~\n"
      "ExecStart={}\n"
      "Restart=on-failure\n"
      "RestartSec=60\n"
      "SuccessExitStatus=143\n"
      "\n"
      "[Install]\n"
      "Alias={}\n"
      "WantedBy=multi-user.target\n",
      description, exe_path, SERVICE_NAME);
}

// KeepAlive and RunAtLoad together make launchd start the program when the job is loaded and start
// it again whenever it exits. The label and the program path are XML-escaped before they go in.
std::string plist_text(std::string_view exe_path) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>KeepAlive</key>\n"
      "\t<true/>\n"
      "\t<key>Label</key>\n"
      "\t<string>{}</string>\n"
      "\t<key>Program</key>\n"
      "\t<string>{}</string>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "</dict>\n"
      "</plist>\n",
      xml_escape(SERVICE_NAME), xml_escape(exe_path));
}

// Every command the upgrade runs goes through here. The caller gets either nothing (the command
// could not be started) or the full result, including a non-zero status or a time-out, which the
// caller must check itself.
std::optional<foundation::ProcessResult> run_command(Logger& logger, const std::string& command,
                                                     double timeout_seconds) {
  logger.info("Executing command {}", command);
  foundation::ProcessOptions options;
  options.timeout_seconds = timeout_seconds;
  // Starting the upgrade service is what stops this agent: no command of the upgrade dies
  // with it.
  options.ends_with_agent = false;
  options.finish_on_stop_seconds = 2;
  auto result = foundation::run_shell_result(command, options);
  if (!result) {
    logger.error("Error while executing command = {}, error={}", command,
                 result.reason());
    return std::nullopt;
  }
  // The status is logged only together with non-empty standard output, so a silent command that
  // succeeds leaves just the "Executing command" line.
  if (!result->out.empty()) logger.info("Code {}, Output {}", result->status, result->out);
  if (!result->err.empty()) logger.error("Error while {} as {}.", command, result->err);
  // A timed-out command is still returned, so its status and partial output reach the caller; only
  // this extra error line marks the time-out.
  if (result->timed_out)
    logger.error("Error while {} as {}.", command,
                 fmt::format("no end after {} seconds, stopped", timeout_seconds));
  return std::move(result).value();
}

// The file is written with mode 0644. Any exception from the write becomes false plus an error
// line, but create_service ignores this result.
bool create_plist_file(Logger& logger, std::string_view exe_path) {
  try {
    logger.info("creating plist file : {}", SERVICE_NAME);
    foundation::write_file_atomically(plist_path(), plist_text(exe_path), 0644);
    logger.info("plist file created successfully.");
    return true;
  } catch (const std::exception& e) {
    logger.error("Error while creating plist file error : {}", e.what());
    return false;
  }
}

void create_service(Logger& logger, std::string_view description, std::string_view exe_path,
                    std::string_view os_name) {
  // On macOS only the plist is written, and only when nothing stands at its path yet; an existing
  // plist is left as it is even if exe_path differs. Nothing is loaded with launchctl here.
  if (os_name == "mac") {
    if (!service_exist(logger, os_name)) create_plist_file(logger, exe_path);
    return;
  }
  // An existing unit file is kept, not rewritten. A failed write is only logged, and the enable
  // and reload below still run.
  if (!service_exist(logger, os_name)) {
    try {
      foundation::write_file_atomically(unit_file_path(), unit_file_text(description, exe_path), 0644);
    } catch (const std::exception& e) {
      logger.error("Error while creating service file as : {}", e.what());
    }
  }
  // systemd refuses the unit's Alias (a name without ".service") with exit status 1, yet it
  // creates the link; the start that follows works either way.
  const auto enabled = run_command(logger, fmt::format("sudo systemctl enable {}", SERVICE_NAME));
  // When the enable could not be started at all, run_command has already logged the error, so
  // nothing more is added here.
  if (enabled && enabled->status != 0)
    logger.warning("Enabling service {} ended with status {}, going on.", SERVICE_NAME,
                   enabled->status);
  // The reload runs after the enable, whatever the enable's outcome was.
  run_command(logger, "sudo systemctl daemon-reload");
}

// lstat is used rather than stat, so the link itself is examined and not its target.
bool service_exist(Logger& logger, std::string_view os_name) {
  // Whatever stands at the path counts, a link (even a dangling one) or a folder too: a name
  // that lstat finds is one that a listing of it would print at least one line for.
  const std::string path = os_name == "mac" ? plist_path() : unit_file_path();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  // ENOENT and ENOTDIR just mean the path is absent. Any other error, such as a permission
  // failure, is logged and also treated as absent.
  if (errno != ENOENT && errno != ENOTDIR)
    logger.warning("Cannot look at {} as {}, taking it as absent", path, std::strerror(errno));
  return false;
}

// When no service file or plist exists, nothing is removed, and that includes the backup folder.
// The removals run in a fixed order: stop, then disable, then the unit file, then the backup. No
// step's failure halts the ones after it.
void cleanup(Logger& logger, std::string_view os_name) {
  if (service_exist(logger, os_name)) {
    const std::string backup = shell_quote(foundation::system_path(BACKUP_FOLDER));
    if (os_name == "mac") {
      const std::string plist = shell_quote(plist_path());
      run_command(logger, fmt::format("sudo launchctl unload {}", plist));
      run_command(logger, fmt::format("rm -rf {}", plist));
      run_command(logger, fmt::format("rm -rf {}", backup));
    } else {
      run_command(logger, fmt::format("systemctl stop {}", SERVICE_NAME));
      run_command(logger, fmt::format("systemctl disable {}", SERVICE_NAME));
      run_command(logger, fmt::format("rm -rf {}", shell_quote(unit_file_path())));
      run_command(logger, fmt::format("rm -rf {}", backup));
    }
  }
  logger.info("cleanup done.");
}

}  // namespace agent::upgrade
