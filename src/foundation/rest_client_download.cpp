// Streamed file downloads: the body goes straight to a temporary file beside its final name
// and is renamed once complete, so memory stays flat whatever the size and a cut-short body
// never shows up under the final name.
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "foundation/archives.hpp"
#include "foundation/ascii.hpp"
#include "foundation/clock.hpp"
#include "foundation/rest_client.hpp"
#include "foundation/rest_client_fetch.hpp"
#include "foundation/rest_client_urls.hpp"
#include "foundation/rest_client_transport.hpp"
#include "model/agent.hpp"

namespace agent::foundation::rest_client {
namespace {

using loggers::api;
using loggers::error;

constexpr int kMaxRedirects = 5;
constexpr long kBufferBytes = 256 * 1024;
constexpr std::uintmax_t kWritebackBytes = 32u << 20;
// How often the free space is looked at while a body arrives.
constexpr std::uintmax_t kSpaceCheckBytes = 1u << 20;

// Downloads have a handle of their own, kept between downloads so a second file from the
// same host reuses the connection; API calls on the shared handle are not held up meanwhile.
transport::CurlHandle& download_handle() {
  static transport::CurlHandle instance;
  return instance;
}

bool is_success(long status) {
  return status >= 200 && status <= 207;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trim(std::string_view text) {
  // Header lines: blanks before the value, blanks and the line end after it.
  return foundation::ascii::rtrim_view(foundation::ascii::ltrim_view(text, foundation::ascii::kBlanks), foundation::ascii::kBlanksAndLineBreaks);
}

std::string strip_line_breaks(std::string text) {
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
  return text;
}

// The temporary file of one attempt: created empty and private, removed unless committed.
class PartFile {
 public:
  PartFile(const std::string& folder, const std::string& name) {
    std::string pattern = folder + "/." + name + ".XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    fd_ = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd_ < 0) {
      error_ = std::strerror(errno);
      return;
    }
    path_.assign(buf.data());
  }
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& error_text() const { return error_; }
  // Above 0: writes fail before they would leave less than this share of the file system free.
  void keep_free(double share) { keep_free_ = share; }

  bool write(const char* data, size_t size) {
    if (keep_free_ > 0 && (written_ == 0 || written_ + size - space_checked_ >= kSpaceCheckBytes)) {
      if (!room_for(kSpaceCheckBytes)) return false;
      space_checked_ = written_;
    }
    while (size > 0) {
      ssize_t n = ::write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        error_ = std::strerror(errno);
        return false;
      }
      data += n;
      size -= static_cast<size_t>(n);
      written_ += static_cast<std::uintmax_t>(n);
    }
    // Start writing back as the body arrives, so the flush before the rename finds little
    // left to do and a large download does not pile up dirty pages.
    if (written_ - flushed_ >= kWritebackBytes) {
      ::sync_file_range(fd_, static_cast<off_t>(flushed_), static_cast<off_t>(written_ - flushed_),
                        SYNC_FILE_RANGE_WRITE);
      flushed_ = written_;
    }
    return true;
  }

  // Back to empty, for the body of the next hop or attempt.
  bool reset() {
    written_ = 0;
    flushed_ = 0;
    space_checked_ = 0;
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
      error_ = std::strerror(errno);
      return false;
    }
    return true;
  }

  std::uintmax_t written() const { return written_; }

  // Flushed to disk, then renamed over target. Afterwards the destructor leaves it alone.
  bool commit(const std::string& target) {
    if (::fchmod(fd_, 0644) != 0 || ::fsync(fd_) != 0) {
      error_ = std::strerror(errno);
      return false;
    }
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      error_ = std::strerror(errno);
      return false;
    }
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      error_ = std::strerror(errno);
      return false;
    }
    path_.clear();
    return true;
  }

 private:
  int fd_ = -1;
  std::string path_;
  std::string error_;
  std::uintmax_t written_ = 0;
  std::uintmax_t flushed_ = 0;
  double keep_free_ = 0;
  std::uintmax_t space_checked_ = 0;

  // True when `bytes` more still leave the kept share of the file system free.
  bool room_for(std::uintmax_t bytes) {
    struct statvfs vfs {};
    if (::fstatvfs(fd_, &vfs) != 0) {
      error_ = std::string("cannot read free space: ") + std::strerror(errno);
      return false;
    }
    const double unit = static_cast<double>(vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize);
    const double total = static_cast<double>(vfs.f_blocks) * unit;
    const double free_after = static_cast<double>(vfs.f_bavail) * unit - static_cast<double>(bytes);
    if (total > 0 && free_after < keep_free_ * total) {
      error_ = fmt::format("stopped after {} bytes: the file system would have less than {:.0f} % "
                           "of its space free",
                           written_, keep_free_ * 100);
      return false;
    }
    return true;
  }
};

