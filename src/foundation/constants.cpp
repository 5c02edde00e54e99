#include "foundation/constants.hpp"

#include "foundation/paths.hpp"
#include "model/agent.hpp"

namespace agent::foundation::constants {

std::vector<std::string> currently_running_apps;

std::string get_patch_dir(const model::Agent& context, std::string_view command_id) {
  std::string dir = context.agenthome().value_or(get_agent_home());
  if (!dir.empty() && dir.back() != '/') dir += '/';
  dir += "swresource/";
  dir += command_id;
  return dir;
}

std::string get_patch_dir(const model::Agent& context, long long command_id) {
  return get_patch_dir(context, std::to_string(command_id));
}

}  // namespace agent::foundation::constants
