#pragma once
// Reading UTF-8 as the standard defines it: no overlong forms, no surrogates, nothing above
// U+10FFFF, no cut-off end. Every check of untrusted text and the JSON writer read it here.
#include <cstddef>
#include <string_view>

namespace agent::foundation::utf8 {

// One sequence read at the start of some text.
struct Sequence {
  char32_t code = 0xFFFD;  // U+FFFD when the sequence is ill-formed
  std::size_t length = 1;  // bytes read: an ill-formed one ends at its longest valid-looking start
  bool well_formed = false;
};

// The sequence at text[i] (i < text.size()). An ill-formed one moves past its longest
// valid-looking start only, so the bytes after it are read on their own.
constexpr Sequence read(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return {c, 1, true};
  std::size_t extra = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    extra = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    extra = 2;
    if (c == 0xE0) low = 0xA0;   // no overlong forms
    if (c == 0xED) high = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    extra = 3;
    if (c == 0xF0) low = 0x90;   // no overlong forms
    if (c == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {};  // a continuation byte, C0, C1 or F5..FF: never a start
  }
  char32_t code = c & (0x3F >> extra);
  for (std::size_t k = 1; k <= extra; ++k) {
    if (i + k >= text.size()) return {0xFFFD, k, false};
    const unsigned char next = byte(i + k);
    if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return {0xFFFD, k, false};
    code = (code << 6) | (next & 0x3F);
  }
  return {code, extra + 1, true};
}

// True when every sequence of text is well-formed.
constexpr bool valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Sequence sequence = read(text, i);
    if (!sequence.well_formed) return false;
    i += sequence.length;
  }
  return true;
}

}  // namespace agent::foundation::utf8
