#pragma once
// Whole files replaced atomically: the bytes go to a private temporary file beside the target,
// are flushed, get their final mode and are renamed over the target; the folder is flushed
// too, so the rename survives a power cut. A reader never sees a half-written file, and a
// secret never sits in a file others can read, not even for a moment.
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent::foundation {

// The calls through which TemporaryFile writes, flushes and renames: the system's, which a test
// may replace to see what a power cut at any point would leave.
struct FileSystemCalls {
  ssize_t (*write)(int, const void*, size_t) = ::write;
  int (*fsync)(int) = ::fsync;
  int (*rename)(const char*, const char*) = ::rename;
};
FileSystemCalls& file_system_calls();

// True for the name TemporaryFile gives its file: "." + target name + "." + six letters or
// digits.
bool is_temporary_name(std::string_view name);

// Removes, directly in folder, the regular files of the process's own user named as
// TemporaryFile names them: what a kill during an atomic write left. Links are neither
// followed nor removed, nor is anything in a sub-folder. Gives the names removed, sorted.
std::vector<std::string> sweep_temporaries(const std::string& folder);

// A temporary file beside target, mode 0600 from its creation. commit() puts it in place;
// destroyed without a commit it is removed. Failures throw std::runtime_error naming the
// target and the system's reason; the old target is then untouched.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string target);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  const std::string& target() const { return target_; }

  void write(std::string_view bytes);
  // Flushes, sets the mode (none: the old target's mode and, where allowed, its owner; 0600
  // for a new file), renames over the target and flushes the folder.
  void commit(std::optional<mode_t> mode = std::nullopt);

 private:
  [[noreturn]] void fail(const char* what, int error);

  std::string target_;
  std::string path_;
  int fd_ = -1;
};

// Replaces path with bytes in one step (see TemporaryFile::commit for the mode).
void write_file_atomically(const std::string& path, std::string_view bytes,
                           std::optional<mode_t> mode = std::nullopt);

// Names of the regular files directly in folder (links left out), sorted. Throws
// std::filesystem::filesystem_error when the folder cannot be read.
std::vector<std::string> regular_file_names(const std::string& folder);

// The whole content of the regular file at path, when it holds at most max_bytes: a FIFO or a
// device would block or never end. Throws std::runtime_error naming the path and the reason:
// missing or unreadable, not a regular file, or larger than max_bytes.
std::string read_whole_file(const std::string& path,
                            std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

}  // namespace agent::foundation
