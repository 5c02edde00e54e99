#include "patchService/repo_files.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "foundation/constants.hpp"
#include "foundation/loggers.hpp"
#include "foundation/numbers.hpp"
#include "foundation/paths.hpp"
#include "foundation/rest_client.hpp"
#include "foundation/files.hpp"

namespace agent::patchService {
namespace {

namespace constants = foundation::constants;
namespace loggers = foundation::loggers;
using constants::OsPlatform;

// The package manager reads the file as root, users listing repositories read it too, and it
// holds no secret.
constexpr mode_t kRepoFileMode = 0644;

bool save_repo_in(model::Agent& context, std::string_view folder, std::string_view filedata) {
  try {
    std::string text(filedata);
    const std::string address = repo_server_address(context.serverurl().value_or(""));
    for (size_t at = text.find(kServerUrlPlaceholder); at != std::string::npos;
         at = text.find(kServerUrlPlaceholder, at + address.size()))
      text.replace(at, kServerUrlPlaceholder.size(), address);
    // Filled in memory and written once: the placeholder never reaches the system folder.
    foundation::write_file_atomically(
        foundation::system_path(folder) + constants::SERVER_REPO_FILENAME, text, kRepoFileMode);
    return true;
  } catch (const std::exception& e) {
    loggers::error().error("Error while writing repofile info file as : {}", e.what());
    return false;
  }
}

}  // namespace

std::string repo_server_address(std::string_view server_url) {
  std::string base = foundation::server_base_address(server_url);
  const size_t scheme = base.find("://");
  const size_t host_begin = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t host_end = std::min(base.find_first_of("/?#", host_begin), base.size());
  const std::string_view authority = std::string_view(base).substr(host_begin, host_end - host_begin);
  // The port is the digits after the authority's last ":", outside an IPv6 literal's brackets.
  const size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return base;
  const size_t bracket = authority.rfind(']');
  if (bracket != std::string_view::npos && bracket > colon) return base;
  const std::string_view port = authority.substr(colon + 1);
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return base;
  base.erase(host_begin + colon, host_end - host_begin - colon);
  return base;
}

void get_server_repo_file(model::Agent& context) {
  try {
    // The id stays one path segment: only a whole number goes into the path.
    const auto agent_id = foundation::parse_whole_number(context.agentid().value_or(""));
    if (!agent_id) throw std::invalid_argument("agent id is not a whole number");
    auto response = foundation::rest_client::common_execute(
        context, "get", fmt::format("/agent/download/repofile/{}", *agent_id));
    if (!response) return;  // the call logged its failure
    loggers::api().info("Sent repo file request data to server response : {}", response->status);
    save_repo_etc(context, response->body);
  } catch (const std::exception& e) {
    loggers::error().error("Error while sending repo file data to main server as : {}", e.what());
  }
}

bool save_repo_etc(model::Agent& context, std::string_view filedata) {
  const auto platform =
      constants::from_value<OsPlatform>(context.osplatform().value_or(""));
  if (platform == OsPlatform::UNIX_OPENSUSE || platform == OsPlatform::UNIX_SUSE)
    return save_repo_etc_zypp(context, filedata);
  return save_repo_etc_yum(context, filedata);
}

bool save_repo_etc_yum(model::Agent& context, std::string_view filedata) {
  return save_repo_in(context, constants::REPO_FILE_PATH, filedata);
}

bool save_repo_etc_zypp(model::Agent& context, std::string_view filedata) {
  return save_repo_in(context, constants::OPENSUSE_REPO_FILE_PATH, filedata);
}

}  // namespace agent::patchService
