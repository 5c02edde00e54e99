// The one whole-number rule: what intake, the store, the executor and the push channel accept.
#include "foundation/numbers.hpp"

#include <gtest/gtest.h>

#include "mainApp/json_values.hpp"

namespace agent::foundation {
namespace {

TEST(WholeNumberRule, Text) {
  const std::pair<const char*, std::optional<long long>> cases[] = {
      {"15", 15},
      {"-3", -3},
      {"0", 0},
      {"9223372036854775807", 9223372036854775807LL},
      {"-9223372036854775808", std::numeric_limits<long long>::min()},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"+12", std::nullopt},
      {"12.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"15m", std::nullopt},
      {"--1", std::nullopt},
      {"1_000", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_whole_number(text), expected) << text;
}

TEST(WholeNumberRule, JsonValues) {
  struct Case {
    const char* json_text;
    std::optional<long long> plain;      // JSON integers only
    std::optional<long long> with_text;  // where the value may come as decimal text
  };
  const Case cases[] = {
      {"12", 12, 12},
      {"-1", -1, -1},
      {"9223372036854775807", 9223372036854775807LL, 9223372036854775807LL},
      // 2^63 parses as an unsigned JSON integer: it must not wrap to a negative id.
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"18446744073709551615", std::nullopt, std::nullopt},
      {"12.0", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {"[12]", std::nullopt, std::nullopt},
      {"\"12\"", std::nullopt, 12},
      {"\" 12\"", std::nullopt, std::nullopt},
      {"\"+12\"", std::nullopt, std::nullopt},
      {"\"1e3\"", std::nullopt, std::nullopt},
      {"\"12.0\"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const json value = json::parse(c.json_text);
    EXPECT_EQ(json_whole_number(value), c.plain) << c.json_text;
    EXPECT_EQ(json_whole_number(value, TextAllowed::yes), c.with_text) << c.json_text;
    // The handlers' readers follow the same rule and say what they refused.
    if (c.plain) {
      EXPECT_EQ(mainApp::whole_number(value), *c.plain);
    } else {
      EXPECT_THROW(mainApp::whole_number(value), std::invalid_argument) << c.json_text;
    }
    if (c.with_text) {
      EXPECT_EQ(mainApp::whole_number_or_text(value), *c.with_text);
    } else {
      EXPECT_THROW(mainApp::whole_number_or_text(value), std::invalid_argument) << c.json_text;
    }
  }
}

}  // namespace
}  // namespace agent::foundation
