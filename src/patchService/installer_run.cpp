#include "patchService/installer_run.hpp"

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

}  // namespace

std::optional<foundation::ProcessResult> start_installer(
    model::Deployment& row, const std::string& command, const std::string& folder,
    const char* kind, const std::vector<std::pair<std::string, std::string>>& environment) {
  deployment().info("command {}.", command);
  auto options = foundation::installer_options(folder, c::INSTALL_TIMEOUT_SECONDS);
  options.environment = environment;
  auto result = foundation::run_shell_result(command, options);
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
  if (result->status == 126 || result->status == 127 || (judge_exit && result->status != 0))
    return failed(row, fmt::format("Process exited with exit code : {}", result->status));
  return true;
}

}  // namespace agent::patchService
