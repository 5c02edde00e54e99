/*
 * Implements the nine file logs as one static registry of Logger objects that the accessor
 * functions reach by fixed index. Each line is built outside the lock (timestamp, level, message
 * cut to kMaxMessageBytes, optional source location) and then written under the logger's mutex,
 * which also guards the descriptor, path and running size. When a line would take the file to
 * kMaxLogBytes, the file is rotated through numbered backups first. open_logs closes everything,
 * makes the folder and opens each file in registry order; shutdown_loggers flushes repeat counts
 * before closing.
 */
#include "foundation/loggers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "foundation/repeat_log.hpp"


namespace agent::foundation::loggers {
namespace {

const char* level_name(Level level) {
  switch (level) {
    case Level::INFO:
      return "INFO";
    case Level::WARNING:
      return "WARNING";
    case Level::ERROR:
      return "ERROR";
  }
  // Fallback after the switch, for a Level value outside the three enumerators.
  return "INFO";
}

// Appends the local time as "YYYY-MM-DD HH:MM:SS,mmm". Log lines always carry the real time.
// The date and time part is formatted once per second per thread.
void append_timestamp(fmt::memory_buffer& out) {
  // The cache is per thread, so no lock is needed; -1 forces formatting on the first call.
  thread_local std::time_t cached_second = -1;
  thread_local char cached[32];
  thread_local size_t cached_size = 0;
  auto now = std::chrono::system_clock::now();
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  std::time_t secs = static_cast<std::time_t>(millis.count() / 1000);
  if (secs != cached_second) {
    std::tm local{};
    localtime_r(&secs, &local);
    cached_size = std::strftime(cached, sizeof cached, "%Y-%m-%d %H:%M:%S", &local);
    cached_second = secs;
  }
  out.append(cached, cached + cached_size);
  // The milliseconds beyond the whole second, zero-padded: 5042 ms since the epoch gives second 5
  // and ",042".
  fmt::format_to(std::back_inserter(out), ",{:03d}", static_cast<int>(millis.count() % 1000));
}

// The length of text without a UTF-8 sequence that the end cuts short.
size_t utf8_cut(std::string_view text) {
  // Walks back over at most three continuation bytes to find the lead byte, then drops the lead
  // and its continuations when the lead's sequence needs more bytes than remain. Text ending in E2
  // 82 has one continuation, the lead E2 needs 3, and 1 + 1 < 3, so both bytes are cut.
  size_t start = text.size();
  size_t continuation = 0;
  while (start > 0 && continuation < 3 &&
         (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) {
    --start;
    ++continuation;
  }
  // Only continuation bytes back to the start: no lead to judge, so nothing is cut.
  if (start == 0) return text.size();
  const auto lead = static_cast<unsigned char>(text[start - 1]);
  const size_t needed = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // A lead below 0xC0 (ASCII or a stray continuation byte) keeps the full length.
  return lead >= 0xC0 && continuation + 1 < needed ? start - 1 : text.size();
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may be partial, so the rest is retried; EINTR is retried too, and any other error
    // gives up on the line.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A source file's path relative to the source tree: the build machine's folders say nothing
// to whoever reads the log. The tree's root is where this file's own path ends.
std::string_view source_path(std::string_view file) {
  // Computed once from this file's own compile-time path; when that does not end with the in-tree
  // path, the root is empty and file names pass through unchanged.
  static const std::string_view root = [] {
    constexpr std::string_view self_in_tree = "src/foundation/loggers.cpp";
    const std::string_view self = std::source_location::current().file_name();
    if (self.size() < self_in_tree.size() || !self.ends_with(self_in_tree)) return std::string_view{};
    return self.substr(0, self.size() - self_in_tree.size());
  }();
  if (!root.empty() && file.starts_with(root)) file.remove_prefix(root.size());
  return file;
}

std::string banner(const char* what) {
  return fmt::format("-------------------- {} Logger Created --------------------", what);
}

struct Registry {
  // The order fixes the indices used by the accessors below; the third field decides whether lines
  // carry a source location.
  std::array<Logger, 9> logs{{
      {"agent", "main.log", true, banner("Main Service")},
      {"schedule", "schedule.log", false, banner("Schedule")},
      {"discovery", "discovery.log", false, banner("Discovery")},
      {"deployment", "deployment.log", false, banner("Deployment")},
      {"api", "api.log", false, banner("API")},
      {"command", "command.log", false, banner("Command")},
      {"error", "error.log", true, banner("Error")},
      {"patch", "patch.log", true, banner("Patch")},
      {"cmdb", "cmdb.log", true, banner("CMDB")},
  }};
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

Logger::Logger(std::string name, std::string file_name, bool with_location, std::string opening)
    : name_(std::move(name)),
      file_name_(std::move(file_name)),
      with_location_(with_location),
      opening_(std::move(opening)) {}

std::string Logger::path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

bool Logger::open(const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    // Reopening closes the previous descriptor first; on failure the logger stays closed with an
    // empty path, and later writes are dropped because fd_ is negative.
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd_ < 0) {
      path_.clear();
      return false;
    }
    path_ = path;
    struct stat st {};
    // Files are appended to, so the size starts at the existing length and rotation counts what is
    // already there; a failed fstat counts as 0.
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
  }
  // Written after the lock is released, because write takes mutex_ itself and std::mutex is not
  // recursive.
  write(Level::INFO, std::source_location::current(), opening_);
  return true;
}

void Logger::close() {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
  size_ = 0;
}

void Logger::write(Level level, const std::source_location& where, std::string_view message) {
  // Passes the full size, so the note can count the bytes that the substr dropped.
  write_cut(level, where, message.substr(0, kMaxMessageBytes), message.size());
}

void Logger::write_cut(Level level, const std::source_location& where, std::string_view message,
                       size_t full_size) {
  // A 70000-byte message keeps its first 65536 bytes less any cut-short character, and a clean cut
  // ends with " [... 4464 more bytes left out]".
  if (full_size > kMaxMessageBytes) {
    message = message.substr(0, kMaxMessageBytes);
    message = message.substr(0, utf8_cut(message));
  }
  fmt::memory_buffer line;
  append_timestamp(line);
  fmt::format_to(std::back_inserter(line), " {}: {}", level_name(level), message);
  if (full_size > message.size())
    fmt::format_to(std::back_inserter(line), " [... {} more bytes left out]",
                   full_size - message.size());
  if (with_location_)
    fmt::format_to(std::back_inserter(line), " [in {}:{}]", source_path(where.file_name()),
                   where.line());
  line.push_back('\n');
  const std::string_view text(line.data(), line.size());

  std::lock_guard lock(mutex_);
  if (fd_ < 0) return;
  // Rotation comes before the write, so the new line starts the fresh file; the size_ > 0 test
  // keeps an oversized first line from rotating an empty file.
  if (size_ > 0 && size_ + text.size() >= kMaxLogBytes) rotate_locked();
  // Rotation may fail to reopen the file, leaving fd_ at -1.
  if (fd_ < 0) return;
  // size_ grows only on a complete write, so a failed line does not count toward rotation.
  if (write_all(fd_, text)) size_ += text.size();
}

// main.log -> main.log.1 -> ... -> main.log.10; the one that would become .11 is dropped.
void Logger::rotate_locked() {
  ::close(fd_);
  fd_ = -1;
  std::error_code ec;
  namespace fs = std::filesystem;
  // The oldest backup goes first, then renames run from the top down (.9 to .10 ... .1 to .2) so
  // none overwrites another; errors land in ec and are not acted on.
  fs::remove(fmt::format("{}.{}", path_, kBackupCount), ec);
  for (int i = kBackupCount - 1; i >= 1; --i) {
    std::string from = fmt::format("{}.{}", path_, i);
    if (fs::exists(from, ec)) fs::rename(from, fmt::format("{}.{}", path_, i + 1), ec);
  }
  fs::rename(path_, path_ + ".1", ec);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  size_ = 0;
}

Logger& agent() {
  return registry().logs[0];
}
Logger& schedule() {
  return registry().logs[1];
}
Logger& discovery() {
  return registry().logs[2];
}
Logger& deployment() {
  return registry().logs[3];
}
Logger& api() {
  return registry().logs[4];
}
Logger& command() {
  return registry().logs[5];
}
Logger& error() {
  return registry().logs[6];
}
Logger& patch() {
  return registry().logs[7];
}
Logger& cmdb() {
  return registry().logs[8];
}

// Linear search over the nine logs by name.
Logger* by_name(std::string_view name) {
  for (auto& log : registry().logs)
    if (log.name() == name) return &log;
  return nullptr;
}

void open_logs(const std::string& folder, const std::optional<std::string>& message) {
  // Closing everything first lets a second call move all logs to another folder.
  shutdown_loggers();
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    // mkdir creates only the last folder level; if that fails for any reason except EEXIST, no log
    // is opened.
    if (::mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST) return;
  }
  for (auto& log : registry().logs) {
    // Stops at the first file that fails to open: earlier logs stay open and later ones stay
    // closed.
    if (!log.open(folder + "/" + log.file_name())) return;
  }
  // The message is written only when all nine files opened.
  if (message) agent().info("{}", *message);
}

void shutdown_loggers() {
  flush_repeats();  // the counts of repeating failures, before their files close
  for (auto& log : registry().logs) log.close();
}

}  // namespace agent::foundation::loggers
