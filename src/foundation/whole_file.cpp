/*
 * Replaces a file atomically with given bytes and mode, and reads a file whole. write_whole_file
 * writes to a uniquely named dot-file beside the target. It then sets the mode, syncs, closes and
 * renames over the target, unlinking the temporary file on each failure after it exists.
 * read_whole_file appends 64 KiB blocks until read returns 0.
 */
#include "foundation/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace agent::foundation {
namespace {

std::runtime_error failure(const char* what, const std::string& path, int error) {
  return std::runtime_error(std::string(what) + " " + path + ": " + std::strerror(error));
}

}  // namespace

void write_whole_file(const std::string& path, std::string_view bytes, mode_t mode) {
  const size_t slash = path.rfind('/');
  // A path without '/' uses the current folder, so "conf" gets a temporary name like
  // "./.conf.XXXXXX" before mkostemp fills it.
  const std::string dir = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmp = dir + "." + base + ".XXXXXX";
  // mkostemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated buffer.
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  // mkostemp creates the file 0600, so a secret is never readable by others, not even briefly.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) throw failure("cannot create a temporary file for", path, errno);
  // The generated name is kept so each failure path can unlink that exact file.
  tmp = name.data();
  auto fail = [&](const char* what) {
    // errno is saved first, because close and unlink may overwrite it.
    const int error = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw failure(what, path, error);
  };
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write");
    }
    done += static_cast<size_t>(n);
  }
  // fchmod sets the mode exactly as given, with no umask applied.
  if (::fchmod(fd, mode) != 0) fail("cannot set the mode of");
  // The data is on disk before the rename makes it visible under path.
  if (::fsync(fd) != 0) fail("cannot flush");
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(tmp.c_str());
    throw failure("cannot close", path, error);
  }
  // rename swaps the file in within its own folder in one step, so readers see either the old
  // content or the new.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(tmp.c_str());
    throw failure("cannot replace", path, error);
  }
}

std::string read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw failure("cannot open", path, errno);
  std::string content;
  char block[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throw failure("cannot read", path, error);
    }
    if (n == 0) break;
    content.append(block, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace agent::foundation
