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
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace agent::mainApp {
namespace {

namespace fs = std::filesystem;

constexpr auto kFolderMode = fs::perms::owner_all;
constexpr auto kFileMode = fs::perms::owner_read | fs::perms::owner_write;
// Followed symbolic links can loop; no log folder is this deep.
constexpr int kMaxDepth = 16;

void make_private_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0)
    throw std::runtime_error(
        fmt::format("cannot create folder {}: {}", path.string(), std::strerror(errno)));
  fs::permissions(path, kFolderMode);  // mkdir is subject to the umask
}

void copy_file_private(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, kFileMode);
}

void copy_tree(const fs::path& from, const fs::path& to, int depth) {
  if (depth > kMaxDepth)
    throw std::runtime_error(fmt::format("folder nesting too deep at {}", from.string()));
  make_private_folder(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    const fs::path target = to / entry.path().filename();
    // status() follows symbolic links, so a link is copied as what it points to.
    if (entry.is_directory())
      copy_tree(entry.path(), target, depth + 1);
    else if (entry.is_regular_file())
      copy_file_private(entry.path(), target);
  }
}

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

  void add_file(const std::string& name, const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(fmt::format("cannot read {}", path.string()));
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto entry = new_entry(name, path, AE_IFREG, 0600);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
    check(archive_write_header(archive_.get(), entry.get()));
    if (!content.empty() && archive_write_data(archive_.get(), content.data(), content.size()) < 0)
      check(ARCHIVE_FATAL);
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
    if (::stat(path.c_str(), &st) == 0) archive_entry_set_mtime(entry.get(), st.st_mtime, 0);
    return entry;
  }

  void check(int status) {
    if (status < ARCHIVE_WARN) {
      const char* message = archive_error_string(archive_.get());
      throw std::runtime_error(fmt::format("zip write failed: {}", message ? message : "?"));
    }
  }

  std::unique_ptr<archive, ArchiveDeleter> archive_;
};

void add_tree(ZipWriter& zip, const fs::path& folder, const std::string& prefix, int depth) {
  if (depth > kMaxDepth)
    throw std::runtime_error(fmt::format("folder nesting too deep at {}", folder.string()));
  for (const auto& entry : sorted_entries(folder)) {
    const std::string name = prefix + entry.path().filename().string();
    if (entry.is_directory()) {
      zip.add_folder(name + "/", entry.path());
      add_tree(zip, entry.path(), name + "/", depth + 1);
    } else if (entry.is_regular_file()) {
      zip.add_file(name, entry.path());
    }
  }
}

}  // namespace

void copy_logs_for_upload(const std::string& logs_folder, const std::string& config_file,
                          const std::string& copy_folder) {
  const fs::path copy = fs::path(copy_folder);
  fs::remove_all(copy);
  copy_tree(logs_folder, copy, 0);
  copy_file_private(config_file, copy / fs::path(config_file).filename());
}

void create_log_archive(const std::string& folder, const std::string& archive_path) {
  fs::path top = fs::absolute(folder).lexically_normal();
  std::string top_name = top.string();
  while (!top_name.empty() && top_name.front() == '/') top_name.erase(0, 1);
  if (top_name.empty() || top_name.back() != '/') top_name += '/';

  // Written beside the target and renamed over it, so a failure never leaves half an archive
  // under the real name.
  std::string temp = archive_path + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());  // mode 0600
  if (fd < 0)
    throw std::runtime_error(
        fmt::format("cannot create {}: {}", archive_path, std::strerror(errno)));
  bool open = true;
  try {
    {
      ZipWriter zip(fd);
      zip.add_folder(top_name, top);
      add_tree(zip, top, "", 0);
      zip.close();
    }
    const bool synced = ::fsync(fd) == 0;
    open = false;
    if (::close(fd) != 0 || !synced)
      throw std::runtime_error(fmt::format("cannot write {}: {}", temp, std::strerror(errno)));
    fs::rename(temp, archive_path);
  } catch (...) {
    if (open) ::close(fd);
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw;
  }
}

}  // namespace agent::mainApp
