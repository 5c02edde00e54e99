#pragma once
// The one HTTP exchange under the REST client: a shared libcurl handle (kept connections, TLS
// sessions), TLS verification, time-outs, and failures sorted into the kinds the client logs.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/clock.hpp"
#include "foundation/rest_client.hpp"

namespace agent::foundation::rest_client::transport {

// A libcurl easy handle kept for the life of the process, so calls after another reuse its
// connections and TLS sessions. The mutex keeps one exchange at a time on it. The API calls
// and the downloads have one each, so a download does not hold up an API call.
class CurlHandle {
 public:
  CurlHandle();
  ~CurlHandle();
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;
  std::mutex mutex;
  void* handle() const { return handle_; }  // a CURL*; null when libcurl could not start

 private:
  void* handle_ = nullptr;
};

enum class Failure {
  connection,      // refused, unreachable, TLS handshake or verification failed, reset
  timeout,         // no connection or no data within the time-out
  invalid_answer,  // not a readable HTTP answer
  client,          // any other failure of the HTTP client (a stop request, an answer too large)
};

// Largest answer body an API call takes in; a larger one fails the exchange unread.
inline constexpr std::size_t kMaxAnswerBytes = 16u << 20;

struct Exchange {
  std::string method;  // "GET", "POST" or "PATCH"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // POST and PATCH only
  std::optional<std::string> ca_bundle;
  Seconds connect_timeout{300};
  Seconds data_timeout{300};
  // The whole exchange, so a server trickling bytes cannot hold it for ever.
  Seconds overall_timeout{300};
  // API calls never follow redirects (a 3xx is the answer); the start-up connection check
  // follows them to https only.
  bool follow_https_redirects = false;
  std::size_t max_answer_bytes = kMaxAnswerBytes;
};

struct Outcome {
  std::optional<Response> response;  // set when an answer was read
  Failure failure = Failure::client;
  std::string error;  // the client's failure text
  bool stopped = false;  // ended early by a stop request
};

// Performs one exchange. TLS always verifies the peer; with ca_bundle set it is the only
// trust anchor (no CA folder, no system store). A stop request aborts it within about a
// second. Never throws for transport failures.
Outcome perform(const Exchange& exchange);

// The kind of a libcurl result code (CURLcode), shared with the download client.
Failure classify(int curl_code);

// The error line of a failed request, by kind; text is already redacted.
void log_request_failure(Failure kind, const std::string& text);

// Percent-encodes text for a URL path segment or query value.
std::string escape(const std::string& text);

}  // namespace agent::foundation::rest_client::transport
