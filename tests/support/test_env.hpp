#pragma once
// Test harness shared by every test: a temporary agent home, a folder of fake operating-system
// programs first on PATH, a fake clock, and file helpers.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/clock.hpp"
#include "model/agent.hpp"

namespace agent::testing {

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content, int mode = 0644);
std::vector<std::string> read_lines(const std::string& path);

// A fresh folder under the build tree's temp area; removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Always ends with "/".
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + name; }

 private:
  std::string path_;
};

// A temporary agent home: the context's agenthome points at it, the nine logs are set up
// there, and the system root points at its "root/" subfolder for the life of the fixture.
class TempHome {
 public:
  explicit TempHome(bool setup_logs = true);
  ~TempHome();
  const std::string& path() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.path() + name; }
  // Text of logs/<name> ("error.log", ...).
  std::string log(const std::string& file_name) const;
  // Every log file's text, joined, for secret scans.
  std::string all_logs() const;
  // System root for absolute system paths (created).
  std::string root() const { return dir_.path() + "root/"; }
  model::Agent& agent() { return agent_; }

 private:
  TempDir dir_;
  model::Agent agent_;
};

// Fake programs first on PATH. Each records its argv (one line, arguments separated by
// "\x1f") to <dir>/<name>.calls and prints canned output.
class FakePrograms {
 public:
  FakePrograms();
  ~FakePrograms();
  // A program that prints stdout/stderr and exits with code.
  void add(const std::string& name, const std::string& out, int code = 0,
           const std::string& err = "");
  // A program whose body is the given shell script (after recording its call).
  void add_script(const std::string& name, const std::string& body);
  // Recorded calls, each the list of arguments (argv[1..]).
  std::vector<std::vector<std::string>> calls(const std::string& name) const;
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string old_path_;
};

// A clock that only moves when told to or when something sleeps; every sleep is recorded.
class FakeTime : public foundation::TimeSource {
 public:
  explicit FakeTime(foundation::SystemClock::time_point start =
                        foundation::SystemClock::time_point(std::chrono::seconds(1'800'000'000)));
  ~FakeTime() override;
  foundation::SystemClock::time_point now() override;
  void sleep_for(foundation::Seconds duration) override;
  // Moves with the wall clock on advance() and sleeps, but not on set_wall_clock().
  foundation::MonotonicClock::time_point monotonic_now() override;
  void advance(foundation::Seconds duration);
  // Sets the wall clock only (the clock set back or forward by hand).
  void set_wall_clock(foundation::SystemClock::time_point wall);
  std::vector<double> sleeps() const;

 private:
  mutable std::mutex mutex_;
  foundation::SystemClock::time_point now_;
  foundation::MonotonicClock::time_point monotonic_{};
  std::vector<double> sleeps_;
};

// Live (not zombie) processes whose process group is group, read from /proc.
int live_members(pid_t group);

}  // namespace agent::testing
