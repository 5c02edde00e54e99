/*
 * Decides which offered packages are newer than the installed ones, and keeps the server's package
 * list in packageInfo.csv in the agent home. Each comparison takes Debian or RPM ordering from the
 * agent's platform. check_version indexes the offered rows by installed name, compares each pair
 * and collects the patch ids, then on four Debian-family platforms keeps only the newest row per
 * name. The list is downloaded to disk and read back block by block through a raw descriptor,
 * either whole or only the rows of installed names. Failures are logged and give empty or false
 * results, except in version_compare and get_latest_version, which throw.
 */
#include "patchService/patch_service.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "foundation/files.hpp"
#include "foundation/config_ini.hpp"
#include "foundation/constants.hpp"
#include "foundation/csv.hpp"
#include "foundation/loggers.hpp"
#include "foundation/rest_client.hpp"
#include "foundation/versions/deb_version.hpp"
#include "foundation/versions/rpm_version.hpp"

namespace agent::patchService {
namespace {

namespace constants = foundation::constants;
namespace loggers = foundation::loggers;
using constants::OsPlatform;
using Text = linux_patch::Text;
using foundation::versions::compare_deb_versions;
using foundation::versions::compare_versions;
using foundation::versions::DebVersionError;
using foundation::versions::RpmError;

// Which version ordering applies; with none, compare_by gives nothing instead of a result.
enum class Ordering { none, debian, rpm };

// An unset or unknown platform maps to none, so in check_version every compared package throws, is
// logged and yields no id.
Ordering ordering_for(const model::Agent& context) {
  if (!context.osplatform()) return Ordering::none;
  auto platform = constants::from_value<OsPlatform>(*context.osplatform());
  if (!platform) return Ordering::none;
  switch (*platform) {
    case OsPlatform::UNIX_UBUNTU:
    case OsPlatform::UNIX_DEBIAN:
    case OsPlatform::UNIX_PARDUS:
    case OsPlatform::UNIX_MINT:
    case OsPlatform::UNIX_ZORIN:
      return Ordering::debian;
    case OsPlatform::UNIX_CENTOS:
    case OsPlatform::UNIX_RED_HAT:
    case OsPlatform::UNIX_OPENSUSE:
    case OsPlatform::UNIX_SUSE:
    case OsPlatform::UNIX_ORACLE_LINUX:
    case OsPlatform::UNIX_ROCKY_LINUX:
    case OsPlatform::UNIX_ALMA_LINUX:
      return Ordering::rpm;
    default:
      return Ordering::none;
  }
}

// Zorin takes every newer row; the other Debian-family platforms only the newest per name.
bool reduces_to_latest(const model::Agent& context) {
  if (!context.osplatform()) return false;
  auto platform = constants::from_value<OsPlatform>(*context.osplatform());
  return platform &&
         (*platform == OsPlatform::UNIX_UBUNTU || *platform == OsPlatform::UNIX_DEBIAN ||
          *platform == OsPlatform::UNIX_PARDUS || *platform == OsPlatform::UNIX_MINT);
}

// Absent text shows as "None" in logs; it is also the sort and group key below, so all nameless
// rows fall into one group.
std::string_view shown(const Text& text) {
  return text ? std::string_view(*text) : "None";
}

// Either side absent throws before any comparison, so a missing version never counts as older or
// newer.
std::optional<int> compare_by(Ordering ordering, const Text& required, const Text& installed) {
  switch (ordering) {
    case Ordering::debian:
      if (!required || !installed) throw DebVersionError("version is absent");
      return compare_deb_versions(*required, *installed);
    case Ordering::rpm:
      if (!required || !installed)
        throw RpmError(
            fmt::format("Could not compare {0} to {1}", shown(required), shown(installed)));
      return compare_versions(*required, *installed);
    case Ordering::none:
      break;
  }
  return std::nullopt;
}

// Trims blanks and tabs, drops one leading '+', then the rest must parse in full: " +42 " gives
// 42, while "42a", "" or an absent id throws invalid_argument.
std::int64_t patch_id_number(const Text& patchid) {
  std::string_view text = shown(patchid);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (!patchid || text.empty() || error != std::errc() || end != text.data() + text.size())
    throw std::invalid_argument(fmt::format("patch id '{}' is not a whole number", shown(patchid)));
  return value;
}

// For logs, e.g. ids 3 and 7 give "[3, 7]"; an empty list gives "[]".
std::string id_list(const std::vector<std::int64_t>& ids) {
  return fmt::format("[{}]", fmt::join(ids, ", "));
}

// rows must not be empty. Only a strictly greater version replaces the pick, so the earliest row
// wins ties, and a platform without ordering keeps the first row. Comparison errors propagate to
// the caller.
const linux_patch& latest_of(model::Agent& context,
                             const std::vector<const linux_patch*>& rows) {
  const linux_patch* pick = rows.front();
  for (const linux_patch* row : rows) {
    auto result = version_compare(context, row->version(), pick->version());
    if (result && *result > 0) pick = row;
  }
  loggers::patch().info("Package {} latest version {} ", shown(pick->name()),
                        shown(pick->version()));
  return *pick;
}

// The home and file name are joined with no separator added here; without a home the path is the
// file name alone.
std::string package_info_path(const model::Agent& context) {
  return context.agenthome().value_or("") + constants::PACKAGE_INFO_FILENAME;
}

// Owns one read-only descriptor, closed in the destructor; copying is deleted so it is closed
// once. A failed open throws, so a constructed reader always holds an open descriptor.
class FileReader {
 public:
  explicit FileReader(const std::string& path)
      : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0)
      throw std::runtime_error(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
  }
  ~FileReader() { ::close(fd_); }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Bytes read into `into`; 0 at the end of the file.
  size_t read(char* into, size_t size) {
    // A read interrupted by a signal is retried; any other error throws.
    for (;;) {
      ssize_t got = ::read(fd_, into, size);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR)
        throw std::runtime_error(fmt::format("cannot read {}: {}", path_, std::strerror(errno)));
    }
  }
  // Back to the first byte, so rows are read from the start after count_lines has read to the end.
  void rewind() {
    if (::lseek(fd_, 0, SEEK_SET) != 0)
      throw std::runtime_error(fmt::format("cannot read {}: {}", path_, std::strerror(errno)));
  }

