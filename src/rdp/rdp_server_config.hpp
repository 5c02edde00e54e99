#pragma once
// What the remote-access check last acted on, so that each change is acted on once. Lives in
// memory for the life of the process: after a restart every value counts as new again.
#include <optional>

#include "foundation/json_text.hpp"

namespace agent::rdp {

struct RDPAgentConfig {
  std::optional<foundation::json> device_id;
  std::optional<foundation::json> host;
  std::optional<foundation::json> organization_id;
  std::optional<foundation::json> server_verification_token;
};

// The one record of the process (touched only by the check, on the job loop thread).
RDPAgentConfig& rdp_agent_config();

}  // namespace agent::rdp
