/*
 * Each recorder reads the current record, replaces only its own keys and writes the whole object
 * back. Keys it leaves alone carry over from the file. Failures are logged rather than thrown, and
 * times are milliseconds since the clock's epoch.
 */
#include "foundation/agent_state.hpp"

#include <chrono>
#include <exception>

#include "foundation/files.hpp"
#include "foundation/clock.hpp"
#include "foundation/config.hpp"
#include "foundation/json_text.hpp"
#include "foundation/loggers.hpp"
#include "foundation/scheduler.hpp"

namespace agent::foundation::agent_state {
namespace {

long long to_millis(SystemClock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// The record as it stands, or a fresh one when it is missing, too large or not an object:
// one bad write must not stop the next one.
json read_record(const std::string& path) {
  try {
    const std::string text = read_whole_file(path, kMaxStateBytes);
    json record = parse_json(text);
    // Valid JSON that is not an object, such as an array, is dropped like a parse failure.
    if (record.is_object()) return record;
  } catch (const std::exception&) {
  }
  return json::object();
}

json jobs_of(const Scheduler& scheduler) {
  json list = json::array();
  for (const JobInfo& job : scheduler.jobs()) {
    list.push_back({{"tag", job.tag},
                    {"interval", job.interval},
                    {"unit", job.unit == Unit::minutes ? "minutes" : "seconds"},
                    {"nextRun", to_millis(job.next_run)}});
  }
  // "recorded" is the time the list was taken, stored beside the list.
  return {{"recorded", to_millis(now())}, {"list", std::move(list)}};
}

void write_record(const model::Agent& context, const json& record) {
  // Nothing secret, yet the agent's own: a monitoring user reads it through the group.
  write_file_atomically(state_file_path(context), to_json_text(record), 0640);
}

}  // namespace

std::string state_file_path(const model::Agent& context) {
  // Plain concatenation: no separator is added between the home and the name.
  return agent_home(context) + kStateFileName;
}

void record_check_in(const model::Agent& context, std::optional<long> status) {
  try {
    json record = read_record(state_file_path(context));
    const long long at = to_millis(now());
    json check_in = {{"time", at}, {"answered", status.has_value()}};
    check_in["status"] = status ? json(*status) : json(nullptr);
    record["lastCheckIn"] = std::move(check_in);
    // lastAnswered moves only on an answer. After unanswered check-ins it keeps the time read from
    // the old record.
    if (status) record["lastAnswered"] = at;
    // Uses the agent's global scheduler, whereas record_jobs is given one.
    record["jobs"] = jobs_of(job_scheduler());
    write_record(context, record);
  } catch (const std::exception& e) {
    loggers::error().error("Error while recording the check-in as : {}", e.what());
  }
}

void record_jobs(const model::Agent& context, const Scheduler& scheduler) {
  try {
    json record = read_record(state_file_path(context));
    record["jobs"] = jobs_of(scheduler);
    write_record(context, record);
  } catch (const std::exception& e) {
    loggers::error().error("Error while recording the jobs as : {}", e.what());
  }
}

}  // namespace agent::foundation::agent_state