 private:
  std::string path_;
  int fd_;
};

// Calls on_row(cells) for every row of the file, reading it a block at a time so a large list
// never sits in memory twice.
template <typename OnRow>
void for_each_csv_row_in_file(FileReader& file, OnRow&& on_row) {
  std::string buffer(size_t{1} << 16, '\0');
  foundation::csv::Row row;
  size_t length = 0, pos = 0;
  bool at_end = false;
  for (;;) {
    const std::string_view text(buffer.data(), length);
    while (pos < length && row.read(text, pos, !at_end)) on_row(row.cells());
    if (at_end) return;
    // Keep the unfinished row, and make room for the rest of it.
    std::memmove(buffer.data(), buffer.data() + pos, length - pos);
    length -= pos;
    pos = 0;
    // A full buffer holding one unfinished row doubles, so a row longer than 64 KiB still
    // completes (64 KiB, then 128 KiB).
    if (length == buffer.size()) buffer.resize(buffer.size() * 2);
    const size_t got = file.read(buffer.data() + length, buffer.size() - length);
    // A zero-byte read marks the end; the loop runs once more so the last row can finish without
    // more data, then returns.
    at_end = got == 0;
    length += got;
  }
}

// Lines in the file: an upper bound on its rows, to size the list once.
size_t count_lines(FileReader& file) {
  // Starts at 1 so a last line without a newline counts: "a\nb" gives 2. Reads the whole file
  // once, then rewinds it.
  char block[1 << 16];
  size_t lines = 1;
  while (size_t got = file.read(block, sizeof block))
    lines += static_cast<size_t>(std::count(block, block + got, '\n'));
  file.rewind();
  return lines;
}

}  // namespace

