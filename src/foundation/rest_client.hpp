#pragma once
// Every exchange with the management server: the access token (client-credentials grant), one
// common request routine with a budget of attempts and fixed 401/429 rules, one multipart
// upload routine, the rate-limit wait, and one thin wrapper per endpoint.
//
// Callers get a successful answer (status 200..207) or nothing; failures are logged here.
// TLS always verifies the server: against the context's ca_bundle when set, else the system
// store. Calls share one connection, so consecutive calls reuse the TLS session.
#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/clock.hpp"
#include "foundation/json_text.hpp"
#include "foundation/loggers.hpp"

namespace agent::model {
class Agent;
}

namespace agent::foundation::rest_client {

struct CaseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
// Header names compare without case; a header sent twice holds its values joined by ", ".
using Headers = std::map<std::string, std::string, CaseInsensitiveLess>;

struct Response {
  long status = 0;
  Headers headers;
  std::string body;  // the bytes as received

  std::optional<std::string> header(std::string_view name) const;
  // The body as JSON, when it is JSON (never for file answers). Parsed at each call, so an
  // answer costs a JSON tree only for the caller that asks for one.
  std::optional<json> parsed() const;
  const std::string& text() const { return body; }
};

// Why a call to the server ended without an answer.
enum class Unanswered {
  none,     // answered
  failed,   // every attempt failed, each failure on its line (or counted within a silence)
  stopped,  // a stop request ended it
  no_time,  // the start-up's time for an unanswering server is spent
};

// What a call to the server gives: it reads as "answer or nothing", and nothing says why. The
// call has logged its failure: a caller adds no line of its own for it.
class Answer : public std::optional<Response> {
 public:
  Answer() = default;
  Answer(Response response) : std::optional<Response>(std::move(response)) {}
  Answer(Unanswered why, std::string failure) : why_(why), failure_(std::move(failure)) {}

  Unanswered why() const { return has_value() ? Unanswered::none : why_; }
  // The last failure's text, redacted; empty when there was none.
  const std::string& failure() const { return failure_; }

 private:
  Unanswered why_ = Unanswered::failed;
  std::string failure_;
};

// Request data of the common routine. Text is sent unchanged; a JSON value (a mapping) as its
// JSON text; a record with to_json() as the JSON of its set fields. Nothing, empty text, an
// empty mapping or an empty list mean no body.
class Data {
 public:
  Data() = default;
  Data(std::nullopt_t) {}
  Data(std::string text) : text_(std::move(text)) {}
  Data(const char* text) : text_(std::string(text)) {}
  Data(json value) : json_(std::move(value)) {}
  Data(std::optional<json> value) : json_(std::move(value)) {}
  template <typename Record>
  requires requires(const Record& r) {
    { r.to_json() } -> std::convertible_to<json>;
  }
  Data(const Record& record) : json_(record.to_json()) {}

  // The body text, or nothing for no body.
  std::optional<std::string> body() const;

 private:
  std::optional<std::string> text_;
  std::optional<json> json_;
};

// A command id or other id that ends up in a path and maybe in a body: a number or text.
class Id {
 public:
  Id(const json& value) : value_(value) {}
  Id(const std::string& text) : value_(text) {}
  Id(const char* text) : value_(std::string(text)) {}
  template <std::integral T>
  Id(T number) : value_(number) {}
  const json& value() const { return value_; }
  // Decimal digits for numbers, the text itself for text.
  std::string text() const;

