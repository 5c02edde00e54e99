/*
 * TemporaryFile makes a hidden ".name.XXXXXX" file beside its target with mkostemp and does its
 * writes, flushes and rename through file_system_calls(), so a test can swap them. fail() closes
 * and unlinks before it throws, which leaves the destructor nothing to do. sweep_temporaries
 * removes files whose names is_temporary_name accepts. read_whole_file holds one descriptor and
 * checks the size both before and while reading.
 */
#include "foundation/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>
#include <vector>

namespace agent::foundation {
namespace {

std::runtime_error failure(const char* what, const std::string& path, int error) {
  return std::runtime_error(std::string(what) + " " + path + ": " + std::strerror(error));
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  // The trailing slash is kept, so "/etc/a.conf" gives "/etc/"; a bare name gives "./".
  return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

bool is_temporary_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

FileSystemCalls& file_system_calls() {
  static FileSystemCalls calls;
  return calls;
}

bool is_temporary_name(std::string_view name) {
  // "." + the target's name + "." + the six letters mkostemp puts in place of XXXXXX.
  constexpr size_t kLetters = 6;
  // The shortest match is 9 characters: a dot, a one-letter name, a dot and six letters, as in
  // ".a.Xy3k9Q".
  if (name.size() < 1 + 1 + 1 + kLetters || name.front() != '.') return false;
  // For ".cfg.abc123" (11 characters), dot = 11 - 6 - 1 = 4, the dot before "abc123".
  const size_t dot = name.size() - kLetters - 1;
  if (name[dot] != '.') return false;
  for (char c : name.substr(dot + 1))
    if (!is_temporary_letter(c)) return false;
  return name.substr(1, dot - 1).find('/') == std::string_view::npos;
}

std::vector<std::string> sweep_temporaries(const std::string& folder) {
  std::vector<std::string> removed;
  // The folder is opened first, so the later stat and unlink act relative to this descriptor. If
  // it cannot be opened, the empty list is returned.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return removed;
  std::vector<std::string> candidates;
  {
    std::error_code ec;
    // With ec, a listing that cannot be opened yields no candidates instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      const std::string name = entry.path().filename();
      if (is_temporary_name(name)) candidates.push_back(name);
    }
  }
  for (const std::string& name : candidates) {
    struct stat st {};
    // Relative to the folder opened without following a link, and never through one.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Only regular files owned by the effective user are removed; another user's file of the same
    // shape stays.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::unlinkat(dir, name.c_str(), 0) == 0) removed.push_back(name);
  }
  ::close(dir);
  std::sort(removed.begin(), removed.end());
  return removed;
}

TemporaryFile::TemporaryFile(std::string target) : target_(std::move(target)) {
  const size_t slash = target_.rfind('/');
  const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  // "/etc/app.conf" gives the pattern "/etc/.app.conf.XXXXXX".
  std::string pattern = folder_of(target_) + "." + base + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkostemp creates the file 0600.
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) throw failure("cannot create a temporary file for", target_, errno);
  // path_ is set only after mkostemp succeeded; the destructor unlinks only a non-empty path_.
  path_ = name.data();
}

TemporaryFile::~TemporaryFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

void TemporaryFile::fail(const char* what, int error) {
  // exchange leaves fd_ at -1 and path_ empty, so the destructor that runs after the throw neither
  // closes nor unlinks a second time.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!path_.empty()) ::unlink(std::exchange(path_, std::string()).c_str());
  throw failure(what, target_, error);
}

void TemporaryFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // A short write returns fewer bytes; the loop drops that prefix and writes the rest, and EINTR
    // retries.
    const ssize_t n = file_system_calls().write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void TemporaryFile::commit(std::optional<mode_t> mode) {
  // After a commit or a fail, fd_ is -1, so a second commit throws with EBADF.
  if (fd_ < 0) throw failure("already closed:", target_, EBADF);
  struct stat old {};
  const bool had_old = ::stat(target_.c_str(), &old) == 0;
  if (!mode) {
    // The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
    // bits of st_mode.
    mode = had_old ? old.st_mode & 07777 : 0600;
    if (had_old && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
      // Best effort: keep the owner when we are allowed to.
      [[maybe_unused]] const int ignored = ::fchown(fd_, old.st_uid, old.st_gid);
    }
  }
  if (::fchmod(fd_, *mode) != 0) fail("cannot set the mode of", errno);
  // The data is on disk before the name points at it: a power cut leaves the old file or the
  // new one, never an empty one.
  if (file_system_calls().fsync(fd_) != 0) fail("cannot flush", errno);
  if (::close(std::exchange(fd_, -1)) != 0) fail("cannot close", errno);
  if (file_system_calls().rename(path_.c_str(), target_.c_str()) != 0)
    fail("cannot replace", errno);
  // After the rename, path_ names the target, so it is cleared to keep the destructor from
  // unlinking it.
  path_.clear();
  const int folder = ::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    // The result is not checked: the replacement has already happened.
    file_system_calls().fsync(folder);
    ::close(folder);
  }
}

void write_file_atomically(const std::string& path, std::string_view bytes,
                           std::optional<mode_t> mode) {
  TemporaryFile file(path);
  file.write(bytes);
  file.commit(mode);
}

std::vector<std::string> regular_file_names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.is_regular_file() && !entry.is_symlink()) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_whole_file(const std::string& path, std::size_t max_bytes) {
  auto fail = [&](const std::string& why) {
    throw std::runtime_error(path + ": " + why);
  };
  // O_NONBLOCK so that opening a FIFO returns at once; the type check below refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) fail(std::strerror(errno));
  // Closes the descriptor on every path, including each throw from fail.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) fail("not a regular file");
  const std::string too_large = "larger than " + std::to_string(max_bytes) + " bytes";
  // Refuses a file already too large before reading anything; the check inside the loop catches
  // growth.
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) fail(too_large);
  std::string content;
  char block[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(std::strerror(errno));
    }
    if (n == 0) break;
    content.append(block, static_cast<size_t>(n));
    // The file may grow while it is read.
    if (content.size() > max_bytes) fail(too_large);
  }
  return content;
}

}  // namespace agent::foundation
