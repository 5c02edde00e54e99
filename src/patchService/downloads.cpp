// Downloads of patch and package files, with the per-file verdicts of a patch.
#include "patchService/downloads.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "discovery/discovery_utils.hpp"
#include "discovery/platform_groups.hpp"
#include "foundation/archives.hpp"
#include "foundation/ascii.hpp"
#include "foundation/config.hpp"
#include "foundation/json_text.hpp"
#include "foundation/loggers.hpp"
#include "foundation/process.hpp"
#include "foundation/rest_client.hpp"
#include "foundation/rest_client_fetch.hpp"
#include "foundation/rest_client_urls.hpp"
#include "foundation/utf8.hpp"
#include "model/agent.hpp"
#include "patchService/Deployment.hpp"
#include "patchService/patch_service.hpp"

namespace agent::patchService {
namespace {

namespace c = foundation::constants;
namespace fs = std::filesystem;
using foundation::json;
using foundation::loggers::deployment;
using foundation::loggers::error;
using foundation::ArchiveError;
using foundation::ArchiveKind;
using foundation::unpack_archive;

// Bound on each rpm run below; a run that passes it counts as unfinished, and the query throws.
constexpr double kRpmQueryTimeoutSeconds = 120;


using discovery::is_mac;
using discovery::is_package_info_platform;

std::string json_text(const json& value) {
  return foundation::to_json_text(value);
}

// A JSON-text column as its value: stored text is parsed, a value already parsed is kept.
json column_value(const model::JsonText& column) {
  // An absent column gives JSON null, so callers then find neither a list nor a map.
  if (!column) return json(nullptr);
  if (column->is_string()) return foundation::parse_json(column->get_ref<const std::string&>());
  return *column;
}

// Value of one hexadecimal digit in either case, or -1 for any other character; percent_decode
// then copies a malformed escape as it stands.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns each "%XY" with two hex digits into the byte XY, so "My%20File" becomes "My File". A
// "%zz", or a "%" among the last two characters, is copied literally. A decoded "%2F" becomes a
// real slash, so it also splits the path for last_component.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_digit(text[i + 1]);
      int lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Standard alphabet, padding optional at the end; anything else is refused.
std::string reference_base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // Once the padding is stripped, a length of 1 modulo 4 leaves six lone bits that make no byte;
  // lengths of 2 and 3 modulo 4 give one and two bytes. An '=' left inside the text is refused
  // below as a character outside the alphabet.
  if (text.size() % 4 == 1) throw std::invalid_argument("Incorrect padding");
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char ch : text) {
    int v = value(ch);
    if (v < 0) throw std::invalid_argument("Invalid base64-encoded string");
    // Each character adds six bits, and a byte goes out once eight are held, with the leftover
    // bits staying low in buffer. For "QQ": Q is 16, so twelve bits are held; bits drops to 4 and
    // (1040 >> 4) & 0xFF is 65, "A". The last four bits are dropped.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

// Marker of an encoded path inside a reference; only a marker found after the first character
// counts, both in file_path_of and in get_ascii_filename.
constexpr std::string_view kFilePath = "filePath=";

// The file path a reference names: the decoded filePath value, or the reference up to its
// query; percent-decoded.
std::string file_path_of(const std::string& reference) {
  auto at = reference.find(kFilePath);
  // Everything after the marker, up to the end of the reference, is taken as base64. The decoded
  // text must be UTF-8 before it is percent-decoded.
  if (at != std::string::npos && at != 0) {
    std::string decoded = reference_base64_decode(std::string_view(reference).substr(at + kFilePath.size()));
    if (!foundation::utf8::valid(decoded)) throw std::invalid_argument("filePath is not UTF-8 text");
    return percent_decode(decoded);
  }
  std::string_view path = reference;
  // Without a marker, the query and fragment are cut off first, so "a/b.rpm?x=1#y" gives
  // "a/b.rpm".
  path = path.substr(0, path.find_first_of("?#"));
  return percent_decode(path);
}

std::string last_component(const std::string& path) {
  auto slash = path.rfind('/');
  // With no slash, the whole path is the name.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file set as a list, from its stored text or its list form.
json file_set(const model::Deployment& row) {
  json value = column_value(row.file_install_result);
  // Anything other than a list, a missing column included, starts an empty set.
  return value.is_array() ? value : json::array();
}

// Appends [path, 0] to the row's file set. A named path already first in some entry is not added
// twice, while each unnamed (failed) file adds its own [null, 0]. The whole set is written back,
// so the column holds the parsed form afterwards.
void add_file_entry(model::Deployment& row, const std::optional<std::string>& path) {
  json set = file_set(row);
  if (path) {
    for (const auto& entry : set)
      if (entry.is_array() && !entry.empty() && entry[0] == *path) return;  // listed already
  }
  set.push_back(json::array({path ? json(*path) : json(nullptr), 0}));
  row.file_install_result = std::move(set);
}

// A real folder at path, made when missing. Whatever else stands at its name (a link, to /etc
// say, or a file) is removed first: a folder taken through a link would have the downloads
// written, as root, wherever it points.
void real_folder(const std::string& path) {
  // symlink_status looks at the name itself and not at a link's target, so a link to a folder is
  // seen as a link and removed rather than accepted.
  std::error_code ec;
  const auto type = fs::symlink_status(path, ec).type();
  if (type == fs::file_type::directory) return;
  if (type != fs::file_type::not_found) {
    error().error("Removing what stands at the folder {}: it is no folder", path);
    fs::remove(path, ec);
    if (ec) throw std::runtime_error("cannot remove " + path + ": " + ec.message());
  }
  // Success is judged by a second look that does not follow links: only a real folder at path
  // passes.
  fs::create_directory(path, ec);
  if (ec || !fs::is_directory(fs::symlink_status(path, ec)))
    throw std::runtime_error("cannot create " + path + (ec ? ": " + ec.message() : ""));
}

// Makes the agent home (its failure is ignored here), then the swresource folder and the command
// folder as real folders, in that order.
void prepare_folder(model::Agent& context, long long command_id) {
  const std::string home = foundation::agent_home(context);
  std::error_code ec;
  fs::create_directories(home, ec);
  real_folder(home + "swresource");
  const std::string folder = c::get_patch_dir(context, command_id);
  // A command folder that is already a real folder is kept as it stands, with the files an earlier
  // run fetched, so those count as present later.
  if (fs::is_directory(fs::symlink_status(folder, ec))) {
    deployment().info("Failed to create folder as [Errno 17] File exists: '{}'", folder);
    return;
  }
  real_folder(folder);
}

// Removes the partial files an earlier fetch of name left in folder (a kill mid-download): the
// downloader writes ".<name>.XXXXXX" there and renames it only once complete.
void remove_stale_temporaries(const std::string& folder, const std::string& name) {
  // For name "a.rpm" the prefix is ".a.rpm.", and ".a.rpm.Xy12Ab" matches: exactly six letters or
  // digits must follow the prefix.
  const std::string prefix = "." + name + ".";
  std::error_code ec;
  // A folder that cannot be read leaves the iterator at its end, so nothing is removed and no
  // error is raised.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string entry_name = entry.path().filename().string();
    if (entry_name.size() != prefix.size() + 6 || !entry_name.starts_with(prefix)) continue;
    if (!std::all_of(entry_name.begin() + static_cast<long>(prefix.size()), entry_name.end(),
                     [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)); }))
      continue;
    const auto type = entry.symlink_status(ec).type();
    // Folders and other special entries with a matching name are left alone; a link is removed
    // itself, not its target.
    if (type != fs::file_type::regular && type != fs::file_type::symlink) continue;
    std::error_code removed;
    if (fs::remove(entry.path(), removed))
      deployment().info("Removed the partial download {}", entry.path().string());
    else if (removed)
      error().error("Cannot remove the partial download {}: {}", entry.path().string(),
                    removed.message());
  }
}

