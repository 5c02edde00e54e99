#pragma once
// Nine named logs, each a rotating file in the agent home's "logs" folder. Messages are fmt
// format strings; lines carry the caller's source location where the log asks for it.
// Any thread may write; each line is written whole.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace agent::model {
class Agent;
}

namespace agent::foundation::loggers {

enum class Level { INFO, WARNING, ERROR };

inline constexpr std::uintmax_t kMaxLogBytes = 10485760;
inline constexpr int kBackupCount = 10;
// A message longer than this is cut (at a character boundary) and ends with a note of how
// many bytes were left out, so no input can make a line of unbounded size.
inline constexpr std::size_t kMaxMessageBytes = 65536;

// A format string that remembers where it was written.
template <typename... Args>
struct Message {
  template <typename S>
  consteval Message(const S& text, std::source_location where = std::source_location::current())
      : format(text), location(where) {}
  fmt::format_string<Args...> format;
  std::source_location location;
};

class Logger {
 public:
  Logger(std::string name, std::string file_name, bool with_location, std::string opening);

  template <typename... Args>
  void info(Message<std::type_identity_t<Args>...> m, Args&&... args) {
    write_formatted(Level::INFO, m, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void warning(Message<std::type_identity_t<Args>...> m, Args&&... args) {
    write_formatted(Level::WARNING, m, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void error(Message<std::type_identity_t<Args>...> m, Args&&... args) {
    write_formatted(Level::ERROR, m, std::forward<Args>(args)...);
  }

  // Writes a finished message (for texts built elsewhere), cut at kMaxMessageBytes.
  void write(Level level, const std::source_location& where, std::string_view message);

  // Opens (appending) path as this log's file and writes the opening line; false on failure.
  bool open(const std::string& path);
  void close();

  const std::string& name() const { return name_; }
  const std::string& file_name() const { return file_name_; }
  std::string path() const;

 private:
  // Formats at most kMaxMessageBytes of the message, so a huge argument costs no more memory
  // than that; the rest is counted, not kept.
  template <typename... Args>
  void write_formatted(Level level, const Message<std::type_identity_t<Args>...>& m,
                       Args&&... args) {
    fmt::memory_buffer text;
    const auto result = fmt::format_to_n(std::back_inserter(text), kMaxMessageBytes, m.format,
                                         std::forward<Args>(args)...);
    write_cut(level, m.location, std::string_view(text.data(), text.size()), result.size);
  }
  // message holds the first bytes of a message of full_size bytes.
  void write_cut(Level level, const std::source_location& where, std::string_view message,
                 size_t full_size);
  void rotate_locked();

  std::string name_;
  std::string file_name_;
  bool with_location_;
  std::string opening_;
  mutable std::mutex mutex_;
  std::string path_;
  int fd_ = -1;
  std::uintmax_t size_ = 0;
};

Logger& agent();
Logger& schedule();
Logger& discovery();
Logger& deployment();
Logger& api();
Logger& command();
Logger& error();
Logger& patch();
Logger& cmdb();

// Looks a log up by its name ("agent", "error", ...); nullptr for an unknown name.
Logger* by_name(std::string_view name);

// Sets up all nine logs under the context's agenthome + "logs" and writes their opening lines;
// with a message, writes it to the agent log at the end. Failures end the set-up silently.
void setuploggers(const model::Agent& context, const std::optional<std::string>& message = {});
// What setuploggers does, for a logs folder given by path (created when missing).
void open_logs(const std::string& folder, const std::optional<std::string>& message = {});
void init_loggers(const model::Agent& context);

// Closes every log file (tests use it between temporary homes).
void shutdown_loggers();

// Booleans in log lines are written "True" / "False".
inline const char* true_false(bool value) {
  return value ? "True" : "False";
}

}  // namespace agent::foundation::loggers
