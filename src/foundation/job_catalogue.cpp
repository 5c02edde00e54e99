#include "foundation/job_catalogue.hpp"

namespace agent::foundation {

std::vector<JobDefinition>& job_catalogue() {
  static std::vector<JobDefinition> catalogue;
  return catalogue;
}

const JobDefinition* find_job(std::string_view tag) {
  for (const auto& job : job_catalogue())
    if (job.tag == tag) return &job;
  return nullptr;
}

std::optional<constants::Schedules> schedule_of_key(std::string_view config_key) {
  for (const auto& job : job_catalogue())
    if (job.config_key == config_key && job.renewal.schedule) return job.renewal.schedule;
  return std::nullopt;
}

bool register_job(Scheduler& scheduler, model::Agent& context, std::string_view tag,
                  long long interval) {
  const JobDefinition* job = find_job(tag);
  if (!job) return false;
  return scheduler.every(interval, job->unit, job->tag,
                         [&context, run = job->run] { run(context); });
}

}  // namespace agent::foundation
