#pragma once
// Reading values out of server JSON the way the command handlers need them.
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "foundation/json_text.hpp"
#include "foundation/numbers.hpp"

namespace agent::mainApp {

// A whole number sent as a JSON integer, a float without fraction, or decimal text.
// std::invalid_argument otherwise.
inline long long whole_number(const foundation::json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e18)
      return static_cast<long long>(d);
  } else if (value.is_string()) {
    if (auto n = foundation::parse_whole_number(value.get<std::string>())) return *n;
  }
  throw std::invalid_argument(
      fmt::format("invalid literal for a whole number: {}", foundation::to_json_text(value)));
}

// Text as it stands, any other value as its JSON text.
inline std::string text_of(const foundation::json& value) {
  return value.is_string() ? value.get<std::string>() : foundation::to_json_text(value);
}

inline std::string ascii_upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

inline std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace agent::mainApp
