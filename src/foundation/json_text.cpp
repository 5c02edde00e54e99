/*
 * Writes nlohmann ordered JSON values as text in the agent's own spacing, and guards parsing with
 * a cheap depth scan. to_json_text walks the value with an explicit stack of frames, each holding
 * an iterator into one array or object and whether a separator is due. Strings go through
 * append_escaped and other scalars through the library's dump. parse_json runs json_depth_within
 * over the raw text before json::parse, so over-deep input is refused without being parsed.
 */
#include "foundation/json_text.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <vector>

#include "foundation/utf8.hpp"

namespace agent::foundation {
namespace {

void append_escaped(std::string& out, const std::string& text) {
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up are decoded as one UTF-8 sequence by utf8::read, whose length sets how
    // far to skip; the code point is always written escaped, never copied raw.
    if (c >= 0x80) {
      const utf8::Sequence sequence = utf8::read(text, i);
      i += sequence.length;
      char32_t cp = sequence.code;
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
    // An exhausted container is closed and popped, and the loop carries on with its parent's
    // frame.
    if (top.next == top.end) {
      out.push_back(top.object ? '}' : ']');
      stack.pop_back();
      continue;
    }
    if (!top.first) out += ", ";
    top.first = false;
    // Advancing before open means the parent frame already points at its next member when a child
    // frame is pushed on top of it.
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

// Counts brackets outside string literals; a backslash skips the next byte so an escaped quote
// does not end the string. With max_depth 1, "[[1]]" fails at the second '['.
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
