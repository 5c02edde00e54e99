/*
 * Keeps the CMDB store's Go runtime and pattern executor in place, and runs the executor on
 * pattern files. Each download goes into the store under a dot name. The runtime archive is
 * renamed to the name the answer gives and unpacked in a temporary folder before go/ is swapped
 * whole. The executor keeps its temporary name until its digest is accepted, then is renamed to
 * the fixed executor name. execute_cmdb uses installed_go_version and get_go_env to decide whether
 * update_go_runtime must run before verified_executor.
 */
#include "cmdb/cmdb_runtime.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "cmdb/cmdb_files.hpp"
#include "foundation/archives.hpp"
#include "foundation/process.hpp"
#include "foundation/rest_client.hpp"
#include "model/agent.hpp"

namespace agent::cmdb {
namespace fs = std::filesystem;
namespace rest = foundation::rest_client;

namespace {

// Every "go" is removed, not only a leading one. awk prints the third field of "go version
// go1.21.3 linux/amd64", and go1.21.3 becomes 1.21.3.
std::string remove_all_go(std::string text) {
  for (auto at = text.find("go"); at != std::string::npos; at = text.find("go", at))
    text.erase(at, 2);
  return files::trim(text);
}

// One "go version" probe; the bare version number or nothing.
std::optional<std::string> probe(const std::string& command, const foundation::ProcessOptions& options,
                                 foundation::loggers::Logger& log) {
  auto result = foundation::run_shell_result(command, options);
  if (!result) {
    log.error("Error while {} as {}.", command, result.reason());
    return std::nullopt;
  }
  // Output written before a time-out or a stop is dropped, so a partial line is never read as a
  // version.
  if (result->timed_out || result->stopped) {
    log.error("Error while {} as {}.", command,
              result->stopped ? "stopped with the agent" : "no answer within the time limit");
    return std::nullopt;
  }
  // Output that was only "go" becomes empty and gives nothing. Error text is logged only when
  // standard output was empty.
  if (!files::trim(result->out).empty()) {
    std::string version = remove_all_go(result->out);
    if (!version.empty()) return version;
  } else if (!result->err.empty()) {
    log.error("Error while {} as {}.", command, files::trim(result->err));
  }
  return std::nullopt;
}

// Links are followed and only a regular file passes. This is the check execute_pattern and
// installed_go_version make before running the file.
bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string make_temporary_folder(const std::string& store, const std::string& stem) {
  // mkdtemp fills the XXXXXX in the buffer, so the returned string is the created folder. The dot
  // prefix makes it a reserved name.
  std::string pattern = store + "/." + stem + "-XXXXXX";
  if (!::mkdtemp(pattern.data()))
    throw std::runtime_error("cannot create a folder in " + store + ": " + std::strerror(errno));
  return pattern;
}

std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  // This text is only for log lines. The executor itself runs from argv, with no shell in between.
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + foundation::shell_quote(a);
  return out;
}

}  // namespace

// "/opt/agent" and "/opt/agent/" both give "/opt/agent/cmdb". An empty home gives the relative
// path "cmdb".
std::string cmdb_store_path(const model::Agent& agent) {
  std::string home = agent.agenthome().value_or("");
  if (!home.empty() && home.back() != '/') home += '/';
  return home + "cmdb";
}

std::optional<Environment> get_go_env(const std::string& store) {
  try {
    Environment env;
    env.emplace_back("GOPATH", store + "/go");
    if (const char* path = std::getenv("PATH")) {
      std::string value = path;
      // The store's go/bin is appended only when PATH does not already name the store anywhere.
      // When the agent has no PATH, no PATH entry is set and the probe falls back to the stored
      // binary.
      if (value.find(store) == std::string::npos) value += ":" + store + "/go/bin";
      env.emplace_back("PATH", value);
    }
    // GOCACHE shares the GOPATH folder, so the whole Go tree and its cache stay under the 0700
    // store.
    env.emplace_back("GOCACHE", store + "/go");
    env.emplace_back("zntv_go_path", store + "/go/bin/go");
    return env;
  } catch (const std::exception& e) {
    foundation::loggers::cmdb().error("Error setting go environment: {}", e.what());
    return std::nullopt;
  }
}

