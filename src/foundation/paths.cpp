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
  if (root == "/") return std::string(absolute);
  std::string out = root;
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (absolute.empty() || absolute.front() != '/') out.push_back('/');
  out.append(absolute);
  return out;
}

void set_system_root(std::string root) {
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

}  // namespace agent::foundation
