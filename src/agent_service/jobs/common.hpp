#pragma once
// What the job descriptors share: the registration conditions and interval readers of the
// job table. A job on a cycle of config.ini names its key once; its value is read from the
// context through the key's row of the configuration table.
#include <optional>
#include <string>
#include <string_view>

#include "agent_service/startup.hpp"
#include "foundation/config.hpp"
#include "foundation/config_keys.hpp"
#include "foundation/job_catalogue.hpp"
#include "foundation/numbers.hpp"

namespace agent::agent_service::jobs {

inline bool has_text(const std::optional<std::string>& value) {
  return value && !value->empty();
}

// The context's value of a Configuration key of config.ini.
inline std::optional<std::string> configured(const model::Agent& context, std::string_view key) {
  const foundation::ConfigKey* row = foundation::find_config_key(foundation::kConfiguration, key);
  return row ? row->get(context) : std::nullopt;
}

inline auto always() {
  return [](model::Agent&) { return true; };
}

// The key's value is set and not empty.
inline auto when_set(std::string key) {
  return [key = std::move(key)](model::Agent& c) { return has_text(configured(c, key)); };
}

// Set, not empty and a whole number above 0 (the repository and patch cycles).
inline auto when_above_zero(std::string key) {
  return [key = std::move(key)](model::Agent& c) {
    const auto value = configured(c, key);
    return has_text(value) && cycle_value(value, key.c_str()) > 0;
  };
}

// The key's cycle at registration, plus extra; CycleValueError when it is unusable.
inline auto cycle_of(std::string key, long long extra = 0) {
  return [key = std::move(key), extra](model::Agent& c) {
    return cycle_value(configured(c, key), key.c_str()) + extra;
  };
}

inline auto fixed(long long interval) {
  return [interval](model::Agent&) { return interval; };
}

}  // namespace agent::agent_service::jobs
