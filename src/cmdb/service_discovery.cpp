// Service discovery: after the machine's record the server hands out service patterns as the
// target of a command; each runs with the executor the CMDB pass accepted.
#include <filesystem>
#include <stdexcept>

#include "cmdb/cmdb.hpp"
#include "cmdb/cmdb_files.hpp"
#include "foundation/clock.hpp"
#include "foundation/json_text.hpp"
#include "foundation/numbers.hpp"
#include "foundation/rest_client.hpp"
#include "foundation/rest_client_transport.hpp"
#include "model/agent.hpp"
#include "discovery/payload_builder.hpp"

namespace agent::cmdb {
namespace rest = foundation::rest_client;
using foundation::json;

namespace {

// Each of the three polls waits kPollWaitSeconds before its request, so a server that never gives
// the go-ahead holds the pass for about 450 seconds (3 × 150), unless a stop or a spent unanswered
// budget ends it sooner.
constexpr int kPollAttempts = 3;
constexpr double kPollWaitSeconds = 150;

// Takes the command id either as a JSON integer or as a string that parse_whole_number reads, so
// 42 and "42" both give 42. Anything else, such as 4.2 or null, throws, and service_discovery's
// catch logs it and ends the pass.
long long whole_number(const json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_string()) {
    if (auto n = foundation::parse_whole_number(value.get<std::string>())) return *n;
  }
  throw std::invalid_argument("not a whole number: " + foundation::to_json_text(value));
}

// The context may carry credentials of the machines being discovered: logs get its keys only.
std::string key_list(const json& object) {
  // A context that is not an object, such as an array or a string, gives an empty list rather than
  // a throw, so the log line is still written.
  std::vector<std::string> keys;
  if (object.is_object())
    for (const auto& item : object.items()) keys.push_back(item.key());
  return files::list_text(keys);
}

// The answer is taken by value, so only this copy is redacted. The caller's context, which is
// still written to SerContext.json, stays whole.
std::string redacted_target(json answer) {
  if (answer.is_object() && answer.contains("context")) answer["context"] = "***";
  return foundation::to_json_text(answer);
}

void send_service_data(model::Agent& agent, const json& record) {
  if (rest::common_execute(agent, "post", "/agent/service-discovery/data", record))
    foundation::loggers::cmdb().info("service discovery data sent to server.");
}

// A success carries no result text; a failure carries its reason.
std::optional<rest::Response> send_command_result(model::Agent& agent, long long command_id,
                                                  bool result, const std::string& reason = "") {
  // Any exception from building or sending the body is logged and becomes nothing. The callers
  // ignore the return, so a failed report never ends the pass.
  try {
    json body = rest::command_result_body(agent, command_id, result, reason);
    if (result) body.erase("result");
    return rest::send_command_result(agent, body);
  } catch (const std::exception& e) {
    foundation::loggers::cmdb().error("Error while sending command '{}' result '{}' as {}.",
                                      command_id, foundation::loggers::true_false(result), e.what());
    return std::nullopt;
  }
}

// The answer that gave the go-ahead, or nothing after the attempts.
std::optional<json> wait_for_go_ahead(model::Agent& agent, foundation::loggers::Logger& log) {
  const std::string path = "/agent/service-discovery/get-command-execution-info/" +
                           rest::transport::escape(agent.agentid().value_or(""));
  // left counts down from 3 to 1, so the log shows the attempts still pending, the current one
  // included.
  for (int left = kPollAttempts; left >= 1; --left) {
    // The start-up gave up on an unanswering server: no poll could be answered.
    if (rest::unanswered_budget_spent()) return std::nullopt;
    log.info("Waiting for server to process data. Pending attempts : {}", left);
    // The sleep comes before each request, giving the server time to process the record sent
    // earlier. The stop check right after it lets a stop requested during the wait end the poll
    // without sending another request.
    foundation::sleep_seconds(kPollWaitSeconds);
    if (foundation::stop_requested()) return std::nullopt;
    auto answer = rest::common_execute(agent, "get", path);
    // A failed request uses up an attempt but does not end the loop.
    if (!answer) continue;
    log.info("service discovery response from server found. '{}'", answer->body);
    json info = foundation::parse_json(answer->body);
    // Only an explicit true ends the wait. False, a missing key or a body that is not an object
    // counts like no answer, and the next attempt follows.
    if (info.is_object() && info.contains("shouldSkipExecution") &&
        info["shouldSkipExecution"] == true)
      return info;
  }
  return std::nullopt;
}

}  // namespace