std::optional<int> version_compare(model::Agent& context, Text required, Text installed) {
  return compare_by(ordering_for(context), required, installed);
}

std::vector<std::int64_t> check_version(
    model::Agent& context, const std::optional<std::vector<linux_patch>>& installed,
    const std::optional<std::vector<linux_patch>>& package_info) {
  std::vector<std::int64_t> missing_ids;
  std::vector<const linux_patch*> missing_packages;

  // With either list absent nothing is compared and the result is empty.
  if (installed && package_info) {
    const Ordering ordering = ordering_for(context);
    // The offered rows of each installed name, in file order: one pass over the list instead
    // of a scan per installed package. Keyed by the installed names only, so the table stays
    // small however long the list is.
    std::unordered_map<std::string_view, std::vector<std::uint32_t>> rows_by_name;
    // Keys are views into the installed names; duplicate names share one entry.
    rows_by_name.reserve(installed->size());
    for (const linux_patch& package : *installed)
      if (package.name()) rows_by_name.try_emplace(*package.name());
    for (std::uint32_t i = 0; i < package_info->size(); ++i) {
      const auto& name = (*package_info)[i].name();
      if (!name) continue;
      if (auto found = rows_by_name.find(*name); found != rows_by_name.end())
        found->second.push_back(i);
    }

    // Duplicate installed names scan the same rows again, so their ids can appear twice.
    for (const linux_patch& package : *installed) {
      try {
        if (!package.name()) continue;
        auto found = rows_by_name.find(*package.name());
        if (found == rows_by_name.end()) continue;
        for (std::uint32_t index : found->second) {
          const linux_patch& row = (*package_info)[index];
          loggers::patch().info("Pkg Name:{} Installed Version :{} Availble Version {}",
                                *package.name(), shown(package.version()), shown(row.version()));
          // The offered version goes first: positive means the row is newer than the installed
          // one.
          auto result = compare_by(ordering, row.version(), package.version());
          // Thrown inside the try, so the package is logged and skipped.
          if (!result)
            throw std::runtime_error(fmt::format("no version ordering for platform {}",
                                                 shown(context.osplatform())));
          if (*result > 0) {
            // A bad id throws before either push, and the catch sits outside the row loop, so this
            // package's remaining rows are skipped too.
            missing_ids.push_back(patch_id_number(row.patchid()));
            missing_packages.push_back(&row);
            loggers::patch().info("missing package : {} installed version {} update version {}.",
                                  *package.name(), shown(package.version()), shown(row.version()));
          }
        }
      } catch (const std::exception& e) {
        loggers::error().error("Error while checking version as : {} package : '{}'", e.what(),
                               shown(package.name()));
      }
    }
  }
  loggers::patch().info("missing package found : {}", id_list(missing_ids));

  // Zorin is not in reduces_to_latest and keeps every newer row.
  if (reduces_to_latest(context) && !missing_packages.empty()) {
    try {
      loggers::patch().info(" Processing packages for latest version");
      // Stable, so each name's rows keep their order and the earliest wins a tie.
      std::stable_sort(missing_packages.begin(), missing_packages.end(),
                       [](const linux_patch* a, const linux_patch* b) {
                         return shown(a->name()) < shown(b->name());
                       });
      std::vector<std::int64_t> latest_ids;
      std::vector<const linux_patch*> group;
      // Groups equal names: rows a 1.0 (id 5), a 2.0 (id 7) and b 1 (id 9) give [7, 9].
      for (size_t i = 0; i < missing_packages.size();) {
        size_t end = i;
        group.clear();
        while (end < missing_packages.size() &&
               shown(missing_packages[end]->name()) == shown(missing_packages[i]->name()))
          group.push_back(missing_packages[end++]);
        latest_ids.push_back(patch_id_number(latest_of(context, group).patchid()));
        i = end;
      }
      loggers::patch().info(" {} Completed package processing", id_list(latest_ids));
      // Replaced only when every group succeeds; any failure keeps the unreduced list from the
      // catch.
      missing_ids = std::move(latest_ids);
    } catch (const std::exception& e) {
      loggers::error().error("Error while checking latest version as : {}", e.what());
    }
  }
  return missing_ids;
}

