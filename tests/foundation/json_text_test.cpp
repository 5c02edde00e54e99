#include "foundation/json_text.hpp"
#include "foundation/utf8.hpp"

#include <gtest/gtest.h>

#include <random>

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

// Bytes that are no UTF-8 (a host name, a login name, command output) become one U+FFFD for
// each ill-formed piece, and the bytes after it are read on their own: the text stays strict
// JSON, which a server refuses otherwise (a lone surrogate escape is no JSON string).
TEST(JsonText, InvalidUtf8BecomesOneReplacementCharacterPerIllFormedPiece) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* text;
  };
  const Case cases[] = {
      {"stray byte", "a\xff", R"("a\ufffd")"},
      {"cut off at the end", "\xc3", R"("\ufffd")"},
      {"three-byte start cut off at the end", "\xe2\x82", R"("\ufffd")"},
      {"four-byte start cut off at the end", "\xf0\x9f\x98", R"("\ufffd")"},
      {"the byte after a broken start is kept", "\xc3(x", R"("\ufffd(x")"},
      {"broken three-byte form keeps what follows", "\xe2\x82(", R"("\ufffd(")"},
      {"broken four-byte form keeps what follows", "\xf0\x9f\x98x", R"("\ufffdx")"},
      {"continuation bytes alone", "\x80\xbf", R"("\ufffd\ufffd")"},
      {"encoded low surrogate", "h\xed\xb0\x80x", R"("h\ufffd\ufffd\ufffdx")"},
      {"encoded surrogate pair", "\xed\xa0\xbd\xed\xb8\x80",
       R"("\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd")"},
      {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong three-byte form", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"overlong four-byte form", "\xf0\x80\x80\xaf", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"lead byte F5", "\xf5\x80", R"("\ufffd\ufffd")"},
      {"lead byte FF with continuations", "\xff\x80\x80\x80x", R"("\ufffd\ufffd\ufffd\ufffdx")"},
      {"control byte after a broken start", std::string("\xc3\x01", 2), R"("\ufffd\u0001")"},
      {"NUL after a broken start", std::string("\xe2\x00z", 3), R"("\ufffd\u0000z")"},
      {"quote after a broken start", "\xf0\x9f\"", R"("\ufffd\"")"},
      // The edges of what is well-formed stay as they are.
      {"smallest three-byte form", "\xe0\xa0\x80", R"("\u0800")"},
      {"last before the surrogates", "\xed\x9f\xbf", R"("\ud7ff")"},
      {"U+FFFF", "\xef\xbf\xbf", R"("\uffff")"},
      {"smallest four-byte form", "\xf0\x90\x80\x80", R"("\ud800\udc00")"},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = to_json_text(json(c.bytes));
    EXPECT_EQ(text, c.text);
    // The JSON library refuses a lone or misordered surrogate escape.
    EXPECT_TRUE(json::accept(text)) << text;
    EXPECT_EQ(quote_json_string(c.bytes), text);
    // The same reading judges untrusted text: ill-formed exactly where a U+FFFD is written.
    EXPECT_EQ(utf8::valid(c.bytes),
              std::string_view(c.text).find("fffd") == std::string_view::npos);
  }
  EXPECT_EQ(to_json_text(json{{"h\xed\xb0\x80", json::array({"\xff"})}}),
            R"({"h\ufffd\ufffd\ufffd": ["\ufffd"]})")
      << "keys too";
}

// Whatever the bytes, the text is ASCII and strict JSON, and well-formed UTF-8 in it comes
// back unchanged.
TEST(JsonText, AnyBytesGiveStrictJson) {
  std::mt19937 random(20261217);
  // Bytes drawn mostly from the ranges where UTF-8 forms start and end.
  const unsigned char alphabet[] = {'a',  '"',  '\\', 0x00, 0x1f, 0x7f, 0x80, 0x8f, 0x90, 0x9f,
                                    0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1, 0xec, 0xed,
                                    0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};
  for (int round = 0; round < 5000; ++round) {
    std::string bytes(random() % 12, '\0');
    for (auto& b : bytes) b = static_cast<char>(alphabet[random() % sizeof alphabet]);
    const std::string text = to_json_text(json(bytes));
    for (unsigned char ch : text) ASSERT_LT(ch, 0x80) << text;
    json parsed;
    ASSERT_NO_THROW(parsed = json::parse(text)) << text;
    // Where the bytes were well-formed, the parser's own check accepts them and they return.
    bool well_formed = true;
    try {
      (void)json(bytes).dump();
    } catch (const json::type_error&) {
      well_formed = false;
    }
    if (well_formed) {
      EXPECT_EQ(parsed.get<std::string>(), bytes) << text;
    }
  }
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
