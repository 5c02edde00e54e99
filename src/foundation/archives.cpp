// Archive members are written by hand through folder descriptors rather than by
// libarchive's disk writer: every folder on a member's way is opened with O_NOFOLLOW from the
// deployment folder down, so neither "..", an absolute name nor a link planted by an earlier
// member can carry a write outside it, and the agent's working folder is never touched.
// Archives come from outside, so every walk counts its steps against bounds and looks at the
// stop request: no archive can hold the agent past a SIGTERM.
#include "foundation/archives.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "foundation/ascii.hpp"
#include "foundation/clock.hpp"

namespace agent::foundation {
namespace {

using ascii::lower;

// Links followed while judging one link target, as the kernel allows.
constexpr int kMaxLinksFollowed = 40;

// A member's name in a message: a hostile one may be kilobytes long.
std::string shown(std::string_view name) {
  constexpr std::size_t kShown = 120;
  if (name.size() <= kShown) return std::string(name);
  return fmt::format("{}... ({} bytes)", name.substr(0, kShown), name.size());
}

void check_stop() {
  if (stop_requested()) throw UnpackStopped("unpacking stopped by a stop request");
}

// The steps one archive has taken, against its bound; every step also looks at the stop request.
class Budget {
 public:
  explicit Budget(std::size_t limit) : limit_(limit) {}
  void spend() {
    check_stop();
    if (++used_ > limit_)
      throw ArchiveError(fmt::format(
          "the archive takes more than {} steps to unpack (folders opened, link steps); refused",
          limit_));
  }

