#include "foundation/json_text.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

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

std::string nested(size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Outside JSON is read with a nesting limit: a deep answer is a parse failure, not a crash.
TEST(ParseJson, NestingLimit) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  } cases[] = {
      {"at the limit", nested(kMaxJsonDepth, "1"), true},
      {"one above", nested(kMaxJsonDepth + 1, "1"), false},
      {"200000 nested arrays", nested(200000), false},
      {"deep objects", [] {
         std::string t;
         for (int i = 0; i < 100; ++i) t += "{\"a\": ";
         return t + "1" + std::string(100, '}');
       }(), false},
      {"brackets inside strings do not count", "[\"" + std::string(1000, '[') + "\"]", true},
      {"escaped quote keeps the string open", "[\"\\\"" + std::string(1000, '{') + "\"]", true},
      {"deep nesting behind a long flat prefix",
       "{\"commandList\": [" + std::string(1 << 20, ' ') + nested(100) + "]}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.accepted) {
      EXPECT_NO_THROW(parse_json(c.text));
    } else {
      EXPECT_THROW(parse_json(c.text), std::invalid_argument);
    }
  }
  EXPECT_THROW(parse_json("[1,"), json::parse_error);
}

// The encoder keeps its own stack, so even a value built deeper than any parser allows
// (code can build one) is written without exhausting the call stack.
TEST(JsonText, DeepValueIsWrittenWithoutRecursion) {
  constexpr size_t kDepth = 200000;
  json value = json::array();
  // Built with moves only: a copy of a deep value recurses inside the JSON library.
  for (size_t i = 0; i < kDepth; ++i) {
    json outer = json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  const std::string text = to_json_text(value);
  EXPECT_EQ(text, nested(kDepth + 1));
  json object = json::object();
  for (size_t i = 0; i < 1000; ++i) {
    json outer = json::object();
    outer["k"] = std::move(object);
    outer["n"] = i;
    object = std::move(outer);
  }
  const std::string object_text = to_json_text(object);
  EXPECT_TRUE(object_text.starts_with(R"({"k": {"k": )"));
  EXPECT_TRUE(object_text.ends_with(R"(}, "n": 998}, "n": 999})"));
}

}  // namespace
}  // namespace agent::foundation
