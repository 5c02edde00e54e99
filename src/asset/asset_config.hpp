#pragma once
// Asset configuration: the server's list of shell command lines, run for an asset
// configuration row of the deployment cycle once its window is open.
#include <string>
#include <vector>

#include "foundation/json_text.hpp"
#include "model/db_schema.hpp"

namespace agent::model {
class Agent;
}
namespace agent::foundation::loggers {
class Logger;
}

namespace agent::asset {

// Runs the row's configCmdItems in order through the shell, each with the time-out given
// (its whole process group is killed when it runs over), logging "result:{}" for each. Every
// command runs whatever came of the one before. True when every command started and exited
// 0; a command that cannot be started (exit 126 or 127 from the shell), exits non-zero, is
// killed, runs over its time-out, or an item that is not text makes it false, with one text
// per such command in results. An absent or null list runs nothing and is true.
bool execute_commands(foundation::loggers::Logger& log, model::Agent& context,
                      const model::AssetConfig& row, double timeout_seconds,
                      std::vector<std::string>& results);

// The same over a list given as JSON (the form configCmdItems takes).
bool run_command_list(foundation::loggers::Logger& log, model::Agent& context,
                      const foundation::json& items, double timeout_seconds,
                      std::vector<std::string>& results);

}  // namespace agent::asset
