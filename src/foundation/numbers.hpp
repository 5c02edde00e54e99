#pragma once
// Whole numbers read from text the way config.ini values and server fields are read.
#include <charconv>
#include <optional>
#include <string_view>

namespace agent::foundation {

// Decimal text with an optional sign and surrounding blanks; nothing for anything else.
inline std::optional<long long> parse_whole_number(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace agent::foundation
