#pragma once
// Reading a file that may be anything an operator or another program left there: only a
// regular file is read (a FIFO or a device would block or never end), and only up to a bound.
#include <cstddef>
#include <string>

namespace agent::foundation {

// The whole content of the regular file at path when it holds at most max_bytes. Throws
// std::runtime_error naming the path and the reason: missing or unreadable, not a regular
// file, or larger than max_bytes.
std::string read_regular_file(const std::string& path, std::size_t max_bytes);

}  // namespace agent::foundation