enum class Failure { none, connection, timeout, invalid_answer, client, write, too_slow, stopped };

Failure classify(CURLcode code) {
  if (code == CURLE_WRITE_ERROR) return Failure::write;
  // A file cut short is the connection's fault, and another attempt may bring it whole.
  if (code == CURLE_PARTIAL_FILE) return Failure::connection;
  using T = transport::Failure;
  switch (transport::classify(code)) {
    case T::connection:
      return Failure::connection;
    case T::timeout:
      return Failure::timeout;
    case T::invalid_answer:
      return Failure::invalid_answer;
    case T::client:
      break;
  }
  return Failure::client;
}

// What one GET brought back. Only a 2xx body reaches the file; any other body is dropped.
struct Hop {
  Failure failure = Failure::none;
  std::string error;
  long status = 0;
  Headers headers;
  std::string location;  // the resolved redirect target, when the answer is a redirect
};

struct TransferState {
  CURL* handle;
  PartFile* file;
  Headers* headers;
  const DownloadOptions* options;
  bool write_failed = false;
  // The speed floor is judged per window: the bytes that arrived since it began.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point window_start = started;
  curl_off_t window_bytes = 0;
  curl_off_t received = 0;
  bool too_slow = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  size_t bytes = size * count;
  long status = 0;
  curl_easy_getinfo(state->handle, CURLINFO_RESPONSE_CODE, &status);
  if (!is_success(status)) return bytes;  // an error page or a redirect body: not the file
  if (!state->file->write(data, bytes)) {
    state->write_failed = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  return bytes;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  std::string_view line = trim(std::string_view(data, size * count));
  if (line.starts_with("HTTP/")) {
    state->headers->clear();  // an interim answer came first
    return size * count;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string header_name(trim(line.substr(0, colon)));
  std::string value(trim(line.substr(colon + 1)));
  auto [it, inserted] = state->headers->emplace(header_name, value);
  if (!inserted) it->second += ", " + value;
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t now_bytes, curl_off_t, curl_off_t) {
  if (stop_requested()) return 1;  // a stop request ends a long download early
  auto* state = static_cast<TransferState*>(user);
  state->received = now_bytes;
  const long window = state->options->speed_window_seconds;
  if (window <= 0 || state->options->min_bytes_per_second == 0) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (now - state->window_start < std::chrono::seconds(window)) return 0;
  const auto floor = static_cast<curl_off_t>(state->options->min_bytes_per_second) * window;
  if (now_bytes - state->window_bytes < floor) {
    state->too_slow = true;
    return 1;
  }
  state->window_start = now;
  state->window_bytes = now_bytes;
  return 0;
}

// The download's options on a handle just reset: the policy, the head, and the callbacks
// that write the body and watch for a stop and the speed floor.
void set_download(CURL* h, const model::Agent& context, const std::string& url,
                  curl_slist* headers, TransferState& state, char* error_buffer) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  // Redirects are judged here, one hop at a time, so headers are chosen per host. A long
  // download that still moves goes on: only the connect and no-data time-outs apply.
  const Timeouts t = timeouts();
  transport::apply(h, transport::Policy{context.ca_bundle(), t.connect, t.data, std::nullopt});
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kBufferBytes);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (state.options->verb == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &state);
}

