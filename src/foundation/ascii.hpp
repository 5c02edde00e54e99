#pragma once
// ASCII character classes, trimming and case folding. Only ASCII letters change case: bytes
// of other encodings pass through untouched, as the package tools and the server treat them.
// Each trim names its character set, because callers differ on what counts as blank.
#include <string>
#include <string_view>

namespace agent::foundation::ascii {

// " \t\n\r\f\v": what C's isspace() takes in the C locale.
inline constexpr std::string_view kWhitespace = " \t\n\r\f\v";
// Blanks within one line.
inline constexpr std::string_view kBlanks = " \t";
// Blanks and line breaks: what ends a line of program output.
inline constexpr std::string_view kBlanksAndLineBreaks = " \t\r\n";

constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_alnum(char c) {
  return is_digit(c) || is_alpha(c);
}
constexpr bool is_space(char c) {
  return kWhitespace.find(c) != std::string_view::npos;
}
constexpr char to_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char to_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// text without leading and trailing characters of set.
constexpr std::string_view trim_view(std::string_view text, std::string_view set = kWhitespace) {
  const size_t first = text.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(set) - first + 1);
}
constexpr std::string_view ltrim_view(std::string_view text, std::string_view set = kWhitespace) {
  const size_t first = text.find_first_not_of(set);
  return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}
constexpr std::string_view rtrim_view(std::string_view text, std::string_view set = kWhitespace) {
  const size_t last = text.find_last_not_of(set);
  return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}
inline std::string trim(std::string_view text, std::string_view set = kWhitespace) {
  return std::string(trim_view(text, set));
}
// Without blanks and line breaks at either end (form feeds and vertical tabs stay).
inline std::string trim_blanks(std::string_view text) {
  return trim(text, kBlanksAndLineBreaks);
}
inline std::string rtrim(std::string_view text, std::string_view set = kWhitespace) {
  return std::string(rtrim_view(text, set));
}

inline std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_lower(c);
  return out;
}
inline std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_upper(c);
  return out;
}

// Equal when ASCII letters are compared without case.
constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  return true;
}
constexpr bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

}  // namespace agent::foundation::ascii
