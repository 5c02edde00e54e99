/*
 * Runs the start-up reachability check: after the boot delay and a fresh read of config.ini, the
 * address from server_base_address must have a host, and one GET to it must get a 2xx answer. A
 * failure of the check itself, thrown or answered, is caught and logged through redact, so the
 * caller goes on either way.
 */
#include "foundation/rest_client_startup.hpp"

#include <stdexcept>
#include <string>

#include "foundation/config.hpp"
#include "foundation/loggers.hpp"
#include "foundation/paths.hpp"
#include "foundation/rest_client.hpp"
#include "foundation/rest_client_transport.hpp"
#include "foundation/boot_facts.hpp"
#include "model/agent.hpp"

namespace agent::foundation::rest_client {

void check_connection_with_mainserver(model::Agent& context) {
  start_up_delay(context);
  loggers::agent().info("Checking connection with main server");
  // A missing config.ini ends the process here, as at every other read.
  setup_context_from_config(context);
  try {
    const std::string server = context.serverurl().value_or("");
    const std::string address = server_base_address(server);
    if (!get_hostname(address)) throw std::invalid_argument("invalid server url '" + address + "'");

    transport::Exchange ex;
    ex.method = "GET";
    ex.url = address;
    ex.ca_bundle = context.ca_bundle();
    // One value for all three time-outs, so a stalled connect, handshake or answer each ends
    // within the check's limit.
    ex.connect_timeout = ex.data_timeout = ex.overall_timeout = timeouts().connection_check;
    ex.follow_https_redirects = true;
    transport::Outcome out = transport::perform(ex);
    if (!out.response) throw std::runtime_error(out.error);
    if (out.response->status < 200 || out.response->status > 299)
      throw std::runtime_error("server answered status " + std::to_string(out.response->status));
    loggers::agent().info("Agent is connected to server");
  } catch (const std::exception& e) {
    loggers::agent().error("Agent could not communicate with main server as {}",
                           redact(context, e.what()));
  }
}

}  // namespace agent::foundation::rest_client
