/*
 * Builds the log-upload payload in two steps: copy_logs_for_upload rebuilds a private copy folder
 * from the logs folder and the config file, then create_log_archive walks a folder and streams it
 * into a deflate ZIP. Descriptors are held by Fd and libarchive handles by unique_ptr deleters, so
 * each throw path closes what it opened. Copying refuses symbolic links and anything that resolves
 * outside the logs folder, and archiving visits entries in filename order. Both steps report
 * failure only by exception, and the copy step removes its partial folder before rethrowing.
 */
#include "mainApp/log_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "foundation/files.hpp"
#include "foundation/loggers.hpp"

namespace agent::mainApp {
namespace {

namespace fs = std::filesystem;
namespace loggers = foundation::loggers;

// Read, write and search for the owner alone, the same bits as the 0700 handed to mkdir.
constexpr auto kFolderMode = fs::perms::owner_all;
// No log folder is this deep.
constexpr int kMaxDepth = 16;

// Plain mkdir, so an existing folder or a missing parent is an error rather than a quiet reuse of
// a folder that may carry other permissions.
void make_private_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0)
    throw std::runtime_error(
        fmt::format("cannot create folder {}: {}", path.string(), std::strerror(errno)));
  fs::permissions(path, kFolderMode);  // mkdir is subject to the umask
}

// Owns one descriptor; a negative value means none, so a failed open can be wrapped first and
// checked afterwards through get().
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Used before an explicit close so that close's result can be checked without the destructor
  // closing the same descriptor a second time.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Loops because write may accept only part of the buffer; writing 65536 bytes that return 40000
// and then 25536 finishes in two rounds. EINTR retries, and a zero return counts as failure so the
// loop cannot spin.
void write_all(int fd, const char* data, size_t size, const fs::path& to) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      throw std::runtime_error(fmt::format("cannot write {}: {}", to.string(), std::strerror(errno)));
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Copies what `from` names as it is opened: with no_follow, a name that is (or has just become)
// a symbolic link, or anything but a regular file, is refused rather than followed.
void copy_file_private(const fs::path& from, const fs::path& to, bool no_follow) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | (no_follow ? O_NOFOLLOW : 0)));
  if (in.get() < 0)
    throw std::runtime_error(fmt::format("cannot read {}: {}", from.string(), std::strerror(errno)));
  struct stat st {};
  // fstat on the open descriptor checks the very file that will be read, not whatever the name
  // points to by then.
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
    throw std::runtime_error(fmt::format("{} is not a regular file", from.string()));
  // O_NOFOLLOW refuses a link planted at the destination, and O_TRUNC empties a file that is
  // already there.
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (out.get() < 0)
    throw std::runtime_error(fmt::format("cannot create {}: {}", to.string(), std::strerror(errno)));
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw std::runtime_error(
          fmt::format("cannot read {}: {}", from.string(), std::strerror(errno)));
    if (n == 0) break;
    write_all(out.get(), buffer.data(), static_cast<size_t>(n), to);
  }
  // fchmod runs again because the create mode is reduced by the umask and is ignored for a file
  // that already existed; close is checked because delayed write errors can surface there.
  if (::fchmod(out.get(), 0600) != 0 || ::close(out.release()) != 0)
    throw std::runtime_error(fmt::format("cannot write {}: {}", to.string(), std::strerror(errno)));
}

bool inside(const fs::path& path, const fs::path& root) {
  // Compares path components rather than characters: root /var/log/a accepts /var/log/a/x but not
  // /var/log/ab, since "ab" and "a" are different components. It only holds for resolved paths,
  // which is why copy_tree passes canonical ones.
  return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
}

// Copies the regular files and real subfolders of `from`; symbolic links and anything whose
// real path is outside `root` (the logs folder) are left out, each with a log line, so the
// upload never carries a file the logs folder only points to.
void copy_tree(const fs::path& from, const fs::path& to, const fs::path& root, int depth) {
  // depth is 0 for the logs folder itself, so a folder 17 levels below it throws.
  if (depth > kMaxDepth)
    throw std::runtime_error(fmt::format("folder nesting too deep at {}", from.string()));
  make_private_folder(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    const fs::path target = to / entry.path().filename();
    // symlink_status describes the entry itself, so a link is seen as a link instead of as its
    // target.
    const fs::file_status status = entry.symlink_status();
    if (fs::is_symlink(status)) {
      loggers::agent().warning("Log upload skips {}: it is a symbolic link",
                               entry.path().string());
      continue;
    }
    // Sockets, pipes, devices and the like are dropped without the log line that links get.
    if (!fs::is_directory(status) && !fs::is_regular_file(status)) continue;
    // canonical resolves every link on the way, so a regular entry whose resolved path leads out
    // of the logs folder is also caught.
    if (!inside(fs::canonical(entry.path()), root)) {
      loggers::agent().warning("Log upload skips {}: it lies outside the logs folder",
                               entry.path().string());
      continue;
    }
    if (fs::is_directory(status))
      copy_tree(entry.path(), target, root, depth + 1);
    else
      copy_file_private(entry.path(), target, true);
  }
}

