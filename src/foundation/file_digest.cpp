/*
 * Feeds the file to an OpenSSL SHA-256 context in 4096-byte blocks and hex-encodes the digest;
 * each failure kind is returned as a value, not thrown.
 */
#include "foundation/file_digest.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

namespace agent::foundation {

Result<std::string, DigestFailure> sha256_file_hex(const std::string& path) {
  using R = Result<std::string, DigestFailure>;
  std::ifstream in(path, std::ios::binary);
  if (!in) return R::failure({DigestFailure::Kind::open, std::strerror(errno)});
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return R::failure({DigestFailure::Kind::digest, "cannot start SHA-256"});
  char block[4096];
  // On the last, short block read() fails but gcount() is still above zero, so the tail is hashed;
  // end of file then stops the loop, and only bad() marks a real read failure.
  while (in.read(block, sizeof block) || in.gcount() > 0)
    EVP_DigestUpdate(ctx.get(), block, static_cast<size_t>(in.gcount()));
  if (in.bad()) return R::failure({DigestFailure::Kind::read, "read failed"});
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static const char* hex = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first, so the byte 0xa5 becomes "a5".
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 0xf];
  }
  return text;
}

}  // namespace agent::foundation
