// Archive members are written by hand through folder descriptors rather than by
// libarchive's disk writer: every folder on a member's way is opened with O_NOFOLLOW from the
// deployment folder down, so neither "..", an absolute name nor a link planted by an earlier
// member can carry a write outside it, and the agent's working folder is never touched.
#include "patchService/archives.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/ascii.hpp"
#include "foundation/loggers.hpp"

namespace agent::patchService {
namespace {

using foundation::loggers::deployment;

using foundation::ascii::lower;

struct Ending {
  std::string_view suffix;
  ArchiveKind kind;
};
// Longest endings first, so ".tar.gz" is not taken for ".gz".
constexpr Ending kEndings[] = {
    {".tar.gz", ArchiveKind::tar_gz}, {".tar.bz2", ArchiveKind::tar_bz2},
    {".tgz", ArchiveKind::tar_gz},    {".tbz2", ArchiveKind::tar_bz2},
    {".tbz", ArchiveKind::tar_bz2},   {".zip", ArchiveKind::zip},
    {".tar", ArchiveKind::tar},       {".gz", ArchiveKind::gz},
};

// The ending of the file's own name; a name that is nothing but the ending has none.
const Ending* ending_of(std::string_view path) {
  auto slash = path.rfind('/');
  std::string base = lower(slash == std::string_view::npos ? path : path.substr(slash + 1));
  for (const auto& e : kEndings)
    if (base.size() > e.suffix.size() && base.ends_with(e.suffix)) return &e;
  return nullptr;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// A member path as components, or nothing when it is absolute or climbs above the folder.
std::optional<std::vector<std::string>> components(std::string_view path) {
  if (path.starts_with("/")) return std::nullopt;
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(at, slash - at);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    at = slash + 1;
  }
  return parts;
}

// True when a link stored at member path `where` with the given target stays inside the
// folder once resolved relative to the link's own folder.
bool link_target_inside(const std::vector<std::string>& where, std::string_view target) {
  if (target.empty() || target.starts_with("/")) return false;
  long depth = static_cast<long>(where.size()) - 1;  // folders above the link, inside
  size_t at = 0;
  while (at <= target.size()) {
    size_t slash = target.find('/', at);
    if (slash == std::string_view::npos) slash = target.size();
    std::string_view part = target.substr(at, slash - at);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    at = slash + 1;
  }
  return true;
}

// Opens (creating when asked) each folder of parts[0 .. count) below root without following
// links. Fails with errno set when a component is a link, a file or cannot be made.
Fd open_folders(int root, const std::vector<std::string>& parts, size_t count, bool create) {
  Fd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (size_t i = 0; i < count && current.ok(); ++i) {
    if (create && ::mkdirat(current.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
      return Fd();
    current = Fd(::openat(current.get(), parts[i].c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return current;
}

// Clears the way for a new entry: an earlier file or link of that name goes; a folder stays
// (and makes the new entry fail, unless it is a folder too).
void remove_existing(int parent, const std::string& name) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
    ::unlinkat(parent, name.c_str(), 0);
}

struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;

Reader open_reader(const std::string& path, ArchiveKind kind) {
  Reader reader(archive_read_new());
  if (!reader) throw ArchiveError("cannot create an archive reader");
  archive* a = reader.get();
  switch (kind) {
    case ArchiveKind::zip:
      archive_read_support_format_zip(a);
      break;
    case ArchiveKind::tar:
      archive_read_support_format_tar(a);
      archive_read_support_format_gnutar(a);
      break;
    case ArchiveKind::tar_gz:
      archive_read_support_format_tar(a);
      archive_read_support_format_gnutar(a);
      archive_read_support_filter_gzip(a);
      break;
    case ArchiveKind::tar_bz2:
      archive_read_support_format_tar(a);
      archive_read_support_format_gnutar(a);
      archive_read_support_filter_bzip2(a);
      break;
    case ArchiveKind::gz:
      archive_read_support_format_raw(a);
      archive_read_support_filter_gzip(a);
      break;
    case ArchiveKind::seven_zip:
      archive_read_support_format_7zip(a);
      break;
  }
  if (archive_read_open_filename(a, path.c_str(), 64 * 1024) != ARCHIVE_OK)
    throw ArchiveError(archive_error_string(a) ? archive_error_string(a) : "cannot open archive");
  return reader;
}

// Writes the current member's data into a new file name below parent.
void write_file_member(archive* a, int parent, const std::string& name, mode_t mode) {
  remove_existing(parent, name);
  Fd out(::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  mode));
  if (!out.ok()) throw ArchiveError("cannot create " + name + ": " + std::strerror(errno));
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0)
      throw ArchiveError(archive_error_string(a) ? archive_error_string(a) : "read error");
    const char* p = buffer.data();
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      ssize_t w = ::write(out.get(), p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw ArchiveError("cannot write " + name + ": " + std::strerror(errno));
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
  // The mode asked for, without set-id or sticky bits (the umask does not apply here).
  ::fchmod(out.get(), mode & 0777);
}

thread_local std::string walk_error;
thread_local unsigned walk_mode = 0;

int chmod_one(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_SL || type == FTW_SLN || S_ISLNK(st->st_mode)) return 0;
  if (type == FTW_DNR || type == FTW_NS) {
    walk_error = std::string("cannot read ") + path;
    return 1;
  }
  if (::chmod(path, walk_mode) != 0) {
    walk_error = std::string("cannot change mode of ") + path + ": " + std::strerror(errno);
    return 1;
  }
  return 0;
}

}  // namespace

std::optional<ArchiveKind> archive_kind(std::string_view path) {
  const Ending* e = ending_of(path);
  if (!e) return std::nullopt;
  return e->kind;
}

std::string strip_archive_suffix(std::string_view path) {
  const Ending* e = ending_of(path);
  if (!e) return std::string(path);
  return std::string(path.substr(0, path.size() - e->suffix.size()));
}

UnpackResult unpack_archive(const std::string& archive_path, ArchiveKind kind,
                            const std::string& folder) {
  Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.ok()) throw ArchiveError("cannot open folder " + folder + ": " + std::strerror(errno));
  Reader reader = open_reader(archive_path, kind);
  archive* a = reader.get();
  UnpackResult result;

  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      throw ArchiveError(archive_error_string(a) ? archive_error_string(a) : "corrupt archive");

    std::string member;
    if (kind == ArchiveKind::gz) {
      std::string base = archive_path.substr(archive_path.rfind('/') + 1);
      member = strip_archive_suffix(base);
    } else if (const char* p = archive_entry_pathname(entry)) {
      member = p;
    }
    auto parts = components(member);
    if (!parts) {
      deployment().error("Archive member '{}' would leave the folder; not written", member);
      ++result.refused;
      continue;
    }
    if (parts->empty()) continue;  // "./" itself
    const std::string& leaf = parts->back();

    const char* hardlink = archive_entry_hardlink(entry);
    mode_t type = archive_entry_filetype(entry);
    if (kind == ArchiveKind::gz) type = AE_IFREG;

    if (type == AE_IFDIR) {
      if (!open_folders(root.get(), *parts, parts->size(), true).ok()) {
        deployment().error("Archive folder '{}' not written: {}", member, std::strerror(errno));
        ++result.refused;
        continue;
      }
      ++result.written;
      continue;
    }

    Fd parent = open_folders(root.get(), *parts, parts->size() - 1, true);
    if (!parent.ok()) {
      deployment().error("Archive member '{}' not written: its folder is a link or no folder",
                         member);
      ++result.refused;
      continue;
    }

    if (hardlink) {
      auto target = components(hardlink);
      Fd target_parent;
      if (target && !target->empty())
        target_parent = open_folders(root.get(), *target, target->size() - 1, false);
      if (!target || target->empty() || !target_parent.ok()) {
        deployment().error("Archive hard link '{}' to '{}' points outside; not written", member,
                           hardlink);
        ++result.refused;
        continue;
      }
      remove_existing(parent.get(), leaf);
      // No AT_SYMLINK_FOLLOW: a link to a symbolic link links the link itself.
      if (::linkat(target_parent.get(), target->back().c_str(), parent.get(), leaf.c_str(), 0) !=
          0) {
        deployment().error("Archive hard link '{}' not written: {}", member, std::strerror(errno));
        ++result.refused;
        continue;
      }
      ++result.written;
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_target_inside(*parts, target)) {
        deployment().error("Archive link '{}' to '{}' points outside; not written", member,
                           target ? target : "");
        ++result.refused;
        continue;
      }
      remove_existing(parent.get(), leaf);
      if (::symlinkat(target, parent.get(), leaf.c_str()) != 0) {
        deployment().error("Archive link '{}' not written: {}", member, std::strerror(errno));
        ++result.refused;
        continue;
      }
      ++result.written;
    } else if (type == AE_IFREG) {
      mode_t mode = archive_entry_perm(entry) & 0777;
      if (kind == ArchiveKind::gz || mode == 0) mode = 0644;
      write_file_member(a, parent.get(), leaf, mode | S_IRUSR | S_IWUSR);
      ++result.written;
    } else {
      deployment().error("Archive member '{}' is no file, folder or link; not written", member);
      ++result.refused;
    }
  }
  if (result.written == 0) throw ArchiveError("nothing was unpacked from " + archive_path);
  return result;
}

void set_permission(const std::string& folder, unsigned mode, bool recursive) {
  if (!recursive) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0)
      throw ArchiveError("cannot read " + folder + ": " + std::strerror(errno));
    if (S_ISLNK(st.st_mode)) return;
    if (::chmod(folder.c_str(), mode) != 0)
      throw ArchiveError("cannot change mode of " + folder + ": " + std::strerror(errno));
    return;
  }
  walk_error.clear();
  walk_mode = mode;
  if (::nftw(folder.c_str(), chmod_one, 16, FTW_PHYS) != 0)
    throw ArchiveError(walk_error.empty() ? "cannot walk " + folder : walk_error);
}

}  // namespace agent::patchService
