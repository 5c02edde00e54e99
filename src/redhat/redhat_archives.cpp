// The archives of the repository sync (repository metadata, certificates) and the key digest.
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

#include "discovery/discovery_utils.hpp"
#include "foundation/config.hpp"
#include "foundation/db_helper/db_service.hpp"
#include "foundation/loggers.hpp"
#include "foundation/paths.hpp"
#include "foundation/rest_client.hpp"
#include "foundation/file_digest.hpp"
#include "foundation/files.hpp"
#include "redhat/redhat_repo_service.hpp"

namespace agent::redhat {
namespace {

namespace fs = std::filesystem;
namespace loggers = foundation::loggers;

constexpr char kRepodataZip[] = "repodata.zip";

struct ArchiveCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// A zip archive written to a temporary file beside its final name and renamed when complete.
class ZipWriter {
 public:
  ZipWriter(std::string target, mode_t mode) : file_(std::move(target)), mode_(mode) {
    archive_.reset(archive_write_new());
    if (!archive_ || archive_write_set_format_zip(archive_.get()) != ARCHIVE_OK ||
        archive_write_zip_set_compression_deflate(archive_.get()) != ARCHIVE_OK ||
        archive_write_open_fd(archive_.get(), file_.fd()) != ARCHIVE_OK)
      fail(archive_text());
  }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Adds the file at path under the archive name entry_name.
  void add_file(const std::string& path, const std::string& entry_name) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(fmt::format("cannot open {}", path));
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) fail(fmt::format("cannot read {}: {}", path, ec.message()));
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), entry_name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
    if (archive_write_header(archive_.get(), entry.get()) != ARCHIVE_OK) fail(archive_text());
    char block[1 << 16];
    while (in.read(block, sizeof block) || in.gcount() > 0) {
      if (archive_write_data(archive_.get(), block, static_cast<size_t>(in.gcount())) < 0)
        fail(archive_text());
    }
    if (in.bad()) fail(fmt::format("cannot read {}", path));
  }

  void finish() {
    if (archive_write_close(archive_.get()) != ARCHIVE_OK) fail(archive_text());
    archive_.reset();
    file_.commit(mode_);
  }

 private:
  std::string archive_text() const {
    const char* text = archive_ ? archive_error_string(archive_.get()) : nullptr;
    return text ? text : "archive error";
  }
  [[noreturn]] void fail(const std::string& why) {
    throw std::runtime_error(fmt::format("cannot write {}: {}", file_.target(), why));
  }

  foundation::TemporaryFile file_;
  mode_t mode_;
  // Declared last: freed first, while the file is still open.
  std::unique_ptr<archive, ArchiveCloser> archive_;
};

bool skipped_file(const std::string& name) {
  // The archive, and a temporary one left by an interrupted run.
  return name.starts_with(kRepodataZip) || name.starts_with(std::string(".") + kRepodataZip) ||
         name.ends_with("other.xml.gz");
}

// An absolute path named by the subscription file, under the system root.
std::string subscription_path(const std::string& value) {
  return value.starts_with("/") ? foundation::system_path(value) : value;
}

}  // namespace

void zip_repodata_folder(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code ec;
  fs::recursive_directory_iterator walk(folder, fs::directory_options::none, ec);
  if (ec) throw std::runtime_error(fmt::format("cannot read {}: {}", folder, ec.message()));
  for (auto it = fs::begin(walk); it != fs::end(walk); it.increment(ec)) {
    if (ec) throw std::runtime_error(fmt::format("cannot read {}: {}", folder, ec.message()));
    const std::string name = it->path().filename().string();
    const auto status = it->symlink_status(ec);
    if (fs::is_directory(status)) {
      if (name == "gen" || name == "packages") it.disable_recursion_pending();
      continue;
    }
    // Links are left out: an archive for the server holds the folder's own files only.
    if (!fs::is_regular_file(status) || skipped_file(name)) continue;
    files.push_back(fs::relative(it->path(), folder).string());
  }
  std::sort(files.begin(), files.end());
  ZipWriter zip(folder + "/" + kRepodataZip, 0644);
  for (const auto& relative : files) zip.add_file(folder + "/" + relative, relative);
  zip.finish();
}

