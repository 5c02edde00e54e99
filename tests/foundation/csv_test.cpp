// The quoted-cell reader shared by packageInfo.csv and installed.csv.
#include "foundation/csv.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent::foundation::csv {
namespace {

// Each case pairs raw text with the rows it should give. Quotes allow commas, doubled quotes and
// newlines inside a cell, and CRLF inside quotes is kept. A quote mid-cell is literal, text after
// a closing quote joins the cell, and an unclosed quote runs to the end of input. A lone newline
// gives one empty row; empty input gives none.
TEST(Csv, ParsesQuotedCells) {
  using Rows = std::vector<std::vector<std::string>>;
  struct Case {
    const char* text;
    Rows expected;
  };
  const std::vector<Case> cases = {
      {"a,b,c\n", {{"a", "b", "c"}}},
      {"a,b\r\nc,d", {{"a", "b"}, {"c", "d"}}},
      {"a,\"b,c\",d\n", {{"a", "b,c", "d"}}},
      {"\"x\"\"y\"\n", {{"x\"y"}}},
      {"\"two\nlines\",2\n", {{"two\nlines", "2"}}},
      {"\"cr\r\nkept\"\n", {{"cr\r\nkept"}}},
      {"a,\n", {{"a", ""}}},
      {",\n", {{"", ""}}},
      {"\n", {{}}},
      {"a\"b,c\n", {{"a\"b", "c"}}},
      {"\"ab\"c,d\n", {{"abc", "d"}}},
      {"\"open", {{"open"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_csv(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace agent::foundation::csv
