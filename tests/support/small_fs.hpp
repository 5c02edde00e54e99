#pragma once
// A small file system for tests that fill one: a tmpfs mounted in a private mount namespace of
// the test process, a watch on its least free space, and an archive that expands far beyond it.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace agent::testing {

// Mounts a tmpfs of `bytes` over the folder `where` (made when missing) after moving this
// process into a mount namespace of its own; unmounts it on destruction. why() is non-empty
// when that is not permitted here.
class SmallTmpfs {
 public:
  SmallTmpfs(const std::string& where, std::uint64_t bytes);
  ~SmallTmpfs();
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  const std::string& why() const { return why_; }

 private:
  std::string where_;
  std::string why_;
  bool mounted_ = false;
};

struct FreeSpace {
  std::uint64_t total = 0;      // bytes
  std::uint64_t least_free = 0; // bytes, the lowest seen
  double least_share() const { return total ? double(least_free) / double(total) : 0; }
};

// Polls the free space of the file system holding path from a thread, every 200 µs, until
// stop().
class FreeSpaceWatch {
 public:
  explicit FreeSpaceWatch(const std::string& path);
  ~FreeSpaceWatch();
  FreeSpace stop();

 private:
  void sample();
  std::string path_;
  std::atomic<bool> stop_{false};
  FreeSpace seen_;
  std::thread thread_;
};

// Writes a gzip-compressed tar at path: a small file "keep.txt", the folder of member when it
// has one, and then member holding `bytes` of zeros. With raw, a plain .gz of the zeros.
void write_zero_bomb(const std::string& path, const std::string& member, std::uint64_t bytes,
                     bool raw = false);

// Writes a tar at path (gzip-compressed with gzip) that costs an unpacker which judges links by
// re-walking folders from the top dearly: the folder "x/x/.../x" (depth + 1 levels), and
// `links` symbolic links "l0", "l1", ... at depth levels, each pointing at "x/../" repeated
// `repeats` times. With prefix, every member's path starts with it.
void write_deep_link_archive(const std::string& path, int links, int depth, int repeats,
                             bool gzip = false, const std::string& prefix = "");

}  // namespace agent::testing