CacheRoot cache_root(model::Agent& context) {
  const std::string version = discovery::get_os_version(context).value_or("");
  CacheRoot root;
  if (version.starts_with("7")) {
    root.version7 = true;
    root.path = foundation::system_path("/var/cache/yum/x86_64/7Server");
    std::error_code ec;
    if (!fs::is_directory(root.path, ec))
      root.path = foundation::system_path("/var/cache/yum/x86_64/7Workstation");
  } else {
    root.path = foundation::system_path("/var/cache/dnf");
  }
  return root;
}

void zip_push_repodata_to_server(model::Agent& context) {
  const CacheRoot root = cache_root(context);
  std::vector<std::string> wanted;
  if (auto blocks = foundation::db_service::get_all_repo_blocks()) {
    for (const auto& block : *blocks) {
      std::string id = block.reponame.value_or("");
      const size_t begin = id.find_first_not_of("[]");
      id = begin == std::string::npos ? "" : id.substr(begin, id.find_last_not_of("[]") - begin + 1);
      if (!id.empty()) wanted.push_back(id);
    }
  }
  std::error_code ec;
  fs::directory_iterator entries(root.path, ec);
  if (ec) throw std::runtime_error(fmt::format("cannot read the cache root {}: {}", root.path, ec.message()));
  std::vector<fs::path> folders;
  for (const auto& entry : entries)
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) folders.push_back(entry.path());
  std::sort(folders.begin(), folders.end());
  for (const auto& folder : folders) {
    const std::string name = folder.filename().string();
    std::string id = name;
    if (!root.version7) {
      // The package manager names its cache folders <repository id>-<digest>.
      const size_t dash = name.rfind('-');
      if (dash == std::string::npos) continue;
      id = name.substr(0, dash);
    }
    if (std::find(wanted.begin(), wanted.end(), id) == wanted.end()) continue;
    zip_repodata_folder(folder.string());
    auto block = foundation::db_service::get_repo_block_by_name("[" + id + "]");
    if (!block) continue;
    loggers::patch().info("Sending {} repodata to server", id);
    const std::string server_path =
        block->folderpath.value_or("") + (root.version7 ? "/repodata" : "");
    foundation::rest_client::send_file_to_server(context, server_path,
                                                 folder.string() + "/" + kRepodataZip);
  }
}

void send_crts(model::Agent& context) {
  const std::string home = foundation::agent_home(context);
  const std::string certs = home + "certs";
  if (::mkdir(certs.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error(fmt::format("cannot create {}: {}", certs, std::strerror(errno)));
  const std::pair<const char*, const char*> copies[] = {
      {"sslcacert", "cacert.pem"}, {"sslclientkey", "key.pem"}, {"sslclientcert", "cert.pem"}};
  for (const auto& [key, file] : copies) {
    auto source = get_value_from_repo(key);
    if (!source) throw std::runtime_error(fmt::format("{} not found in redhat.repo", key));
    // The client key is a secret; the copies are the agent user's alone from their creation.
    foundation::write_file_atomically(certs + "/" + file,
                                 foundation::read_whole_file(subscription_path(*source)), 0600);
  }
  zipcertfile(context);
  foundation::rest_client::upload_certs_to_server(context, home + "certs.zip");
}

void zipcertfile(model::Agent& context) {
  const std::string home = foundation::agent_home(context);
  const std::string certs = home + "certs";
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(certs, ec))
    if (entry.is_regular_file(ec) && !entry.is_symlink(ec))
      names.push_back(entry.path().filename().string());
  if (ec) throw std::runtime_error(fmt::format("cannot read {}: {}", certs, ec.message()));
  std::sort(names.begin(), names.end());
  ZipWriter zip(home + "certs.zip", 0600);
  for (const auto& name : names) zip.add_file(certs + "/" + name, name);
  zip.finish();
}

std::optional<std::string> compute_file_hash(const std::string& filepath) {
  auto digest = foundation::sha256_file_hex(filepath);
  if (digest) return *std::move(digest);
  loggers::patch().error("Error computing hash for {}: {}", filepath, digest.reason().text);
  return std::nullopt;
}

}  // namespace agent::redhat
