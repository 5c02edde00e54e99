/*
 * Performs the agent's HTTP exchanges through one shared libcurl easy handle, serialized by its
 * mutex. perform first refuses a call on a stop request or a spent start-up budget, then resets
 * the handle, applies the time-out and TLS policy, and gathers the answer in a Transfer through
 * the header and body callbacks, which hold it to a size limit. Exchanges that get no HTTP status
 * charge their time to the start-up budget, which while an UnansweredBudget lives also caps
 * time-outs and pauses. A run of failures is tracked so each failure kind is logged once until an
 * answer arrives and the recovery is logged.
 */
#include "foundation/rest_client_transport.hpp"

#include "foundation/ascii.hpp"
#include "foundation/loggers.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <cmath>
#include <mutex>

namespace agent::foundation::rest_client::transport {
namespace {

// One easy handle for all API calls. The push thread may call too.
CurlHandle& shared() {
  // A function-local static, so the handle is made on first use with thread-safe initialisation
  // and lives to program exit; perform holds its mutex for a whole transfer.
  static CurlHandle instance;
  return instance;
}

std::string_view trim(std::string_view text) {
  // Header lines: blanks before the value, blanks and the line end after it.
  return foundation::ascii::rtrim_view(foundation::ascii::ltrim_view(text, foundation::ascii::kBlanks), foundation::ascii::kBlanksAndLineBreaks);
}

// What the callbacks of one exchange share.
struct Transfer {
  Response response;
  // Set from exchange.max_answer_bytes; both the announced Content-Length and the received body
  // are held to it.
  std::size_t limit = kMaxAnswerBytes;
  // Announced or received size of an answer that went over the limit.
  std::optional<std::size_t> too_large;
  // True when the refusal came from the Content-Length header, before any body arrived.
  bool announced_size = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Returning fewer bytes than received makes libcurl abort; with limit 1000, 900 bytes held and a
  // 200-byte chunk, too_large becomes 1100 and the body keeps its 900.
  if (transfer->response.body.size() + n > transfer->limit) {
    transfer->too_large = transfer->response.body.size() + n;
    return 0;  // ends the transfer: CURLE_WRITE_ERROR
  }
  transfer->response.body.append(data, n);
  return n;
}

// A stop request ends the exchange; libcurl calls this about once a second even while
// nothing moves (connecting, TLS handshake, a stalled answer).
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return aborts with CURLE_ABORTED_BY_CALLBACK, which outcome_of reports as stopped.
  return stop_requested() ? 1 : 0;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  Response* response = &transfer->response;
  std::string_view line = trim(std::string_view(data, size * count));
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after a redirect or an interim answer): forget the previous one.
    response->headers.clear();
    response->body.clear();
    return size * count;
  }
  auto colon = line.find(':');
  // Lines without a colon, such as the blank line that ends the head, are accepted and skipped.
  if (colon == std::string_view::npos) return size * count;
  std::string name(trim(line.substr(0, colon)));
  std::string value(trim(line.substr(colon + 1)));
  // An answer announced larger than the limit is refused before its body arrives.
  if (::strncasecmp(name.c_str(), "Content-Length", name.size() + 1) == 0) {
    unsigned long long announced = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), announced);
    // The value must be all digits: "12abc" is neither refused nor used to reserve room.
    if (ec == std::errc() && end == value.data() + value.size() && announced > transfer->limit) {
      transfer->too_large = static_cast<std::size_t>(
          std::min<unsigned long long>(announced, std::numeric_limits<std::size_t>::max()));
      transfer->announced_size = true;
      return 0;
    }
    // The body's room at once: growing by doubling would cost up to twice its size.
    if (ec == std::errc() && end == value.data() + value.size())
      response->body.reserve(static_cast<std::size_t>(announced));
  }
  auto [it, inserted] = response->headers.emplace(name, value);
  // A repeated header is joined into one value: "a" then "b" gives "a, b".
  if (!inserted) it->second += ", " + value;
  return size * count;
}

long to_ms(Seconds seconds) {
  // Rounded up to whole milliseconds: 2.5 s gives 2500 and 0.0004 s gives 1. Zero, negative or NaN
  // also give 1 ms, because libcurl reads 0 as no limit or its default; the result is capped at
  // 1e9 ms.
  const double ms = std::ceil(seconds.count() * 1000);
  if (!(ms > 0)) return 1;
  return ms > 1e9 ? 1000000000L : static_cast<long>(ms);
}