 private:
  std::size_t limit_;
  std::size_t used_ = 0;
};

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

// A link target's steps, ".." kept, empty steps and "." dropped.
std::deque<std::string> steps_of(std::string_view target) {
  std::deque<std::string> steps;
  size_t at = 0;
  while (at <= target.size()) {
    size_t slash = target.find('/', at);
    if (slash == std::string_view::npos) slash = target.size();
    std::string_view part = target.substr(at, slash - at);
    if (!part.empty() && part != ".") steps.emplace_back(part);
    at = slash + 1;
  }
  return steps;
}

// A path below the root as a chain of names that shares its folders with the paths below it,
// so what an unpacking made costs memory by entries, not by entries times depth. Null is the
// root itself.
struct PathNode;
using Path = std::shared_ptr<const PathNode>;
struct PathNode {
  std::string name;
  Path parent;
  std::size_t depth;  // names from the root, this one included
};

std::size_t depth_of(const Path& path) {
  return path ? path->depth : 0;
}

Path below(const Path& parent, const std::string& name) {
  return std::make_shared<const PathNode>(PathNode{name, parent, depth_of(parent) + 1});
}

// A folder below the root made by this unpacking, or a file or link it wrote.
struct Written {
  Path path;
  bool folder = false;
};

// Opens each folder of parts[0 .. count) below root without following links. Fails with errno
// set when a component is a link, a file or missing.
Fd open_folders(int root, const std::vector<std::string>& parts, size_t count) {
  Fd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (size_t i = 0; i < count && current.ok(); ++i)
    current = Fd(::openat(current.get(), parts[i].c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return current;
}

std::optional<std::string> read_link(int parent, const std::string& name) {
  std::vector<char> text(PATH_MAX + 1);
  ssize_t n = ::readlinkat(parent, name.c_str(), text.data(), text.size());
  if (n < 0 || static_cast<size_t>(n) >= text.size()) return std::nullopt;
  return std::string(text.data(), static_cast<size_t>(n));
}

// Follows target from the real folder `from`, depth levels below the root, the way the kernel
// would, through the links already on disk. False when it is absolute, climbs above the root,
// loops, or climbs out of a name that is no folder yet: a later member could make that name a
// link and move where the climb ends. Names that do not exist yet are otherwise fine: whatever
// a later member puts there is judged in turn, and a link, once written, is never replaced.
// One folder is held open at a time and ".." opens the parent of a real folder reached without
// links, so nothing is walked from the top again: the cost is linear in the steps, which are
// bounded (an ArchiveError past the bound).
bool resolves_inside(int from, std::size_t depth, std::string_view target,
                     const UnpackLimits& limits, Budget& budget, const std::string& member) {
  if (target.empty() || target.starts_with("/")) return false;
  std::deque<std::string> rest = steps_of(target);
  Fd here(::fcntl(from, F_DUPFD_CLOEXEC, 0));
  if (!here.ok()) return false;
  int links = 0;
  std::size_t steps = 0;
  bool below_nothing = false;  // a step went through a name that is no folder
  while (!rest.empty()) {
    if (++steps > limits.link_steps)
      throw ArchiveError(fmt::format(
          "archive link '{}' takes more than {} steps to follow; refused", shown(member),
          limits.link_steps));
    budget.spend();
    std::string step = std::move(rest.front());
    rest.pop_front();
    if (step == "..") {
      if (below_nothing || depth == 0) return false;
      here = Fd(::openat(here.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!here.ok()) return false;
      --depth;
      continue;
    }
    if (below_nothing) {
      ++depth;
      continue;
    }
    struct stat st {};
    if (::fstatat(here.get(), step.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return false;
      below_nothing = true;
    } else if (S_ISLNK(st.st_mode)) {
      auto text = read_link(here.get(), step);
      if (!text || text->empty() || text->starts_with("/") || ++links > kMaxLinksFollowed)
        return false;
      auto more = steps_of(*text);
      rest.insert(rest.begin(), more.begin(), more.end());
      continue;  // the link's target counts from the link's own folder, `here`
    } else if (S_ISDIR(st.st_mode)) {
      here = Fd(::openat(here.get(), step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!here.ok()) return false;
    } else {
      below_nothing = true;
    }
    ++depth;
  }
  return true;
}

struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;

// The archive file as libarchive reads it: each read looks at the stop request first, so
// neither a long decompression nor skipping a large member can hold a stop.
struct Source {
  Fd fd;
  std::vector<char> buffer = std::vector<char>(64 * 1024);
};

la_ssize_t read_source(archive* a, void* data, const void** block) {
  auto* source = static_cast<Source*>(data);
  if (stop_requested()) {
    archive_set_error(a, ECANCELED, "stopped by a stop request");
    return -1;
  }
  for (;;) {
    ssize_t n = ::read(source->fd.get(), source->buffer.data(), source->buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      archive_set_error(a, errno, "cannot read the archive: %s", std::strerror(errno));
      return -1;
    }
    *block = source->buffer.data();
    return n;
  }
}

la_int64_t skip_source(archive*, void* data, la_int64_t request) {
  auto* source = static_cast<Source*>(data);
  const off_t here = ::lseek(source->fd.get(), 0, SEEK_CUR);
  if (here < 0 || ::lseek(source->fd.get(), static_cast<off_t>(request), SEEK_CUR) < 0) return 0;
  return request;
}

la_int64_t seek_source(archive*, void* data, la_int64_t offset, int whence) {
  auto* source = static_cast<Source*>(data);
  const off_t at = ::lseek(source->fd.get(), static_cast<off_t>(offset), whence);
  return at < 0 ? ARCHIVE_FATAL : at;
}

Reader open_reader(const std::string& path, ArchiveKind kind, Source& source) {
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
  source.fd = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source.fd.ok())
    throw ArchiveError("cannot open archive " + path + ": " + std::strerror(errno));
  archive_read_set_callback_data(a, &source);
  archive_read_set_read_callback(a, read_source);
  archive_read_set_skip_callback(a, skip_source);
  archive_read_set_seek_callback(a, seek_source);
  if (archive_read_open1(a) != ARCHIVE_OK) {
    check_stop();
    throw ArchiveError(archive_error_string(a) ? archive_error_string(a) : "cannot open archive");
  }
  return reader;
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

// Keeps a tenth of the file system free while unpacking, and counts what was written.
class SpaceGuard {
 public:
  explicit SpaceGuard(int fd) : fd_(fd) {}

  // Throws before a write of `bytes` (and, when `entry`, a new inode) would leave less than the
  // kept share free.
  void before_write(std::size_t bytes, bool entry) {
    struct statvfs vfs {};
    if (::fstatvfs(fd_, &vfs) != 0) throw ArchiveError(std::string("cannot read free space: ") + std::strerror(errno));
    const double unit = static_cast<double>(vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize);
    const double total = static_cast<double>(vfs.f_blocks) * unit;
    const double free_after = static_cast<double>(vfs.f_bavail) * unit - static_cast<double>(bytes);
    const bool short_of_space = total > 0 && free_after < kUnpackKeepFree * total;
    const bool short_of_inodes = entry && vfs.f_files > 0 &&
                                 static_cast<double>(vfs.f_favail) - 1 <
                                     kUnpackKeepFree * static_cast<double>(vfs.f_files);
    if (short_of_space || short_of_inodes)
      throw ArchiveError(fmt::format(
          "unpacking stopped after {} bytes: the file system would have less than {:.0f} % of "
          "its {} free",
          written_, kUnpackKeepFree * 100, short_of_space ? "space" : "inodes"));
    written_ += bytes;
  }

 private:
  int fd_;
  std::uint64_t written_ = 0;
};

// The folder a walk holds open, moved to the next folder asked for by going up ("..", the
// parent of a real folder reached without links) and down from the names both share, or from
// the root when that is shorter: members of one folder come one after another, so most
// members cost no walk at all, and each costs the length of the way from the one before.
// Every folder is opened with O_NOFOLLOW, so no link, planted or not, is ever gone through.
class HeldFolder {
 public:
  // The folder of parts[0 .. count), made on the way when create (each one it makes is added
  // to made); -1 with errno set when a name on the way is a link, a file or cannot be made.
  // The descriptor is borrowed until the next call.
  int move_to(int root, const std::vector<std::string>& parts, size_t count, bool create,
              std::vector<Written>* made, Budget* budget) {
    // The names of the held folder, from the root down.
    std::vector<const PathNode*> held(depth_of(path_));
    for (const PathNode* n = path_.get(); n; n = n->parent.get()) held[n->depth - 1] = n;
    size_t shared = 0;
    if (fd_.ok())
      while (shared < held.size() && shared < count && held[shared]->name == parts[shared])
        ++shared;
    std::vector<std::string> names(parts.begin() + static_cast<long>(shared),
                                   parts.begin() + static_cast<long>(count));
    return walk(root, held.size() - shared, std::move(names), create, made, budget);
  }

  // The folder of path; -1 when it cannot be opened.
  int move_to(int root, const Path& path) {
    // Up from both ends to the folder they share.
    Path from = fd_.ok() ? path_ : nullptr;
    Path to = path;
    size_t up = 0;
    std::vector<std::string> down;
    while (depth_of(from) > depth_of(to)) from = from->parent, ++up;
    while (depth_of(to) > depth_of(from)) down.push_back(to->name), to = to->parent;
    while (from != to) {
      from = from->parent, ++up;
      down.push_back(to->name), to = to->parent;
    }
    std::reverse(down.begin(), down.end());
    return walk(root, fd_.ok() ? up : 0, std::move(down), false, nullptr, nullptr);
  }

  const Path& path() const { return path_; }

 private:
  // Goes `up` folders up from the held one and then down through names; from the root, for
  // the whole way, when that is fewer steps.
  int walk(int root, size_t up, std::vector<std::string> names, bool create,
           std::vector<Written>* made, Budget* budget) {
    const size_t keep = fd_.ok() ? depth_of(path_) - up : 0;
    Path at_path = path_;
    Fd at;
    if (fd_.ok() && up < keep) {
      at = std::move(fd_);
      for (size_t i = 0; i < up && at.ok(); ++i) {
        if (budget) budget->spend();
        at = Fd(::openat(at.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        at_path = at_path->parent;
      }
    } else {
      // From the root: the held folder's first `keep` names come first.
      std::vector<std::string> whole(keep);
      Path n = path_;
      for (size_t i = 0; i < up; ++i) n = n->parent;
      for (size_t i = keep; i > 0; --i, n = n->parent) whole[i - 1] = n->name;
      whole.insert(whole.end(), names.begin(), names.end());
      names = std::move(whole);
      at = Fd(::fcntl(root, F_DUPFD_CLOEXEC, 0));
      at_path = nullptr;
    }
    for (size_t i = 0; i < names.size() && at.ok(); ++i) {
      if (budget) budget->spend();
      const std::string& name = names[i];
      at_path = below(at_path, name);
      if (create) {
        if (::mkdirat(at.get(), name.c_str(), 0755) == 0) {
          if (made) made->push_back({at_path, true});
        } else if (errno != EEXIST) {
          at = Fd();
          break;
        }
      }
      at = Fd(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    const int error = errno;
    fd_ = std::move(at);
    if (!fd_.ok()) {
      path_ = nullptr;
      errno = error;
      return -1;
    }
    path_ = std::move(at_path);
    return fd_.get();
  }

  Fd fd_;
  Path path_;
};

class Unpacker {
 public:
  Unpacker(const std::string& archive_path, ArchiveKind kind, const std::string& folder,
           loggers::Logger& log, const UnpackLimits& limits)
      : archive_path_(archive_path), kind_(kind), log_(log), limits_(limits),
        budget_(limits.total_steps),
        root_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), space_(root_.get()) {
    if (!root_.ok())
      throw ArchiveError("cannot open folder " + folder + ": " + std::strerror(errno));
    folder_bytes_ = folder.size();
    while (folder_bytes_ > 1 && folder[folder_bytes_ - 1] == '/') --folder_bytes_;
  }

  UnpackResult run() {
    try {
      Reader reader = open_reader(archive_path_, kind_, source_);
      archive* a = reader.get();
      for (std::size_t entries = 0;; ++entries) {
        check_stop();
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) fail(a, "corrupt archive");
        if (entries >= limits_.entries)
          throw ArchiveError(
              fmt::format("the archive has more than {} members; refused", limits_.entries));
        member(a, entry);
      }
      if (result_.written == 0)
        throw ArchiveError("nothing was unpacked from " + archive_path_ +
                           (first_refusal_.empty() ? "" : ": " + first_refusal_));
    } catch (...) {
      remove_written();
      throw;
    }
    return result_;
  }

 private:
  // A read that failed: stopped by a stop request, or the archive is broken.
  [[noreturn]] static void fail(archive* a, const char* otherwise) {
    check_stop();
    throw ArchiveError(archive_error_string(a) ? archive_error_string(a) : otherwise);
  }

  void refuse(const std::string& why) {
    log_.error("{}", why);
    if (first_refusal_.empty()) first_refusal_ = why;
    ++result_.refused;
  }

  // The folder parts[0 .. count) below the root, opened without following links (made when
  // create); -1 with errno set when there is none. The descriptor is borrowed until the next
  // call.
  int folder(const std::vector<std::string>& parts, size_t count, bool create) {
    return held_.move_to(root_.get(), parts, count, create, create ? &written_ : nullptr,
                         &budget_);
  }

  // The parent folder's descriptor when the entry's name is free for a new entry: an earlier
  // file of that name goes; a link stays, and so does a folder (and the new entry is refused).
  // A link never replaces anything: whatever resolved through the old entry would change.
  bool clear_way(int parent, const std::string& name, const std::string& member, bool for_link) {
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
    if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode) || for_link) {
      refuse(fmt::format("Archive member '{}' would replace an existing {}; not written", member,
                         S_ISLNK(st.st_mode) ? "link" : S_ISDIR(st.st_mode) ? "folder" : "file"));
      return false;
    }
    ::unlinkat(parent, name.c_str(), 0);
    return true;
  }

  // Refuses the archive when the member's path, below the folder, would be longer than a path
  // may be: nothing could name it, and every tool after the unpacking would fail on it.
  void check_path_length(const std::string& member, const std::vector<std::string>& parts) {
    std::size_t bytes = folder_bytes_;
    for (const auto& part : parts) bytes += 1 + part.size();
    if (bytes > PATH_MAX - 1)
      throw ArchiveError(fmt::format(
          "archive member '{}' would have a path of {} bytes, more than the {} a path may have",
          shown(member), bytes, PATH_MAX - 1));
  }

  void member(archive* a, archive_entry* entry) {
    std::string member;
    if (kind_ == ArchiveKind::gz) {
      std::string base = archive_path_.substr(archive_path_.rfind('/') + 1);
      member = strip_archive_suffix(base);
    } else if (const char* p = archive_entry_pathname(entry)) {
      member = p;
    }
    auto parts = components(member);
    if (!parts) return refuse(fmt::format("Archive member '{}' would leave the folder; not written", shown(member)));
    if (parts->empty()) return;  // "./" itself
    check_path_length(member, *parts);
    const std::string& leaf = parts->back();

    const char* hardlink = archive_entry_hardlink(entry);
    mode_t type = archive_entry_filetype(entry);
    if (kind_ == ArchiveKind::gz) type = AE_IFREG;

    if (type == AE_IFDIR && !hardlink) {
      space_.before_write(0, true);
      if (folder(*parts, parts->size(), true) < 0)
        return refuse(fmt::format("Archive folder '{}' not written: {}", member, std::strerror(errno)));
      ++result_.written;
      return;
    }

    space_.before_write(0, true);
    const int parent = folder(*parts, parts->size() - 1, true);
    if (parent < 0)
      return refuse(fmt::format("Archive member '{}' not written: its folder is a link or no folder", member));

    if (hardlink) {
      auto target = components(hardlink);
      Fd target_parent;
      if (target && !target->empty())
        target_parent =
            open_folders(root_.get(), *target, target->size() - 1);
      for (size_t i = 0; target && i + 1 < target->size(); ++i) budget_.spend();
      struct stat st {};
      // A symbolic link under a second name would resolve from that name's folder.
      if (!target || target->empty() || !target_parent.ok() ||
          ::fstatat(target_parent.get(), target->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode))
        return refuse(fmt::format("Archive hard link '{}' to '{}' points outside or at no file; not written",
                                  member, shown(hardlink)));
      if (!clear_way(parent, leaf, member, false)) return;
      if (::linkat(target_parent.get(), target->back().c_str(), parent, leaf.c_str(), 0) != 0)
        return refuse(fmt::format("Archive hard link '{}' not written: {}", member, std::strerror(errno)));
      written_.push_back({below(held_.path(), leaf), false});
      ++result_.written;
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      const std::size_t target_bytes = target ? std::strlen(target) : 0;
      if (target_bytes > limits_.link_target_bytes)
        throw ArchiveError(fmt::format(
            "archive link '{}' has a target of {} bytes, more than {}; refused", shown(member),
            target_bytes, limits_.link_target_bytes));
      if (!target || !resolves_inside(parent, parts->size() - 1, target, limits_, budget_, member))
        return refuse(fmt::format("Archive link '{}' to '{}' points outside; not written", member,
                                  target ? target : ""));
      if (!clear_way(parent, leaf, member, true)) return;
      if (::symlinkat(target, parent, leaf.c_str()) != 0)
        return refuse(fmt::format("Archive link '{}' not written: {}", member, std::strerror(errno)));
      written_.push_back({below(held_.path(), leaf), false});
      ++result_.written;
    } else if (type == AE_IFREG) {
      mode_t mode = archive_entry_perm(entry) & 0777;
      if (kind_ == ArchiveKind::gz || mode == 0) mode = 0644;
      if (!clear_way(parent, leaf, member, false)) return;
      write_file(a, parent, leaf, mode | S_IRUSR | S_IWUSR);
      ++result_.written;
    } else {
      refuse(fmt::format("Archive member '{}' is no file, folder or link; not written", member));
    }
  }

  // Writes the current member's data into a new file below parent.
  void write_file(archive* a, int parent, const std::string& name, mode_t mode) {
    Fd out(::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    mode));
    if (!out.ok()) throw ArchiveError("cannot create " + name + ": " + std::strerror(errno));
    written_.push_back({below(held_.path(), name), false});
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      check_stop();
      la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) fail(a, "read error");
      space_.before_write(static_cast<std::size_t>(n), false);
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

  // Takes away, newest first, every file, link and folder this unpacking made. Not cut short by
  // a stop: its walks repeat those of the unpacking, which were bounded.
  void remove_written() {
    for (auto it = written_.rbegin(); it != written_.rend(); ++it) {
      const int parent = held_.move_to(root_.get(), it->path->parent);
      if (parent >= 0) ::unlinkat(parent, it->path->name.c_str(), it->folder ? AT_REMOVEDIR : 0);
    }
    written_.clear();
  }

  const std::string& archive_path_;
  ArchiveKind kind_;
  loggers::Logger& log_;
  UnpackLimits limits_;
  Budget budget_;
  Fd root_;
  std::size_t folder_bytes_ = 0;
  SpaceGuard space_;
  Source source_;
  UnpackResult result_;
  std::vector<Written> written_;
  std::string first_refusal_;
  HeldFolder held_;
};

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
                            const std::string& folder, loggers::Logger* log,
                            const UnpackLimits& limits) {
  return Unpacker(archive_path, kind, folder, log ? *log : loggers::deployment(), limits).run();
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

namespace {

// The parent folder of path below folder, opened without following links, and the leaf name;
// or why there is none.
std::optional<std::string> open_inside(const std::string& folder, const std::string& path,
                                       Fd& parent, std::string& leaf) {
  std::string base = folder;
  while (base.size() > 1 && base.ends_with("/")) base.pop_back();
  if (!path.starts_with(base + "/")) return "it is not inside " + base;
  auto parts = components(std::string_view(path).substr(base.size() + 1));
  if (!parts || parts->empty()) return "it is not inside " + base;
  Fd root(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.ok()) return "cannot open " + base + ": " + std::strerror(errno);
  parent = open_folders(root.get(), *parts, parts->size() - 1);
  if (!parent.ok()) return "a folder on its way is a link or missing";
  leaf = parts->back();
  return std::nullopt;
}

std::optional<std::string> regular_file_problem(int parent, const std::string& leaf) {
  struct stat st {};
  if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::string("it cannot be read: ") + std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return "it is a link";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> installer_file_problem(const std::string& folder,
                                                  const std::string& path) {
  Fd parent;
  std::string leaf;
  if (auto why = open_inside(folder, path, parent, leaf)) return why;
  return regular_file_problem(parent.get(), leaf);
}

void make_installer_executable(const std::string& folder, const std::string& path) {
  Fd parent;
  std::string leaf;
  auto why = open_inside(folder, path, parent, leaf);
  if (!why) why = regular_file_problem(parent.get(), leaf);
  Fd file;
  if (!why) {
    // O_NONBLOCK: a fifo put in the file's place between the two looks must not hang us.
    file = Fd(::openat(parent.get(), leaf.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.ok()) why = std::string("it cannot be opened: ") + std::strerror(errno);
  }
  struct stat st {};
  if (!why && (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)))
    why = "it is not a regular file";
  if (!why && ::fchmod(file.get(), (st.st_mode & 07777) | 0111) != 0)
    why = std::string("its mode cannot change: ") + std::strerror(errno);
  if (why) throw ArchiveError(path + " cannot be made executable: " + *why);
}

}  // namespace agent::foundation