 private:
  json value_;
};

// The file part of an upload: named "file", its file name the path text given, no type.
struct FilePart {
  std::string filename;
  std::string content;
  // Reads path whole; the part's file name is path as given. Throws when it cannot be read.
  static FilePart from_file(const std::string& path);
};

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// ---- Core operations ------------------------------------------------------------------------

// Obtains a token, stores "Bearer <token>" in the context and returns the Authorization and
// Host headers; nothing when no token was obtained. A rejected credential (401) moves the
// context's connected counter on (written to config.ini when it reaches 2) and waits 60 s;
// a transport failure, an unreadable answer or a 429 is tried again at most 3 times (after
// 5, 10 and 20 s, or the wait the 429 asks for). A 3xx is refused, not followed.
std::optional<Headers> get_token(model::Agent& context);

// method "post", "patch" or "get"; a path beginning with "http" is the full URL, any other is
// appended to the context's serverurl.
Answer common_execute(model::Agent& context, std::string_view method, const std::string& path,
                      const Data& data = {}, int attempts = 3);

// POSTs a multipart form with the one file part to serverurl + path, with the query
// parameters when given.
Answer common_execute_file(model::Agent& context, const std::string& path, const FilePart& file,
                           const QueryParams& params = {}, int attempts = 3);

// Waits as a 429 answer asks (X-Rate-Limit-Reset milliseconds, else the retry-after seconds
// header, else 60 s), at most kMaxRateLimitWaitSeconds; logs to logger. A header that is not
// a whole number waits the 60 s floor. Ends early on a stop request.
void responsive_wait_429(const Response& response, loggers::Logger& logger, int attempts_left);

// True when the answer's Content-Disposition names a file name.
bool is_file_response(const Response& response);

// The URL's host name in lower case without port (IPv6 without brackets), or nothing.
std::optional<std::string> get_hostname(std::string_view url);

// ---- Bodies -------------------------------------------------------------------------------

// Command result (acknowledge_command): ipAddress, hostName, agentId, agentVersion,
// commandId, success, agentActivationCode, result[, notApplicable: true].
json command_result_body(model::Agent& context, const Id& command_id, bool success,
                         const std::string& result, bool not_applicable = false);
// Command result of the stored-command and scan-now paths: commandId, success, agentId,
// hostName, ipAddress, agentVersion, agentActivationCode.
json short_command_result_body(model::Agent& context, const Id& command_id, bool success);
// Acknowledgement: agentId, hostName, ipAddress, agentVersion, agentActivationCode,
// commandIds, success: true.
json acknowledgement_body(model::Agent& context, const json& command_ids);
// Retry count: ipAddress, hostName, agentId, agentVersion, commandId, retryCount,
// agentActivationCode.
json retry_count_body(model::Agent& context, const Id& command_id, long long retry_count);

// ---- Endpoint wrappers (api log; failures to the error log) ---------------------------------

std::optional<Response> do_refresh_request(model::Agent& context, const Data& payload);
// The target's body as text.
std::optional<std::string> get_command_target(model::Agent& context, const Id& command_id,
                                              const Data& payload);
std::optional<Response> send_commmand_ack(model::Agent& context, const Data& body);
// Posts the acknowledgement of the given ids (nothing is posted for an empty list), for the
// refresh cycle and the patch cycle alike.
void ack_command(model::Agent& context, const std::vector<long long>& command_ids);
std::optional<Response> send_command_result(model::Agent& context, const Data& body);
std::optional<Response> acknowledge_command(model::Agent& context, const Id& command_id,
                                            bool success, const std::string& result,
                                            bool not_applicable = false);
// True only for a successful answer with a non-empty body.
bool retry_command(model::Agent& context, const Id& command_id, long long attempt);
std::optional<Response> send_command_status(model::Agent& context, const Id& command_id,
                                            std::string_view state);
std::optional<Response> get_command_status(model::Agent& context, const Id& command_id);
// Sets payload's fullObjectRequired to true, then posts it.
std::optional<Response> do_patch_scan_request(model::Agent& context, json& payload);
std::optional<Response> send_patch_scan_status(model::Agent& context, std::string_view status);
std::optional<Response> send_sync_completed(model::Agent& context, const json& mapping);
// Uploads archive_path with the query filepath = server_path.
std::optional<Response> send_file_to_server(model::Agent& context, const std::string& server_path,
                                            const std::string& archive_path);
std::optional<Response> upload_certs_to_server(model::Agent& context, const std::string& file_name);
// The answer's body bytes (an empty body is no success for the caller), or nothing.
std::optional<std::string> upload_logs_to_server(model::Agent& context,
                                                 const std::string& archive_path);
std::optional<Response> update_wol_status(model::Agent& context, const Id& history_id,
                                          const json& status);
std::optional<Response> send_deviceid(model::Agent& context, const json& device_id);
std::optional<json> get_rdp_config(model::Agent& context);
std::optional<json> get_build_details(model::Agent& context, std::string_view os_name,
                                      std::string_view arch);
std::optional<std::string> get_build(model::Agent& context, std::string_view os_name,
                                     std::string_view arch);

// ---- Time-outs ------------------------------------------------------------------------------

struct Timeouts {
  Seconds connect{300};         // connecting, TLS handshake included
  Seconds data{300};            // each wait on data (whole seconds, at least 1)
  Seconds connection_check{5};  // the start-up connection check, for both
  Seconds overall{300};         // one whole attempt, so a trickling answer cannot hold a call
};
// Tests shorten them; production keeps the defaults.
void set_timeouts(const Timeouts& timeouts);
Timeouts timeouts();

// While one lives, the time server calls spend without an answer (attempts that failed, the
// pauses and rate-limit waits between them) adds up, whichever thread calls. Each exchange's
// time-outs are cut to what is left; once limit is spent, every further call and download
// fails at once without a request. The start-up holds one, so a server that is down cannot
// hold the jobs back: the refresh cycle tries again on its own schedule. One at a time.
class UnansweredBudget {
 public:
  explicit UnansweredBudget(Seconds limit);
  ~UnansweredBudget();
  UnansweredBudget(const UnansweredBudget&) = delete;
  UnansweredBudget& operator=(const UnansweredBudget&) = delete;
};
// True while a budget lives and is spent: a caller's own waits for the server (polls) end.
bool unanswered_budget_spent();

// Longest pause a 429 answer can ask for; a server asking more is waited for this long.
inline constexpr double kMaxRateLimitWaitSeconds = 3600;

// Replaces every credential and token of the context found in text by "***" (for texts from
// outside, such as client errors and answer bodies, before they reach a log).
std::string redact(const model::Agent& context, std::string text);
// redact for a log line: only what a line holds is copied; a longer text ends in a note of
// the bytes left out.
std::string redact_for_log(const model::Agent& context, std::string_view text);

}  // namespace agent::foundation::rest_client

