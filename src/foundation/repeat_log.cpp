#include "foundation/repeat_log.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "foundation/clock.hpp"

namespace agent::foundation::loggers {
namespace {

struct Window {
  Logger* logger = nullptr;
  Level level = Level::ERROR;
  std::string where;  // "file:line" of the call
  std::string text;
  MonotonicClock::time_point start;
  std::uint64_t repeats = 0;  // counted, not written, in this window
};

// Keyed by the log file, the place and the text: a log opened in another folder (a new
// home) starts with nothing counted.
struct Table {
  std::mutex mutex;
  std::map<std::string, Window> windows;
};

Table& table() {
  static auto* instance = new Table;  // never destroyed: threads may log during exit
  return *instance;
}

void write_count(const Window& w) {
  constexpr std::size_t kShown = 300;
  const std::string line = fmt::format(
      "Repeated {} times within the hour [from {}]: {}{}", w.repeats, w.where,
      std::string_view(w.text).substr(0, kShown), w.text.size() > kShown ? " ..." : "");
  w.logger->write(w.level, std::source_location::current(), line);
}

}  // namespace

void write_repeating(Logger& logger, Level level, std::string_view message,
                     const std::source_location& where) {
  message = message.substr(0, kMaxMessageBytes);
  const std::string place = fmt::format("{}:{}", where.file_name(), where.line());
  const std::string key = fmt::format("{}\n{}\n{}", logger.path(), place, message);
  const auto now = monotonic_now();
  std::vector<Window> closed;
  bool write_text = false;
  {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto at = t.windows.find(key);
    if (at == t.windows.end()) {
      if (t.windows.size() >= kMaxRepeatKeys) {
        auto oldest = t.windows.begin();
        for (auto it = t.windows.begin(); it != t.windows.end(); ++it)
          if (it->second.start < oldest->second.start) oldest = it;
        if (oldest->second.repeats > 0) closed.push_back(oldest->second);
        t.windows.erase(oldest);
      }
      t.windows.emplace(key, Window{&logger, level, place, std::string(message), now, 0});
      write_text = true;
    } else if (now - at->second.start < kRepeatWindow) {
      ++at->second.repeats;
    } else if (at->second.repeats > 0) {
      // The window is over: its count, and a new window counting this occurrence.
      closed.push_back(at->second);
      at->second.start = now;
      at->second.repeats = 1;
    } else {
      at->second.start = now;
      write_text = true;
    }
  }
  for (const auto& w : closed) write_count(w);
  if (write_text) logger.write(level, where, message);
}

void flush_repeats() {
  std::map<std::string, Window> open;
  {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    open.swap(t.windows);
  }
  for (const auto& [key, w] : open)
    if (w.repeats > 0) write_count(w);
}

}  // namespace agent::foundation::loggers
