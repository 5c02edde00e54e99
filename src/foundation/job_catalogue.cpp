/*
 * Linear lookups over the job catalogue, and the registration of one catalogued job on the
 * scheduler with a callback that runs the job's body on the given context.
 */
#include "foundation/job_catalogue.hpp"

namespace agent::foundation {

const JobDefinition* find_job(Jobs jobs, std::string_view tag) {
  for (const auto& job : jobs)
    if (job.tag == tag) return &job;
  return nullptr;
}

std::optional<constants::Schedules> schedule_of_key(Jobs jobs, std::string_view config_key) {
  for (const auto& job : jobs)
    if (job.config_key == config_key && job.renewal.schedule) return job.renewal.schedule;
  return std::nullopt;
}

bool register_job(Scheduler& scheduler, model::Agent& context, Jobs jobs, std::string_view tag,
                  long long interval) {
  const JobDefinition* job = find_job(jobs, tag);
  if (!job) return false;
  // The context is captured by reference, so it must outlive the registration; run is copied out
  // of the definition into the callback.
  return scheduler.every(interval, job->unit, job->tag,
                         [&context, run = job->run] { run(context); });
}

}  // namespace agent::foundation
