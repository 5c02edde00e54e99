/*
 * Collects machine facts for the agent: platform and flavour from uname and os-release, the agent
 * home, the architecture, the last boot time and the logged-on user. Boot time is read from the
 * BOOT_TIME records of the utmp file when that file can be read. Otherwise it comes from "who -b",
 * and when parsing fails it falls back to "uptime -s" and then a date pipeline. Users come from
 * the utmp USER_PROCESS records first, then from loginctl sessions. The only state kept between
 * calls is the mutex-guarded table of "who -b" answers. Most lookups log or print their errors and
 * return nothing instead of throwing.
 */
#include "foundation/system_utils.hpp"

#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <utmp.h>
#ifdef __APPLE__
#include <utmpx.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "foundation/ascii.hpp"
#include "foundation/clock.hpp"
#include "foundation/constants.hpp"
#include "foundation/paths.hpp"
#include "foundation/process.hpp"
#include "foundation/repeat_log.hpp"

namespace agent::foundation::system_utils {
namespace {

namespace c = agent::foundation::constants;

// Diagnostics of the operations that run before the logs exist.
template <typename... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
  // Each line is flushed at once, so it is already on standard output if a later step fails or a
  // started command writes.
  fmt::print("{}\n", fmt::format(format, std::forward<Args>(args)...));
  std::fflush(stdout);
}

std::string trim(std::string_view text) {
  return foundation::ascii::trim(text);
}

// Only trailing whitespace goes. Leading blanks stay, so parse_os_release_lines keeps keys exactly
// as written apart from their line endings.
std::string rtrim(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(0, end));
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Searches again from the start after each erase. For example, "  system boot  X" becomes "    X",
// which callers then trim.
std::string remove_all(std::string text, std::string_view part) {
  for (size_t at; (at = text.find(part)) != std::string::npos;) text.erase(at, part.size());
  return text;
}

// Splits on '\n' only. A final newline gives no empty last line, and any '\r' stays in the line.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in{std::string(text)};
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Reads the whole text with a strptime format, as local time. Nothing unless it all fits.
std::optional<TimePoint> parse_local(const std::string& text, const char* format, std::tm tm = {}) {
  const char* end = ::strptime(text.c_str(), format, &tm);
  if (!end || *end != '\0') return std::nullopt;
  // -1 lets mktime decide whether daylight saving applies at that local time.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  return std::chrono::system_clock::from_time_t(t);
}

// Standard output of a shell command line; throws when it cannot be started.
std::string shell_output(const std::string& command_line) {
  // Only a failure to start the command throws. Its standard output is returned whatever else
  // happened.
  auto result = run_shell_result(command_line);
  if (!result) throw std::runtime_error("cannot run " + command_line + ": " + result.reason());
  return result->out;
}

std::string host_name() {
  char buffer[256] = {};
  // One byte is held back so the buffer stays zero-terminated after truncation. On failure the
  // empty name never matches "pardus".
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return "";
  return buffer;
}

// Undoes os-release quoting: surrounding quotes and backslash escapes.
std::string unquote(std::string_view value) {
  // Example: "\"Ubuntu\"" gives Ubuntu, and "\"a\\\"b\"" gives a"b. A backslash just before the
  // closing quote is kept literally, because i + 2 must still be inside the quotes.
  std::string v = trim(value);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    std::string out;
    for (size_t i = 1; i + 1 < v.size(); ++i) {
      if (v[i] == '\\' && i + 2 < v.size()) ++i;
      out.push_back(v[i]);
    }
    return out;
  }
  return v;
}

// Name, version and code name of the distribution, from os-release.
std::string distribution_text() {
  // A missing or unreadable file yields no lines, so every key below reads as empty and the text
  // is "". For a duplicate key, the last line wins.
  std::ifstream in(system_path("/etc/os-release"));
  std::map<std::string, std::string> keys;
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    keys[trim(line.substr(0, eq))] = unquote(line.substr(eq + 1));
  }
  // Codename order: VERSION_CODENAME, then UBUNTU_CODENAME, then the text between the first "("
  // and the last ")" of VERSION.
  std::string codename = keys["VERSION_CODENAME"];
  if (codename.empty()) codename = keys["UBUNTU_CODENAME"];
  if (codename.empty()) {
    // Older files carry it only in VERSION: "16.04 LTS (Xenial Xerus)".
    const std::string& version = keys["VERSION"];
    auto open = version.find('('), close = version.rfind(')');
    if (open != std::string::npos && close != std::string::npos && close > open)
      codename = version.substr(open + 1, close - open - 1);
  }
  // Joins NAME, VERSION_ID and codename with single spaces, skipping empty parts. NAME "Ubuntu",
  // VERSION_ID "22.04" and codename "jammy" give "Ubuntu 22.04 jammy".
  std::string text = keys["NAME"];
  for (const std::string* part : {&keys["VERSION_ID"], &codename}) {
    if (part->empty()) continue;
    if (!text.empty()) text += ' ';
    text += *part;
  }
  return text;
}

