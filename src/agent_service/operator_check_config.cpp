// --check-config: config.ini read by the agent's own reader and judged by the rules the
// agent applies at start-up. A problem names the key and its line; a credential's value is
// never printed, nor any text of a line that might be one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include <exception>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent_service/operator_detail.hpp"
#include "agent_service/startup.hpp"
#include "agent_service/wiring.hpp"
#include "foundation/config.hpp"
#include "foundation/config_keys.hpp"
#include "foundation/files.hpp"
#include "foundation/config_ini.hpp"
#include "foundation/job_catalogue.hpp"
#include "foundation/numbers.hpp"
#include "foundation/system_utils.hpp"
#include "model/agent.hpp"

namespace agent::agent_service::operator_detail {
namespace {

using foundation::config_ini::IniError;
using foundation::config_ini::IniFile;

using foundation::ConfigKey;
using foundation::ConfigKind;

// The platform, for the jobs that depend on it. Its detection reports what it finds on
// standard output (it runs before the logs exist); that is no part of this command's output.
std::optional<std::string> quiet_platform() {
  // The C++ stream and the C stdio buffer are both flushed before stdout is swapped, so output
  // already written goes to the real stdout and not to /dev/null.
  std::cout.flush();
  std::fflush(stdout);
  // saved holds the original descriptor so it can be put back; if dup, open or dup2 fails,
  // detection is skipped and the platform stays empty.
  const int saved = ::dup(STDOUT_FILENO);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::optional<std::string> platform;
  if (saved >= 0 && null >= 0 && ::dup2(null, STDOUT_FILENO) >= 0) {
    try {
      platform = foundation::system_utils::get_agent_platform();
    } catch (const std::exception&) {
      // Unknown platform: the jobs that depend on it are shown as not registered.
    }
    // Flushed again before the restore, so whatever the detection buffered ends up in /dev/null
    // and not after this command's output.
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
  }
  // Each descriptor is closed only if it was opened, whichever path was taken above.
  if (null >= 0) ::close(null);
  if (saved >= 0) ::close(saved);
  return platform;
}

// One reported problem. An error counts toward the exit status, while a warning is only printed;
// line is empty when no single line of the file carries the problem.
struct Finding {
  bool error;
  std::optional<std::size_t> line;
  std::string text;
};

// Reads one file, gathers findings in check order and prints them together. findings_ and errors_
// are never cleared, so a second run() would report the first run's findings again.
class Checker {
 public:
  Checker(std::string path, std::ostream& out) : path_(std::move(path)), out_(out) {}

  // Returns 1 when the file cannot be read or parsed, or when any error is found, and 0 otherwise;
  // warnings alone still print ok and the job table.
  int run() {
    std::string text;
    try {
      // The read is capped at kMaxConfigBytes; a failure returns before the mode check, so an
      // unreadable file gives just one line.
      text = foundation::read_whole_file(path_, kMaxConfigBytes);
    } catch (const std::exception& e) {
      out_ << printable(e.what(), 4096) << ": error: cannot be read\n";
      return 1;
    }
    // The mode check runs before parsing, so its warning is still printed when parsing fails.
    check_mode();
    std::optional<IniFile> ini;
    try {
      ini = IniFile::parse(text, path_);
    } catch (const IniError& e) {
      // Prints what has been found so far, at most the mode warning, ahead of the parse error.
      print_findings();
      // The reader names the file and the line, never the line's text.
      out_ << printable(e.what(), 4096) << "\n";
      out_ << "the agent would not start: it reads no part of a file it cannot read whole\n";
      return 1;
    }
    check_keys(*ini);
    print_findings();
    if (errors_ > 0) {
      out_ << fmt::format("{} error{} in {}\n", errors_, errors_ == 1 ? "" : "s",
                          printable(path_, 4096));
      return 1;
    }
    out_ << "ok\n";
    // The job table is printed only when no error was found, since print_jobs fills a context that
    // needs every required key.
    print_jobs(*ini);
    return 0;
  }