// The kind and text of a transfer that did not end well.
void set_failure(Hop& hop, CURLcode code, const TransferState& state, const model::Agent& context,
                 const std::string& url, const char* error_buffer) {
  hop.failure = state.write_failed ? Failure::write : classify(code);
  if (state.write_failed) {
    hop.error = "cannot write " + std::string(state.file->error_text());
  } else if (state.too_slow) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - state.started).count();
    hop.failure = Failure::too_slow;
    hop.error = fmt::format(
        "download of {} too slow: {} bytes arrived in {:.0f} s, below {} bytes/s over {} s",
        redact(context, url), static_cast<long long>(state.received), seconds,
        state.options->min_bytes_per_second, state.options->speed_window_seconds);
  } else if (code == CURLE_ABORTED_BY_CALLBACK) {
    hop.failure = Failure::stopped;
    hop.error = "stopped";
  } else {
    hop.error = error_buffer[0] ? std::string(error_buffer) : curl_easy_strerror(code);
  }
}

Hop get_once(const model::Agent& context, const std::string& url,
             const std::vector<std::string>& header_lines, PartFile& file,
             const DownloadOptions& options) {
  Hop hop;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& h : header_lines) headers = curl_slist_append(headers, h.c_str());

  transport::CurlHandle& shared = download_handle();
  std::lock_guard lock(shared.mutex);
  CURL* h = static_cast<CURL*>(shared.handle());
  if (!h) {
    curl_slist_free_all(headers);
    hop.failure = Failure::client;
    hop.error = "HTTP client not available";
    return hop;
  }
  TransferState state{h, &file, &hop.headers, &options};
  const auto started = monotonic_now();
  curl_easy_reset(h);
  set_download(h, context, url, headers, state, error_buffer);
  CURLcode code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &hop.status);
  if (hop.status > 0)
    transport::note_answer();
  else
    transport::charge_budget(std::chrono::duration<double>(monotonic_now() - started).count());
  if (code == CURLE_OK && is_redirect(hop.status)) {
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (location) hop.location = location;
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  if (code != CURLE_OK) set_failure(hop, code, state, context, url, error_buffer);
  return hop;
}

void log_failure(const model::Agent& context, Failure kind, const std::string& what) {
  using T = transport::Failure;
  const T as_transport = kind == Failure::connection       ? T::connection
                         : kind == Failure::timeout        ? T::timeout
                         : kind == Failure::invalid_answer ? T::invalid_answer
                                                           : T::client;
  transport::log_request_failure(as_transport, redact(context, what));
}

bool starts_with_https(std::string_view url) {
  return url.size() >= 8 && ::strncasecmp(url.data(), "https://", 8) == 0;
}

// One attempt: the request and the https redirects it is sent on, each hop with the headers
// its host may have. Nothing, after its line, when a redirect is refused or the file cannot be
// emptied for the next hop; last_to_server tells whether the last hop went to the server.
std::optional<Hop> follow(model::Agent& context, const std::string& start,
                          const std::string& folder, PartFile& file,
                          const DownloadOptions& options,
                          const std::function<bool(const std::string&)>& for_server,
                          bool& last_to_server) {
  const auto server_host = get_hostname(context.serverurl().value_or(""));
  std::string current = start;
  for (int redirects = 0;; ++redirects) {
    last_to_server = for_server(current);
    std::vector<std::string> header_lines;
    if (last_to_server) {
      header_lines.push_back("Authorization: " + strip_line_breaks(context.token().value_or("")));
      header_lines.push_back("Host: " + *server_host);
      header_lines.push_back("Content-Type: application/json");
    }
    if (!transport::server_silent()) api().info("Request to server {}", redact(context, current));
    if (!file.reset()) {
      error().error("Failed to create download file in {} as {}", folder, file.error_text());
      return std::nullopt;
    }
    Hop hop = get_once(context, current, header_lines, file, options);
    if (hop.failure != Failure::none || !is_redirect(hop.status)) return hop;
    if (options.verb != "GET") {
      error().error("Redirect of {} {} refused: only a GET is followed", options.verb,
                    redact(context, current));
      return std::nullopt;
    }
    if (hop.location.empty() || !starts_with_https(hop.location)) {
      error().error("Redirect of {} to '{}' refused: only https is followed",
                    redact(context, current), redact(context, hop.location));
      return std::nullopt;
    }
    if (redirects + 1 > kMaxRedirects) {
      error().error("Too many redirects while downloading {}", redact(context, start));
      return std::nullopt;
    }
    current = hop.location;
  }
}

}  // namespace

