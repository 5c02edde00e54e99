// The text encoding shared with the server's publisher: base64 with neighbouring characters
// swapped pairwise.
#include <openssl/evp.h>

#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "mq/zmq.hpp"

namespace agent::mq {
namespace {

bool is_base64_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

std::string base64_decode_strict(const std::string& text) {
  // Decoding goes by groups of four characters, so a length such as 3 fails here; empty text
  // passes and decodes to an empty string.
  if (text.size() % 4 != 0) throw std::invalid_argument("Incorrect padding in base64 text");
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      // Fill characters only at the very end, at most two.
      if (i + 2 < text.size()) throw std::invalid_argument("Invalid base64 fill character");
      ++padding;
    } else if (padding > 0 || !is_base64_char(c)) {
      throw std::invalid_argument(fmt::format("Invalid base64 character at {}", i));
    }
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) throw std::invalid_argument("Invalid base64 text");
  // EVP_DecodeBlock counts fill characters as decoded zero bytes, so "YWI=" gives n = 3, and
  // subtracting the one fill character leaves the 2 bytes "ab".
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// Throws unless text is well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF).
void check_utf8(const std::string& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    std::size_t len;
    unsigned int cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      // The lead byte's high bits give the sequence length, and its remaining low bits start the
      // code point.
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      throw std::invalid_argument(fmt::format("invalid UTF-8 start byte at {}", i));
    }
    if (i + len > n) throw std::invalid_argument("truncated UTF-8 sequence");
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) throw std::invalid_argument("invalid UTF-8 continuation");
      // Each continuation byte adds six bits to the code point.
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Indexed by sequence length, this holds the smallest code point that needs that many bytes.
    // Bytes C0 80 give 0, which is below 0x80, so that overlong form is refused.
    static constexpr unsigned int kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      throw std::invalid_argument("invalid UTF-8 code point");
    i += len;
  }
}

}  // namespace

std::string get_topic(long long agent_id) {
  // Ids fall into blocks of 1000 by integer division: 999 gives "DG0001" and 1000 gives "DG0002".
  return fmt::format("DG{:04d}", agent_id / 1000 + 1);
}

std::string swap_byte_array(std::string bytes, std::size_t keep) {
  if (bytes.size() < keep) throw std::invalid_argument("array too small to be swapped.");
  const std::size_t even = bytes.size() - bytes.size() % 2;
  // First position that stays where it is; a pair swaps only when both its places lie before.
  const std::size_t stop = even > keep ? even - keep : 0;
  for (std::size_t i = 0; i + 1 < stop; i += 2) std::swap(bytes[i], bytes[i + 1]);
  return bytes;
}

std::string Enczntvstr(std::string_view text) {
  // This is four characters per started group of three bytes, plus one for the terminating NUL
  // that EVP_EncodeBlock writes: "abc" needs 5.
  std::string encoded(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  encoded.resize(static_cast<std::size_t>(n));
  return swap_byte_array(std::move(encoded));
}

std::string Deczntvstr(std::string_view text) {
  // Pair swapping is its own inverse on text of the same length, so it undoes the encoder's swap
  // before decoding. Text shorter than 2 characters already throws inside swap_byte_array.
  std::string decoded = base64_decode_strict(swap_byte_array(std::string(text)));
  check_utf8(decoded);
  return decoded;
}

}  // namespace agent::mq