std::string format_map(const OsReleaseMap& map) {
  std::string out = "{";
  for (const auto& [key, value] : map) {
    // The string is just "{" until the first entry, so a size above 1 means a separator is needed.
    if (out.size() > 1) out += ", ";
    out += key + "=" + value;
  }
  return out + "}";
}

}  // namespace

std::string get_linux_platform(const std::string& host_name) {
  std::string distribution = distribution_text();
  say("distro distribution: {}", distribution);
  // The first match wins, so the order decides when several names occur. A text containing both
  // "ubuntu" and "mint" gives unix_ubuntu. A Debian text becomes Pardus only through the host
  // name.
  std::string text = ascii::lower(distribution);
  if (contains(text, "ubuntu")) return "unix_ubuntu";
  if (contains(text, "fedora")) return "unix_fedora";
  if (contains(text, "mint")) return "unix_mint";
  if (contains(text, "zorin")) return "unix_zorin";
  if (contains(text, "debian"))
    return contains(ascii::lower(host_name), "pardus") ? "unix_pardus" : "unix_debian";

  // The second pass uses get_os_release_dict, which throws if the file cannot be read. Its values
  // still carry their quotes, which the substring checks ignore.
  OsReleaseMap release = get_os_release_dict();
  say("OS Release : {}", format_map(release));
  if (!release.empty()) {
    auto name_at = release.find("NAME"), id_at = release.find("ID");
    if (name_at == release.end()) throw std::runtime_error("os-release has no NAME");
    if (id_at == release.end()) throw std::runtime_error("os-release has no ID");
    // Only NAME is lowercased, so the "sles" test on ID is case-sensitive. Any NAME containing
    // "suse" returns unix_open_suse before the "sles" test runs.
    std::string name = ascii::lower(name_at->second);
    const std::string& id = id_at->second;
    say("OS NAME : {} ==> ID : {}", name, id);
    if (contains(name, "suse")) return "unix_open_suse";
    if (contains(name, "sles") || contains(id, "sles")) return "unix_suse";
    if (contains(name, "oracle linux")) return "unix_oracle_linux";
    if (contains(name, "red hat")) return "unix_red_hat";
    if (contains(name, "centos")) return "unix_centos";
    if (contains(name, "rocky")) return "unix_rocky_linux";
    if (contains(name, "almalinux")) return "unix_alma_linux";
    if (contains(name, "pardus")) return "unix_pardus";
  }
  throw std::runtime_error("unsupported Linux distribution: " + distribution);
}

std::string get_agent_platform() {
  struct utsname names {};
  // sysname decides first. Darwin gives "mac" without reading os-release.
  if (::uname(&names) != 0) throw std::runtime_error("uname failed");
  std::string system = names.sysname;
  if (system == "Darwin") return "mac";
  if (system == "Linux") return get_linux_platform(host_name());
  throw std::runtime_error("unsupported operating system: " + system);
}

std::optional<std::string> get_os_flavour() {
  try {
    std::string platform = get_agent_platform();
    say("Platform in os flavour : {}", platform);
    using P = c::OsPlatform;
    using F = c::OsFlavours;
    // The platform string is turned back into its enum. A string with no member, or a member
    // missing from the table, gives nothing.
    auto member = c::from_value<P>(platform);
    if (!member) return std::nullopt;
    // The function-local static is built once, and its initialisation is thread-safe.
    static const std::map<P, F> flavours = {
        {P::UNIX_UBUNTU, F::UBUNTU},
        {P::UNIX_CENTOS, F::CENT_OS},
        {P::UNIX_FEDORA, F::FEDORA},
        {P::UNIX_RED_HAT, F::REDHAT},
        {P::UNIX_ORACLE_LINUX, F::ORACLE_LINUX},
        {P::MAC, F::MAC},
        {P::UNIX_MINT, F::MINT},
        {P::UNIX_OPENSUSE, F::OPENSUSE},
        {P::UNIX_SUSE, F::SUSE},
        {P::UNIX_ZORIN, F::ZORIN},
        {P::UNIX_DEBIAN, F::DEBIAN},
        {P::UNIX_ROCKY_LINUX, F::ROCKY_LINUX},
        {P::UNIX_ALMA_LINUX, F::ALMA_LINUX},
        {P::UNIX_PARDUS, F::PARDUS},
    };
    auto at = flavours.find(*member);
    if (at == flavours.end()) return std::nullopt;
    return std::string(c::value(at->second));
  } catch (const std::exception& e) {
    say("Error while getting os flavour : {}", e.what());
    return std::nullopt;
  }
}

