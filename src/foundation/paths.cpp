/*
 * Maps absolute paths under a process-wide system root, gives the compiled-in agent home with a
 * trailing slash, and strips a trailing "/api" path segment from a server URL. The root is one
 * static string, read and set without locking.
 */
#include "foundation/paths.hpp"

#ifndef AGENT_HOME_DEFAULT
#define AGENT_HOME_DEFAULT "/opt/Zentrova/agent_service/"
#endif

namespace agent::foundation {
namespace {
std::string& root_storage() {
  static std::string root = "/";
  return root;
}
}  // namespace

std::string system_path(std::string_view absolute) {
  const std::string& root = root_storage();
  // With the root "/tmp/r/", both "/etc/x" and "etc/x" become "/tmp/r/etc/x"; the root's trailing
  // slash is dropped and exactly one slash joins the two parts.
  if (root == "/") return std::string(absolute);
  std::string out = root;
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (absolute.empty() || absolute.front() != '/') out.push_back('/');
  out.append(absolute);
  return out;
}

void set_system_root(std::string root) {
  // An empty root resets to "/", so system_path passes paths through again.
  root_storage() = root.empty() ? "/" : std::move(root);
}

const std::string& system_root() {
  return root_storage();
}

std::string get_agent_home() {
  std::string home = AGENT_HOME_DEFAULT;
  if (home.empty() || home.back() != '/') home.push_back('/');
  return home;
}

std::string server_base_address(std::string_view server_url) {
  std::string_view url = server_url;
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  // Only a path segment counts: the "/api" must come after the authority.
  const size_t scheme = url.find("://");
  const size_t path_start = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  constexpr std::string_view kApi = "/api";
  if (path_start != std::string_view::npos && url.size() >= path_start + kApi.size() &&
      url.substr(url.size() - kApi.size()) == kApi) {
    url.remove_suffix(kApi.size());
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  }
  return std::string(url);
}

}  // namespace agent::foundation
