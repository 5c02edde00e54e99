#pragma once
// The one HTTP exchange under the REST client: a shared libcurl handle (kept connections, TLS
// sessions), TLS verification, time-outs, and failures sorted into the kinds the client logs.
#include <optional>
#include <string>
#include <vector>

#include "foundation/clock.hpp"
#include "foundation/rest_client.hpp"

namespace agent::foundation::rest_client::transport {

enum class Failure {
  connection,      // refused, unreachable, TLS handshake or verification failed, reset
  timeout,         // no connection or no data within the time-out
  invalid_answer,  // not a readable HTTP answer
  client,          // any other failure of the HTTP client
};

struct Exchange {
  std::string method;  // "GET", "POST" or "PATCH"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // POST and PATCH only
  std::optional<std::string> ca_bundle;
  Seconds connect_timeout{300};
  Seconds data_timeout{300};
};

struct Outcome {
  std::optional<Response> response;  // set when an answer was read
  Failure failure = Failure::client;
  std::string error;  // the client's failure text
};

// Performs one exchange (redirects followed). Never throws for transport failures.
Outcome perform(const Exchange& exchange);

// Percent-encodes text for a URL path segment or query value.
std::string escape(const std::string& text);

}  // namespace agent::foundation::rest_client::transport
