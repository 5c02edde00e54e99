#pragma once
// The SHA-256 digest of a file, read in blocks so memory stays flat whatever its size.
#include <string>

#include "foundation/errors.hpp"

namespace agent::foundation {

struct DigestFailure {
  enum class Kind { open, digest, read };
  Kind kind = Kind::open;
  std::string text;  // why: the system's error text, or what step failed
};

// Lower-case hex of the file's SHA-256, or why it could not be computed. Logs nothing: the
// callers word their own lines.
Result<std::string, DigestFailure> sha256_file_hex(const std::string& path);

}  // namespace agent::foundation
