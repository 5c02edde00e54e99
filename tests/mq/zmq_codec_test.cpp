#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "mq/zmq.hpp"

namespace agent::mq {
namespace {

TEST(Topic, GroupOfAThousand) {
  const std::pair<long long, const char*> cases[] = {
      {1, "DG0001"},    {57, "DG0001"},    {999, "DG0001"},     {1000, "DG0002"},
      {1999, "DG0002"}, {12345, "DG0013"}, {9998999, "DG9999"}, {9999000, "DG10000"},
  };
  for (const auto& [id, topic] : cases) EXPECT_EQ(get_topic(id), topic) << id;
}

TEST(Codec, KnownEncodings) {
  EXPECT_EQ(Enczntvstr("abc"), "WYJj");
  EXPECT_EQ(Enczntvstr("DG0001"), "ERwcDMAx");
  EXPECT_EQ(Deczntvstr("WYJj"), "abc");
  EXPECT_EQ(Deczntvstr("ERwcDMAx"), "DG0001");
}

TEST(Codec, SwapLeavesTheLastPairAndAnOddTail) {
  const std::pair<const char*, const char*> cases[] = {
      {"ab", "ab"},       {"abc", "abc"},       {"abcd", "bacd"},
      {"abcde", "bacde"}, {"abcdef", "badcef"}, {"abcdefg", "badcefg"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(swap_byte_array(in, 2), out) << in;
  EXPECT_THROW(swap_byte_array("a"), std::invalid_argument);
  EXPECT_THROW(Enczntvstr(""), std::invalid_argument);
}

TEST(Codec, RoundTrip) {
  const char* texts[] = {
      "a",
      "ab",
      "{\"id\": 57, \"command\": \"REFRESH\"}",
      "DG10000",
      "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80",  // two-, three- and four-byte characters
      "line\nbreak\ttab",
  };
  for (const char* text : texts) EXPECT_EQ(Deczntvstr(Enczntvstr(text)), text) << text;
}

TEST(Codec, UndecodableTextThrows) {
  const std::string invalid_utf8_base64 = swap_byte_array("/w==");  // the single byte 0xFF
  const std::string cases[] = {
      "abc",                // not a multiple of four
      "WY*j",               // not a base64 character
      "W=Jj",               // fill character in the middle
      invalid_utf8_base64,  // decodes to bytes that are no UTF-8
      "a",                  // too short to swap
  };
  for (const auto& text : cases) EXPECT_THROW(Deczntvstr(text), std::invalid_argument) << text;
}

}  // namespace
}  // namespace agent::mq
