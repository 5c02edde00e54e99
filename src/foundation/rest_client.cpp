// The token flow, the common request routine, the upload routine and the rate-limit wait.
#include "foundation/ascii.hpp"
#include "foundation/rest_client.hpp"
#include "foundation/rest_client_urls.hpp"

#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include "foundation/config.hpp"
#include "foundation/constants.hpp"
#include "foundation/numbers.hpp"
#include "foundation/rest_client_fetch.hpp"
#include "foundation/rest_client_transport.hpp"
#include "model/agent.hpp"

namespace agent::foundation::rest_client {
namespace {

using loggers::api;
using loggers::error;
using transport::Failure;

// Shared by set_timeouts and timeouts under timeouts_mutex; exchange_for reads a copy for each
// request, so a change applies from the next exchange on.
std::mutex timeouts_mutex;
Timeouts current_timeouts;

using foundation::ascii::upper;

// Only 200 through 207 count as success; any other 2xx status, such as 208, is handled as a
// refusal.
bool is_success(long status) {
  return status >= 200 && status <= 207;
}

// Removes every CR and LF so that a value taken from the context cannot end its header line and
// start another one.
std::string strip_line_breaks(std::string text) {
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
  return text;
}

// The Authorization and Host headers, sent only to the exact origin of serverurl: the same
// host on another port or over plain HTTP gets neither.
std::vector<std::string> server_headers(const model::Agent& context, const std::string& url) {
  // Empty when serverurl has no readable host or the target is not its origin; the request then
  // goes out without credentials.
  std::vector<std::string> headers;
  const std::string server = context.serverurl().value_or("");
  auto server_host = get_hostname(server);
  if (!server_host || !transport::same_origin(server, url)) return headers;
  // An unset token still yields a header, with an empty value.
  headers.push_back("Authorization: " + strip_line_breaks(context.token().value_or("")));
  headers.push_back("Host: " + *server_host);
  return headers;
}

// The Location host of a redirect answer, for the log line (the path may carry anything).
std::string redirect_host(const model::Agent& context, const Response& response) {
  // Header lookup ignores case, because Headers is ordered by CaseInsensitiveLess.
  auto location = response.header("Location");
  if (!location || location->empty()) return "(no Location)";
  if (auto host = get_hostname(*location)) return *host;
  // A relative Location stays on the server.
  return get_hostname(context.serverurl().value_or("")).value_or("(unreadable Location)");
}

bool is_redirect(long status) {
  return status >= 300 && status <= 399;
}

transport::Exchange exchange_for(const model::Agent& context, std::string method, std::string url) {
  transport::Exchange ex;
  ex.method = std::move(method);
  ex.url = std::move(url);
  ex.ca_bundle = context.ca_bundle();
  Timeouts t = timeouts();
  ex.connect_timeout = t.connect;
  ex.data_timeout = t.data;
  ex.overall_timeout = t.overall;
  return ex;
}

// The failure lines of the common and upload routines.
void log_request_failure(const model::Agent& context, Failure kind, const std::string& what) {
  // The error text is redacted before transport decides whether and how to log it.
  transport::log_request_failure(kind, redact(context, what));
}

void log_token_failure(const model::Agent& context, Failure kind, const std::string& what) {
  // Writes a line only when transport::count_failure returns true for this kind.
  if (!transport::count_failure(kind)) return;
  std::string text = redact(context, what);
  switch (kind) {
    case Failure::connection:
      error().error("Connection exception occurred while requesting auth token from server {}",
                    text);
      break;
    case Failure::timeout:
      error().error("Timeout exception occurred while requesting auth token from server {}", text);
      break;
    case Failure::invalid_answer:
      error().error("Invalid http response from server {}", text);
      break;
    case Failure::client:
      error().error("Request exception occurred while requesting auth token from server {}", text);
      break;
  }
}

// Turns a failed parse into an exception, so that responsive_wait_429 can fall back to its floor
// in a single catch.
long long whole_number(const std::string& text) {
  auto value = parse_whole_number(text);
  if (!value) throw std::invalid_argument("not a whole number: '" + text + "'");
  return *value;
}

// A double quote, CR or LF in the filename is percent-encoded so it can neither close the quoted
// value nor end the part header; for example, a"b becomes a%22b.
std::string multipart_body(const FilePart& file, const std::string& boundary) {
  std::string name;
  for (char c : file.filename) {
    if (c == '"')
      name += "%22";
    else if (c == '\r')
      name += "%0D";
    else if (c == '\n')
      name += "%0A";
    else
      name += c;
  }
  std::string body = "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\n\r\n";
  body += file.content;
  body += "\r\n--" + boundary + "--\r\n";
  return body;
}

// Thirty-two hex digits, each from the low four bits of one random_device draw; a new boundary is
// made for each attempt.
std::string new_boundary() {
  static constexpr char hex[] = "0123456789abcdef";
  std::random_device device;
  std::string boundary;
  for (int i = 0; i < 32; ++i) boundary += hex[device() & 15];
  return boundary;
}

}  // namespace

// Compares the common prefix without regard to case, then puts the shorter string first, so
// "content-type" and "Content-Type" are the same key while "Content" sorts before "Content-Type".
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  size_t n = std::min(a.size(), b.size());
  int c = ::strncasecmp(a.data(), b.data(), n);
  if (c != 0) return c < 0;
  return a.size() < b.size();
}

