#pragma once
// The agent's JSON text form: ", " between members, ": " after keys, member order kept,
// every non-ASCII character written as \uXXXX (surrogate pairs above U+FFFF).
#include <string>

#include <nlohmann/json.hpp>

namespace agent::foundation {

using json = nlohmann::ordered_json;

std::string to_json_text(const json& value);

// Escapes one string the same way, with the surrounding quotes.
std::string quote_json_string(const std::string& text);

}  // namespace agent::foundation
