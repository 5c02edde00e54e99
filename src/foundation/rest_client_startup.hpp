#pragma once
// The start-up connection check: after the boot-time wait and a re-read of config.ini, one
// verified HTTPS GET of the server address (serverurl without its final "/api" segment) with
// a short time-out; redirects are followed to https only. The outcome is only logged; start-up goes on either way.
namespace agent::model {
class Agent;
}

namespace agent::foundation::rest_client {

void check_connection_with_mainserver(model::Agent& context);

}  // namespace agent::foundation::rest_client