// A JSON answer is judged by one rule, whatever the file's name: an answer that names no file
// (no Content-Disposition "attachment" or file name), is typed as JSON (application/json,
// text/json or any "+json" type) and whose body is one JSON text is the server's API speaking
// (an unknown path gives 200 and "{}"), not the file. An answer that names a file is the file,
// and so is a body that is no JSON text, whatever its type.
constexpr std::uintmax_t kMaxApiAnswerBytes = 16u << 20;

bool api_answer_instead_of_file(const foundation::rest_client::Headers& headers,
                                const std::string& path) {
  using foundation::ascii::lower;
  if (auto disposition = headers.find("Content-Disposition"); disposition != headers.end()) {
    const std::string text = lower(disposition->second);
    if (text.find("attachment") != std::string::npos || text.find("filename") != std::string::npos)
      return false;
  }
  auto type = headers.find("Content-Type");
  if (type == headers.end()) return false;
  // Parameters after ';' are cut and the type is lowered, so "Application/Problem+JSON;
  // charset=utf-8" gives "application/problem+json", which ends with "+json".
  const std::string media =
      lower(foundation::ascii::trim(type->second.substr(0, type->second.find(';'))));
  if (media != "application/json" && media != "text/json" && !media.ends_with("+json"))
    return false;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // Bodies above 16 MiB (16 << 20 bytes), or of unknown size, are kept as files without being
  // parsed.
  if (ec || size > kMaxApiAnswerBytes) return false;
  std::ifstream in(path, std::ios::binary);
  // accept parses the whole stream without building a value and fails on trailing text, so a file
  // that merely starts with JSON is kept as the file.
  return in && json::accept(in);
}