// The start-up budget: live only while an UnansweredBudget exists; spent adds the seconds of
// unanswered exchanges and of pauses; told keeps its exhaustion message to one line per budget.
struct Budget {
  std::mutex mutex;
  bool live = false;
  double limit = 0;
  double spent = 0;
  bool told = false;
};

Budget& budget() {
  static Budget instance;
  return instance;
}

// A run of failures without an answer between them.
struct Silence {
  std::mutex mutex;
  std::size_t failures = 0;
  // One flag per Failure kind, indexed by its enum value.
  bool written[4] = {false, false, false, false};  // by Failure kind
  MonotonicClock::time_point began{};
  std::string log_path;  // the error log it began in: logs set up anew begin afresh
};

Silence& silence() {
  static Silence instance;
  return instance;
}

double seconds_since(MonotonicClock::time_point start) {
  return std::chrono::duration<double>(monotonic_now() - start).count();
}

}  // namespace

// nullopt when no budget is live, else the seconds left, never below zero.
std::optional<double> budget_left() {
  Budget& b = budget();
  std::lock_guard lock(b.mutex);
  if (!b.live) return std::nullopt;
  return std::max(0.0, b.limit - b.spent);
}

void charge_budget(double seconds) {
  Budget& b = budget();
  std::lock_guard lock(b.mutex);
  if (b.live && seconds > 0) b.spent += seconds;
}

bool budget_spent() {
  Budget& b = budget();
  std::lock_guard lock(b.mutex);
  // Spent means the limit was reached or passed; the message is logged only the first time this is
  // seen for a budget.
  if (!b.live || b.spent < b.limit) return false;
  if (!b.told) {
    b.told = true;
    loggers::error().error(
        "No answer from the server for {:.0f} s of the start-up: its remaining server calls are "
        "skipped, the jobs start and the refresh cycle tries again",
        b.spent);
  }
  return true;
}

void pause(Seconds duration) {
  double seconds = duration.count();
  // Clipped to what the budget has left: a 10 s pause with 4 s left sleeps 4 s, and a spent budget
  // returns at once.
  if (auto left = budget_left()) seconds = std::min(seconds, *left);
  if (seconds <= 0) return;
  const auto start = monotonic_now();
  sleep_for(Seconds(seconds));
  // A stop request cuts the pause short: only the time it took counts.
  charge_budget(std::min(seconds, std::max(0.0, seconds_since(start))));
}

// True only while a run of failures is open and began in the error log now in use.
bool server_silent() {
  Silence& s = silence();
  const std::string log_path = loggers::error().path();
  std::lock_guard lock(s.mutex);
  return s.failures > 0 && s.log_path == log_path;
}

void note_answer() {
  Silence& s = silence();
  std::size_t failures = 0;
  double seconds = 0;
  const std::string log_path = loggers::error().path();
  {
    std::lock_guard lock(s.mutex);
    if (s.failures == 0) return;
    const bool same_log = s.log_path == log_path;
    // A run that began in an earlier error log is cleared without a recovery line; the line is
    // written after the lock is released.
    failures = same_log ? s.failures : 0;
    seconds = seconds_since(s.began);
    s.failures = 0;
    std::fill(std::begin(s.written), std::end(s.written), false);
  }
  if (failures == 0) return;
  // For example three failures over 42 s log "after 3 failed requests over 42 s".
  loggers::error().info("Requests are answered again, after {} failed request{} over {:.0f} s",
                        failures, failures == 1 ? "" : "s", seconds);
}

CurlHandle::CurlHandle() {
  // libcurl's global set-up is done before the easy handle is made; handle_ stays null if
  // curl_easy_init fails, which perform reports.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  handle_ = curl_easy_init();
}

CurlHandle::~CurlHandle() {
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

// Time-outs, unreachable hosts, broken TLS and failed sends or receives, and malformed protocol
// answers get their own kinds; every other libcurl code counts as a client failure.
Failure classify(int curl_code) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_OPERATION_TIMEDOUT:
      return Failure::timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return Failure::connection;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP3:
      return Failure::invalid_answer;
    default:
      return Failure::client;
  }
}

// True only for the first failure of each kind in a run, so connection, connection, timeout gives
// true, false, true; a changed error log path starts a new run.
bool count_failure(Failure kind) {
  Silence& s = silence();
  const std::string log_path = loggers::error().path();
  std::lock_guard lock(s.mutex);
  if (s.failures > 0 && s.log_path != log_path) {
    s.failures = 0;
    std::fill(std::begin(s.written), std::end(s.written), false);
  }
  if (s.failures++ == 0) {
    s.began = monotonic_now();
    s.log_path = log_path;
  }
  bool& written = s.written[static_cast<int>(kind)];
  if (written) return false;
  written = true;
  return true;
}