std::optional<std::string> execute_pattern(const std::string& executor,
                                           const std::string& context_file,
                                           const std::string& pattern_file,
                                           const Environment& environment) {
  auto& log = foundation::loggers::cmdb();
  // A missing executor is logged and gives nothing, so execute_cmdb and service discovery skip
  // that pattern rather than fail the pass.
  if (!is_executable_file(executor)) {
    log.error("{} not found.", executor);
    return std::nullopt;
  }
  // The executor takes the pattern first and the context file second. It runs for at most 30
  // minutes (kExecutorTimeoutSeconds).
  const std::vector<std::string> argv{executor, pattern_file, context_file};
  foundation::ProcessOptions options;
  options.timeout_seconds = kExecutorTimeoutSeconds;
  options.environment = environment;
  auto result = foundation::run_argv_result(argv, options);
  const std::string command = joined(argv);
  if (!result) {
    log.error("Error while {} as {}.", command, result.reason());
    return std::nullopt;
  }
  if (result->timed_out || result->stopped) {
    // Whatever it printed before the limit or the stop is no result.
    log.error("Error while {} as {}.", command,
              result->stopped ? "stopped with the agent" : "no result within the time limit");
    return std::nullopt;
  }
  // Only standard output counts as a result. Output that is only on the error stream is logged and
  // gives nothing.
  if (!result->out.empty()) {
    log.info("Output of command {} = {}", command, result->out);
    return files::trim(result->out);
  }
  if (!result->err.empty()) log.error("Error while {} as {}.", command, result->err);
  return std::nullopt;
}

