#include "agent_service/startup.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "agent_service/jobs/jobs.hpp"
#include "discovery/discovery_utils.hpp"
#include "foundation/clock.hpp"
#include "foundation/config.hpp"
#include "foundation/config_keys.hpp"
#include "foundation/constants.hpp"
#include "foundation/files.hpp"
#include "foundation/job_catalogue.hpp"
#include "foundation/loggers.hpp"
#include "foundation/numbers.hpp"
#include "foundation/system_utils.hpp"
#include "model/agent.hpp"

namespace agent::agent_service {
namespace {

namespace loggers = foundation::loggers;
namespace system_utils = foundation::system_utils;

// The job loop sleeps until the next job is due, within these bounds. The upper one is the
// shortest interval any job has: a job registered meanwhile (by a pushed refresh) is due no
// sooner than that, so no sleep passes its first run.
constexpr double kMaxLoopSleep = foundation::constants::DEPLOYMENT_CYCLE;
constexpr double kMinLoopSleep = 0.05;

// One line at the end of the loop: what each job cost since the start, and how often the loop
// woke up.
void log_job_totals(long long wake_ups) {
  std::string text;
  for (const auto& totals : foundation::job_scheduler().totals())
    text += fmt::format("{}{} {} runs {:.3f} s", text.empty() ? "" : ", ", totals.tag,
                        totals.runs, totals.cpu_seconds);
  loggers::agent().info("Job totals since start: {}; the job loop woke {} times", text, wake_ups);
}

// Values of the identity facts come either as text or as optional text.
std::string required(std::optional<std::string> value, const char* what) {
  if (!value) throw std::runtime_error(fmt::format("{} could not be determined", what));
  return std::move(*value);
}
std::string required(std::string value, const char*) {
  return value;
}

bool has_text(const std::optional<std::string>& value) {
  return value && !value->empty();
}

}  // namespace

std::string try_identity_step(model::Agent& context) {
  try {
    context.set_startupcall(true);
    context.set_osplatform(required(system_utils::get_agent_platform(), "the platform"));
    context.set_osflavour(required(system_utils::get_os_flavour(), "the flavour"));
    context.set_agenthome(required(system_utils::get_agent_home(), "the agent home"));
    // The local address is looked up before config.ini is read in full: take its probe
    // address now, so every lookup reads it from the context.
    context.set_probe_address(discovery::configured_probe_address(*context.agenthome()));
    // A machine without a readable hardware UUID still runs; only a failure repeats the step.
    context.set_uuid(discovery::get_uuid(*context.osplatform()));
    // No address is no reason to wait: the agent runs and sends none.
    context.set_ipaddr(discovery::get_ip_addr(context));
    context.set_arch(required(system_utils::get_arch(), "the architecture"));
    if (!context.ipaddr()) {
      std::cerr << "No local address toward the probe address nor the server host; going on "
                   "without one"
                << std::endl;
    }
    return {};
  } catch (const std::exception& e) {
    std::string text = e.what();
    return text.empty() ? std::string("identity step failed") : text;
  }
}

void identity_step(model::Agent& context) {
  std::string last;
  while (!foundation::stop_requested()) {
    std::string failure = try_identity_step(context);
    if (failure.empty()) return;
    if (failure != last) {
      std::cerr << "Identity step failed, retrying: " << failure << std::endl;
      last = failure;
    }
    foundation::sleep_seconds(kIdentityRetryPause);
  }
}

void sweep_leftover_temporaries(model::Agent& context) {
  const std::string home = foundation::agent_home(context);
  for (const std::string& name : foundation::sweep_temporaries(home))
    loggers::agent().info("Removed {}{}, left by an interrupted write", home, name);
}

void look_up_missing_address(model::Agent& context) {
  // The identity step ran before the logs: a second look says in error.log what it found.
  if (!context.ipaddr()) context.set_ipaddr(discovery::get_ip_addr(context));
}

void log_build_details(model::Agent& context) {
  try {
    loggers::agent().info("Reading build details.");
    const std::string path = foundation::agent_home(context) + ".agent_build.txt";
    std::ifstream in(path);
    if (!in) return;
    std::string list = "[";
    bool first = true;
    for (std::string line; std::getline(in, line);) {
      if (!first) list += ", ";
      first = false;
      list += "'" + line + "'";
    }
    if (in.bad()) throw std::runtime_error("cannot read " + path);
    list += "]";
    loggers::agent().info("{}", list);
  } catch (const std::exception& e) {
    loggers::agent().error("Error while reading build details as : {}", e.what());
  }
}

long long cycle_value(const std::optional<std::string>& value, const char* key) {
  if (!value) throw CycleValueError(fmt::format("Cannot schedule jobs: {} is not set", key));
  auto number = foundation::parse_whole_number(*value);
  if (!number) {
    throw CycleValueError(
        fmt::format("Cannot schedule jobs: {} value '{}' is not a whole number", key, *value));
  }
  if (*number > foundation::constants::kMaxCycleMinutes) {
    throw CycleValueError(fmt::format("Cannot schedule jobs: {} value '{}' is above {} minutes",
                                      key, *value, foundation::constants::kMaxCycleMinutes));
  }
  return *number;
}

void check_cycle_values(model::Agent& context, foundation::Jobs jobs) {
  std::vector<std::string_view> checked;
  for (const auto& job : jobs) {
    if (job.config_key.empty()) continue;
    if (std::find(checked.begin(), checked.end(), job.config_key) != checked.end()) continue;
    checked.push_back(job.config_key);
    const foundation::ConfigKey* row =
        foundation::find_config_key(foundation::kConfiguration, job.config_key);
    if (!row) continue;
    const auto value = row->get(context);
    // An empty value of a key that may be empty registers no job; any other must be a cycle.
    if (row->kind == foundation::ConfigKind::cycle_or_empty && !has_text(value)) continue;
    cycle_value(value, job.config_key.c_str());
  }
}

void schedule_jobs(model::Agent& context, foundation::Jobs jobs, foundation::Scheduler& scheduler) {
  check_cycle_values(context, jobs);
  for (const auto& job : jobs) {
    if (!job.wanted(context)) continue;
    if (!foundation::check_whether_to_schedule_the_job(scheduler, job.tag)) continue;
    scheduler.every(job.interval(context), job.unit, job.tag,
                    [&context, run = job.run] { run(context); });
  }
}

void schedule_jobs(model::Agent& context, foundation::Jobs jobs) {
  schedule_jobs(context, jobs, foundation::job_scheduler());
}

// Seconds until the next job falls due, at most kMaxLoopSleep: a job registered meanwhile (by a
// pushed refresh) is due at least one interval later, and no interval is shorter than that.
double seconds_to_next_job() {
  double wait = kMaxLoopSleep;
  const auto now = foundation::now();
  for (const auto& job : foundation::job_scheduler().jobs())
    wait = std::min(wait, std::chrono::duration<double>(job.next_run - now).count());
  return std::max(wait, kMinLoopSleep);
}

void run_job_loop(const std::atomic<bool>& stop) {
  long long wake_ups = 0;
  struct FinishWork {
    const long long& wake_ups;
    ~FinishWork() {
      jobs::finish_deployment_cycle();
      log_job_totals(wake_ups);
    }
  } finish_work{wake_ups};
  while (!stop.load() && !foundation::stop_requested()) {
    foundation::job_scheduler().run_pending(&foundation::job_lock(), &stop);
    if (stop.load() || foundation::stop_requested()) break;
    foundation::sleep_seconds(seconds_to_next_job());
    ++wake_ups;
  }
}

}  // namespace agent::agent_service
