#pragma once
// The steps of the agent's start-up and its job loop; agent_service's main() calls them in
// order. Also the two start-up tests other modules use (start_up_delay, is_start_up).
#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/loggers.hpp"
#include "foundation/scheduler.hpp"

namespace agent::model {
class Agent;
}

namespace agent::foundation {

// A cycle value needed to register a job is unset or not a whole number. main prints the
// text on standard error and ends with a failure status.
class CycleValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Seconds between identity attempts.
inline constexpr double kIdentityRetryPause = 5.0;

// One identity attempt: startupcall, osplatform, osflavour, agenthome, uuid, ipaddr, arch, in
// that order. Returns the failure text, or an empty text on success.
std::string try_identity_step(model::Agent& context);
// Repeats try_identity_step until it succeeds, pausing between attempts. Logs do not exist
// yet: a new failure text is reported on standard error once.
void identity_step(model::Agent& context);

// "Reading build details." and the lines of agenthome/.agent_build.txt (agent log).
void log_build_details(model::Agent& context);

// Waits until the machine has been up STARTUP_DELAY seconds (deployment log).
void start_up_delay(model::Agent& context);

// True when the system booted less than 15 minutes ago. The first form logs to the
// deployment log, the second to the logger given.
bool is_start_up(model::Agent& context);
bool is_start_up(loggers::Logger& logger, model::Agent& context);

// The whole-number value of a cycle field at registration; CycleValueError when unset or not
// a whole number.
long long cycle_value(const std::optional<std::string>& value, const char* key);

// One row of the job table: registered under tag when `wanted` says so and no job carries
// the tag yet; `interval` is read at registration (it may throw CycleValueError).
struct JobRow {
  std::string tag;
  Unit unit;
  std::function<bool(model::Agent&)> wanted;
  std::function<long long(model::Agent&)> interval;
  std::function<void(model::Agent&)> run;
};

// The job table in registration order.
std::vector<JobRow> job_table();

// Registers the job table on the given schedule (the agent's one by default).
void schedule_jobs(model::Agent& context, Scheduler& scheduler);
void schedule_jobs(model::Agent& context);

// Lower-cased names of the running processes, from system_path("/proc"). Processes that end
// during the walk or whose name cannot be read are skipped.
std::vector<std::string> running_process_names();
// Appends running_process_names() to constants::currently_running_apps.
void snapshot_running_apps();

// Runs due jobs under job_lock(), then sleeps one second, until stop is set. A job that is
// running when stop is set finishes first. ServiceWontStart passes through.
void run_job_loop(const std::atomic<bool>& stop);

}  // namespace agent::foundation