bool is_safe_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

DownloadOutcome fetch_file(model::Agent& context, const std::string& url,
                           const std::string& folder, const std::string& name,
                           const DownloadOptions& options) {
  const DownloadOutcome failed{DownloadEnd::failed, std::nullopt};
  const bool send_token = options.send_token;
  int attempts = options.attempts;
  if (!is_safe_file_name(name)) {
    error().error("Refused download file name '{}'", redact(context, name));
    return failed;
  }
  const std::string start = server_url_for(context.serverurl().value_or(""), url);
  const auto server_host = get_hostname(context.serverurl().value_or(""));
  auto for_server = [&](const std::string& target) {
    return send_token && server_host &&
           transport::same_origin(context.serverurl().value_or(""), target);
  };
  const std::string target_path = folder + "/" + name;

  while (attempts > 0 && !stop_requested() && !transport::budget_spent()) {
    --attempts;
    try {
      if (for_server(start) && (!context.token() || context.token()->empty())) {
        if (!transport::server_silent())
          api().info("Token not available / Expired, Get new token {}.", redact(context, start));
        context.set_token(std::nullopt);
        get_token(context);
        continue;
      }
      PartFile file(folder, name);
      if (!file.ok()) {
        error().error("Failed to create download file in {} as {}", folder, file.error_text());
        return failed;
      }
      file.keep_free(options.keep_free_share);

      bool last_to_server = false;
      std::optional<Hop> followed =
          follow(context, start, folder, file, options, for_server, last_to_server);
      if (!followed) return failed;
      Hop& hop = *followed;

      if (hop.failure == Failure::stopped) break;
      if (hop.failure == Failure::too_slow) {
        error().error("Failed to download as {}", hop.error);
        return failed;
      }
      if (hop.failure != Failure::none) {
        log_failure(context, hop.failure, hop.error);
        if (hop.failure == Failure::write) return failed;  // another try will not help
        continue;
      }
      if (hop.status == 401 && last_to_server) {
        error().error("Failed request status {} as : {}", hop.status, "(download body not read)");
        context.set_token(std::nullopt);
        get_token(context);
        continue;
      }
      if (hop.status == 429) {
        Response answer;
        answer.status = hop.status;
        answer.headers = hop.headers;
        responsive_wait_429(answer, api(), attempts);
        continue;
      }
      if (!is_success(hop.status)) {
        error().error("Failed request status {} as : {}", hop.status, "(download body not read)");
        continue;
      }
      std::uintmax_t size = file.written();
      if (!file.commit(target_path)) {
        error().error("Failed to save downloaded file {} as {}", target_path, file.error_text());
        return failed;
      }
      api().info("File downloaded to {} ({} bytes)", target_path, size);
      return {DownloadEnd::done,
              DownloadedFile{target_path, size, hop.status, std::move(hop.headers)}};
    } catch (const std::exception& e) {
      error().error("Failed to request  as : {}", redact(context, e.what()));
    }
  }
  // Cut short by a stop request: the caller's record stays as it was, for the next start.
  if (stop_requested()) return {DownloadEnd::stopped, std::nullopt};
  return failed;
}

std::optional<DownloadedFile> download_to_file(model::Agent& context, const std::string& url,
                                               const std::string& folder,
                                               const std::string& name, bool send_token,
                                               int attempts) {
  DownloadOptions options;
  options.send_token = send_token;
  options.attempts = attempts;
  return fetch_file(context, url, folder, name, options).file;
}

std::optional<DownloadedFile> fetch_file_answer(model::Agent& context, std::string_view method,
                                                const std::string& path,
                                                const std::string& folder,
                                                const std::string& name) {
  DownloadOptions options;
  options.verb = ascii::upper(method);
  options.keep_free_share = kUnpackKeepFree;
  return fetch_file(context, path, folder, name, options).file;
}

}  // namespace agent::foundation::rest_client
