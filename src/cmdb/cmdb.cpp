// The CMDB pass, the upload of stored records and the discovery call around both.
#include "cmdb/cmdb.hpp"

#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "cmdb/cmdb_files.hpp"
#include "cmdb/cmdb_runtime.hpp"
#include "foundation/ascii.hpp"
#include "foundation/clock.hpp"
#include "foundation/db_helper/db_service.hpp"
#include "foundation/json_text.hpp"
#include "foundation/process.hpp"
#include "foundation/rest_client.hpp"
#include "foundation/rest_client_transport.hpp"
#include "model/agent.hpp"
#include "discovery/payload_builder.hpp"

namespace agent::cmdb {
namespace fs = std::filesystem;
namespace rest = foundation::rest_client;
using foundation::json;

namespace {

// symlink_status does not follow links, so a dangling link counts as present. An error in reading
// the status counts as absent.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The answer's elements written as prefix1.json, prefix2.json, ...; with no answer the first
// file of an earlier pass, when there is one; nothing when there is no list.
std::optional<std::vector<std::string>> pattern_files(const std::optional<rest::Response>& answer,
                                                      const std::string& store,
                                                      const std::string& prefix,
                                                      const char* kind,
                                                      foundation::loggers::Logger& log) {
  // With no answer, only cf_1.json or wf_1.json from an earlier pass is reused. Any files numbered
  // after it are left unused.
  if (!answer) {
    const std::string first = store + "/" + prefix + "1.json";
    if (exists(first)) return std::vector<std::string>{first};
    return std::nullopt;
  }
  try {
    json list = foundation::parse_json(answer->body);
    // A non-array answer is logged and gives nothing. execute_cmdb turns that into an exception
    // that ends the pass.
    if (!list.is_array()) throw std::runtime_error("the answer is not a JSON array");
    std::vector<std::string> paths;
    size_t index = 0;
    for (const json& element : list) {
      // The index counts up for every element, even one whose write fails. An answer [a, b] gives
      // cf_1.json and cf_2.json, and when a's write fails only cf_2.json is listed.
      const std::string path = store + "/" + prefix + std::to_string(++index) + ".json";
      try {
        files::write_private_file(path, foundation::to_json_text(element));
        paths.push_back(path);
      } catch (const std::exception& e) {
        log.error("Error while saving {} file {} as {}.", kind, path, e.what());
      }
    }
    return paths;
  } catch (const std::exception& e) {
    log.error("Error while saving classifications as {}.", e.what());
    return std::nullopt;
  }
}

// checksum stays empty when the server sent no details. It holds "" when the details carried no
// string checksum.
struct VersionDetails {
  std::string runtime_version;
  std::optional<std::string> checksum;  // from the server only
};

std::optional<json> request_version_details(model::Agent& agent, foundation::loggers::Logger& log) {
  auto answer = rest::common_execute(
      agent, "get", "/discovery/go-executor/version-details/" + runtime::platform_segments(agent));
  if (!answer) return std::nullopt;
  log.info("cmdb version details response from server found {}.", answer->body);
  json details = foundation::parse_json(answer->body);
  // This throw reaches execute_cmdb's catch, so an unreadable details answer ends the pass. It is
  // not treated as missing details.
  if (!details.is_object()) throw std::runtime_error("version details are not a JSON object");
  return details;
}

std::string text_value(const json& object, const char* key) {
  // A missing key gives "". A value that is not a string gives its JSON text, so the number 1.21
  // gives "1.21".
  if (!object.contains(key)) return {};
  const json& value = object[key];
  return value.is_string() ? value.get<std::string>() : foundation::to_json_text(value);
}

// Runs each workflow of one classification; true once one of them gave the stored record.
bool run_workflows(model::Agent& agent, const std::vector<std::string>& workflows,
                   const std::string& executor, const std::string& context_file,
                   const Environment& env, foundation::loggers::Logger& log) {
  for (const auto& workflow : workflows) {
    // The stop request is checked before each workflow, and the exception ends the pass through
    // execute_cmdb's catch.
    if (foundation::stop_requested()) throw std::runtime_error("stop requested");
    auto output = execute_pattern(executor, context_file, workflow, env);
    if (!output) continue;
    log.info("[{}] result => {}", files::base_name(workflow), *output);
    // A missing marker or a result that is not an object throws, which ends the whole pass and
    // leaves the remaining workflows unrun.
    json record = foundation::parse_json(files::result_after_marker(*output));
    if (!record.is_object()) throw std::runtime_error("the workflow result is not a JSON object");
    // The time is rounded to whole seconds and then scaled to milliseconds, so 1700000000.6
    // becomes 1700000001000. The same value goes into agentData and into the stored row.
    const long long timestamp = std::llround(foundation::now_seconds()) * 1000;
    json agent_data = discovery::build_payload(agent).to_json();
    agent_data["discoveryTimestamp"] = timestamp;
    record["agentData"] = std::move(agent_data);
    log.info("CMDB data : {}", foundation::to_json_text(record));
    foundation::db_service::add_cmdb_data(record, timestamp);
    // The first workflow with output ends the loop, so at most one record is stored per
    // classification.
    return true;
  }
  return false;
}

}  // namespace

bool execute_cmdb(model::Agent& agent, foundation::loggers::Logger& log, ExecutorCheck* checked) {
  // A local check stands in when the caller passed null, so the code below always writes to one
  // object.
  ExecutorCheck ignored;
  ExecutorCheck& check = checked ? *checked : ignored;
  // The reset and default reason cover any exception thrown before the executor step.
  // executor_for_services reads checked == false as "ended early".
  check = ExecutorCheck{};
  check.reason = "the CMDB pass ended before its executor check";
  try {
    log.info("Starting cmdb execution.");
    const std::string store = cmdb_store_path(agent);
    files::ensure_store(store);

    auto details = request_version_details(agent, log);
    log.info("Version detail {}.", details ? foundation::to_json_text(*details) : "");
    auto env = get_go_env(store);
    if (!env) throw std::runtime_error("no go environment");
    auto installed = runtime::installed_go_version(store, *env, log);

    VersionDetails required;
    // Details from the server always give checksum a value, even "". Without details, checksum
    // stays empty, which means the executor is downloaded fresh.
    if (details) {
      required.runtime_version = text_value(*details, "go-runtime-version");
      // Details without a usable checksum match no file.
      required.checksum = "";
      if (details->contains("go-executor-checksum") && (*details)["go-executor-checksum"].is_string())
        required.checksum = (*details)["go-executor-checksum"].get<std::string>();
    } else if (installed) {
      // Without the server's details there is no checksum: the executor is fetched fresh.
      required.runtime_version = *installed;
      log.info("Set Go required version : {}", *installed);
    } else {
      throw std::runtime_error("no version details from the server and no go installed");
    }

    log.info("Go version for check : {}", required.runtime_version);
    // The runtime is replaced when no Go answers or its version differs. The required version is
    // the installed one when details are missing, so in that case this runs only if Go was not
    // found.
    if (!installed || *installed != required.runtime_version) {
      runtime::update_go_runtime(agent, store, log);
      // The fresh environment is used only if it can be built, and the probe result is only
      // logged. The version is not checked again.
      if (auto fresh_env = get_go_env(store)) {
        env = std::move(fresh_env);
        foundation::ProcessOptions options;
        options.timeout_seconds = kProbeTimeoutSeconds;
        options.environment = *env;
        auto probe = foundation::run_shell("go version | awk '{print $3}'", options);
        log.info("Go version set to :{}", probe && !probe->timed_out ? files::trim(probe->out) : "");
      }
    }

    check.checked = true;
    // This refusal applies only without details. With details, verified_executor compares digests
    // whatever the URL scheme.
    if (!details && !foundation::ascii::istarts_with(agent.serverurl().value_or(""), "https://")) {
      // Unchecked code is taken only from a server whose certificate was verified.
      check.reason = "no executor checksum from the server and no TLS to it";
      log.error("No executor checksum from server and no TLS to it; the executor is not run.");
      return false;
    }
    auto executor = runtime::verified_executor(agent, store, required.checksum, log);
    if (!executor) {
      // The checksum has a value whenever details came, so the reason tells a failed digest match
      // apart from a failed download without details.
      check.reason = required.checksum
                         ? "no executor matching the server's checksum"
                         : "the executor could not be downloaded";
      return false;
    }
    check.path = *executor;

    const std::string context_file = store + "/context.json";
    // The agent id is escaped as a single URL path segment.
    const std::string agent_segment = foundation::rest_client::transport::escape(agent.agentid().value_or(""));
    if (auto context = rest::common_execute(agent, "get", "/discovery/context/" + agent_segment)) {
      log.info("download context response from server found.");
      // A failed context write is only logged. The patterns then run with whatever context.json an
      // earlier pass left, if any.
      try {
        files::write_private_file(context_file, context->body);
      } catch (const std::exception& e) {
        log.error("Error while saving context as {}.", e.what());
      }
    }

    auto classification_answer = rest::common_execute(agent, "post", "/discovery/eligible/classification",
                                                      json{{"protocol", "ssh"}});
    if (classification_answer) log.info("download classification response from server found.");
    // A missing answer falls back to cf_1.json from an earlier pass. No list at all ends the pass.
    auto classifications = pattern_files(classification_answer, store, "cf_", "classification", log);
    if (!classifications) throw std::runtime_error("no classification list");
    log.info("Classifications are {}.", files::list_text(*classifications));

    // Classifications run in file order. The first one whose workflows store a record ends the
    // pass with true, and later ones are not run.
    for (const auto& classification : *classifications) {
      if (foundation::stop_requested()) throw std::runtime_error("stop requested");
      auto output = execute_pattern(*executor, context_file, classification, *env);
      // A classification with no output is skipped. Its result is never posted for workflows.
      if (!output) continue;
      log.info("[{}] result => {}", files::base_name(classification), *output);
      const std::string result = files::result_after_marker(*output);
      auto workflow_answer =
          rest::common_execute(agent, "post", "/discovery/eligible/workflow", rest::Data(result));
      if (workflow_answer) log.info("download work flow response from server found.");
      auto workflows = pattern_files(workflow_answer, store, "wf_", "workflow", log);
      if (!workflows) throw std::runtime_error("no workflow list");
      if (run_workflows(agent, *workflows, *executor, context_file, *env, log)) return true;
    }
    return false;
  } catch (const std::exception& e) {
    log.error("Error while executing cmdb task as {}.", e.what());
    return false;
  }
}

void send_data_from_db(model::Agent& agent) {
  auto& log = foundation::loggers::cmdb();
  try {
    // Ids first, then one record at a time: many large records never sit in memory at once.
    auto ids = foundation::db_service::get_cmdb_data_ids();
    // With no id list nothing is sent. Each record is read, checked and deleted one at a time.
    if (!ids) return;
    for (long long id : *ids) {
      auto row = foundation::db_service::get_cmdb_data_by_id(id);
      // A missing row or a row without data is skipped and not deleted.
      if (!row || !row->data) continue;
      try {
        foundation::parse_json(*row->data);
      } catch (const std::exception& e) {
        // Kept for whoever looks into it; the records after it still go out.
        log.error("Error while sending cmdb data to main server as : record {} cannot be decoded: {}",
                  id, e.what());
        continue;
      }
      auto answer = rest::common_execute(agent, "post", "/agent/discovery/data", rest::Data(*row->data));
      // A refused upload stops the loop, so this record and the ones after it stay stored for the
      // next call.
      if (!answer) return;
      log.info("cmdb data sent to server.");
      // A record is deleted only after the server took it.
      foundation::db_service::delete_cmdb_data(id);
    }
  } catch (const std::exception& e) {
    log.error("Error while sending cmdb data to main server as : {}", e.what());
  }
}

ExecutorCheck executor_for_services(const model::Agent& agent, ExecutorCheck pass) {
  // A pass that reached the executor check is returned as it is, even without a path, so a
  // rejected executor never falls back to the stored file.
  if (pass.path || pass.checked) return pass;
  const std::string stored = cmdb_store_path(agent) + "/" + kExecutorName;
  std::error_code ec;
  // A pass that ended early uses the stored executor, which only an accepted executor reaches. The
  // result has no reason and checked false.
  if (fs::is_regular_file(fs::symlink_status(stored, ec))) return ExecutorCheck{stored, {}, false};
  pass.reason += " and no executor is stored";
  return pass;
}

bool cmdb_discovery(model::Agent& agent) {
  auto& log = foundation::loggers::cmdb();
  ExecutorCheck executor;
  // The pass result is kept aside so the upload and service discovery still run after a failed
  // pass.
  const bool stored = execute_cmdb(agent, log, &executor);
  send_data_from_db(agent);
  // An unset value counts as not skipping. The log line shows "None" only when the server gave no
  // setting.
  const bool skip = agent.skipServiceDiscovery().value_or(false);
  log.info("Service discovery configuration : {}",
           agent.skipServiceDiscovery() ? foundation::loggers::true_false(skip) : "None");
  if (!skip) {
    log.info("Checking for service discovery.");
    service_discovery(agent, executor_for_services(agent, std::move(executor)));
  }
  return stored;
}

}  // namespace agent::cmdb
