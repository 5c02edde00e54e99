#pragma once
// Failures that recur at every cycle (a missing program, an unreadable file) are written once,
// then counted: the same text from the same place into the same log file within kRepeatWindow
// is not written again, and the first occurrence after the window writes one line with the
// count and opens a new window. A text not seen during a whole window is written anew.
#include <chrono>
#include <source_location>
#include <string_view>

#include "foundation/loggers.hpp"

namespace agent::foundation::loggers {

inline constexpr std::chrono::hours kRepeatWindow{1};
// Distinct texts remembered; beyond it the oldest is forgotten (its count written first).
inline constexpr std::size_t kMaxRepeatKeys = 256;

// Writes message at level into logger unless it is a repeat within the window (above).
void write_repeating(Logger& logger, Level level, std::string_view message,
                     const std::source_location& where = std::source_location::current());

// Writes the counts of the windows still open (before the logs close, for example).
void flush_repeats();

}  // namespace agent::foundation::loggers
