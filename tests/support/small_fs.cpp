/*
 * Sets up tests that fill a small file system. SmallTmpfs moves the process into its own mount
 * namespace and mounts a tmpfs there. Each failed step is noted in why_ and leaves mounted_ false,
 * so the destructor unmounts only what was mounted. FreeSpaceWatch keeps the lowest statvfs
 * free-byte count it sees, sampling on its own thread until stop(). The two writers build gzip or
 * plain tar archives with libarchive, one entry at a time.
 */
#include "support/small_fs.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace agent::testing {

SmallTmpfs::SmallTmpfs(const std::string& where, std::uint64_t bytes) : where_(where) {
  std::filesystem::create_directories(where);
  if (::unshare(CLONE_NEWNS) != 0) {
    why_ = std::string("unshare(CLONE_NEWNS) not permitted: ") + std::strerror(errno);
    return;
  }
  // Making every mount private stops the tmpfs, and its later unmount, from spreading back to the
  // namespace the process came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why_ = "cannot make the mounts private";
    return;
  }
  const std::string options = "size=" + std::to_string(bytes);
  if (::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallTmpfs::~SmallTmpfs() {
  // MNT_DETACH unmounts even while files on the tmpfs are still open.
  if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
}

FreeSpaceWatch::FreeSpaceWatch(const std::string& path) : path_(path) {
  // Sampling once here gives seen_ a value even when stop() follows at once.
  sample();
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      sample();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
}

FreeSpaceWatch::~FreeSpaceWatch() {
  // After an explicit stop() the thread is no longer joinable, so it is not joined twice.
  if (thread_.joinable()) stop();
}

void FreeSpaceWatch::sample() {
  struct statvfs vfs {};
  if (::statvfs(path_.c_str(), &vfs) != 0) return;
  // Counts are in f_frsize units, falling back to f_bsize when that is 0. For example, 1000
  // available blocks of 4096 bytes give 4,096,000 free bytes.
  const std::uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  const std::uint64_t free = std::uint64_t(vfs.f_bavail) * unit;
  seen_.total = std::uint64_t(vfs.f_blocks) * unit;
  // A least_free of 0 means no sample has been kept yet.
  if (seen_.least_free == 0 || free < seen_.least_free) seen_.least_free = free;
}

FreeSpace FreeSpaceWatch::stop() {
  stop_ = true;
  thread_.join();
  // The last sample covers anything written just before stop().
  sample();
  return seen_;
}

void write_zero_bomb(const std::string& path, const std::string& member, std::uint64_t bytes,
                     bool raw) {
  archive* a = archive_write_new();
  if (raw) {
    archive_write_set_format_raw(a);
  } else {
    archive_write_set_format_pax_restricted(a);
  }
  archive_write_add_filter_gzip(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a));
  auto add = [&](const std::string& name, std::uint64_t size, const char* fill, bool folder) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, folder ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, folder ? 0755 : 0644);
    if (!folder) archive_entry_set_size(e, static_cast<la_int64_t>(size));
    if (archive_write_header(a, e) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    std::vector<char> chunk(1 << 20, 0);
    // With fill, the chunk becomes exactly that text. "kept\n" makes a 5-byte chunk, written once
    // for size 5. Without fill, a 3 MiB member goes out as three 1 MiB blocks of zeros.
    if (fill) chunk.assign(fill, fill + std::strlen(fill));
    for (std::uint64_t left = size; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      archive_write_data(a, chunk.data(), n);
      left -= n;
    }
    archive_entry_free(e);
  };
  // The raw format holds a single stream, so the extra entries exist only in the tar.
  if (!raw) {
    add("keep.txt", 5, "kept\n", false);
    auto slash = member.rfind('/');
    // For "a/b/big", one folder entry "a/b/" is added.
    if (slash != std::string::npos) add(member.substr(0, slash + 1), 0, nullptr, true);
  }
  add(member, bytes, nullptr, false);
  archive_write_close(a);
  archive_write_free(a);
}

void write_deep_link_archive(const std::string& path, int links, int depth, int repeats,
                             bool gzip, const std::string& prefix) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (gzip) archive_write_add_filter_gzip(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a));
  // With depth 2 and repeats 3, the folder is "x/x/" and each link target is "x/../x/../x/../".
  std::string folder = prefix;
  for (int i = 0; i < depth; ++i) folder += "x/";
  std::string target;
  for (int i = 0; i < repeats; ++i) target += "x/../";
  auto add = [&](const std::string& name, bool is_folder, const std::string& link_to) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, is_folder ? AE_IFDIR : AE_IFLNK);
    archive_entry_set_perm(e, 0755);
    // Link entries carry no data, so nothing is written after their headers.
    if (!is_folder) archive_entry_set_symlink(e, link_to.c_str());
    if (archive_write_header(a, e) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    archive_entry_free(e);
  };
  add(folder + "x/", true, "");
  for (int i = 0; i < links; ++i) add(folder + "l" + std::to_string(i), false, target);
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace agent::testing
