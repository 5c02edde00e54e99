#pragma once
// The agent's jobs, each described once: start-up registration, the start-up check of the
// cycle values, --check-config's job list and the re-registration after a configuration
// command all take the job's unit, configuration key, interval and body from here. The entry
// module builds the catalogue and hands it to whoever registers jobs; nothing below it knows
// which features exist.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/constants.hpp"
#include "foundation/scheduler.hpp"

namespace agent::model {
class Agent;
}

namespace agent::foundation {

// How a configuration update renews a job (command log lines; "{}" is the new value).
struct JobRenewal {
  // The cycle whose update renews the job; none: no update does.
  std::optional<constants::Schedules> schedule{};
  std::string cleared{};      // after the tag is cleared
  std::string rescheduled{};  // after the job is registered anew
  // Set: a value of 0 or less registers nothing and logs this instead of `rescheduled`.
  std::string disabled{};
  // Tags cleared and registered anew, on their own interval, once this job is registered.
  std::vector<std::string> renews{};
};

struct JobDefinition {
  std::string tag{};
  Unit unit = Unit::minutes;
  // The Configuration key of config.ini whose cycle sets the interval; empty for a job on a
  // fixed interval.
  std::string config_key{};
  // Registered at start-up only when this holds.
  std::function<bool(model::Agent&)> wanted{};
  // The interval at start-up registration (may throw when a cycle value is unusable).
  std::function<long long(model::Agent&)> interval{};
  std::function<void(model::Agent&)> run{};
  JobRenewal renewal{};
};

// The jobs in registration order.
using JobCatalogue = std::vector<JobDefinition>;
using Jobs = std::span<const JobDefinition>;

// The definition carrying tag, or nullptr.
const JobDefinition* find_job(Jobs jobs, std::string_view tag);

// The cycle whose update renews the jobs read from config key, or nothing.
std::optional<constants::Schedules> schedule_of_key(Jobs jobs, std::string_view config_key);

// Registers the body for tag on scheduler, every interval units of its definition (the
// caller clears the tag first where it must). False (nothing registered) when the tag is not
// among jobs or the interval is not above 0.
bool register_job(Scheduler& scheduler, model::Agent& context, Jobs jobs, std::string_view tag,
                  long long interval);

}  // namespace agent::foundation
