/*
 * Defines the shared list of running process names that the header declares.
 */
#include "foundation/constants.hpp"

namespace agent::foundation::constants {

std::vector<std::string> currently_running_apps;

}  // namespace agent::foundation::constants
