#pragma once
// What the job descriptors share: the "set and not empty" and "above 0" conditions of the
// job table, and the cycle reader that ends start-up on a bad value.
#include <optional>
#include <string>

#include "agent_service/startup.hpp"
#include "foundation/numbers.hpp"

namespace agent::agent_service::jobs {

inline bool has_text(const std::optional<std::string>& value) {
  return value && !value->empty();
}

// Set, not empty and a whole number above 0 (the repository and patch cycles).
inline bool above_zero(const std::optional<std::string>& value, const char* key) {
  return has_text(value) && cycle_value(value, key) > 0;
}

}  // namespace agent::agent_service::jobs
