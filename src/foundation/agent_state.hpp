#pragma once
// A small record the running agent keeps for operators ("agent_state.json" in the agent
// home): the last check-in with its outcome, the last one the server answered, and the
// registered jobs with their next runs. Nothing in the agent reads it back; `agent_service
// --status` shows it. It holds no credential, and every write replaces the file whole.
#include <optional>
#include <string>

namespace agent::model {
class Agent;
}

namespace agent::foundation {
class Scheduler;
}

namespace agent::foundation::agent_state {

inline constexpr char kStateFileName[] = "agent_state.json";
// A record larger than this is not the agent's: it is read as no record.
inline constexpr std::size_t kMaxStateBytes = 256 * 1024;

// agent home + kStateFileName.
std::string state_file_path(const model::Agent& context);

// One check-in just ended: status is the HTTP status of the server's answer, or nothing
// when there was none. The jobs of the agent's schedule are recorded with it. Never throws.
void record_check_in(const model::Agent& context, std::optional<long> status);

// The jobs of scheduler with their next runs (after start-up registration). Never throws.
void record_jobs(const model::Agent& context, const Scheduler& scheduler);

}  // namespace agent::foundation::agent_state
