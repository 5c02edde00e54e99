#pragma once
// Points an agent at the fake server: its URL, its CA as the only trust anchor, an agent id,
// and 5 s time-outs so a fault fails a test quickly. The caller puts the time-outs back
// (rest_client::set_timeouts({})) when it is done.
#include <chrono>
#include <string>

#include "foundation/rest_client.hpp"
#include "model/agent.hpp"
#include "support/fake_server.hpp"

namespace agent::testing {

inline void connect_agent(model::Agent& agent, const FakeServer& server,
                          const std::string& agent_id = "57") {
  using namespace std::chrono_literals;
  foundation::rest_client::set_timeouts({5s, 5s, 5s});
  agent.set_serverurl(server.api_url());
  agent.set_ca_bundle(server.ca_pem_path());
  agent.set_agentid(agent_id);
}

}  // namespace agent::testing
