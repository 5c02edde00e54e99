#include "rdp/rdp_server_config.hpp"

namespace agent::rdp {

RDPAgentConfig& rdp_agent_config() {
  static RDPAgentConfig record;
  return record;
}

}  // namespace agent::rdp
