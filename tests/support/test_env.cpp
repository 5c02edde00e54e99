/*
 * Supplies the fixtures the tests share: file helpers, self-deleting temporary folders, a
 * temporary agent home that redirects the system root and the loggers, a folder of fake programs
 * placed first on PATH that record each call, a controllable clock installed as the global time
 * source, and a /proc scan for live process-group members. Each fixture changes process-wide state
 * in its constructor (system root, loggers, PATH, time source) and puts it back in its destructor.
 * The fake programs append their argv to a file that calls() reads back.
 */
#include "support/test_env.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "foundation/loggers.hpp"
#include "foundation/paths.hpp"
#include "foundation/process.hpp"

namespace agent::testing {
namespace fs = std::filesystem;

std::string read_file(const std::string& path) {
  // A file that cannot be opened yields an empty string rather than an error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::string& path, const std::string& content, int mode) {
  // Missing parent folders are made first. The temporary stream is flushed and closed at the end
  // of its statement, so chmod acts on the finished file, even one that already existed.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, so the template is copied into a writable,
  // NUL-terminated buffer.
  std::string base = fs::temp_directory_path().string() + "/agent-test-XXXXXX";
  std::vector<char> buf(base.begin(), base.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  // The trailing slash lets callers append file names directly.
  path_ = std::string(buf.data()) + "/";
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

TempHome::TempHome(bool setup_logs) {
  // The agent's home is set before setuploggers receives agent_.
  agent_.set_agenthome(dir_.path());
  fs::create_directories(root());
  foundation::set_system_root(root());
  if (setup_logs) foundation::loggers::setuploggers(agent_);
}

TempHome::~TempHome() {
  // The loggers are shut down before the system root is reset; an empty root ends the redirection.
  foundation::loggers::shutdown_loggers();
  foundation::set_system_root("");
}

std::string TempHome::log(const std::string& file_name) const {
  return read_file(dir_.path() + "logs/" + file_name);
}

std::string TempHome::all_logs() const {
  std::string all;
  // A missing logs folder sets ec and leaves the loop empty, giving "". The files are joined in
  // directory iteration order.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_.path() + "logs", ec))
    all += read_file(entry.path().string());
  return all;
}

FakePrograms::FakePrograms() {
  const char* path = std::getenv("PATH");
  old_path_ = path ? path : "";
  std::string dir = dir_.path();
  // pop_back drops the trailing slash so the folder makes a clean PATH entry, placed first so the
  // fakes are found before real programs.
  dir.pop_back();
  ::setenv("PATH", (dir + ":" + old_path_).c_str(), 1);
}

// A PATH that was unset before is put back as an empty one.
FakePrograms::~FakePrograms() {
  ::setenv("PATH", old_path_.c_str(), 1);
}

void FakePrograms::add_script(const std::string& name, const std::string& body) {
  std::string calls = dir_.path() + name + ".calls";
  std::string script = "#!/bin/sh\n";
  // Each script first appends its arguments as one line to <name>.calls, joined by the byte 0x1f,
  // and only then runs body. For example, arguments "a b" and "c" are recorded as "a b", 0x1f,
  // "c".
  script +=
      "{ first=1; for a in \"$@\"; do if [ $first = 1 ]; then first=0; else printf '\\037'; fi; "
      "printf '%s' \"$a\"; done; printf '\\n'; } >> " +
      foundation::shell_quote(calls) + "\n";
  script += body;
  script += "\n";
  write_file(dir_.path() + name, script, 0755);
}

void FakePrograms::add(const std::string& name, const std::string& out, int code,
                       const std::string& err) {
  // The canned output and error text live in side files that the script cats, so any bytes can be
  // served without shell quoting.
  write_file(dir_.path() + name + ".out", out);
  write_file(dir_.path() + name + ".err", err);
  add_script(name, "cat " + foundation::shell_quote(dir_.path() + name + ".out") + "\ncat " +
                       foundation::shell_quote(dir_.path() + name + ".err") + " >&2\nexit " +
                       std::to_string(code));
}

std::vector<std::vector<std::string>> FakePrograms::calls(const std::string& name) const {
  std::vector<std::vector<std::string>> result;
  // A call with no arguments is recorded as an empty line and comes back as an empty vector; a
  // missing .calls file gives no calls.
  for (const auto& line : read_lines(dir_.path() + name + ".calls")) {
    std::vector<std::string> args;
    if (!line.empty()) {
      std::string current;
      for (char c : line) {
        if (c == '\x1f') {
          args.push_back(current);
          current.clear();
        } else {
          current.push_back(c);
        }
      }
      args.push_back(current);
    }
    result.push_back(args);
  }
  return result;
}

FakeTime::FakeTime(foundation::SystemClock::time_point start) : now_(start) {
  // Registers itself as the global time source; the destructor sets the source to nullptr rather
  // than restoring an earlier one.
  foundation::set_time_source(this);
}

FakeTime::~FakeTime() {
  foundation::set_time_source(nullptr);
}

foundation::SystemClock::time_point FakeTime::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void FakeTime::sleep_for(foundation::Seconds duration) {
  std::lock_guard lock(mutex_);
  // Every requested sleep is recorded, zero and negative ones included, but only positive
  // durations move the two clocks.
  sleeps_.push_back(duration.count());
  if (duration.count() > 0) {
    now_ += std::chrono::duration_cast<foundation::SystemClock::duration>(duration);
    monotonic_ += std::chrono::duration_cast<foundation::MonotonicClock::duration>(duration);
  }
}

foundation::MonotonicClock::time_point FakeTime::monotonic_now() {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

void FakeTime::advance(foundation::Seconds duration) {
  std::lock_guard lock(mutex_);
  now_ += std::chrono::duration_cast<foundation::SystemClock::duration>(duration);
  monotonic_ += std::chrono::duration_cast<foundation::MonotonicClock::duration>(duration);
}

void FakeTime::set_wall_clock(foundation::SystemClock::time_point wall) {
  std::lock_guard lock(mutex_);
  // The monotonic clock stays where it is, as when a clock is set by hand.
  now_ = wall;
}

std::vector<double> FakeTime::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

int live_members(pid_t group) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!in || !std::getline(in, line)) continue;
    // The command name in /proc/<pid>/stat can hold spaces or parentheses, so parsing starts after
    // the last ')'; the fields that follow are state, parent pid and process group. Entries that
    // are not processes have no stat file and are skipped.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long parent = 0, pgrp = 0;
    rest >> state >> parent >> pgrp;
    // Zombie (Z) and dead (X) processes are not counted.
    if (pgrp == group && state != 'Z' && state != 'X') ++count;
  }
  return count;
}

}  // namespace agent::testing
