/*
 * Parses comma-separated text one row at a time. Row::read scans a row from a given position and
 * records each cell as an offset into either the input text or its own unescape buffer. It builds
 * the string views only after the whole row is known. parse_csv calls read over a whole text with
 * more_follows false, so every call completes. It copies each row's views into owned strings
 * before the next read reuses the buffers.
 */
#include "foundation/csv.hpp"

#include <algorithm>

namespace agent::foundation::csv {
namespace {

bool is_line_end(char c) {
  return c == '\n' || c == '\r';
}

}  // namespace

bool Row::read(std::string_view text, size_t& pos, bool more_follows) {
  const size_t n = text.size();
  const char* const data = text.data();
  auto field_end = [&](size_t from) {
    while (from < n && data[from] != ',' && !is_line_end(data[from])) ++from;
    return from;
  };
  cells_.clear();
  unescaped_.clear();
  size_t i = pos;
  // A line end at the start is a blank line: no cells are recorded and only the line end is
  // consumed. The caller must keep pos below text.size(), since data[i] is read unchecked.
  if (!is_line_end(data[i])) {
    for (;;) {
      if (i < n && data[i] == '"') {
        const size_t open = ++i;
        // Finds the next quote after the opening one; npos means the cell is never closed.
        size_t quote = text.find('"', i);
        // Whether the quote closes the cell shows only in the character after it.
        const bool at_text_end = quote == std::string_view::npos || quote + 1 >= n;
        if (at_text_end && more_follows) return false;
        if (at_text_end || data[quote + 1] == ',' || is_line_end(data[quote + 1])) {
          // The common quoted cell: its inside as it stands.
          const size_t close = std::min(quote, n);
          cells_.push_back({open, close - open, false});
          i = std::min(close + 1, n);
        } else {
          // Slow path for a doubled quote or text after the closing quote: the cell is built in
          // unescaped_ and referenced by offset. For example, "a""b" appends a, then one quote for
          // the doubled pair, then b, giving a"b.
          const size_t begin = unescaped_.size();
          for (;;) {
            if (quote == std::string_view::npos) {
              if (more_follows) return false;
              unescaped_.append(text.substr(i));
              i = n;
              break;
            }
            unescaped_.append(text.substr(i, quote - i));
            i = quote + 1;
            if (i >= n && more_follows) return false;
            if (i < n && data[i] == '"') {  // a doubled quote stands for one
              unescaped_ += '"';
              quote = text.find('"', ++i);
              continue;
            }
            break;
          }
          // Text after the closing quote runs to the next comma or line end.
          const size_t end = field_end(i);
          if (end == n && more_follows) return false;
          unescaped_.append(text.substr(i, end - i));
          i = end;
          cells_.push_back({begin, unescaped_.size() - begin, true});
        }
      } else {
        const size_t end = field_end(i);
        if (end == n && more_follows) return false;
        cells_.push_back({i, end - i, false});
        i = end;
      }
      // A comma means another cell follows, possibly an empty one: "x," yields the cells x and an
      // empty cell.
      if (i < n && data[i] == ',') {
        ++i;
        continue;
      }
      break;
    }
  }
  if (i < n && data[i] == '\r') {
    ++i;
    if (i == n && more_follows) return false;  // "\r\n" split across two reads
  }
  if (i < n && data[i] == '\n') ++i;
  // Views are made only after every cell is read, because appending to unescaped_ may reallocate
  // it and would leave earlier views pointing at freed memory.
  views_.clear();
  for (const Cell& cell : cells_)
    views_.push_back(cell.unescaped ? std::string_view(unescaped_).substr(cell.begin, cell.size)
                                    : text.substr(cell.begin, cell.size));
  pos = i;
  return true;
}

std::vector<std::vector<std::string>> parse_csv(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  Row row;
  for (size_t pos = 0; pos < text.size();) {
    // With more_follows false, read never returns false, and each call advances pos by at least
    // one character, so the loop ends.
    row.read(text, pos, false);
    // Copies the views into strings, because the next read clears and refills the buffers they
    // point into.
    rows.emplace_back(row.cells().begin(), row.cells().end());
  }
  return rows;
}

}  // namespace agent::foundation::csv