void service_discovery(model::Agent& agent, const ExecutorCheck& executor) {
  auto& log = foundation::loggers::cmdb();
  try {
    const std::string store = cmdb_store_path(agent);
    files::ensure_store(store);

    auto go_ahead = wait_for_go_ahead(agent, log);
    if (!go_ahead) return;
    // at throws when commandId is missing and whole_number throws on a non-number; both end in the
    // catch at the bottom. An id of zero or less ends the pass quietly, with no result sent.
    const long long command_id = whole_number(go_ahead->at("commandId"));
    if (command_id <= 0) return;

    // Built once and used twice: it is the body of the target request and is also copied into
    // every result record.
    const json agent_data = discovery::build_payload(agent).to_json();
    auto target =
        rest::common_execute(agent, "post", "/agent/command/target/" + std::to_string(command_id), agent_data);
    if (!target) return;
    json answer = foundation::parse_json(target->body);
    log.info("Command {} target response from server : {}", command_id, redacted_target(answer));
    // The shape is checked only after logging, so an odd answer still shows in the log.
    if (!answer.is_object()) throw std::runtime_error("the command target is not a JSON object");

    const std::string context_file = store + "/SerContext.json";
    // Stays 0 when there is no context or the context holds no assetId, and that 0 goes into every
    // record.
    json asset_id = 0;
    if (answer.contains("context")) {
      const json& context = answer["context"];
      log.info("Service context {}.", key_list(context));
      // Every pattern run is given this same path, even when this answer held no context and
      // nothing was written here.
      files::write_private_file(context_file, foundation::to_json_text(context));
      if (context.is_object() && context.contains("assetId")) {
        asset_id = context["assetId"];
        log.info("assetId in Service context {}.", foundation::to_json_text(asset_id));
      }
    }
    // Without patterns there is nothing to run, and no command result is sent.
    if (!answer.contains("serviceDiscoveryPatternsByTaskId")) return;
    const json& patterns = answer["serviceDiscoveryPatternsByTaskId"];
    if (!patterns.is_object()) throw std::runtime_error("serviceDiscoveryPatternsByTaskId is not an object");
    // This check covers the whole pass, so it fails the command once, before any pattern file is
    // written.
    if (!executor.path) {
      // The server waits on this command: it learns why nothing ran.
      const std::string reason = "no usable pattern executor: " + executor.reason;
      log.error("Error while service discovery as {}.", reason);
      send_command_result(agent, command_id, false, reason);
      return;
    }
    const std::string& executor_path = *executor.path;

    // Patterns run one after another in the object's key order. A skipped task id or a run with no
    // output does not stop the rest. Any throw, though, ends the loop, and the success result is
    // then not sent.
    for (const auto& item : patterns.items()) {
      const std::string& task_id = item.key();
      // The id names a file in the store: nothing but a plain name may get there.
      if (!files::valid_task_id(task_id)) {
        log.error("Service pattern of task id {} skipped: a task id holds only letters, digits, "
                  "'_' and '-'.",
                  foundation::quote_json_string(task_id));
        continue;
      }
      log.info("task_id in Service pattern {}.", task_id);
      const std::string pattern_file = store + "/service_wf_" + task_id + ".json";
      files::write_private_file(pattern_file, foundation::to_json_text(item.value()));
      // at throws when the pattern has no id, after its file has already been written.
      const json pattern_id = item.value().at("id");
      log.info("patten_id in Service pattern {}.", foundation::to_json_text(pattern_id));

      // Read again for each pattern. A missing environment throws, which ends the pass without any
      // command result.
      auto env = get_go_env(store);
      if (!env) throw std::runtime_error("no go environment");
      // Checked for each pattern, and its absence fails the whole command rather than this pattern
      // alone.
      if (!std::filesystem::is_regular_file(executor_path)) {
        const std::string reason = "no usable pattern executor: " + executor_path + " not found";
        log.error("Error while service discovery as {}.", reason);
        send_command_result(agent, command_id, false, reason);
        return;
      }
      auto output = execute_pattern(executor_path, context_file, pattern_file, *env);
      if (!output) continue;
      log.info("[{}] result => {}", files::base_name(pattern_file), *output);
      // Everything before the marker is dropped; the text after it must parse as a JSON object.
      json record = foundation::parse_json(files::result_after_marker(*output));
      if (!record.is_object()) throw std::runtime_error("the service result is not a JSON object");
      // These four fields are set after parsing, so they overwrite any fields of the same name
      // that the executor printed.
      record["assetId"] = asset_id;
      record["taskId"] = task_id;
      record["patternId"] = pattern_id;
      record["agentData"] = agent_data;
      log.info("Service discovery data {}.", foundation::to_json_text(record));
      send_service_data(agent, record);
    }
    // Reached only when the loop ends without a throw, so success is reported even when every
    // pattern was skipped or gave no output.
    send_command_result(agent, command_id, true);
  } catch (const std::exception& e) {
    log.error("Error while service discovery as {}.", e.what());
  }
}

}  // namespace agent::cmdb
