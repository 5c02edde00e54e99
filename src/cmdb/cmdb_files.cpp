/*
 * Helpers for the CMDB store's files: the private folder, whole-file writes, a file name taken
 * from a download answer's header, file digests, and reading the executor's output. The functions
 * keep no shared state. Callers run ensure_store before writing into the store, and compare a
 * sha256_file result with a server checksum through same_digest.
 */
#include "cmdb/cmdb_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <utility>

#include "cmdb/cmdb.hpp"
#include "foundation/ascii.hpp"
#include "foundation/file_digest.hpp"
#include "foundation/files.hpp"

namespace agent::cmdb::files {
namespace fs = std::filesystem;

namespace {

// errno is read while the error is built, so this must be called right after the system call that
// failed, before any other call can change it.
std::runtime_error system_error(const std::string& what, const std::string& path) {
  return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

void ensure_store(const std::string& store) {
  if (::mkdir(store.c_str(), 0700) != 0 && errno != EEXIST)
    throw system_error("cannot create", store);
  // lstat does not follow links, so a symbolic link that points to a folder is refused as "not a
  // folder" and is not used as the store.
  struct stat info {};
  if (::lstat(store.c_str(), &info) != 0) throw system_error("cannot read", store);
  if (!S_ISDIR(info.st_mode)) throw std::runtime_error(store + " is not a folder");
  // The mask keeps the permission bits plus setuid, setgid and sticky, so any of these extra bits
  // also leads to a chmod. An existing 0700 folder is left alone.
  if ((info.st_mode & 07777) != 0700 && ::chmod(store.c_str(), 0700) != 0)
    throw system_error("cannot restrict", store);
}

void write_private_file(const std::string& path, std::string_view bytes) {
  foundation::write_file_atomically(path, bytes, 0600);
}

std::optional<std::string> response_file_name(const foundation::rest_client::Headers& headers,
                                              foundation::loggers::Logger& log) {
  auto found = headers.find("Content-Disposition");
  std::optional<std::string> header;
  if (found != headers.end()) header = found->second;
  if (!header) {
    log.info("Content-Disposition header not found");
    return std::nullopt;
  }
  log.info("Content-Disposition header: {}", *header);
  const std::string key = "filename=\"";
  auto start = header->find(key);
  if (start == std::string::npos) return std::nullopt;
  start += key.size();
  auto end = header->find('"', start);
  // With no closing quote the rest of the header is taken. For example, attachment;
  // filename="x/go.tar.gz" gives x/go.tar.gz here and go.tar.gz after the next step.
  std::string name = header->substr(start, end == std::string::npos ? std::string::npos : end - start);
  // Folder parts in front of the name are dropped: the file stays inside the store.
  if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) name = name.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

bool is_reserved_name(std::string_view name) {
  // The leading-dot test also covers the dot-named download files and the mkdtemp folders, so a
  // download can never be renamed onto an unfinished file.
  return name.starts_with(".") || name == kExecutorName || name == "go" ||
         name == "context.json" || name == "SerContext.json";
}

std::optional<std::string> sha256_file(const std::string& path, foundation::loggers::Logger& log) {
  auto digest = foundation::sha256_file_hex(path);
  if (digest) return *std::move(digest);
  using Kind = foundation::DigestFailure::Kind;
  switch (digest.reason().kind) {
    case Kind::open:
      log.error("The file {} was not found.", path);
      break;
    case Kind::digest:
      log.error("An error occurred while reading the file {} as {}.", path, "no SHA-256 digest");
      break;
    case Kind::read:
      log.error("An error occurred while reading the file {}.", path);
      break;
  }
  return std::nullopt;
}

bool same_digest(std::string_view a, std::string_view b) {
  // An empty first digest never matches, so a digest that came back empty cannot be accepted by
  // chance.
  return !a.empty() && foundation::ascii::iequals(a, b);
}

std::string trim(std::string_view text) {
  return foundation::ascii::trim(text);
}

std::string result_after_marker(const std::string& output) {
  static const std::string marker = "Response =>";
  // rfind takes the last marker. For output "a Response => b\nResponse => {\"x\":1}" the result is
  // {"x":1}, so an earlier marker in the log text is skipped.
  auto at = output.rfind(marker);
  if (at == std::string::npos) throw std::runtime_error("executor output has no 'Response =>'");
  return trim(std::string_view(output).substr(at + marker.size()));
}

// An empty id is refused. Only ASCII letters, digits, "_" and "-" pass, so no id can make a path
// separator or a dot name.
bool valid_task_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  // Gives "[]" for an empty list and ['a', 'b'] for two items. The items are not escaped, so the
  // text is for logs only.
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", '" : "'") + items[i] + "'";
  return out + "]";
}

std::string base_name(const std::string& path) {
  // A path with no "/" comes back whole, and a path ending in "/" gives an empty name.
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace agent::cmdb::files