void log_request_failure(Failure kind, const std::string& text) {
  if (!count_failure(kind)) return;
  auto& error = loggers::error;
  switch (kind) {
    case Failure::connection:
      error().error("Connection exception occurred while performing request {}", text);
      break;
    case Failure::timeout:
      error().error("Timeout exception occurred while performing request {}", text);
      break;
    case Failure::invalid_answer:
      error().error("Invalid http response from server {}", text);
      break;
    case Failure::client:
      error().error("Request exception occurred while performing request {}", text);
      break;
  }
}

// The policy's time-outs are capped by the start-up budget left: a 30 s connect time-out with 5 s
// left becomes 5 s.
void apply(void* handle, const Policy& policy) {
  CURL* h = static_cast<CURL*>(handle);
  Seconds connect_timeout = policy.connect_timeout;
  Seconds data_timeout = policy.data_timeout;
  std::optional<Seconds> overall_timeout = policy.overall_timeout;
  if (auto left = budget_left()) {
    connect_timeout = std::min(connect_timeout, Seconds(*left));
    data_timeout = std::min(data_timeout, Seconds(*left));
    if (overall_timeout) overall_timeout = std::min(*overall_timeout, Seconds(*left));
  }
  // libcurl must not use signals for its time-outs while more than one thread may call.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (policy.follow_https_redirects) {
    // Redirects, when allowed, may only lead to https, and at most five in a row.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  } else {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  // Configuration comes from config.ini only: no proxy from the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (policy.ca_bundle && !policy.ca_bundle->empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, policy.ca_bundle->c_str());
    // Without this libcurl still consults its compiled-in CA folder, so any system CA
    // would be trusted beside the bundle.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, to_ms(connect_timeout));
  // With no overall_timeout no total limit is set, and the reset leaves libcurl's default in
  // place.
  if (overall_timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, to_ms(*overall_timeout));
  // Fewer than 1 byte a second for data_timeout seconds ends the transfer, so data_timeout acts as
  // a stall limit, rounded up and at least 1 s.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                   std::max(1L, static_cast<long>(std::ceil(data_timeout.count()))));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
}

