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
// After gather_host_facts for the context's home, the facts it gathered come from there.
model::Payload build_payload(model::Agent& context);

// Looks up the facts that cannot change while the agent runs (OS name and version, the
// baseboard and system serial numbers) and keeps them for build_payload, per agent home. A
// lookup that throws is not kept: each check-in then looks it up (and reports it) itself.
// Called at start-up and by the setup_context job.
void gather_host_facts(model::Agent& context);

}  // namespace agent::discovery
