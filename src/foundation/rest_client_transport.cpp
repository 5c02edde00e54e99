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
  std::size_t limit = kMaxAnswerBytes;
  // Announced or received size of an answer that went over the limit.
  std::optional<std::size_t> too_large;
  bool announced_size = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t n = size * count;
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
  if (colon == std::string_view::npos) return size * count;
  std::string name(trim(line.substr(0, colon)));
  std::string value(trim(line.substr(colon + 1)));
  // An answer announced larger than the limit is refused before its body arrives.
  if (::strncasecmp(name.c_str(), "Content-Length", name.size() + 1) == 0) {
    unsigned long long announced = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), announced);
    if (ec == std::errc() && end == value.data() + value.size() && announced > transfer->limit) {
      transfer->too_large = static_cast<std::size_t>(
          std::min<unsigned long long>(announced, std::numeric_limits<std::size_t>::max()));
      transfer->announced_size = true;
      return 0;
    }
  }
  auto [it, inserted] = response->headers.emplace(name, value);
  if (!inserted) it->second += ", " + value;
  return size * count;
}

long to_ms(Seconds seconds) {
  const double ms = std::ceil(seconds.count() * 1000);
  if (!(ms > 0)) return 1;
  return ms > 1e9 ? 1000000000L : static_cast<long>(ms);
}


}  // namespace

CurlHandle::CurlHandle() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  handle_ = curl_easy_init();
}

CurlHandle::~CurlHandle() {
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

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

void log_request_failure(Failure kind, const std::string& text) {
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

Outcome perform(const Exchange& exchange) {
  Outcome outcome;
  Transfer transfer;
  transfer.limit = exchange.max_answer_bytes;
  char error[CURL_ERROR_SIZE] = {0};
  if (stop_requested()) {
    outcome.stopped = true;
    outcome.error = "stop requested";
    return outcome;
  }

  curl_slist* headers = nullptr;
  for (const auto& h : exchange.headers) headers = curl_slist_append(headers, h.c_str());
  // No "Expect: 100-continue" round trip before larger bodies.
  headers = curl_slist_append(headers, "Expect:");

  CURLcode code;
  long status = 0;
  {
    CurlHandle& s = shared();
    std::lock_guard lock(s.mutex);
    CURL* h = static_cast<CURL*>(s.handle());
    if (!h) {
      curl_slist_free_all(headers);
      outcome.error = "HTTP client not available";
      return outcome;
    }
    // Options go back to their defaults; live connections and TLS sessions stay.
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, exchange.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    if (exchange.follow_https_redirects) {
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
    if (exchange.ca_bundle && !exchange.ca_bundle->empty()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, exchange.ca_bundle->c_str());
      // Without this libcurl still consults its compiled-in CA folder, so any system CA
      // would be trusted beside the bundle.
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, to_ms(exchange.connect_timeout));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, to_ms(exchange.overall_timeout));
    // "No byte for data_timeout seconds" ends the transfer.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>(std::ceil(exchange.data_timeout.count()))));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);

    if (exchange.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      static const std::string no_body;
      const std::string& body = exchange.body ? *exchange.body : no_body;
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      if (exchange.method != "POST")
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, exchange.method.c_str());
    }
    code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The handle must not keep pointers to this call's buffers and list.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  }
  curl_slist_free_all(headers);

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
    outcome.error = error[0] ? std::string(error) : std::string(curl_easy_strerror(code));
    return outcome;
  }
  transfer.response.status = status;
  outcome.response = std::move(transfer.response);
  return outcome;
}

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