namespace {

// The outcome of an exchange not made: a stop request or a spent start-up budget.
std::optional<Outcome> refused_before_start() {
  Outcome outcome;
  // A stop request is checked before the budget, so it wins when both apply.
  if (stop_requested()) {
    outcome.stopped = true;
    outcome.error = "stop requested";
    return outcome;
  }
  if (budget_spent()) {
    outcome.budget_spent = true;
    outcome.error = "no time left for server calls";
    return outcome;
  }
  return std::nullopt;
}

curl_slist* header_list(const Exchange& exchange) {
  curl_slist* headers = nullptr;
  for (const auto& h : exchange.headers) headers = curl_slist_append(headers, h.c_str());
  // No "Expect: 100-continue" round trip before larger bodies.
  return curl_slist_append(headers, "Expect:");
}

// The exchange's options on a handle just reset: the policy, its head and body, the callbacks.
void set_request(CURL* h, const Exchange& exchange, curl_slist* headers, Transfer& transfer,
                 char* error) {
  curl_easy_setopt(h, CURLOPT_URL, exchange.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  apply(h, Policy{exchange.ca_bundle, exchange.connect_timeout, exchange.data_timeout,
                  exchange.overall_timeout, exchange.follow_https_redirects});
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  if (exchange.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    return;
  }
  // A static empty string, so POSTFIELDS points at valid memory when there is no body; libcurl
  // does not copy these fields, so the body must outlive the transfer, which it does because
  // perform waits for it.
  static const std::string no_body;
  const std::string& body = exchange.body ? *exchange.body : no_body;
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  // PATCH and other verbs go out as a POST with a replaced method name, so the body is still sent.
  if (exchange.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, exchange.method.c_str());
}

// The handle must not keep pointers to an exchange's buffers and list.
void clear_request(CURL* h) {
  // Called while the lock is still held, before the locals these options point at go out of scope.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
}

Outcome outcome_of(CURLcode code, long status, Transfer& transfer, const char* error) {
  Outcome outcome;
  // Checked first: the write error that the size refusal causes would otherwise be reported with
  // libcurl's own text.
  if (transfer.too_large) {
    outcome.failure = Failure::client;
    outcome.error = transfer.announced_size
                        ? fmt::format("answer of {} bytes refused (limit {} bytes)",
                                      *transfer.too_large, transfer.limit)
                        : fmt::format("answer of more than {} bytes refused (limit {} bytes)",
                                      transfer.limit, transfer.limit);
    return outcome;
  }
  if (code == CURLE_ABORTED_BY_CALLBACK) {
    outcome.stopped = true;
    outcome.failure = Failure::client;
    outcome.error = "stop requested";
    return outcome;
  }
  if (code != CURLE_OK) {
    outcome.failure = classify(code);
    // libcurl's detailed error buffer is preferred to the generic text for the code.
    outcome.error = error[0] ? std::string(error) : std::string(curl_easy_strerror(code));
    return outcome;
  }
  // Any completed exchange returns a response, 4xx and 5xx included.
  transfer.response.status = status;
  outcome.response = std::move(transfer.response);
  return outcome;
}

}  // namespace

Outcome perform(const Exchange& exchange) {
  if (auto refused = refused_before_start()) return std::move(*refused);
  Transfer transfer;
  transfer.limit = exchange.max_answer_bytes;
  char error[CURL_ERROR_SIZE] = {0};
  const auto started = monotonic_now();
  curl_slist* headers = header_list(exchange);
  CURLcode code;
  long status = 0;
  {
    CurlHandle& s = shared();
    std::lock_guard lock(s.mutex);
    CURL* h = static_cast<CURL*>(s.handle());
    // A null handle means curl_easy_init failed; the call ends with only an error text.
    if (!h) {
      curl_slist_free_all(headers);
      Outcome outcome;
      outcome.error = "HTTP client not available";
      return outcome;
    }
    // Options go back to their defaults; live connections and TLS sessions stay.
    curl_easy_reset(h);
    set_request(h, exchange, headers, transfer, error);
    code = curl_easy_perform(h);
    // status stays 0 when no HTTP answer arrived.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    clear_request(h);
  }
  curl_slist_free_all(headers);
  // Any HTTP status, even a 500, counts as an answer and ends a silence; only exchanges without
  // one charge their time to the budget.
  if (status > 0) {
    note_answer();
  } else {
    charge_budget(seconds_since(started));
  }
  return outcome_of(code, status, transfer, error);
}

std::optional<Origin> origin_of(const std::string& url) {
  // The client's own parser, so the origin judged is the one the request goes to.
  CURLU* parsed = curl_url();
  if (!parsed) return std::nullopt;
  std::optional<Origin> origin;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  char* user = nullptr;
  char* password = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_USER, &user, 0) == CURLUE_NO_USER &&
      curl_url_get(parsed, CURLUPART_PASSWORD, &password, 0) == CURLUE_NO_PASSWORD) {
    Origin o{ascii::lower(scheme), ascii::lower(host), 0};
    const std::string_view digits(port);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), o.port);
    if ((o.scheme == "http" || o.scheme == "https") && !o.host.empty() && ec == std::errc() &&
        end == digits.data() + digits.size() && o.port > 0 && o.port < 65536)
      origin = std::move(o);
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_free(user);
  curl_free(password);
  curl_url_cleanup(parsed);
  return origin;
}

bool same_origin(const std::string& a, const std::string& b) {
  const auto first = origin_of(a);
  // first must be set: two unparseable URLs would compare equal as two nullopts, but they count as
  // different origins.
  return first && first == origin_of(b);
}

// Every byte but letters, digits and "-._~" becomes %XX in upper-case hex: a space gives %20, and
// a two-byte UTF-8 letter gives two escapes.
std::string escape(const std::string& text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace agent::foundation::rest_client::transport

namespace agent::foundation::rest_client {

// Starts a fresh budget: spent and told are reset, so a second budget starts full.
UnansweredBudget::UnansweredBudget(Seconds limit) {
  transport::Budget& b = transport::budget();
  std::lock_guard lock(b.mutex);
  b.live = true;
  b.limit = limit.count();
  b.spent = 0;
  b.told = false;
}

UnansweredBudget::~UnansweredBudget() {
  transport::Budget& b = transport::budget();
  std::lock_guard lock(b.mutex);
  // Only live is cleared; the spent time stays but is ignored until a new budget resets it.
  b.live = false;
}

bool unanswered_budget_spent() {
  // Unlike budget_spent this logs nothing, and it is false whenever no budget is live.
  auto left = transport::budget_left();
  return left && *left <= 0;
}

}  // namespace agent::foundation::rest_client
