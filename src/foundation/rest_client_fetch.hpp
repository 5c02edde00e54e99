#pragma once
// Downloads with their options and an outcome that tells a stop request from a failure
// (rest_client_download.cpp).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "foundation/rest_client.hpp"
#include "foundation/rest_client_transport.hpp"

namespace agent::foundation::rest_client {

// The slowest a download may go: an average below this many bytes a second over one window
// of this many seconds ends it as failed (a trickling server would hold the caller for ever).
inline constexpr std::uintmax_t kDownloadMinBytesPerSecond = 1024;
inline constexpr long kDownloadSpeedWindowSeconds = 300;

struct DownloadOptions {
  bool send_token = true;
  int attempts = 3;
  // "GET", or "POST" with no body (an answer that is a file); a POST is never redirected.
  std::string verb = "GET";
  // Above 0: a body that would leave less than this share of the file system free fails.
  double keep_free_share = 0;
  std::uintmax_t min_bytes_per_second = kDownloadMinBytesPerSecond;
  long speed_window_seconds = kDownloadSpeedWindowSeconds;
};

// How a download ended: a stop request is not a failure, so the caller can leave its own
// record as it was and fetch again after the restart.
enum class DownloadEnd { done, failed, stopped };

struct DownloadOutcome {
  DownloadEnd end = DownloadEnd::failed;
  std::optional<DownloadedFile> file;  // set when done
};

// download_to_file with its options; a download that is too slow fails without another
// attempt (it would only take as long again).
DownloadOutcome fetch_file(model::Agent& context, const std::string& url,
                           const std::string& folder, const std::string& name,
                           const DownloadOptions& options = {});

// A call under the common routine's attempt budget (token headers to the exact origin of serverurl
// only, 429 waits and asks again with the attempts left) for a caller with rules and log lines
// of its own. Unset hooks keep the common routine's lines.
struct BudgetCall {
  std::string verb = "POST";
  std::string url;  // the full URL
  std::optional<std::string> body;
  std::string content_type = "application/json";
  // false: no Authorization or Host header, and no token is needed.
  bool send_token = true;
  // false: only a 429 asks again; any other failure ends the call after its log line.
  bool retry_failures = true;
  std::optional<Seconds> overall_timeout;  // else the client's own
  std::size_t max_answer_bytes = transport::kMaxAnswerBytes;
  // A transport failure; the text is redacted.
  std::function<void(transport::Failure, const std::string&)> on_failure;
  // An answer other than 2xx or 429 (a redirect included, never followed).
  std::function<void(const Response&)> on_refused;
  // A 2xx answer, before it is returned; its body is not parsed as JSON.
  std::function<void(const Response&)> on_success;
  // Set: the call ends at a 429 with no attempt left, without waiting, after this line.
  std::function<void()> on_rate_limited_out;
};

// The answer of a 2xx, or nothing once the budget is spent or a failure ended the call.
std::optional<Response> execute_budget_call(model::Agent& context, const BudgetCall& call,
                                            int attempts);

}  // namespace agent::foundation::rest_client
