/*
 * Writes a whole file as follows: a hidden temporary beside the target gets its final mode, then
 * the bytes, then an fsync, and is then renamed over the path.
 */
#include "upgrade/file_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace agent::upgrade {

void write_file_whole(const std::string& path, std::string_view bytes, mode_t mode) {
  const std::size_t slash = path.rfind('/');
  // The temporary must share the target's folder so rename can replace it. For example, "a/b"
  // gives "a/.b.XXXXXX", and "b" gives "./.b.XXXXXX".
  const std::string dir = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string pattern = dir + "." + base + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0)
    throw std::runtime_error("cannot create a file beside " + path + ": " + std::strerror(errno));
  const std::string tmp = name.data();
  // Builds the message while errno still holds the failing call's reason, then removes the
  // temporary.
  auto fail = [&](const char* what) {
    const std::string message = std::string(what) + " " + path + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    throw std::runtime_error(message);
  };
  // The mode is set before any byte is written, so the content is never readable by others.
  if (::fchmod(fd, mode) != 0) fail("cannot set the mode of");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // An interrupted write is retried, and a short write continues from done.
      if (errno == EINTR) continue;
      fail("cannot write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail("cannot flush");
  // Not routed through fail, which would close the descriptor again.
  if (::close(fd) != 0) {
    const std::string message = "cannot close " + path + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    throw std::runtime_error(message);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string message = "cannot replace " + path + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    throw std::runtime_error(message);
  }
}

}  // namespace agent::upgrade