// The installed "version-release" texts of an RPM package, newest first is not assumed.
struct RpmQuery {
  bool installed = false;
  std::vector<std::pair<std::string, std::string>> versions;  // (version, release)
};

RpmQuery query_rpm(const std::string& name) {
  // A name starting with '-' would be read by rpm as an option, so it is refused before any run.
  if (name.empty() || name.starts_with("-"))
    throw std::invalid_argument("package name '" + name + "' is not usable");
  foundation::ProcessOptions options;
  options.timeout_seconds = kRpmQueryTimeoutSeconds;
  auto plain = foundation::run_argv_result({"rpm", "-q", name}, options);
  if (!plain) throw std::runtime_error("rpm cannot be started: " + plain.reason());
  if (plain->timed_out || plain->stopped) throw std::runtime_error("rpm -q did not finish");
  RpmQuery query;
  // Only rpm's "package NAME is not installed" text, in either output stream, marks the package
  // absent; any other outcome goes on to the detailed query.
  if ((plain->out + plain->err).find("package " + name + " is not installed") !=
      std::string::npos)
    return query;
  // The query format gives one "VERSION<tab>RELEASE" line per installed instance. Lines without a
  // tab are skipped, and no usable line at all throws, so an installed result always holds at
  // least one pair.
  auto detail = foundation::run_argv({"rpm", "-q", "--qf", "%{VERSION}\\t%{RELEASE}\\n", name},
                                     options);
  if (!detail || detail->timed_out || detail->stopped || detail->status != 0)
    throw std::runtime_error("rpm cannot read the installed version of " + name);
  size_t at = 0;
  while (at < detail->out.size()) {
    size_t end = detail->out.find('\n', at);
    if (end == std::string::npos) end = detail->out.size();
    std::string line = detail->out.substr(at, end - at);
    at = end + 1;
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    query.versions.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  if (query.versions.empty()) throw std::runtime_error("rpm gave no version for " + name);
  query.installed = true;
  return query;
}

// The archives a download unpacks: ".zip", ".tar.gz" and ".tar", in any case.
std::optional<ArchiveKind> download_archive_kind(const std::string& path) {
  // Matching is on the lowered path, so "X.ZIP" is unpacked too; ".tgz" and a lone ".gz" are not.
  const std::string lower = foundation::ascii::lower(path);
  if (lower.ends_with(".zip")) return ArchiveKind::zip;
  if (lower.ends_with(".tar.gz")) return ArchiveKind::tar_gz;
  if (lower.ends_with(".tar")) return ArchiveKind::tar;
  return std::nullopt;
}

std::string mark_text(const json& value) {
  // Strings are used as they are, without quotes; any other value becomes its JSON text.
  return value.is_string() ? value.get<std::string>() : json_text(value);
}

}  // namespace

std::string give_me_file_splitter(const model::Agent& context) {
  // Only the exact platform text "windows" chooses a backslash; an unknown platform gives "/".
  return context.osplatform().value_or("") == "windows" ? "\\" : "/";
}