 private:
  void add(bool error, std::optional<std::size_t> line, std::string text) {
    if (error) ++errors_;
    findings_.push_back({error, line, std::move(text)});
  }

  // Any group or other permission bit warns: 0644 gives 0644 & 077 = 044 and a warning, while 0600
  // gives 0 and no warning. A failed stat adds nothing.
  void check_mode() {
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
      add(false, std::nullopt,
          fmt::format("mode {:04o}: the file holds credentials; make it 0600 (chmod 600)",
                      st.st_mode & 07777));
    }
  }

  // Works in three passes: both known sections must exist, each catalogued key is checked when
  // present, and every section or key of the file missing from the catalogue gives a warning.
  void check_keys(const IniFile& ini) {
    for (const auto section : {foundation::kGeneral, foundation::kConfiguration})
      if (!ini.has_section(section)) add(true, std::nullopt, fmt::format("[{}]: missing", section));
    for (const auto& rule : foundation::config_keys()) {
      const auto value = ini.get(rule.section, rule.key);
      if (!value) {
        // A missing required key is an error only when its section exists, so a missing section is
        // reported once and not once for each of its keys.
        if (rule.required && ini.has_section(rule.section))
          add(true, std::nullopt, fmt::format("[{}] {}: missing", rule.section, rule.key));
        continue;
      }
      check_value(rule, *value, ini.line_of(rule.section, rule.key));
    }
    for (const auto& section : ini.sections()) {
      const bool known_section =
          section.name == foundation::kGeneral || section.name == foundation::kConfiguration;
      if (!known_section) {
        add(false, section.line, "section not used by the agent");
        continue;
      }
      for (const auto& [key, value] : section.entries) {
        // The key itself is not shown: a stray line of a credential reads as a key too.
        if (!foundation::find_config_key(section.name, key))
          add(false, ini.line_of(section.name, key),
              fmt::format("[{}] key not used by the agent", section.name));
      }
    }
  }

  // The value is checked by the kind its catalogue row gives it. Only error findings block ok; the
  // rest are warnings.
  void check_value(const ConfigKey& rule, const std::string& value,
                   std::optional<std::size_t> line) {
    const std::string key(rule.key);
    switch (rule.kind) {
      case ConfigKind::url: {
        // The address is shown with any user:password@ part removed, since that part can carry
        // credentials.
        const std::string shown = printable(without_userinfo(value));
        if (!value.starts_with("https://") && !value.starts_with("http://")) {
          add(true, line, fmt::format("{}: '{}' is not an https:// address", key, shown));
        } else {
          if (value.starts_with("http://"))
            add(false, line, fmt::format("{}: plain http sends the credentials unencrypted", key));
          if (value.find("/api") == std::string::npos)
            add(false, line, fmt::format("{}: '{}' does not end in \"/api\"", key, shown));
        }
        break;
      }
      case ConfigKind::text:
        if (value.empty()) add(false, line, fmt::format("{}: empty", key));
        break;
      case ConfigKind::secret:
        if (value.empty()) add(false, line, fmt::format("{}: empty (value not shown)", key));
        // Only secure_auth gets the Basic prefix test, and the value is never printed.
        if (key == "secure_auth" && !value.empty() && !value.starts_with("Basic"))
          add(false, line, fmt::format("{}: does not start with \"Basic\" (value not shown)", key));
        break;
      case ConfigKind::id: {
        // Negative numbers are rejected as well, so '-1' is an error here while the whole kind
        // below accepts it.
        const auto number = foundation::parse_whole_number(value);
        if (!number || *number < 0)
          add(true, line,
              fmt::format("{}: '{}' is not a whole number of 0 or more", key, printable(value)));
        break;
      }
      case ConfigKind::whole:
        if (!foundation::parse_whole_number(value))
          add(true, line, fmt::format("{}: '{}' is not a whole number", key, printable(value)));
        break;
      // An empty value passes for cycle_or_empty; any other value falls through to the same check
      // as cycle.
      case ConfigKind::cycle_or_empty:
        if (value.empty()) break;
        [[fallthrough]];
      case ConfigKind::cycle:
        try {
          // cycle_value is the reader start-up uses, so its message is the one the agent would end
          // with; the leading "Cannot schedule jobs: " is cut to fit the finding.
          cycle_value(value, key.c_str());
        } catch (const CycleValueError& e) {
          std::string why = e.what();
          constexpr std::string_view kPrefix = "Cannot schedule jobs: ";
          if (why.starts_with(kPrefix)) why.erase(0, kPrefix.size());
          add(true, line, printable(why) + " (the agent would end at start-up)");
        }
        break;
      case ConfigKind::boolean:
        // Comparison is exact, so 'true' or 'TRUE' gives a warning.
        if (value != "True" && value != "False") {
          add(false, line,
              fmt::format("{}: '{}' reads as False; only \"True\" turns it on", key,
                          printable(value)));
        }
        break;
      case ConfigKind::path:
        if (value.empty()) break;
        try {
          // The file is read, up to 16 MiB (16 << 20), only to show it can be read; its contents
          // are discarded.
          foundation::read_whole_file(value, 16 << 20);
        } catch (const std::exception& e) {
          add(true, line,
              fmt::format("{}: {} (every request to the server would fail)", key,
                          printable(e.what(), 4096)));
        }
        break;
      case ConfigKind::ipv4: {
        in_addr address{};
        if (!value.empty() && ::inet_pton(AF_INET, value.c_str(), &address) != 1)
          add(true, line,
              fmt::format("{}: '{}' is not an IPv4 address (the agent would not get past its "
                          "identity step)",
                          key, printable(value)));
        break;
      }
    }
  }

