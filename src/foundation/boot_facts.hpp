#pragma once
// Start-up questions asked of the machine's boot time: the start-up wait and "did the
// machine boot a moment ago" (the SYSTEM_STARTUP deployment policy asks it).
#include "foundation/loggers.hpp"

namespace agent::model {
class Agent;
}

namespace agent::foundation {

// Waits until the machine has been up STARTUP_DELAY seconds (deployment log).
void start_up_delay(model::Agent& context);

// True when the system booted less than 15 minutes ago. The first form logs to the
// deployment log, the second to the logger given.
bool is_start_up(model::Agent& context);
bool is_start_up(loggers::Logger& logger, model::Agent& context);

}  // namespace agent::foundation
