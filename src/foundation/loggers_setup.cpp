// The logs live in the agent home's "logs" folder, which the context knows.
#include "foundation/loggers.hpp"
#include "model/agent.hpp"

namespace agent::foundation::loggers {

void setuploggers(const model::Agent& context, const std::optional<std::string>& message) {
  open_logs(context.agenthome().value_or("") + "logs", message);
}

void init_loggers(const model::Agent& context) {
  setuploggers(context);
}

}  // namespace agent::foundation::loggers