  // Each finding prints as path, then :line when known, then error or warning and its text, in the
  // order found.
  void print_findings() const {
    const std::string where = printable(path_, 4096);
    for (const auto& finding : findings_) {
      out_ << where;
      if (finding.line) out_ << ':' << *finding.line;
      out_ << (finding.error ? ": error: " : ": warning: ") << finding.text << "\n";
    }
  }

  // The jobs the agent would register with these values, from its own job catalogue.
  void print_jobs(const IniFile& ini) const {
    // A fresh context, so nothing from the running agent affects the listing.
    model::Agent context;
    // Reached with no error: every required key is there.
    foundation::fill_context(context, ini);
    // Jobs such as the repository watcher depend on the platform; when it is empty, they read as
    // not registered.
    context.set_osplatform(quiet_platform());
    // The same job table the service registers, so the listing follows its order and conditions.
    const AgentWiring wiring;
    out_ << "jobs the agent registers with these values:\n";
    for (const auto& job : wiring.jobs) {
      std::string when;
      try {
        // wanted is asked first, and interval is read only for a wanted job. Either may throw
        // (cycle_of throws CycleValueError), and then the job is shown as not registered with the
        // reason.
        if (!job.wanted(context)) {
          when = "not registered";
        } else {
          const long long interval = job.interval(context);
          const char* unit = job.unit == foundation::Unit::minutes ? "minute" : "second";
          // An interval of 1 gives "every 1 minute" and 5 gives "every 5 minutes".
          when = interval > 0 ? fmt::format("every {} {}{}", interval, unit,
                                            interval == 1 ? "" : "s")
                              : "not registered (interval 0 or less)";
        }
      } catch (const std::exception& e) {
        when = "not registered: " + printable(e.what());
      }
      // {:<18} pads the tag to 18 columns so the conditions line up.
      out_ << fmt::format("  {:<18} {}\n", job.tag, when);
    }
  }

  std::string path_;
  std::ostream& out_;
  std::vector<Finding> findings_;
  int errors_ = 0;
};

}  // namespace

// Returns the exit status of the checker: 0 means no error.
int check_config(const std::string& path, std::ostream& out) {
  return Checker(path, out).run();
}

}  // namespace agent::agent_service::operator_detail
