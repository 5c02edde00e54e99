// The command folders of deployments live in the agent home, which the context knows; the
// declarations stay with the other constants.
#include "foundation/config.hpp"
#include "foundation/constants.hpp"

namespace agent::foundation::constants {

std::string get_patch_dir(const model::Agent& context, std::string_view command_id) {
  std::string dir = agent_home(context);
  dir += "swresource/";
  dir += command_id;
  return dir;
}

std::string get_patch_dir(const model::Agent& context, long long command_id) {
  return get_patch_dir(context, std::to_string(command_id));
}

}  // namespace agent::foundation::constants