std::optional<json> Response::parsed() const {
  // An empty body or a file download is never parsed.
  if (body.empty() || is_file_response(*this)) return std::nullopt;
  // Bounded nesting: a hostile answer is "not JSON", never a stack overflow.
  try {
    return parse_json(body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> Response::header(std::string_view name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// An empty text, null, empty string, empty object or empty array all mean no body, so
// common_execute sends none; a text value takes precedence over JSON.
std::optional<std::string> Data::body() const {
  if (text_) {
    if (text_->empty()) return std::nullopt;
    return text_;
  }
  if (!json_ || json_->is_null()) return std::nullopt;
  if (json_->is_string()) {
    const auto& text = json_->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return text;
  }
  if ((json_->is_object() || json_->is_array()) && json_->empty()) return std::nullopt;
  return to_json_text(*json_);
}

std::string Id::text() const {
  // A string id comes back without quotes, and any other value as JSON text, so 42 gives "42".
  if (value_.is_string()) return value_.get<std::string>();
  return value_.dump();
}

FilePart FilePart::from_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  // The whole path becomes the filename in the multipart header.
  return FilePart{path, content.str()};
}

void set_timeouts(const Timeouts& t) {
  std::lock_guard lock(timeouts_mutex);
  current_timeouts = t;
}

Timeouts timeouts() {
  std::lock_guard lock(timeouts_mutex);
  return current_timeouts;
}

std::string redact(const model::Agent& context, std::string text) {
  std::vector<std::string> secrets;
  auto add = [&](const std::optional<std::string>& value) {
    if (!value) return;
    std::string_view v = *value;
    // Values shorter than four characters are not masked.
    if (v.size() >= 4) secrets.emplace_back(v);
    // The bare credential or token after its scheme word ("Bearer x", "Basic x", "Basicx").
    for (std::string_view scheme : {"Bearer", "Basic"}) {
      // For "Bearer abcd1234", both the whole value and "abcd1234" are masked, so the bare token
      // is hidden wherever it appears alone.
      if (v.size() > scheme.size() && ::strncasecmp(v.data(), scheme.data(), scheme.size()) == 0) {
        std::string_view rest = v.substr(scheme.size());
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        if (rest.size() >= 4) secrets.emplace_back(rest);
      }
    }
  };
  add(context.authorization());
  add(context.secure_auth());
  add(context.token());
  // Longest first: the whole "Bearer abcd1234" becomes a single "***" before the shorter bare
  // token could split it.
  std::sort(secrets.begin(), secrets.end(),
            [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& secret : secrets) {
    // The search resumes just past the inserted "***", so replaced text is never scanned again.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
      text.replace(at, secret.size(), "***");
  }
  return text;
}

std::string redact_for_log(const model::Agent& context, std::string_view text) {
  // Room for the line's own words and the note within what the logger writes of a line.
  constexpr std::size_t kRoom = loggers::kMaxMessageBytes - 256;
  // Longer text is cut to kRoom bytes first, then redacted, and the cut is reported with the
  // number of bytes left out.
  if (text.size() <= kRoom) return redact(context, std::string(text));
  std::string head = redact(context, std::string(text.substr(0, kRoom)));
  head += fmt::format(" [... {} more bytes left out]", text.size() - kRoom);
  return head;
}

bool is_file_response(const Response& response) {
  auto disposition = response.header("Content-Disposition");
  // Any Content-Disposition that mentions filename counts as a file answer, whatever its
  // disposition type.
  return disposition && disposition->find("filename") != std::string::npos;
}

bool is_json_answer(const Headers& headers) {
  auto type = headers.find("Content-Type");
  if (type == headers.end()) return false;
  // The media type is taken before any parameters, trimmed and lower-cased: "Application/JSON;
  // charset=utf-8" gives "application/json", and "application/problem+json" also matches.
  const std::string media = ascii::lower(ascii::trim(type->second.substr(0, type->second.find(';'))));
  return media == "application/json" || media.ends_with("+json");
}

std::string server_url_for(std::string_view server_url, std::string_view reference) {
  if (ascii::istarts_with(reference, "http://") || ascii::istarts_with(reference, "https://"))
    return std::string(reference);
  while (server_url.ends_with('/')) server_url.remove_suffix(1);
  while (reference.starts_with('/')) reference.remove_prefix(1);
  std::string url(server_url);
  url += '/';
  url += reference;
  return url;
}

std::optional<std::string> get_hostname(std::string_view url) {
  auto scheme_end = url.find("://");
  std::string_view rest;
  // Without "://" or a leading "//" there is no authority, and so no host.
  if (scheme_end != std::string_view::npos)
    rest = url.substr(scheme_end + 3);
  else if (url.starts_with("//"))
    rest = url.substr(2);
  else
    return std::nullopt;
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host;
  // A bracketed IPv6 literal keeps its colons: "[::1]:80" gives "::1".
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  if (host.empty()) return std::nullopt;
  std::string lower(host);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// ---- Token ----------------------------------------------------------------------------------

std::optional<Headers> get_token(model::Agent& context) {
  // Pauses before the repeats after a transport failure or an unreadable answer; once they
  // are spent the caller's attempt is over, so a server that is down cannot hold the agent.
  static constexpr double kRepeatPauses[] = {5, 10, 20};
  // Counts both the 429 repeats and the paused repeats; 401 answers do not spend it.
  size_t repeats = 0;
  // The budget covers 429 answers too: a server that keeps rate-limiting the token call
  // costs at most as many calls as one that is down.
  for (;;) {
    if (stop_requested() || transport::budget_spent()) return std::nullopt;
    if (!transport::server_silent()) api().info("Requesting auth token from server");
    try {
      // An unreadable or missing connected value counts as 0.
      long long connected = parse_whole_number(context.connected().value_or("")).value_or(0);
      const auto& secure = context.secure_auth();
      // From the second 401 on, the secure credential replaces authorization, when one is set.
      std::string credential = (connected >= 2 && secure && !secure->empty())
                                   ? *secure
                                   : context.authorization().value_or("");

      auto ex = exchange_for(context, "POST", context.serverurl().value_or("") + "/oauth/token");
      if (!credential.empty())
        ex.headers.push_back("Authorization: " + strip_line_breaks(credential));
      ex.headers.push_back("Content-Type: application/x-www-form-urlencoded");
      ex.body = "grant_type=client_credentials";
      transport::Outcome out = transport::perform(ex);

      // A stop or a spent budget ends the call without a log line.
      if (out.stopped || out.budget_spent) return std::nullopt;
      if (!out.response) {
        log_token_failure(context, out.failure, out.error);
      } else if (is_redirect(out.response->status)) {
        error().error("Failed to get auth token from server response code : {} (redirect to {} "
                      "not followed)",
                      out.response->status, redirect_host(context, *out.response));
        return std::nullopt;
      } else if (out.response->status == 401) {
        // Starting from 0, each 401 raises connected and retries after 60 seconds: 1 keeps
        // authorization, 2 switches to the secure credential and is written to the config file, 3
        // is the last try, and a fourth 401 gives up.
        if (connected >= 3) return std::nullopt;
        ++connected;
        context.set_connected(std::to_string(connected));
        if (connected == 2) update_configfile_given_props(context, "Configuration", "connected", 2);
        transport::pause(Seconds(60));
        continue;
      } else if (out.response->status == 429) {
        if (repeats >= std::size(kRepeatPauses)) {
          error().error("Failed to get auth token from server response code : {}",
                        out.response->status);
          return std::nullopt;
        }
        ++repeats;
        // The 1 only appears in the warning line.
        responsive_wait_429(*out.response, api(), 1);
        continue;
      } else if (is_success(out.response->status)) {
        api().info("Successfully got auth token from server");
        json answer;
        try {
          // Both exceptions thrown below are caught at the end of the loop, logged, and treated
          // like a transport failure with a pause.
          answer = parse_json(out.response->body);
        } catch (const std::exception&) {
          throw std::runtime_error("token answer is not JSON");
        }
        if (!answer.is_object() || !answer.contains("access_token") ||
            !answer["access_token"].is_string() ||
            answer["access_token"].get_ref<const std::string&>().empty())
          throw std::runtime_error("token answer has no access_token");
        // The stored token carries the Bearer prefix, and server_headers sends it as it is.
        context.set_token("Bearer " + answer["access_token"].get<std::string>());
        Headers headers;
        headers["Authorization"] = *context.token();
        headers["Host"] = get_hostname(context.serverurl().value_or("")).value_or("");
        return headers;
      } else {
        error().error("Failed to get auth token from server response code : {}",
                      out.response->status);
        return std::nullopt;
      }
    } catch (const std::exception& e) {
      error().error("Failed to get request header as : {}", redact(context, e.what()));
    }
    // Reached after a transport failure or an exception; pauses of 5, 10 and 20 seconds, then
    // nothing.
    if (repeats >= std::size(kRepeatPauses)) return std::nullopt;
    transport::pause(Seconds(kRepeatPauses[repeats++]));
  }
}

// ---- Common routine -------------------------------------------------------------------------

namespace {

// One call to the server under the attempt budget: a missing token spends an attempt on
// fetching one, 401 drops the token, 429 waits and starts again with what is left, any other
// failure is logged and spends the attempt. Only the request body and the log lines differ
// between plain calls and uploads.
struct Call {
  std::string verb;
  std::string url;
  // Selects the upload wording in the log lines.
  bool upload = false;
  // Adds the content type and body after the server headers.
  std::function<void(transport::Exchange&)> prepare;
  // A caller's own rules and lines (execute_budget_call); unset for the common routines.
  const BudgetCall* own = nullptr;
};

// Nothing, once no attempt is left: why, with the last failure's text.
Answer unanswered(std::string failure) {
  // Checked in this order: a stop wins over a spent budget.
  if (stop_requested()) return Answer(Unanswered::stopped, std::move(failure));
  if (unanswered_budget_spent()) return Answer(Unanswered::no_time, std::move(failure));
  return Answer(Unanswered::failed, std::move(failure));
}

Answer execute_with_budget(model::Agent& context, const Call& call, int attempts) {
  std::string failure;
  // Each pass spends one attempt, including a pass that only fetches a token or meets a redirect.
  while (attempts > 0 && !stop_requested() && !transport::budget_spent()) {
    --attempts;
    const BudgetCall* own = call.own;
    try {
      // The result of get_token is not read here; the next pass sees whether the context now holds
      // a token.
      if ((!own || own->send_token) && (!context.token() || context.token()->empty())) {
        if (!transport::server_silent())
          api().info("Token not available / Expired, Get new token {}.", redact(context, call.url));
        context.set_token(std::nullopt);
        // Whatever the token fetch did, the request itself waits for the next attempt.
        get_token(context);
        continue;
      }
      if (!own && !transport::server_silent())
        api().info("Request to server {}", redact(context, call.url));
      auto ex = exchange_for(context, call.verb, call.url);
      if (!own || own->send_token) ex.headers = server_headers(context, call.url);
      call.prepare(ex);
      transport::Outcome out = transport::perform(ex);
      // No further attempt is made once the budget is spent, even with attempts left.
      if (out.budget_spent) return Answer(Unanswered::no_time, out.error);
      if (!out.response) {
        failure = redact(context, out.error);
        if (own && own->on_failure) {
          own->on_failure(out.failure, redact(context, out.error));
        } else {
          log_request_failure(context, out.failure, out.error);
        }
        if (out.stopped) return Answer(Unanswered::stopped, failure);
        // A caller's own call stops after the first transport failure unless retry_failures is
        // set.
        if (own && !own->retry_failures) return Answer(Unanswered::failed, failure);
        continue;
      }
      Response& response = *out.response;
      // The text reported if attempts run out, such as "status 503".
      if (!is_success(response.status)) failure = fmt::format("status {}", response.status);
      // A caller's on_refused also sees redirects and 401, before the handling below; 429 is left
      // to the rate-limit path.
      if (own && own->on_refused && response.status != 429 && !is_success(response.status)) {
        own->on_refused(response);
        if (!own->retry_failures) return Answer(Unanswered::failed, failure);
        continue;
      }
      if (is_redirect(response.status)) {
        // Never followed: the next hop could be plain HTTP or another host, and it would get
        // the body and answer in the server's name.
        const std::string line =
            fmt::format("redirect to {} not followed", redirect_host(context, response));
        if (call.upload)
          error().error("File upload to server failed status {} as : {}", response.status, line);
        else
          error().error("Failed request status {} as : {}", response.status, line);
        continue;
      }
      // The token is dropped and fetched again, then the status is logged as a failed request
      // below and the loop moves to the next attempt.
      if (response.status == 401) {
        context.set_token(std::nullopt);
        get_token(context);
      } else if (response.status == 429) {
        // Only on the last attempt does a caller's hook replace the wait.
        if (own && own->on_rate_limited_out && attempts == 0) {
          own->on_rate_limited_out();
          return Answer(Unanswered::failed, failure);
        }
        responsive_wait_429(response, api(), attempts);
        // The wait starts a fresh loop with the attempts not yet spent; its answer is returned as
        // it is.
        return execute_with_budget(context, call, attempts);
      } else if (is_success(response.status) && own && own->on_success) {
        own->on_success(response);
        return std::move(response);
      } else if (is_success(response.status)) {
        if (call.upload)
          api().info("File uploaded to server '{}'", redact_for_log(context, response.body));
        else if (!is_file_response(response))
          api().info("Response from server '{}'", redact_for_log(context, response.body));
        return std::move(response);
      }
      // Reached by every other status, including 401, and the loop then goes on with the next
      // attempt.
      if (call.upload)
        error().error("File upload to server failed status {} as : {}", response.status,
                      redact_for_log(context, response.body));
      else
        error().error("Failed request status {} as : {}", response.status,
                      redact_for_log(context, response.body));
    } catch (const std::exception& e) {
      failure = redact(context, e.what());
      // An exception spends the attempt like any other failure.
      error().error("Failed to request  as : {}", failure);
    }
  }
  return unanswered(failure);
}

}  // namespace

Answer common_execute(model::Agent& context, std::string_view method, const std::string& path,
                      const Data& data, int attempts) {
  Call call;
  // Upper-casing makes "get" equal "GET", so a GET never carries a body, though the body is still
  // logged.
  call.verb = upper(method);
  call.url = server_url_for(context.serverurl().value_or(""), path);
  call.prepare = [&](transport::Exchange& ex) {
    // Evaluated and logged again on each attempt.
    std::optional<std::string> body = data.body();
    if (body && !transport::server_silent()) api().info("Data {}", redact(context, *body));
    ex.headers.push_back("Content-Type: application/json");
    if (call.verb != "GET") ex.body = std::move(body);
  };
  return execute_with_budget(context, call, attempts);
}

std::optional<Response> execute_budget_call(model::Agent& context, const BudgetCall& own,
                                            int attempts) {
  Call call;
  call.verb = own.verb;
  call.url = own.url;
  call.own = &own;
  call.prepare = [&](transport::Exchange& ex) {
    // The caller's overall timeout replaces the one from timeouts only when set.
    if (own.overall_timeout) ex.overall_timeout = *own.overall_timeout;
    ex.max_answer_bytes = own.max_answer_bytes;
    ex.headers.push_back("Content-Type: " + own.content_type);
    ex.body = own.body;
  };
  return execute_with_budget(context, call, attempts);
}

// ---- Upload routine -------------------------------------------------------------------------

Answer common_execute_file(model::Agent& context, const std::string& path, const FilePart& file,
                           const QueryParams& params, int attempts) {
  Call call;
  call.verb = "POST";
  call.upload = true;
  call.url = server_url_for(context.serverurl().value_or(""), path);
  for (size_t i = 0; i < params.size(); ++i) {
    // The first parameter opens a query unless the path already has one, so "up?x=1" with (a, b)
    // gives "up?x=1&a=b", both parts escaped.
    call.url += (i == 0 && call.url.find('?') == std::string::npos) ? '?' : '&';
    call.url += transport::escape(params[i].first) + "=" + transport::escape(params[i].second);
  }
  call.prepare = [&](transport::Exchange& ex) {
    const std::string boundary = new_boundary();
    ex.headers.push_back("Content-Type: multipart/form-data; boundary=" + boundary);
    ex.body = multipart_body(file, boundary);
  };
  return execute_with_budget(context, call, attempts);
}

// ---- Rate-limit wait ------------------------------------------------------------------------

void responsive_wait_429(const Response& response, loggers::Logger& logger, int attempts_left) {
  using constants::WAIT_SECONDS_429;
  logger.warning("Received 429 : {} attempt {}.", response.body, attempts_left);
  double seconds = WAIT_SECONDS_429;
  try {
    if (auto reset = response.header("X-Rate-Limit-Reset")) {
      logger.info("X-Rate-Limit-Reset : {}", *reset);
      // The value is read as milliseconds: 0 waits WAIT_SECONDS_429, anything under 1000 (negative
      // ones too) becomes 1000, and one millisecond is added, so "4000" waits 4.001 seconds.
      long long ms = whole_number(*reset);
      if (ms == 0)
        ms = WAIT_SECONDS_429 * 1000LL;
      else if (ms < 1000)
        ms = 1000;
      seconds = (static_cast<double>(ms) + 1) / 1000;
    } else if (auto after = response.header("X-Zentrova-Rate-Limit-Retry-After-Seconds")) {
      logger.info("X-Zentrova-Rate-Limit-Retry-After-Seconds : {}", *after);
      long long value = whole_number(*after);
      // Seconds here, with a floor of five times WAIT_SECONDS_429 and one second added.
      if (value < WAIT_SECONDS_429 * 5LL) value = WAIT_SECONDS_429 * 5LL;
      seconds = static_cast<double>(value) + 1;
    } else {
      logger.info("Rate-Limit header not found wait for {} seconds to rety.", WAIT_SECONDS_429);
    }
  } catch (const std::exception& e) {
    // An unreadable header is no reason to retry at once: the floor applies.
    logger.error("Failed to decode rate limit header as : {}", e.what());
    seconds = WAIT_SECONDS_429;
  }
  // Every wait, including the floor, is capped at kMaxRateLimitWaitSeconds.
  transport::pause(Seconds(std::min(seconds, kMaxRateLimitWaitSeconds)));
}

}  // namespace agent::foundation::rest_client
