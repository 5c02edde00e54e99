#pragma once
// The agent's JSON text form: ", " between members, ": " after keys, member order kept,
// every non-ASCII character written as \uXXXX (surrogate pairs above U+FFFF), and every
// ill-formed UTF-8 piece of a string as U+FFFD, so the text is strict JSON whatever the bytes.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace agent::foundation {

using json = nlohmann::ordered_json;

std::string to_json_text(const json& value);

// The text, or null when there is none: how a request states a field the agent does not know.
inline json text_or_null(const std::optional<std::string>& value) {
  return value ? json(*value) : json(nullptr);
}

// Escapes one string the same way, with the surrounding quotes.
std::string quote_json_string(const std::string& text);

// Nesting depth accepted in any JSON text that comes from outside (server answers, pushed
// messages, targets, stored JSON columns). Every document the server sends is far shallower.
inline constexpr int kMaxJsonDepth = 64;

// Parses JSON text from outside the agent. Deeper nesting than kMaxJsonDepth is refused
// before parsing (std::invalid_argument), so no input can exhaust the stack; invalid text
// throws nlohmann's parse_error as json::parse does.
json parse_json(std::string_view text);

// True when no array or object in text nests deeper than max_depth (strings skipped).
bool json_depth_within(std::string_view text, int max_depth = kMaxJsonDepth);

}  // namespace agent::foundation
