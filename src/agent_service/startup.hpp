#pragma once
// The steps of the agent's start-up and its job loop; main() calls them in order.
#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>

#include "foundation/job_catalogue.hpp"
#include "foundation/scheduler.hpp"

namespace agent::model {
class Agent;
}

namespace agent::agent_service {

// A cycle value needed to register a job is unset, not a whole number or out of range. main
// prints the text on standard error and ends with a failure status.
class CycleValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The start-up's server calls together spend at most this long without an answer before the
// jobs are registered (foundation::rest_client::UnansweredBudget).
inline constexpr double kStartUpUnansweredSeconds = 120.0;

// Seconds between identity attempts.
inline constexpr double kIdentityRetryPause = 5.0;

// One identity attempt: startupcall, osplatform, osflavour, agenthome, uuid, ipaddr, arch, in
// that order. Returns the failure text, or an empty text on success. No local address is no
// failure: ipaddr stays unset and standard error says so.
std::string try_identity_step(model::Agent& context);
// Repeats try_identity_step until it succeeds, pausing between attempts; gives up only when
// a stop is requested. Logs do not exist yet: a new failure text is reported on standard
// error once.
void identity_step(model::Agent& context);

// Removes the temporaries that a kill during an atomic write left in the agent home (agent
// log, one line each).
void sweep_leftover_temporaries(model::Agent& context);

// Once the logs exist: a start without a local address looks again, and says so in error.log
// when there is still none.
void look_up_missing_address(model::Agent& context);

// "Reading build details." and the lines of agenthome/.agent_build.txt (agent log).
void log_build_details(model::Agent& context);

// The whole-number value of a cycle field at registration; CycleValueError when unset, not a
// whole number, or above a year of minutes.
long long cycle_value(const std::optional<std::string>& value, const char* key);

// Every cycle value of config.ini that one of jobs reads (its config key), checked as
// cycle_value does whether the job is wanted or not, so a bad file ends the agent at
// start-up. A key that may be empty is skipped when it is.
void check_cycle_values(model::Agent& context, foundation::Jobs jobs);

// Registers jobs on the given schedule (the agent's one by default): each job whose `wanted`
// holds and whose tag is not registered yet, in catalogue order.
void schedule_jobs(model::Agent& context, foundation::Jobs jobs, foundation::Scheduler& scheduler);
void schedule_jobs(model::Agent& context, foundation::Jobs jobs);

// Runs due jobs under job_lock(), then sleeps until the next job is due (5 s at most, so a job
// registered meanwhile is never late), until stop is set. A job that is
// running when stop is set finishes first. ServiceWontStart passes through.
void run_job_loop(const std::atomic<bool>& stop);

}  // namespace agent::agent_service