// ---- Streamed file download (rest_client_download.cpp) --------------------------------------

#include <cstdint>

namespace agent::foundation::rest_client {

// A name for a file inside a folder: not empty, not "." or "..", no "/" and no NUL byte.
bool is_safe_file_name(std::string_view name);

struct DownloadedFile {
  std::string path;         // folder + "/" + name
  std::uintmax_t size = 0;  // bytes written
  long status = 0;          // the status of the answer that carried the body
  Headers headers;          // headers of the answer that carried the body
};

// GETs url (a path not beginning with "http" is appended to serverurl) into folder/name.
// The body streams to a temporary file in folder whose name begins with "." and is renamed to
// name only when it arrived complete; any failure removes it, and an existing file of that
// name stays untouched until the rename. A name that is_safe_file_name refuses fails at once.
// With send_token, the Authorization and Host headers go to the exact origin of serverurl
// only (token renewal, 401 and 429 rules and the attempt budget as in common_execute); without
// it they are never sent. Redirects are followed only to https, at most 5. The body is never
// logged; failures are logged to the error log and give nothing.
std::optional<DownloadedFile> download_to_file(model::Agent& context, const std::string& url,
                                               const std::string& folder,
                                               const std::string& name, bool send_token = true,
                                               int attempts = 3);

// An answer of the server that is a file (a package list, a build, an archive): method "get" or
// "post" (no body) to a path below serverurl, stored as folder/name the way download_to_file
// stores a download, so its size costs disk, never memory. Besides, the body stops before the
// file system would keep less than the unpacker's share free. Nothing when no complete 2xx
// body was stored; the earlier file of that name then stays.
std::optional<DownloadedFile> fetch_file_answer(model::Agent& context, std::string_view method,
                                                const std::string& path,
                                                const std::string& folder,
                                                const std::string& name);

// The build of get_build, fetched as a file answer into folder/name.
std::optional<DownloadedFile> get_build_file(model::Agent& context, std::string_view os_name,
                                             std::string_view arch, const std::string& folder,
                                             const std::string& name);

}  // namespace agent::foundation::rest_client
