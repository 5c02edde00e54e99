/*
 * Reads a whole file only when it is a regular file of at most a given size, and otherwise throws
 * a runtime_error naming the path. The size is checked with fstat on the open descriptor before
 * reading, and again after each 16 KiB block, and the Fd holder closes the descriptor on every
 * path, throws included.
 */
#include "foundation/bounded_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace agent::foundation {
namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

[[noreturn]] void fail(const std::string& path, const std::string& why) {
  throw std::runtime_error(fmt::format("{}: {}", path, why));
}

}  // namespace

std::string read_regular_file(const std::string& path, std::size_t max_bytes) {
  // O_NONBLOCK so that opening a FIFO returns at once; the type check below refuses it.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) fail(path, std::strerror(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) fail(path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) fail(path, "not a regular file");
  if (static_cast<unsigned long long>(st.st_size) > max_bytes)
    fail(path, fmt::format("larger than {} bytes", max_bytes));
  std::string content;
  char block[1 << 14];
  for (;;) {
    const ssize_t n = ::read(file.fd, block, sizeof block);
    if (n < 0) {
      // A read interrupted by a signal is retried instead of failing.
      if (errno == EINTR) continue;
      fail(path, std::strerror(errno));
    }
    if (n == 0) break;
    content.append(block, static_cast<std::size_t>(n));
    // The file may grow while it is read.
    if (content.size() > max_bytes) fail(path, fmt::format("larger than {} bytes", max_bytes));
  }
  return content;
}

}  // namespace agent::foundation
