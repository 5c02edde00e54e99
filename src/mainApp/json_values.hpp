#pragma once
// Reading values out of server JSON the way the command handlers need them.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "foundation/ascii.hpp"
#include "foundation/json_text.hpp"
#include "foundation/numbers.hpp"

namespace agent::mainApp {

// The refusal of the whole-number rule (foundation/numbers.hpp), as an exception.
class NotAWholeNumber : public std::invalid_argument {
 public:
  explicit NotAWholeNumber(const foundation::json& value)
      : std::invalid_argument(fmt::format("{} is not a whole number", shown(value))) {}

 private:
  // Long values are cut so the message stays a line.
  static std::string shown(const foundation::json& value) {
    std::string text = foundation::to_json_text(value);
    if (text.size() > 64) text = text.substr(0, 64) + "...";
    return text;
  }
};

// A whole number sent as a JSON integer (ids, ports, cycles, counts). NotAWholeNumber
// (a std::invalid_argument) otherwise.
inline long long whole_number(const foundation::json& value) {
  if (auto n = foundation::json_whole_number(value)) return *n;
  throw NotAWholeNumber(value);
}

// The same for the fields that may come as decimal text as well ("agentId" of the refresh
// answer, the keys of "commandIdsState", the id of a pushed message).
inline long long whole_number_or_text(const foundation::json& value) {
  if (auto n = foundation::json_whole_number(value, foundation::TextAllowed::yes)) return *n;
  throw NotAWholeNumber(value);
}

// Text as it stands, any other value as its JSON text.
inline std::string text_of(const foundation::json& value) {
  return value.is_string() ? value.get<std::string>() : foundation::to_json_text(value);
}


}  // namespace agent::mainApp