std::string get_ascii_filename(const std::string& reference) {
  auto at = reference.find(kFilePath);
  // A marker at the very start is not decoded, as in file_path_of. Otherwise the text up to and
  // including "filePath=" is kept, and only what follows is replaced by its decoded form.
  if (at == std::string::npos || at == 0) return reference;
  std::string decoded = reference_base64_decode(std::string_view(reference).substr(at + kFilePath.size()));
  if (!foundation::utf8::valid(decoded)) throw std::invalid_argument("filePath is not UTF-8 text");
  return reference.substr(0, at + kFilePath.size()) + decoded;
}

std::optional<std::string> local_file_name(const std::string& reference, bool replace_blanks) {
  std::string name = last_component(file_path_of(reference));
  if (replace_blanks) std::replace(name.begin(), name.end(), ' ', '_');
  if (!foundation::rest_client::is_safe_file_name(name)) return std::nullopt;
  return name;
}

bool download_file(model::Agent& context, const std::string& reference, model::Deployment& row,
                   bool dependency) {
  deployment().info("downloading file .... : {}", reference);
  // Runs before the try, so a reference whose filePath value is not base64 or not UTF-8 throws out
  // of download_file rather than counting as a failed fetch.
  deployment().info("base64 decoded file {}.", get_ascii_filename(reference));
  auto name = local_file_name(reference);
  const std::string folder = c::get_patch_dir(context, row.command_id);
  // An unusable name fails the file without contacting the server; outside dependencies, the set
  // gains a [null, 0] entry.
  if (!name) {
    error().error("Failed to download file from url : {} as {}", reference,
                  "the file name it gives is not usable");
    if (!dependency) add_file_entry(row, std::nullopt);
    return false;
  }
  const std::string path = folder + "/" + *name;
  std::error_code ec;
  // Presence is judged without following links. The downloader renames a file into place only once
  // it is complete, so anything found is taken as fetched and is neither fetched nor unpacked
  // again.
  if (fs::exists(fs::symlink_status(path, ec))) {
    deployment().info("file {} already exist at path.", *name);
    if (!dependency) add_file_entry(row, path);
    return true;
  }

  std::optional<std::string> saved;
  try {
    deployment().info("Downloading file {} at path {} dep {}", *name, folder,
                      foundation::loggers::true_false(dependency));
    // Partial files of an earlier, interrupted fetch of the same name are cleared first.
    remove_stale_temporaries(folder, *name);
    auto outcome = foundation::rest_client::fetch_file(context, reference, folder, *name);
    // A stop is thrown as DownloadStopped, which the catch below passes on, so it is never logged
    // and recorded as a failed file.
    if (outcome.end == foundation::rest_client::DownloadEnd::stopped)
      throw DownloadStopped("download of " + *name + " stopped");
    auto& got = outcome.file;
    if (got && api_answer_instead_of_file(got->headers, got->path)) {
      // Not the package: never installed.
      error().error("Failed to download file from url : {} as {}", reference,
                    "the server answered with JSON text instead of the file");
      // The JSON answer is removed so that a later run does not find it under the file's name and
      // take it as fetched.
      fs::remove(got->path, ec);
      got.reset();
    }
    if (got) {
      deployment().info("download file response from server found.");
      deployment().info("file saved {}", got->path);
      deployment().info("Downloaded file with the name : {}", got->path);
      std::string fixed = got->path;
      const std::string splitter = give_me_file_splitter(context);
      for (char& ch : fixed)
        if (ch == '/' || ch == '\\') ch = splitter[0];
      deployment().info("Fixed file name with {}", fixed);
      // The path the downloader reports, not the name asked for, is what gets recorded and
      // unpacked.
      saved = got->path;
    } else {
      deployment().info("download file response from server not found.");
    }
  } catch (const DownloadStopped&) {
    throw;
  } catch (const std::exception& e) {
    error().error("Failed to download file from url : {} as {}", reference, e.what());
    if (!dependency) add_file_entry(row, std::nullopt);
    return false;
  }

  if (saved) {
    auto dot = saved->rfind('.');
    deployment().info("Found file extension as {}",
                      dot == std::string::npos ? std::string() : saved->substr(dot + 1));
    // Unpacking runs outside the try above, so its errors never become a false result here: a stop
    // rises as DownloadStopped, and any other error as ArchiveError.
    if (auto kind = download_archive_kind(*saved)) {
      try {
        unpack_archive(*saved, *kind, folder);
      } catch (const foundation::UnpackStopped&) {
        // A stop is no broken download: the next start unpacks it again.
        throw DownloadStopped("unpacking of " + *saved + " stopped");
      } catch (const std::exception& e) {
        // Gone, so that a later cycle fetches it again instead of finding it present.
        fs::remove(*saved, ec);
        throw ArchiveError("cannot unpack " + *saved + ": " + e.what());
      }
    }
  }
  // A fetch that gave no file records [null, 0], like the failures above.
  if (!dependency) add_file_entry(row, saved);
  deployment().info("File install result : {}", json_text(file_set(row)));
  return saved.has_value();
}

