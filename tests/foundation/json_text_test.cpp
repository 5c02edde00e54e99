#include "foundation/json_text.hpp"

#include <gtest/gtest.h>

namespace agent::foundation {
namespace {

struct Case {
  const char* name;
  json value;
  const char* text;
};

TEST(JsonText, MatchesTheAgentsTextForm) {
  const std::vector<Case> cases = {
      {"separators and member order", json{{"b", 1}, {"a", json::array({1, 2})}},
       R"({"b": 1, "a": [1, 2]})"},
      {"nested empties", json{{"o", json::object()}, {"l", json::array()}, {"n", nullptr}},
       R"({"o": {}, "l": [], "n": null})"},
      {"booleans", json::array({true, false}), "[true, false]"},
      {"latin-1 as \\u", json("caf\xc3\xa9"), R"("caf\u00e9")"},
      {"astral plane as surrogate pair", json("\xf0\x9f\x98\x80"), R"("\ud83d\ude00")"},
      {"controls escaped", json("a\"b\\c\n\t\x01"), R"("a\"b\\c\n\t\u0001")"},
      {"key escaped too", json{{"\xc3\xbc", "x"}}, R"({"\u00fc": "x"})"},
      {"negative and float", json::array({-3, 1.5}), "[-3, 1.5]"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json_text(c.value), c.text) << c.name;
}

TEST(JsonText, InvalidUtf8BecomesReplacementCharacter) {
  EXPECT_EQ(to_json_text(json(std::string("a\xff"))), R"("a\ufffd")");
  EXPECT_EQ(to_json_text(json(std::string("\xc3"))), R"("\ufffd")");
}

TEST(JsonText, RoundTripsThroughTheParser) {
  json value = {{"name", "Jos\xc3\xa9 \xe2\x82\xac"}, {"list", {1, "two", nullptr}}};
  EXPECT_EQ(json::parse(to_json_text(value)), value);
}

}  // namespace
}  // namespace agent::foundation
