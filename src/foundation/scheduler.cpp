/*
 * Keeps a mutex-guarded list of shared jobs, each with a monotonic next-run time, a cancel flag
 * and a registration number. run_pending copies the due jobs out under the mutex, sorts them and
 * runs each with that mutex released, so a job may register or clear jobs itself; the cancel flag,
 * checked under the mutex just before each run, keeps a job cleared mid-pass from running. Each
 * run's thread CPU time is added to per-tag totals.
 */
#include "foundation/scheduler.hpp"

#include <time.h>

#include <algorithm>
#include <exception>

#include "foundation/errors.hpp"
#include "foundation/loggers.hpp"

namespace agent::foundation {
namespace {

double thread_cpu_seconds() {
  timespec ts{};
  // A clock that cannot be read gives 0 instead of failing the run.
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

MonotonicClock::duration Scheduler::period(long long interval, Unit unit) {
  // Saturating: interval * 60 must not overflow and land the next run in the past.
  const long long max_units = unit == Unit::minutes ? kMaxPeriod.count() / 60 : kMaxPeriod.count();
  // Negative intervals become 0. For minutes the cap is kMaxPeriod / 60 = 52,704,000, so an
  // interval of 10^17 minutes yields exactly kMaxPeriod instead of an overflowed product.
  const long long units = std::clamp(interval, 0LL, max_units);
  const auto seconds = std::chrono::seconds(unit == Unit::minutes ? units * 60 : units);
  return std::chrono::duration_cast<MonotonicClock::duration>(seconds);
}

bool Scheduler::every(long long interval, Unit unit, std::string tag, std::function<void()> fn) {
  if (interval <= 0) {
    loggers::agent().warning("Job {} not scheduled: its interval {} is not above 0", tag, interval);
    return false;
  }
  auto job = std::make_shared<Job>();
  job->interval = interval;
  job->unit = unit;
  job->tag = std::move(tag);
  job->fn = std::move(fn);
  job->next_run = foundation::monotonic_now() + period(interval, unit);
  std::lock_guard guard(mutex_);
  // The number is taken under the lock so that ties in next_run break by true registration order.
  job->order = next_order_++;
  jobs_.push_back(std::move(job));
  return true;
}

void Scheduler::clear(std::string_view tag) {
  std::lock_guard guard(mutex_);
  for (auto& job : jobs_)
    if (job->tag == tag) job->cancelled = true;
  // Jobs are flagged before removal because a running pass may still hold its own pointer to them;
  // the flag is what stops it.
  std::erase_if(jobs_, [](const auto& job) { return job->cancelled; });
}

void Scheduler::clear_all() {
  std::lock_guard guard(mutex_);
  for (auto& job : jobs_) job->cancelled = true;
  jobs_.clear();
}

std::vector<JobInfo> Scheduler::jobs() const {
  const auto wall = foundation::now();
  const auto mono = foundation::monotonic_now();
  std::lock_guard guard(mutex_);
  std::vector<JobInfo> out;
  out.reserve(jobs_.size());
  for (const auto& job : jobs_) {
    // An overdue job gives a negative difference, so its reported wall-clock next run lies in the
    // past.
    const auto left = std::chrono::duration_cast<SystemClock::duration>(job->next_run - mono);
    out.push_back({job->interval, job->unit, job->tag, wall + left});
  }
  return out;
}

bool Scheduler::has_tag(std::string_view tag) const {
  std::lock_guard guard(mutex_);
  return std::any_of(jobs_.begin(), jobs_.end(), [&](const auto& job) { return job->tag == tag; });
}

int Scheduler::run_pending(std::mutex* lock, const std::atomic<bool>* stop) {
  std::vector<std::shared_ptr<Job>> due;
  {
    std::lock_guard guard(mutex_);
    // A job due 60 ms after the pass starts still runs in this pass, since 60 ms is within
    // kRunAhead.
    const auto start = foundation::monotonic_now() + kRunAhead;
    for (const auto& job : jobs_)
      if (job->next_run <= start) due.push_back(job);
  }
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
    return a->next_run != b->next_run ? a->next_run < b->next_run : a->order < b->order;
  });

  int ran = 0;
  for (const auto& job : due) {
    if (stop && stop->load()) break;
    // Lock order: the job lock first, then the list, the same order the push thread uses.
    std::unique_lock<std::mutex> held;
    // The job lock stays held through the run and the rescheduling, and is released at the end of
    // the iteration, including on continue.
    if (lock) held = std::unique_lock<std::mutex>(*lock);
    {
      std::lock_guard guard(mutex_);
      if (job->cancelled) continue;
    }
    ++ran;
    const double cpu_before = thread_cpu_seconds();
    struct Count {
      Scheduler& scheduler;
      const std::string& tag;
      double before;
      ~Count() { scheduler.count_run(tag, thread_cpu_seconds() - before); }
    } count{*this, job->tag, cpu_before};
    try {
      job->fn();
    } catch (const ServiceWontStart&) {
      // The pass stops here and this job's next_run is left unchanged.
      throw;
    } catch (const std::exception& e) {
      loggers::error().error("Error while running the job {} as : {}", job->tag, e.what());
    } catch (...) {
      loggers::error().error("Error while running the job {} as : {}", job->tag, "unknown failure");
    }
    std::lock_guard guard(mutex_);
    if (!job->cancelled)
      job->next_run = foundation::monotonic_now() + period(job->interval, job->unit);
  }
  return ran;
}

void Scheduler::count_run(const std::string& tag, double cpu_seconds) {
  std::lock_guard guard(mutex_);
  auto at = std::find_if(totals_.begin(), totals_.end(), [&](const auto& t) { return t.tag == tag; });
  // A new tag is appended, which keeps the totals in order of first run.
  if (at == totals_.end()) at = totals_.insert(totals_.end(), JobTotals{tag});
  ++at->runs;
  at->cpu_seconds += cpu_seconds;
}

std::vector<JobTotals> Scheduler::totals() const {
  std::lock_guard guard(mutex_);
  return totals_;
}

Scheduler& job_scheduler() {
  static Scheduler scheduler;
  return scheduler;
}

std::mutex& job_lock() {
  static std::mutex lock;
  return lock;
}

bool check_whether_to_schedule_the_job(Scheduler& scheduler, std::string_view tag) {
  if (scheduler.has_tag(tag)) {
    loggers::agent().info("Job already exists of {}", tag);
    return false;
  }
  return true;
}

bool check_whether_to_schedule_the_job(std::string_view tag) {
  return check_whether_to_schedule_the_job(job_scheduler(), tag);
}

}  // namespace agent::foundation