DependencyResult validate_pkg_info(model::Agent& context, const std::string& reference,
                                   model::Patch& row) {
  // NotApplicable is also the verdict when any step below throws, since the catch only logs.
  DependencyResult verdict = DependencyResult::NotApplicable;
  try {
    deployment().info("\nchecking pkg info for file {}.", reference);
    deployment().info("base64 decoded file {}.", get_ascii_filename(reference));
    // Keyed by the last component of the file path, not by local_file_name: blanks are not
    // replaced here.
    std::string name = last_component(file_path_of(reference));

    json map = column_value(row.urlpkginfo);
    if (!map.is_object()) throw std::runtime_error("no package information map");
    // The map is stored back before entry is taken from it. entry therefore refers into
    // row.urlpkginfo, not the local copy, and the "result" texts written below land on the row.
    row.urlpkginfo = map;  // the parsed form stays on the row from here on
    // An empty map gives NotApplicable, and download then skips the file.
    if (map.empty()) return verdict;
    // A non-empty map without this file throws; the catch turns that into NotApplicable as well.
    if (!map.contains(name)) throw std::runtime_error("no package information for " + name);
    json& entry = (*row.urlpkginfo)[name];
    if (!entry.is_object() || entry.empty()) return verdict;

    const std::string package = entry.at("name").get<std::string>();
    RpmQuery query = query_rpm(package);
    if (!query.installed) {
      verdict = DependencyResult::PackageNotFound;
      entry["result"] = fmt::format("Package {} not installed.", package);
      return verdict;
    }
    // Several versions may be installed (kernels): the newest one counts.
    auto newest = query.versions.front();
    for (const auto& v : query.versions) {
      auto cmp = version_compare(context, v.first + "-" + v.second,
                                 newest.first + "-" + newest.second);
      if (cmp && *cmp > 0) newest = v;
    }
    const std::string offered =
        entry.at("version").get<std::string>() + "-" + entry.at("release").get<std::string>();
    auto result = version_compare(context, newest.first + "-" + newest.second, offered);
    if (!result) throw std::runtime_error("no version ordering on this platform");
    deployment().info("Found comparison result {}", *result);
    // Only -1 (installed older than offered) asks for the file. A result of 0 or 1 writes the
    // installed version as the result and leaves NotApplicable, so download skips the file.
    if (*result == -1) {
      verdict = DependencyResult::Missing;
    } else {
      entry["result"] = fmt::format("Package {} installed version {} release {}", package,
                                    newest.first, newest.second);
    }
  } catch (const std::exception& e) {
    error().error("Failed to check pkg info for file {} as {}", reference, e.what());
  }
  return verdict;
}

DependencyResult check_dependency(model::Agent& context, const std::string& reference,
                                  model::Patch& row) {
  try {
    deployment().info("\nchecking dependency for file {}.", reference);
    deployment().info("base64 decoded file {}.", get_ascii_filename(reference));
    json dependency_map = column_value(row.dependency_map);
    json urls = column_value(row.pkgurlmap);
    // Either map missing throws before any fetch; the catch only logs, so the answer is Installed
    // regardless.
    if (dependency_map.is_null()) throw std::runtime_error("dependency map is missing");
    if (urls.is_null()) throw std::runtime_error("package url map is missing");
    if (!urls.is_object()) throw std::runtime_error("package url map is not a map");
    for (const auto& [package, url] : urls.items()) {
      // Only string URLs are fetched, as dependencies. They land in the command folder but are not
      // recorded in the file set, and their outcome is not checked.
      if (!url.is_string()) continue;
      download_file(context, url.get<std::string>(), row, true);
    }
    deployment().info("Set dependency map empty {}.", "[]");
  } catch (const DownloadStopped&) {
    throw;
  } catch (const std::exception& e) {
    deployment().info("Failed to check dependency for file {} as {}", reference, e.what());
  }
  return DependencyResult::Installed;
}

