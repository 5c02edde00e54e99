#include "foundation/process_names.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "foundation/ascii.hpp"
#include "foundation/constants.hpp"
#include "foundation/paths.hpp"

namespace agent::foundation {
namespace {

using foundation::ascii::lower;

// A process that ends while its files are read fails the read (ESRCH): that process is
// skipped, the walk goes on. Only the head of a long command line is needed.
std::optional<std::string> read_whole(const std::string& path) {
  constexpr std::size_t kMaxBytes = 64 * 1024;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  bool failed = false;
  while (text.size() < kMaxBytes) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failed = true;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (failed) return std::nullopt;
  return text;
}

// The kernel keeps only 15 characters of a process name, so a full-length name is completed
// from the command line when that agrees.
std::optional<std::string> process_name(const std::string& proc_dir) {
  auto comm = read_whole(proc_dir + "/comm");
  if (!comm) return std::nullopt;
  if (!comm->empty() && comm->back() == '\n') comm->pop_back();
  if (comm->size() == 15) {
    auto cmdline = read_whole(proc_dir + "/cmdline");
    if (cmdline && !cmdline->empty()) {
      std::string first = cmdline->substr(0, cmdline->find('\0'));
      const size_t slash = first.rfind('/');
      std::string base = first.substr(slash == std::string::npos ? 0 : slash + 1);
      if (base.size() > comm->size() && base.compare(0, comm->size(), *comm) == 0) *comm = base;
    }
  }
  return comm;
}

}  // namespace

std::vector<std::string> running_process_names() {
  std::vector<std::string> names;
  std::string proc = system_path("/proc");
  DIR* dir = ::opendir(proc.c_str());
  if (!dir) return names;
  if (proc.back() != '/') proc += '/';
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view id = entry->d_name;
    if (id.empty() || id.find_first_not_of("0123456789") != std::string_view::npos) continue;
    if (auto name = process_name(proc + std::string(id))) names.push_back(lower(*name));
  }
  ::closedir(dir);
  return names;
}

void snapshot_running_apps() {
  auto names = running_process_names();
  auto& apps = constants::currently_running_apps;
  apps.insert(apps.end(), names.begin(), names.end());
}

}  // namespace agent::foundation
