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
    write(Level::INFO, m.location, fmt::format(m.format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void warning(Message<std::type_identity_t<Args>...> m, Args&&... args) {
    write(Level::WARNING, m.location, fmt::format(m.format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void error(Message<std::type_identity_t<Args>...> m, Args&&... args) {
    write(Level::ERROR, m.location, fmt::format(m.format, std::forward<Args>(args)...));
  }

  // Writes a finished message (for texts built elsewhere).
  void write(Level level, const std::source_location& where, std::string_view message);

  // Opens (appending) path as this log's file and writes the opening line; false on failure.
  bool open(const std::string& path);
  void close();

  const std::string& name() const { return name_; }
  const std::string& file_name() const { return file_name_; }
  std::string path() const;

 private:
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
void init_loggers(const model::Agent& context);

// Closes every log file (tests use it between temporary homes).
void shutdown_loggers();

// Booleans in log lines are written "True" / "False".
inline const char* py_bool(bool value) {
  return value ? "True" : "False";
}

}  // namespace agent::foundation::loggers