// Throws on an empty list because latest_of needs a first row; returns a copy of the chosen row.
linux_patch get_latest_version(model::Agent& context,
                               const std::vector<linux_patch>& package_objects) {
  if (package_objects.empty()) throw std::invalid_argument("no package to choose from");
  std::vector<const linux_patch*> rows;
  rows.reserve(package_objects.size());
  for (const linux_patch& row : package_objects) rows.push_back(&row);
  return latest_of(context, rows);
}

bool get_latest_package_info(model::Agent& context) {
  try {
    // A large list streams to disk beside packageInfo.csv and replaces it once complete.
    const std::string path = package_info_path(context);
    // fetch_file_answer takes the directory and the file name apart, split at the last '/'.
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) throw std::runtime_error("the agent home is not set");
    auto file = foundation::rest_client::fetch_file_answer(
        context, "get",
        fmt::format("/agent/linux/download/latestPackageInfo/{}", shown(context.agentid())),
        path.substr(0, slash), path.substr(slash + 1));
    if (!file) throw std::runtime_error("no successful answer from the server");
    loggers::api().info("Sent latestPackageInfo data to server");
    return true;
  } catch (const std::exception& e) {
    loggers::error().error("Error while sending latestPackageInfo data to main server as : {}",
                           e.what());
    return false;
  }
}

bool write_package_info(model::Agent& context, std::string_view filedata) {
  try {
    foundation::write_file_atomically(package_info_path(context), filedata);
    return true;
  } catch (const std::exception& e) {
    loggers::error().error("Error while writing package info file as : {}", e.what());
    return false;
  }
}

namespace {

using NameSet = std::unordered_set<std::string_view>;

// Rows of packageInfo.csv as records, all of them or those of `names`; header rows are skipped
// and rows of fewer than five cells logged and skipped.
std::vector<linux_patch> read_package_info(model::Agent& context, const NameSet* names) {
  std::vector<linux_patch> packages;
  const std::string path = package_info_path(context);
  std::error_code ec;
  // The error_code form makes a failed check count as a missing file instead of throwing.
  if (!std::filesystem::exists(path, ec)) {
    loggers::patch().info("{} file not exist.", constants::PACKAGE_INFO_FILENAME);
    return packages;
  }
  try {
    FileReader file(path);
    // Only the unfiltered read reserves, at the cost of a second pass over the file; a filtered
    // result stays small.
    if (!names) packages.reserve(count_lines(file));
    for_each_csv_row_in_file(file, [&](const std::vector<std::string_view>& row) {
      // Any cell equal to "patchId" marks a header row, wherever it appears in the file.
      if (std::find(row.begin(), row.end(), "patchId") != row.end()) return;
      if (row.size() < 5) {
        loggers::error().error("Error while processing row as : {} row data : '{}'",
                               fmt::format("row has {} cells, five needed", row.size()),
                               fmt::join(row, ","));
        return;
      }
      // Cell 1 is the name; rows of other names are dropped before any record is built.
      if (names && names->count(row[1]) == 0) return;
      packages.emplace_back(row[0], row[1], row[2], row[3], row[4]);
    });
  } catch (const std::exception& e) {
    // A failure midway keeps the rows read so far.
    loggers::error().error("Error while reading package info file as : {}", e.what());
  }
  return packages;
}

}  // namespace

std::vector<linux_patch> get_package_info(model::Agent& context) {
  return read_package_info(context, nullptr);
}

// The set holds views into installed's names, so installed must outlive the read.
std::vector<linux_patch> get_package_info(model::Agent& context,
                                          const std::vector<linux_patch>& installed) {
  // The list offers every package of the archive; only rows of installed names can be
  // missing, and holding the others would cost tens of MiB for a moment.
  NameSet names;
  names.reserve(installed.size());
  for (const linux_patch& package : installed)
    if (package.name()) names.insert(*package.name());
  return read_package_info(context, &names);
}

}  // namespace agent::patchService