// The whole folder is read before sorting, so archive order depends only on filenames, not on the
// order the directory returns them.
std::vector<fs::directory_entry> sorted_entries(const fs::path& folder) {
  std::vector<fs::directory_entry> entries(fs::directory_iterator(folder), {});
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return entries;
}

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Wraps one libarchive writer over a descriptor it does not own; close() finishes the archive and
// reports its status, and the deleter frees the writer either way.
class ZipWriter {
 public:
  explicit ZipWriter(int fd) : archive_(archive_write_new()) {
    if (!archive_) throw std::runtime_error("cannot create archive writer");
    check(archive_write_set_format_zip(archive_.get()));
    check(archive_write_set_options(archive_.get(), "zip:compression=deflate"));
    check(archive_write_open_fd(archive_.get(), fd));
  }

  void add_folder(const std::string& name, const fs::path& path) {
    auto entry = new_entry(name, path, AE_IFDIR, 0700);
    check(archive_write_header(archive_.get(), entry.get()));
  }

  // Streamed a block at a time: a log file is up to 10 MiB, and there are many.
  void add_file(const std::string& name, const fs::path& path) {
    // Opened before the header is written because the entry's size comes from fstat on this
    // descriptor.
    Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
      throw std::runtime_error(fmt::format("cannot read {}", path.string()));
    auto entry = new_entry(name, path, AE_IFREG, 0600);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(st.st_size));
    check(archive_write_header(archive_.get(), entry.get()));
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error(fmt::format("cannot read {}", path.string()));
      if (n == 0) break;
      // A negative count carries no status of its own, so it is mapped to ARCHIVE_FATAL for check
      // to throw with the writer's error text.
      if (archive_write_data(archive_.get(), buffer.data(), static_cast<size_t>(n)) < 0)
        check(ARCHIVE_FATAL);
    }
  }

  void close() { check(archive_write_close(archive_.get())); }

 private:
  std::unique_ptr<archive_entry, EntryDeleter> new_entry(const std::string& name,
                                                         const fs::path& path, unsigned type,
                                                         int mode) {
    std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), type);
    archive_entry_set_perm(entry.get(), mode);
    struct stat st {};
    // The modification time is set only when stat succeeds; otherwise the entry is still written,
    // without it.
    if (::stat(path.c_str(), &st) == 0) archive_entry_set_mtime(entry.get(), st.st_mtime, 0);
    return entry;
  }

  void check(int status) {
    // ARCHIVE_WARN and better pass, so warnings are tolerated and only failed or fatal statuses
    // throw.
    if (status < ARCHIVE_WARN) {
      const char* message = archive_error_string(archive_.get());
      throw std::runtime_error(fmt::format("zip write failed: {}", message ? message : "?"));
    }
  }

  std::unique_ptr<archive, ArchiveDeleter> archive_;
};

// prefix is the relative path so far, ending in a slash; with the top call's empty prefix, names
// come out as app.log or sub/app.log.
void add_tree(ZipWriter& zip, const fs::path& folder, const std::string& prefix, int depth) {
  if (depth > kMaxDepth)
    throw std::runtime_error(fmt::format("folder nesting too deep at {}", folder.string()));
  for (const auto& entry : sorted_entries(folder)) {
    const std::string name = prefix + entry.path().filename().string();
    const fs::file_status status = entry.symlink_status();
    // Because status comes from symlink_status, links match neither branch and are left out.
    if (fs::is_directory(status)) {
      zip.add_folder(name + "/", entry.path());
      add_tree(zip, entry.path(), name + "/", depth + 1);
    } else if (fs::is_regular_file(status)) {
      zip.add_file(name, entry.path());
    }
  }
}

}  // namespace

void copy_logs_for_upload(const std::string& logs_folder, const std::string& config_file,
                          const std::string& copy_folder) {
  const fs::path copy = fs::path(copy_folder);
  // Clears any earlier copy first, so files that have left the logs folder since the last upload
  // do not return.
  fs::remove_all(copy);
  try {
    // The root is canonical so that the inside() check in copy_tree compares resolved paths
    // against a resolved root.
    copy_tree(logs_folder, copy, fs::canonical(logs_folder), 0);
    // no_follow is false here: the config file may be reached through a link, unlike the files of
    // the logs folder.
    copy_file_private(config_file, copy / fs::path(config_file).filename(), false);
  } catch (...) {
    // Half a copy helps nobody and may fill the disk.
    std::error_code ignored;
    fs::remove_all(copy, ignored);
    throw;
  }
}

void create_log_archive(const std::string& folder, const std::string& archive_path) {
  // Running from /opt/agent, folder "logs/./x" becomes /opt/agent/logs/x, and top_name becomes
  // "opt/agent/logs/x/".
  fs::path top = fs::absolute(folder).lexically_normal();
  std::string top_name = top.string();
  while (!top_name.empty() && top_name.front() == '/') top_name.erase(0, 1);
  // For the root folder "/", stripping leaves an empty name, which becomes "/".
  if (top_name.empty() || top_name.back() != '/') top_name += '/';

  // Written beside the target and renamed over it, so a failure never leaves half an archive
  // under the real name.
  foundation::TemporaryFile file(archive_path);
  {
    // The writer lives in its own block so it is closed and freed before commit renames the file
    // into place.
    ZipWriter zip(file.fd());
    zip.add_folder(top_name, top);
    add_tree(zip, top, "", 0);
    zip.close();
  }
  file.commit(0600);
}

}  // namespace agent::mainApp
