#include "foundation/json_text.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <vector>

namespace agent::foundation {
namespace {

// Decodes one UTF-8 sequence starting at text[i]. A sequence that is not well-formed (a stray
// continuation byte, an overlong form, a surrogate, a value above U+10FFFF, a cut-off end)
// gives U+FFFD and moves past its longest valid-looking start only, so the bytes after it are
// read on their own.
char32_t next_code_point(const std::string& text, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int extra = 0;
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
    ++i;  // a continuation byte, C0, C1 or F5..FF: never a start
    return 0xFFFD;
  }
  char32_t cp = c & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    if (i + k >= text.size()) {
      i += k;
      return 0xFFFD;
    }
    const unsigned char cont = byte(i + k);
    if (cont < (k == 1 ? low : 0x80) || cont > (k == 1 ? high : 0xBF)) {
      i += k;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cont & 0x3F);
  }
  i += extra + 1;
  return cp;
}

void append_escaped(std::string& out, const std::string& text) {
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      char32_t cp = next_code_point(text, i);
      if (cp > 0xFFFF) {
        cp -= 0x10000;
        out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
      } else {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void append_scalar(std::string& out, const json& value) {
  if (value.is_string())
    append_escaped(out, value.get_ref<const std::string&>());
  else
    out += value.dump();
}

// Iterative, with its own stack on the heap: a value built from outside input (or by code)
// can be nested arbitrarily deep without touching the call stack.
void append_value(std::string& out, const json& root) {
  struct Frame {
    json::const_iterator next, end;
    bool object;
    bool first = true;
  };
  auto open = [&out](const json& value, std::vector<Frame>& stack) {
    if (!value.is_structured()) {
      append_scalar(out, value);
      return;
    }
    out.push_back(value.is_object() ? '{' : '[');
    stack.push_back(Frame{value.cbegin(), value.cend(), value.is_object()});
  };
  std::vector<Frame> stack;
  open(root, stack);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.end) {
      out.push_back(top.object ? '}' : ']');
      stack.pop_back();
      continue;
    }
    if (!top.first) out += ", ";
    top.first = false;
    auto member = top.next++;
    if (top.object) {
      append_escaped(out, member.key());
      out += ": ";
    }
    open(*member, stack);  // may reallocate: top is not used after this
  }
}

}  // namespace

std::string to_json_text(const json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

std::string quote_json_string(const std::string& text) {
  std::string out;
  append_escaped(out, text);
  return out;
}

bool json_depth_within(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

json parse_json(std::string_view text) {
  if (!json_depth_within(text)) {
    throw std::invalid_argument(
        fmt::format("JSON text nests deeper than {} levels", kMaxJsonDepth));
  }
  return json::parse(text);
}

}  // namespace agent::foundation
