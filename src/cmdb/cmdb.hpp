#pragma once
// CMDB discovery: the pattern executor and Go runtime the server supplies, the patterns that
// apply to this machine, the discovered record stored first and then uploaded, and service
// discovery after it. Every line goes to the cmdb log.
//
// The executor runs as the agent's user (root): it runs only when its SHA-256 equals the
// checksum the server gives in the same pass, or, when the server sends no version details, as
// downloaded fresh over https in that pass (logged as not checksummed).
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/loggers.hpp"

namespace agent::model {
class Agent;
}

namespace agent::cmdb {

// Variables set for Go and the executor on top of the agent's own environment.
using Environment = std::vector<std::pair<std::string, std::string>>;

inline constexpr double kExecutorTimeoutSeconds = 30 * 60;
inline constexpr double kProbeTimeoutSeconds = 60;
inline constexpr char kExecutorName[] = "pattern-executor";

// One discovery call (the discovery_cycle job, SCAN_NOW and the start-up discovery): the CMDB
// pass, the upload of stored records (also after a failed pass), then service discovery unless
// the server switched it off. True when this pass stored a new record.
bool cmdb_discovery(model::Agent& agent);

// The executor a pass leaves for service discovery: its path, or why there is none.
struct ExecutorCheck {
  std::optional<std::string> path;
  std::string reason;
  bool checked = false;  // the pass reached the executor step
};

// The CMDB pass proper. When executor is given it receives the executor this pass accepted, or
// the reason it accepted none.
bool execute_cmdb(model::Agent& agent, foundation::loggers::Logger& log,
                  ExecutorCheck* executor = nullptr);

// Uploads the stored records oldest first, one at a time; a refused upload stops, a record
// that cannot be decoded is logged, kept and skipped.
void send_data_from_db(model::Agent& agent);

// The executor for service discovery: the one the pass accepted; when the pass ended before
// its executor step, the stored one (it got there only by being accepted); else the reason.
ExecutorCheck executor_for_services(const model::Agent& agent, ExecutorCheck pass);

// Service discovery; runs patterns only with a usable executor. Without one the command the
// server hands out is reported as failed with the reason.
void service_discovery(model::Agent& agent, const ExecutorCheck& executor);

// agent home + "cmdb" (no final "/").
std::string cmdb_store_path(const model::Agent& agent);

// GOPATH, GOCACHE, zntv_go_path and (when the agent has one) PATH for the store.
std::optional<Environment> get_go_env(const std::string& store);

// Runs the executor on one pattern with the context file; its trimmed output, or nothing
// (missing executor, no output, time-out).
std::optional<std::string> execute_pattern(const std::string& executor,
                                           const std::string& context_file,
                                           const std::string& pattern_file,
                                           const Environment& environment);

}  // namespace agent::cmdb