std::string get_pkg_result(model::Patch& row) {
  std::string summary;
  try {
    // Parsed from the row as it stands; validate_pkg_info stores the parsed map back, so this sees
    // the "result" texts it wrote.
    json map = column_value(row.urlpkginfo);
    if (!map.is_object()) return summary;
    bool first = true;
    for (const auto& [name, entry] : map.items()) {
      // A non-object entry, or one without "result" (for example one judged Missing, which gets
      // none), ends the walk; the texts joined so far are returned.
      if (!entry.is_object() || !entry.contains("result"))
        throw std::runtime_error("'result' missing for " + name);
      if (!first) summary += ", ";
      first = false;
      summary += mark_text(entry["result"]);
    }
  } catch (const std::exception& e) {
    error().error("Error while get package result ={}", e.what());
  }
  return summary;
}

bool download(model::Agent& context, model::Patch& row) {
  // Stays true unless some file cannot be had; a thrown error also makes it false.
  bool result = true;
  try {
    prepare_folder(context, row.command_id);
    json references = column_value(row.installable_fileset);
    if (!references.is_array()) throw std::runtime_error("installable file set is not a list");
    json direct_urls;  // read only when a direct fetch is needed
    const bool mac = is_mac(context);
    const bool package_info = is_package_info_platform(context);

    for (size_t position = 0; position < references.size(); ++position) {
      const std::string reference = references[position].get<std::string>();
      // On macOS each reference is only fetched, in order, and the walk ends before the file that
      // follows the first failure.
      if (mac) {
        if (!result) break;
        if (!download_file(context, reference, row)) result = false;
        continue;
      }
      DependencyResult verdict;
      if (package_info) {
        verdict = validate_pkg_info(context, reference, row);
        // patch_status is overwritten for each file, so after the walk it holds the verdict of the
        // last file examined.
        row.patch_status = verdict;
        // Skipped (installed at the offered version or newer, nothing to check it by, or its
        // package absent): nothing to fetch, and the summary of the checks is the report.
        if (verdict == DependencyResult::NotApplicable) continue;
        if (verdict == DependencyResult::PackageNotFound) {
          deployment().info("file {} package not found", reference);
          continue;
        }
      } else {
        // Fetched first, then checked by check_dependency, which always answers Installed. If this
        // fetch succeeded, the download_file call further down finds the file present and counts
        // it as fetched.
        download_file(context, reference, row);
        verdict = check_dependency(context, reference, row);
        row.patch_status = verdict;
        deployment().info("patch status after dependency check: {}.", c::qualified(verdict));
      }
      // Only Missing or Installed files are fetched; any other verdict goes on to the next
      // reference.
      if (verdict != DependencyResult::Missing && verdict != DependencyResult::Installed) continue;
      if (download_file(context, reference, row)) continue;
      if (!result) continue;  // one direct fetch failed already
      // The direct URL list is read once, at the first failed fetch, and is matched to the file
      // set by position: the file at position 2 uses direct_urls[2].
      if (direct_urls.is_null()) direct_urls = column_value(row.installable_download_url);
      // A missing or short list throws, which ends the whole walk with false through the catch
      // below.
      if (!direct_urls.is_array() || position >= direct_urls.size())
        throw std::runtime_error("no direct download URL for file " + std::to_string(position));
      if (!download_file(context, direct_urls[position].get<std::string>(), row)) result = false;
    }
  } catch (const DownloadStopped&) {
    throw;
  } catch (const std::exception& e) {
    error().error("Failed to download files as {}", e.what());
    result = false;
  }
  return result;
}

bool download_package_files(model::Agent& context, model::Package& row) {
  try {
    prepare_folder(context, row.command_id);
    json references = column_value(row.installable_fileset);
    if (!references.is_array()) throw std::runtime_error("installable file set is not a list");
    // Files are fetched in order, and the first failure returns false at once, leaving later files
    // unfetched; a non-string reference throws and also ends in false.
    for (const auto& reference : references)
      if (!download_file(context, reference.get<std::string>(), row)) return false;
    return true;
  } catch (const DownloadStopped&) {
    throw;
  } catch (const std::exception& e) {
    error().error("Failed to download files as {}", e.what());
    return false;
  }
}

}  // namespace agent::patchService
