#pragma once
// Builds the refresh payload that describes this machine to the server: the refresh cycle
// sends it, and the patch scan and service discovery reuse it.
#include "model/payload.hpp"

namespace agent::model {
class Agent;
}

namespace agent::discovery {

// A new refresh payload with the facts set in the order the server expects. A failed lookup
// of the domain, logged-on user, OS version, pending ids or reboot time is logged and leaves
// that field unset; any other failure throws.
model::Payload build_payload(model::Agent& context);

}  // namespace agent::discovery
