#pragma once
// What an operator asks the agent on its machine: --version, --check-config [FILE] and
// --status [--json]. main() hands its arguments here before anything else starts: these
// commands open no log, write nothing and need no server.
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace agent::agent_service {

// The exit status of the command that args (argv without the program name) name; nothing
// when args is empty, which is the service itself. Unknown arguments print a short usage on
// err and give 2.
std::optional<int> run_operator_command(const std::vector<std::string>& args, std::ostream& out,
                                        std::ostream& err);

}  // namespace agent::agent_service
