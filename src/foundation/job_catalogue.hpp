#pragma once
// The agent's jobs, each described once: start-up registration and the re-registration after
// a configuration command both take the tag's unit and body from here. The entry module fills
// the catalogue; nothing below it knows which features exist.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/scheduler.hpp"

namespace agent::model {
class Agent;
}

namespace agent::foundation {

struct JobDefinition {
  std::string tag;
  Unit unit;
  // Registered at start-up only when this holds.
  std::function<bool(model::Agent&)> wanted;
  // The interval at start-up registration (may throw when a cycle value is unusable).
  std::function<long long(model::Agent&)> interval;
  std::function<void(model::Agent&)> run;
};

// The catalogue in registration order.
std::vector<JobDefinition>& job_catalogue();

// The definition carrying tag, or nullptr.
const JobDefinition* find_job(std::string_view tag);

// Registers the catalogue's body for tag on scheduler, every interval units of its
// definition (the caller clears the tag first where it must). False (nothing registered)
// when the tag is not in the catalogue or the interval is not above 0.
bool register_job(Scheduler& scheduler, model::Agent& context, std::string_view tag,
                  long long interval);

}  // namespace agent::foundation
