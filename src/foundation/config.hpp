#pragma once
// config.ini in the agent home: the reader that fills the context and the three writers.
// All of them locate the file as the context's agenthome + "config.ini".
#include <concepts>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "foundation/loggers.hpp"
#include "foundation/numbers.hpp"

namespace agent::model {
class Agent;
}

namespace agent::foundation {

// The configuration file is missing: nothing catches this; it ends the process with a
// failure status.
class ServiceWontStart : public std::runtime_error {
 public:
  ServiceWontStart() : std::runtime_error("Service won't start") {}
};

// agenthome + "config.ini".
std::string config_file_path(const model::Agent& context);

// Fills the context from the file (agent log). A missing file logs "Could not locate the
// config file in {}" and throws ServiceWontStart. An unreadable file or a missing key is
// logged; fields read before the failure keep their new values, the rest their old ones.
model::Agent& setup_context_from_config(model::Agent& context);

// Writes the context's agentid as General agent_id (command log; failures to the error log).
void update_config_file(model::Agent& context);

// Sets section/key to value when its current whole-number value differs; true when the file
// was changed. Missing key, non-number current value or a failed write: false, file unchanged.
bool update_configfile_given_props(model::Agent& context, std::string_view section,
                                   std::string_view key, long long value);

// Sets an existing section/key to value_text; true when the file was written.
bool update_config_for_all_type(model::Agent& context, std::string_view section,
                                std::string_view key, std::string_view value_text);

// Booleans are written "True" / "False". (A template so that a string literal never
// converts to bool and lands here.)
template <std::same_as<bool> B>
bool update_config_for_all_type(model::Agent& context, std::string_view section,
                                std::string_view key, B value) {
  return update_config_for_all_type(context, section, key,
                                    std::string_view(loggers::py_bool(value)));
}

}  // namespace agent::foundation
