#pragma once
// The periodic job schedule.
//
// - every() sets a job's first run one interval after registration; nothing runs at once.
// - After a run, the next run is the time the run finished plus one interval; missed periods
//   are not made up and a job never overlaps itself.
// - run_pending() runs every job due at the start of the pass, or within kRunAhead of it, one
//   after another, in order of next-run time, ties in registration order. Jobs that fall due
//   together (the minute jobs and the 10-second one) thus share one wake-up of the loop
//   instead of drifting apart by the few milliseconds each run takes. A job cleared while the pass runs (by another
//   job or by itself) does not run afterwards in that pass.
// - clear(tag) removes every job with the tag; a job registered later under the same tag starts
//   a fresh interval. Jobs may register and clear jobs while they run.
// - Intervals are measured on the monotonic clock (clock.hpp), so setting the wall clock back
//   or forward moves no job; a period too long for the clock saturates at kMaxPeriod.
// Thread-safe: the push thread may register or clear jobs while the main loop runs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/clock.hpp"

namespace agent::foundation {

enum class Unit { minutes, seconds };

struct JobInfo {
  long long interval;
  Unit unit;
  std::string tag;
  // The next run in wall-clock terms, as of the snapshot.
  SystemClock::time_point next_run;
};

// What a tag's runs have cost since the start: runs and CPU time of the thread running them.
struct JobTotals {
  std::string tag;
  long long runs = 0;
  double cpu_seconds = 0;
};

// How early a job may run to share a pass with one that is due.
inline constexpr std::chrono::milliseconds kRunAhead{100};

// Longest period a job can have (about a century); a longer interval waits this long.
inline constexpr std::chrono::seconds kMaxPeriod{100LL * 366 * 24 * 3600};

class Scheduler {
 public:
  // Registers fn to run every interval units under tag. An interval of 0 or less is not
  // registered (logged in the agent log) and gives false.
  bool every(long long interval, Unit unit, std::string tag, std::function<void()> fn);
  // Removes every job carrying tag.
  void clear(std::string_view tag);
  void clear_all();
  // A snapshot of the registered jobs, in registration order.
  std::vector<JobInfo> jobs() const;
  bool has_tag(std::string_view tag) const;

  // Runs the jobs due now. When lock is given it is held around each job; when stop is given
  // and set, the pass ends before the next job. A failure escaping a job is logged to the
  // error log and the job keeps its schedule; ServiceWontStart is passed on to the caller.
  // Returns the number of jobs run.
  int run_pending(std::mutex* lock = nullptr, const std::atomic<bool>* stop = nullptr);
  // Per tag, in order of first run.
  std::vector<JobTotals> totals() const;

 private:
  struct Job {
    long long interval;
    Unit unit;
    std::string tag;
    std::function<void()> fn;
    MonotonicClock::time_point next_run;
    std::uint64_t order;
    bool cancelled = false;
  };
  static MonotonicClock::duration period(long long interval, Unit unit);
  void count_run(const std::string& tag, double cpu_seconds);

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Job>> jobs_;
  std::vector<JobTotals> totals_;
  std::uint64_t next_order_ = 0;
};

// The agent's one schedule.
Scheduler& job_scheduler();
// Held by the main loop around each job and by the push thread around each pushed refresh.
std::mutex& job_lock();

// True when no job of the schedule carries tag; otherwise logs "Job already exists of {}"
// (agent log) and answers false.
bool check_whether_to_schedule_the_job(std::string_view tag);
bool check_whether_to_schedule_the_job(Scheduler& scheduler, std::string_view tag);

}  // namespace agent::foundation
