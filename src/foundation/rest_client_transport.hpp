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
  bool budget_spent = false;  // not made: the live budget for an unanswering server is spent
};

// ---- The start-up's budget for a server that does not answer (see UnansweredBudget) ----

// Seconds left of the live budget; nothing while none lives.
std::optional<double> budget_left();
// Adds time spent without an answer to the live budget, if any.
void charge_budget(double seconds);
// True once the live budget is spent; the first time, one error line says so. A call asked
// then is not made.
bool budget_spent();
// A pause between attempts: through sleep_for, cut to what is left of a live budget and
// charged to it.
void pause(Seconds duration);

// ---- The server's silence: repeated transport failures are counted, not written ----

// True while requests have failed with no answer since (the attempt lines are then left
// out: the failures are counted instead).
bool server_silent();
// Counts a transport failure into the silence; true when its line is to be written (the
// first of its kind since the last answer).
bool count_failure(Failure kind);
// An answer arrived: ends a silence, with one line giving the failures it counted.
void note_answer();

// How a transfer is made on either handle: the one place that sets trust, time-outs and
// keep-alive, so the API calls and the downloads cannot drift apart.
struct Policy {
  std::optional<std::string> ca_bundle;  // set: the only trust anchor
  Seconds connect_timeout{300};
  Seconds data_timeout{300};  // no byte for this long ends the transfer
  std::optional<Seconds> overall_timeout;  // nothing: a transfer that still moves goes on
  bool follow_https_redirects = false;  // else a 3xx is the answer
};

// Sets the policy on a handle (a CURL*) just reset: http and https only, no proxy from the
// environment, the peer and its host name always verified, TCP keep-alive, each time-out cut
// to what is left of a live start-up budget.
void apply(void* handle, const Policy& policy);

// Performs one exchange. TLS always verifies the peer; with ca_bundle set it is the only
// trust anchor (no CA folder, no system store). A stop request aborts it within about a
// second. Never throws for transport failures.
Outcome perform(const Exchange& exchange);

// The kind of a libcurl result code (CURLcode), shared with the download client.
Failure classify(int curl_code);

// The error line of a failed request, by kind; text is already redacted. Within a silence
// only the first failure of each kind is written; the rest are counted.
void log_request_failure(Failure kind, const std::string& text);

// Scheme, host and port of a URL as the HTTP client reads it: scheme and host in lower case,
// the port filled in when the URL leaves it out (80 for http, 443 for https).
struct Origin {
  std::string scheme;
  std::string host;
  long port = 0;
  bool operator==(const Origin&) const = default;
};
// Nothing for a URL the client would not take, a scheme other than http and https, or one
// that carries a user name or password.
std::optional<Origin> origin_of(const std::string& url);
// True when both URLs have an origin and it is the same: the only URLs that may get the
// server's token.
bool same_origin(const std::string& a, const std::string& b);

// Percent-encodes text for a URL path segment or query value.
std::string escape(const std::string& text);

}  // namespace agent::foundation::rest_client::transport