std::optional<std::string> get_agent_home() {
  try {
    // Called only for its exception: the home is returned just when the platform is recognised.
    // The platform string itself is discarded.
    get_agent_platform();
    return foundation::get_agent_home();
  } catch (const std::exception& e) {
    say("Error while getting agent home : {}", e.what());
    return std::nullopt;
  }
}

std::string get_file_splitter() {
  return "/";
}

OsReleaseMap parse_os_release_lines(std::string_view text) {
  OsReleaseMap map;
  for (const std::string& raw : split_lines(text)) {
    say("{}", raw);
    std::string line = rtrim(raw);
    // The number of "=" plus one is the part count. "NAME=Ubuntu" gives 2 and is kept. "A=b=c"
    // gives 3 and is skipped. A blank line gives 1 and is skipped without a report.
    size_t parts = static_cast<size_t>(std::count(line.begin(), line.end(), '=')) + 1;
    if (parts != 2) {
      if (!line.empty()) say("Line {} ==> Error = expected 2 parts, got {}", line, parts);
      continue;
    }
    auto eq = line.find('=');
    // The key is not trimmed, and the value keeps its quotes.
    map[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return map;
}

OsReleaseMap get_os_release_dict() {
  std::string path = system_path("/etc/os-release");
  std::ifstream in(path, std::ios::binary);
  // errno is read right after the failed open, so the message names the open's cause.
  if (!in) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  // bad() catches a hard read failure during the buffer copy. Reaching end of file is not an
  // error.
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  return parse_os_release_lines(text.str());
}

namespace {

// The time format "who" uses: ISO unless it runs in the C or POSIX locale (or the
// environment names a locale that cannot be loaded, which leaves it in C).
const char* who_time_format() {
  // "" loads the locale named by the environment. If that cannot be loaded, the C format is used.
  locale_t loc = ::newlocale(LC_ALL_MASK, "", locale_t{});
  if (!loc) return "%b %e %H:%M";
#ifdef _NL_LOCALE_NAME
  // This branch asks the locale itself for its LC_TIME name. The other branch takes the first
  // non-empty of LC_ALL, LC_TIME and LANG, in that precedence.
  const std::string name = ::nl_langinfo_l(_NL_LOCALE_NAME(LC_TIME), loc);
#else
  std::string name;
  for (const char* key : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* value = std::getenv(key);
    if (value && *value) {
      name = value;
      break;
    }
  }
#endif
  ::freelocale(loc);
  // "en_US.UTF-8" gives the ISO format that get_system_boot_time parses. "C" gives "%b %e %H:%M",
  // which that parse rejects, so the lookup falls through to "uptime -s".
  return name.empty() || name == "C" || name == "POSIX" ? "%b %e %H:%M" : "%Y-%m-%d %H:%M";
}

// The line "who -b" prints for a boot record.
std::string who_boot_line(std::time_t when, const char* format) {
  std::tm tm{};
  char text[64] = {};
  // If the time cannot be converted or formatted, raw epoch seconds are printed instead. That line
  // fails the ISO parse, so the fallbacks run.
  if (!::localtime_r(&when, &tm) || std::strftime(text, sizeof text, format, &tm) == 0)
    return fmt::format("         system boot  {}\n", static_cast<long long>(when));
  // The leading blanks and "system boot" reproduce the line shape "who -b" prints, so one parser
  // handles both sources.
  return fmt::format("         system boot  {}\n", text);
}

// READ: the file was read, possibly with no records. ABSENT: no such file, or always on Apple.
// UNREADABLE: any other open or read error.
enum class Utmp { READ, ABSENT, UNREADABLE };

// What "who -b" prints for the utmp file at path: one line per BOOT_TIME record.
Utmp read_boot_records(const std::string& path, std::string& out) {
#ifdef __APPLE__
  (void)path;
  (void)out;
  return Utmp::ABSENT;
#else
  constexpr std::size_t kMaxRecords = 1 << 16;  // far beyond any real file
  // "e" opens the file close-on-exec, so the shells started later do not inherit the descriptor.
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (!file) return errno == ENOENT || errno == ENOTDIR ? Utmp::ABSENT : Utmp::UNREADABLE;
  const char* format = who_time_format();
  ::tzset();  // a zone changed since the last look is followed, as a new "who" would
  utmp entry{};
  // A partial record at the end stops the loop quietly. With two BOOT_TIME records, out holds two
  // lines. After removing "system boot", two timestamps remain, the strptime end check fails, and
  // get_uptime is asked instead.
  for (std::size_t n = 0; n < kMaxRecords && std::fread(&entry, sizeof entry, 1, file) == 1; ++n)
    if (entry.ut_type == BOOT_TIME) out += who_boot_line(entry.ut_tv.tv_sec, format);
  // ferror tells a read error apart from a normal end of file.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  return failed ? Utmp::UNREADABLE : Utmp::READ;
#endif
}

// The wall clock minus the boot clock: it moves when the wall clock is stepped.
std::chrono::nanoseconds wall_minus_boot() {
  // Roughly the wall time at boot. Example: boot at 10:00, and now 12:00 with 2 h since boot,
  // gives 10:00. Setting the clock 60 s forward makes it 10:01, which exceeds kClockStep, so "who
  // -b" is asked again.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(foundation::now().time_since_epoch()) -
         foundation::since_boot();
}

// "who -b" answers, per utmp path, kept while that file is absent: without it, "who" takes
// the boot time from elsewhere, and that answer only changes when the wall clock steps.
struct KeptWho {
  // The raw "who -b" output, and the offset measured when it was fetched.
  std::string out;
  std::chrono::nanoseconds offset{};
};
struct KeptWhoTable {
  std::mutex mutex;
  std::map<std::string, KeptWho> by_path;
};
KeptWhoTable& kept_who() {
  static auto* instance = new KeptWhoTable;  // never destroyed: the push thread may check in late
  return *instance;
}
// The tolerance applies in both directions, against the offset stored with the answer.
constexpr std::chrono::seconds kClockStep{30};
// When this many paths are kept, the whole table is cleared before the new one is added, so memory
// stays bounded.
constexpr std::size_t kMaxKeptPaths = 64;

std::string who_answer_without_utmp(loggers::Logger& logger, const std::string& path) {
  auto& kept = kept_who();
  const auto offset = wall_minus_boot();
  {
    // The lock covers only the lookup. It is released while "who -b" runs, so two callers may both
    // run it; the later store wins.
    std::lock_guard lock(kept.mutex);
    const auto at = kept.by_path.find(path);
    if (at != kept.by_path.end()) {
      const auto moved = offset - at->second.offset;
      if (moved <= kClockStep && moved >= -kClockStep) return at->second.out;
      // A stale answer is dropped before the new fetch. If that fetch throws, nothing stays kept
      // for the path.
      kept.by_path.erase(at);
    }
  }
  loggers::write_repeating(
      logger, loggers::Level::INFO,
      fmt::format("No {} file: the boot time is asked of \"who -b\"", path));
  std::string out = shell_output("who -b");
  std::lock_guard lock(kept.mutex);
  if (kept.by_path.size() >= kMaxKeptPaths) kept.by_path.clear();
  kept.by_path[path] = KeptWho{out, offset};
  return out;
}

// Forgetting on READ and UNREADABLE means a later absence of the file fetches afresh rather than
// reusing an answer from before the file existed.
void forget_who_answer(const std::string& path) {
  auto& kept = kept_who();
  std::lock_guard lock(kept.mutex);
  kept.by_path.erase(path);
}

}  // namespace

std::optional<TimePoint> get_system_boot_time(loggers::Logger& logger,
                                              const std::string& platform) {
  // The platform string is compared with the MAC value, so the mac path skips utmp entirely.
  if (platform == c::value(c::OsPlatform::MAC)) return get_mac_boot_time(logger);
  std::optional<TimePoint> found;
  try {
    // The file "who -b" reads, read the same way; "who" itself only without one.
    const std::string path = system_path(_PATH_UTMP);
    std::string out;
    switch (read_boot_records(path, out)) {
      case Utmp::READ:
        forget_who_answer(path);
        break;
      case Utmp::ABSENT:
        out = who_answer_without_utmp(logger, path);
        break;
      case Utmp::UNREADABLE:
        forget_who_answer(path);
        out = shell_output("who -b");
        break;
    }
    // A readable utmp with no BOOT_TIME records gives empty output, and so nothing, without any
    // fallback.
    if (out.empty()) return std::nullopt;
    logger.info("Checking for last boot time = {}", out);
    if (contains(out, "system boot")) {
      // "         system boot  YYYY-MM-DD hh:mm" loses "system boot" and its blanks, leaving the
      // ISO text for parse_local.
      found = parse_local(trim(remove_all(out, "system boot")), "%Y-%m-%d %H:%M");
      if (!found) found = get_uptime(logger);
      // get_formatted_boot_time itself falls back to get_uptime, so "uptime -s" can run twice in
      // one lookup.
      if (!found) found = get_formatted_boot_time(logger);
    } else if (contains(out, "reboot")) {
      // Text after "reboot" goes through parse_mac_date_time, which returns the current time
      // instead of nothing when it cannot read it.
      found = parse_mac_date_time(logger, trim(remove_all(out, "reboot")));
    }
  } catch (const std::exception& e) {
    // Any throw, including from shell_output or the kept-answer path, is logged here, and the
    // result stays empty.
    logger.error("Error while get system boot time error={}", e.what());
  }
  return found;
}

std::optional<TimePoint> get_uptime(loggers::Logger& logger) {
  try {
    std::string out = shell_output("uptime -s");
    if (out.empty()) return std::nullopt;
    logger.info("Checking for up time = {}", out);
    std::string text = trim(out);
    // "uptime -s" output must be exactly "YYYY-MM-DD hh:mm:ss" after trimming. Anything else
    // throws, which the catch below turns into nothing.
    auto when = parse_local(text, "%Y-%m-%d %H:%M:%S");
    if (!when) throw std::runtime_error("cannot read '" + text + "' as %Y-%m-%d %H:%M:%S");
    return when;
  } catch (const std::exception& e) {
    logger.error("Error while get up time error={}", e.what());
    return std::nullopt;
  }
}

std::optional<TimePoint> get_formatted_boot_time(loggers::Logger& logger) {
  try {
    std::string out =
        shell_output("who -b | awk '{$1=\"\"; $2=\"\"; print $0}' | date -f - +\"%Y-%m-%d %H:%M\"");
    if (out.empty()) return std::nullopt;
    logger.info("Checking for formatted boot time = {}", out);
    auto when = parse_local(trim(out), "%Y-%m-%d %H:%M");
    if (!when) when = get_uptime(logger);
    return when;
  } catch (const std::exception& e) {
    logger.error("Error while get formatted boot time error={}", e.what());
    return std::nullopt;
  }
}

std::optional<TimePoint> get_mac_boot_time(loggers::Logger& logger) {
  try {
    std::string out = shell_output("sysctl kern.boottime");
    if (out.empty()) return std::nullopt;
    logger.info("Checking for system boot time = {}", out);
    // Output without "sec = " gives the current time, not nothing.
    if (!contains(out, "sec = ")) return foundation::now();
    // The first "sec =" is the seconds field. The "usec =" after it lies beyond the comma the
    // substring ends at. "{ sec = 12345, usec = 0 }" leaves "12345".
    size_t from = out.find("sec =");
    size_t to = out.find(',', from);
    std::string seconds =
        trim(remove_all(out.substr(from, to == std::string::npos ? to : to - from), "sec ="));
    size_t used = 0;
    long long value = std::stoll(seconds, &used);
    // stoll accepts a leading number, so leftover characters are checked separately. "12x" throws
    // here.
    if (used != seconds.size()) throw std::runtime_error("cannot read seconds '" + seconds + "'");
    return TimePoint(std::chrono::seconds(value));
  } catch (const std::exception& e) {
    logger.error("Error while get system boot time error={}", e.what());
    return std::nullopt;
  }
}

TimePoint parse_mac_date_time(loggers::Logger& logger, const std::string& date_text) {
  TimePoint current = foundation::now();
  std::time_t now_t = std::chrono::system_clock::to_time_t(current);
  std::tm base{};
  ::localtime_r(&now_t, &base);
  std::tm start{};
  // "%b %d %H:%M" sets no year, so strptime keeps the current year preset in start.
  start.tm_year = base.tm_year;  // the text has no year
  // "~ Mar 11 09:12" loses its "~" and is read as Mar 11, 09:12 of this year.
  std::string text = trim(remove_all(date_text, "~"));
  auto when = parse_local(text, "%b %d %H:%M", start);
  if (!when) {
    logger.error("Error while parsing date time for mac os {}",
                 "cannot read '" + text + "' as %b %d %H:%M");
    return current;
  }
  return *when;
}

std::string arch_of(std::string_view machine) {
  std::string text = ascii::lower(trim(std::string(machine)));
  // uname fields hold no line breaks. These removals matter for text taken from "uname -m" output.
  text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  // arm is tested first because "aarch64" also contains "64". "x86_64" gives bit_64, while
  // "armv7l" and "i686" give bit_32.
  if (contains(text, "aarch64") || contains(text, "arm64")) return "arm64";
  if (contains(text, "64")) return "bit_64";
  return "bit_32";
}

std::string get_arch() {
  // The machine name "uname -m" prints, without starting it.
  struct utsname names {};
  if (::uname(&names) != 0) {
    say("Error while getting arch : {}", std::strerror(errno));
    // A failed uname falls back to bit_32, the same answer as an unknown machine name.
    return "bit_32";
  }
  say("Checking arch = {}", ascii::lower(names.machine));
  const std::string arch = arch_of(names.machine);
  say("setting arch = {}", arch);
  return arch;
}

std::vector<std::string> get_login_record_users() {
  std::vector<std::string> names;
#ifdef __APPLE__
  ::setutxent();
  while (const utmpx* entry = ::getutxent())
    if (entry->ut_type == USER_PROCESS && entry->ut_user[0] != '\0')
      names.emplace_back(entry->ut_user, ::strnlen(entry->ut_user, sizeof entry->ut_user));
  ::endutxent();
#else
  std::ifstream in(system_path(_PATH_UTMP), std::ios::binary);
  utmp entry{};
  // A missing file reads nothing and gives no names. A partial last record ends the loop.
  while (in.read(reinterpret_cast<char*>(&entry), sizeof entry))
    if (entry.ut_type == USER_PROCESS && entry.ut_user[0] != '\0')
      names.emplace_back(entry.ut_user, ::strnlen(entry.ut_user, sizeof entry.ut_user));
#endif
  return names;
}

std::optional<std::string> get_logged_on_user_name(loggers::Logger& logger) {
  std::vector<std::string> recorded = get_login_record_users();
  if (!recorded.empty()) {
    logger.info("Logged on user {} taken from the login records", recorded.front());
    // The first USER_PROCESS record in file order wins, not the latest login. The loginctl
    // fallback, by contrast, is sorted latest first, and its ordering exception reaches the
    // caller.
    return recorded.front();
  }
  std::vector<LoggedInUser> users = get_logged_in_users(logger);
  if (!users.empty()) return users.front().name;
  logger.info("No user information fetched.");
  return std::nullopt;
}

std::vector<std::string> parse_session_data(std::string_view listing) {
  // id, uid, user, [seat], leader pid, class, [tty], state, since
  static const std::regex row(
      R"(^\s*(\S+)\s+(\d+)\s+(\S+)\s+(?:(\S+)\s+)?(\d+)\s+(\S+)\s+(?:(\S+)\s+)?(\S+)\s+(\S.*?)\s*$)");
  std::vector<std::string> ids;
  for (const std::string& line : split_lines(listing)) {
    std::smatch match;
    if (std::regex_match(line, match, row)) ids.push_back(match[1]);
  }
  return ids;
}

namespace {

// A session file of logind (not its ".ref" pipes or its temporary files).
bool has_session_file(const std::string& folder) {
  std::error_code ec;
  // An error opening or advancing the directory ends the loop and counts as no session.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Dot files and ".ref" entries are skipped. Only a regular file counts as a session.
    if (name.empty() || name.front() == '.' || name.ends_with(".ref")) continue;
    if (it->is_regular_file(ec)) return true;
  }
  return false;
}

// Whether "loginctl list-sessions" could list anyone: it checks for systemd as PID 1 the same
// way, and logind keeps a file per session.
bool loginctl_can_list(loggers::Logger& logger) {
  std::error_code ec;
  const std::string booted = system_path("/run/systemd/system");
  // Each refusal is logged through write_repeating at INFO, and loginctl is not started.
  if (!std::filesystem::is_directory(booted, ec)) {
    loggers::write_repeating(
        logger, loggers::Level::INFO,
        fmt::format("No {}: systemd is not running, loginctl is not asked for sessions", booted));
    return false;
  }
  const std::string sessions = system_path("/run/systemd/sessions");
  if (!has_session_file(sessions)) {
    loggers::write_repeating(
        logger, loggers::Level::INFO,
        fmt::format("No session in {}: loginctl is not asked for sessions", sessions));
    return false;
  }
  return true;
}

}  // namespace

std::vector<LoggedInUser> get_logged_in_users(loggers::Logger& logger) {
  std::vector<LoggedInUser> users;
  if (!loginctl_can_list(logger)) return users;
  logger.info("Fetching users using loginctl");
  try {
    auto listing = run_shell_result("loginctl list-sessions");
    if (!listing) throw std::runtime_error("cannot run loginctl: " + listing.reason());
    // Error output is logged, but the listing is still parsed.
    if (!listing->err.empty()) logger.error("Loginctl error : {}", listing->err);
    for (const std::string& id : parse_session_data(listing->out)) {
      // The id is shell-quoted before it becomes part of the command line.
      auto details = run_shell_result("loginctl show-session " + shell_quote(id));
      if (!details) throw std::runtime_error("cannot run loginctl: " + details.reason());
      if (!details->err.empty()) logger.error("Loginctl session error : {}", details->err);
      LoggedInUser user;
      bool named = false;
      for (const std::string& line : split_lines(details->out)) {
        if (line.starts_with("Timestamp=")) {
          // to_epoch may throw. The catch below then keeps the users already collected and drops
          // the rest.
          user.login_time = to_epoch(line.substr(std::strlen("Timestamp=")));
        } else if (line.starts_with("Name")) {
          auto eq = line.find('=');
          user.name = eq == std::string::npos ? "" : line.substr(eq + 1);
          named = true;
        }
      }
      // A session that names no user has nobody to report.
      if (named) users.push_back(std::move(user));
    }
  } catch (const std::exception& e) {
    logger.error("Fetching users from loginctl error : {}", e.what());
  }
  // This check lies outside the try, so it reaches the caller. A single user without a time passes
  // it.
  if (users.size() >= 2 &&
      std::any_of(users.begin(), users.end(), [](const auto& u) { return !u.login_time; }))
    throw std::runtime_error("loginctl sessions without a login time cannot be ordered");
  // Latest login first. Ties keep listing order because the sort is stable.
  std::stable_sort(users.begin(), users.end(), [](const auto& a, const auto& b) {
    return a.login_time.value_or(0) > b.login_time.value_or(0);
  });
  return users;
}

long long to_epoch(const std::string& date_text) {
  std::string text = trim(date_text);
  auto blank = text.find_first_of(" \t");
  if (blank == std::string::npos) throw std::runtime_error("cannot read date '" + text + "'");
  // Drops the weekday. "Mon YYYY-MM-DD hh:mm:ss UTC" becomes "YYYY-MM-DD hh:mm:ss UTC", with zone
  // "utc".
  text = trim(text.substr(blank));
  auto zone_at = text.find_last_of(" \t");
  if (zone_at == std::string::npos) throw std::runtime_error("date without zone '" + text + "'");
  std::string zone = ascii::lower(text.substr(zone_at + 1));
  ::tzset();
  // tzset refreshes tzname from TZ, so the standard and daylight names of the current zone are
  // accepted, compared lowercase.
  bool known = zone == "utc" || zone == "gmt" || zone == ascii::lower(::tzname[0]) ||
               zone == ascii::lower(::tzname[1]);
  if (!known) throw std::runtime_error("unknown time zone in '" + text + "'");
  // The time is read as local time whatever the accepted zone, even for UTC.
  auto when = parse_local(trim(text.substr(0, zone_at)), "%Y-%m-%d %H:%M:%S");
  if (!when) throw std::runtime_error("cannot read '" + text + "' as %Y-%m-%d %H:%M:%S %Z");
  return std::chrono::duration_cast<std::chrono::seconds>(when->time_since_epoch()).count();
}

}  // namespace agent::foundation::system_utils