namespace runtime {

std::string platform_segments(const model::Agent& agent) {
  // Any platform other than "mac" maps to "unix", so "linux" with arch "x86_64" gives
  // "unix/x86_64". A missing arch leaves the segment empty.
  const std::string os = agent.osplatform().value_or("") == "mac" ? "mac" : "unix";
  return os + "/" + agent.arch().value_or("");
}

std::optional<std::string> installed_go_version(const std::string& store,
                                                const Environment& environment,
                                                foundation::loggers::Logger& log) {
  static const std::string kProbe = "go version | awk '{print $3}'";
  foundation::ProcessOptions with_env;
  with_env.timeout_seconds = kProbeTimeoutSeconds;
  with_env.environment = environment;
  // The first probe uses the pass environment, so a go found through PATH wins. The store's own
  // go/bin/go is tried directly after that.
  if (auto version = probe(kProbe, with_env, log)) {
    log.info("Go installed version {}.", *version);
    return version;
  }
  const std::string go = store + "/go/bin/go";
  if (!is_executable_file(go)) return std::nullopt;
  foundation::ProcessOptions plain;
  plain.timeout_seconds = kProbeTimeoutSeconds;
  // The path is quoted because the store path is placed inside a shell command.
  if (auto version = probe(foundation::shell_quote(go) + " version | awk '{print $3}'", plain, log)) {
    log.info("Go version at : {} is {}", go, *version);
    return version;
  }
  return std::nullopt;
}

bool unpack_runtime(const std::string& archive, const std::string& store,
                    foundation::loggers::Logger& log) {
  std::string folder;
  try {
    folder = make_temporary_folder(store, "go-unpack");
    log.info("Extracting file '{}' to dir {}.", archive, store);
    // The reader that unpacks downloads: members stay inside the folder, and it stops (and
    // removes what it wrote) before the file system runs short.
    bool ok = false;
    try {
      // Any ArchiveError is logged and makes ok false, so the existing go/ stays as it was.
      foundation::unpack_archive(archive, foundation::ArchiveKind::tar_gz, folder, &log);
      ok = true;
    } catch (const foundation::ArchiveError& e) {
      log.error("Error while unpacking {} as {}.", archive, e.what());
    }
    const std::string fresh = folder + "/go";
    // symlink_status makes a link named go count as missing, so only a real folder from the
    // archive is moved into place.
    if (ok && !fs::is_directory(fs::symlink_status(fresh))) {
      log.error("Error while unpacking {} as {}.", archive, "the archive holds no go/ folder");
      ok = false;
    }
    if (ok) {
      // The old tree moves into the temporary folder and goes with it; a failed swap puts it
      // back, so go/ is always one whole version.
      const std::string current = store + "/go";
      const std::string previous = folder + "/previous";
      std::error_code ec;
      const bool had_tree = fs::exists(fs::symlink_status(current));
      // This rename throws on failure. At that point the fresh tree has not moved, and the outer
      // catch removes the temporary folder.
      if (had_tree) fs::rename(current, previous);
      fs::rename(fresh, current, ec);
      if (ec) {
        // The rename back restores the old tree before the throw, so the store never lacks go/
        // while an old one existed.
        if (had_tree) fs::rename(previous, current);
        throw std::runtime_error("cannot move the new runtime into place: " + ec.message());
      }
    }
    // Removing the temporary folder also deletes the previous tree that was moved into it.
    fs::remove_all(folder);
    return ok;
  } catch (const std::exception& e) {
    log.error("Error while executing cmdb task as {}.", e.what());
    std::error_code ec;
    if (!folder.empty()) fs::remove_all(folder, ec);
    return false;
  }
}

namespace {

// Both names start with a dot, so is_reserved_name refuses an answer that would rename a download
// onto one of them.
constexpr char kRuntimeDownload[] = ".go-runtime-download";
constexpr char kExecutorDownload[] = ".executor-download";

// A download into the store under a temporary name, with the file name its answer gives.
struct Download {
  std::string path;
  std::string name;
};

enum class What { runtime, executor };

std::optional<Download> download(model::Agent& agent, What what, foundation::loggers::Logger& log,
                                 const std::string& store) {
  const bool runtime = what == What::runtime;
  const std::string url = std::string(runtime ? "/discovery/download/go-runtime/"
                                              : "/discovery/download/pattern-executor/") +
                          platform_segments(agent);
  // A missing file means the server gave no file, and only that is logged. The caller decides
  // whether to throw or return nothing.
  auto file = rest::download_to_file(agent, url, store, runtime ? kRuntimeDownload : kExecutorDownload);
  if (!file) {
    if (runtime)
      log.error("Error while getting latest go runtime as {}.", "no file from the server");
    else
      log.error("Error while getting latest executor as {}.", "no file from the server");
    return std::nullopt;
  }
  if (runtime)
    log.info("go runtime response from server found.");
  else
    log.info("download executor response from server found.");
  auto name = files::response_file_name(file->headers, log);
  // An answer that names no file is deleted at once, so a nameless temporary file is never left in
  // the store.
  if (!name) {
    ::unlink(file->path.c_str());
    return std::nullopt;
  }
  return Download{file->path, *name};
}

}  // namespace

void update_go_runtime(model::Agent& agent, const std::string& store,
                       foundation::loggers::Logger& log) {
  // The runtime comes without a checksum; it arrives over the verified TLS connection.
  auto file = download(agent, What::runtime, log, store);
  // Each failure here throws, and execute_cmdb's catch ends the pass.
  if (!file) throw std::runtime_error("no go runtime archive");
  // The name already has its folder parts removed. This check also stops it from replacing the
  // executor, go/ or the context files.
  if (files::is_reserved_name(file->name)) {
    ::unlink(file->path.c_str());
    throw std::runtime_error("the go runtime answer names the store's own entry " + file->name);
  }
  log.info("go runtime filename : {}.", file->name);
  const std::string archive = store + "/" + file->name;
  // rename replaces an earlier archive with the same name in one step.
  if (::rename(file->path.c_str(), archive.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    ::unlink(file->path.c_str());
    throw std::runtime_error("cannot store " + archive + ": " + reason);
  }
  log.info("file saved {}", archive);
  // unpack_runtime logs its own failures and leaves the previous go/ in place. The caller then
  // probes the version again from the new environment.
  unpack_runtime(archive, store, log);
}

std::optional<std::string> verified_executor(model::Agent& agent, const std::string& store,
                                             const std::optional<std::string>& checksum,
                                             foundation::loggers::Logger& log) {
  const std::string path = store + "/" + kExecutorName;
  // Without the server's details nothing names the current build: fetch it again each pass.
  if (checksum && fs::exists(fs::symlink_status(path))) {
    if (auto digest = files::sha256_file(path, log)) {
      log.info("SHA256 of existing file : {}.", *digest);
      log.info("SHA256 of file from server: {}.", *checksum);
      if (files::same_digest(*digest, *checksum)) {
        ::chmod(path.c_str(), 0755);
        return path;
      }
    }
  }
  // The download keeps its temporary name until its digest matches.
  auto file = download(agent, What::executor, log, store);
  if (!file) return std::nullopt;
  log.info("filename : {}.", file->name);
  auto digest = files::sha256_file(file->path, log);
  // Without details the download is accepted after a warning. execute_cmdb has already required an
  // https server URL in that case.
  if (!checksum) {
    // It came from the management server over verified TLS, like the commands the agent runs.
    log.warning("The executor {} was not checksummed: the server sent no version details "
                "(SHA256 {}).",
                file->name, digest.value_or(""));
  } else if (!digest || !files::same_digest(*digest, *checksum)) {
    // An unreadable digest is handled like a mismatch: the temporary file is deleted and nothing
    // runs.
    log.error(
        "SHA256 {} of the downloaded executor differs from the server's checksum {}; it is not "
        "run.",
        digest.value_or(""), *checksum);
    ::unlink(file->path.c_str());
    return std::nullopt;
  }
  // The mode is set before the rename, so the fixed name never points to a file that cannot run.
  // The rename replaces the old executor in one step.
  if (::chmod(file->path.c_str(), 0755) != 0 || ::rename(file->path.c_str(), path.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    ::unlink(file->path.c_str());
    throw std::runtime_error("cannot put the executor in place: " + reason);
  }
  log.info("file saved {}", path);
  return path;
}

}  // namespace runtime
}  // namespace agent::cmdb
