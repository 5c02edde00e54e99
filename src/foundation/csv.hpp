#pragma once
// Comma-separated values with standard quoting: quoted cells may hold commas, line breaks and
// doubled quotes. Rows end at "\n", "\r\n" or "\r".
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace agent::foundation::csv {

// One row of comma-separated values. Cells are views into the text; only a cell that needs
// unescaping (a doubled quote, text after the closing quote) is copied, into `unescaped`.
class Row {
 public:
  // Reads the row that starts at `pos` (below text.size()) and moves `pos` past its line end.
  // Gives false, leaving `pos`, when the text ends inside the row and `more_follows`: the
  // caller then adds the rest and asks again. A blank line is a row without cells; an unclosed
  // quote keeps what it holds.
  bool read(std::string_view text, size_t& pos, bool more_follows);
  const std::vector<std::string_view>& cells() const { return views_; }

 private:
  struct Cell {
    size_t begin;
    size_t size;
    bool unescaped;  // begin is an offset into unescaped_ rather than into the text
  };
  std::vector<Cell> cells_;
  std::string unescaped_;
  std::vector<std::string_view> views_;
};

// Every row of text, cells copied.
std::vector<std::vector<std::string>> parse_csv(std::string_view text);

}  // namespace agent::foundation::csv
