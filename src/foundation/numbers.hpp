#pragma once
// The one whole-number rule, for every number the agent takes in (ids, cycles, counts, ports,
// retry counts, header values, config.ini values):
//   - a JSON value must be a JSON integer within long long; 12.0, true, "12" and 2^63 are not;
//   - text (config.ini values, headers, and the JSON fields that may come as text) must be
//     decimal digits with an optional leading "-", nothing around them: " 12", "+12", "1e3"
//     and "12.0" are not.
// What is refused here is refused everywhere, so a command the intake accepts is one the
// store, the executor and the push channel accept too.
#include <charconv>
#include <limits>
#include <optional>
#include <string_view>

#include "foundation/json_text.hpp"

namespace agent::foundation {

// Decimal text: an optional "-" then digits, within long long; nothing for anything else.
inline std::optional<long long> parse_whole_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const bool negative = text.front() == '-';
  if (text.size() == (negative ? 1u : 0u)) return std::nullopt;
  for (size_t i = negative ? 1 : 0; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Whether a JSON field may carry its number as decimal text too.
enum class TextAllowed { no, yes };

// A JSON integer within long long; with TextAllowed::yes also a string that
// parse_whole_number accepts. Nothing for anything else (floats, booleans, null, 2^63, ...).
inline std::optional<long long> json_whole_number(const json& value,
                                                  TextAllowed text = TextAllowed::no) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<json::number_unsigned_t>();
    if (n > static_cast<json::number_unsigned_t>(std::numeric_limits<long long>::max()))
      return std::nullopt;
    return static_cast<long long>(n);
  }
  if (value.is_number_integer()) return value.get<long long>();
  if (text == TextAllowed::yes && value.is_string())
    return parse_whole_number(value.get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace agent::foundation
