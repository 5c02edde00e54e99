// One thin wrapper per server endpoint, and the bodies the server expects for command
// results, acknowledgements and retry counts.
#include <stdexcept>

#include <fmt/ranges.h>

#include "foundation/agent_state.hpp"
#include "foundation/config.hpp"
#include "foundation/host_address.hpp"
#include "foundation/constants.hpp"
#include "foundation/rest_client.hpp"
#include "foundation/rest_client_transport.hpp"
#include "model/agent.hpp"

namespace agent::foundation::rest_client {
namespace {

using loggers::api;
using loggers::error;
namespace keys = constants;

// "agentId" is always the context's agentid as a whole number.
long long agent_number(const model::Agent& context) {
  // A missing agentid is handed on as empty text; whenever parse_whole_number gives no number the
  // builder throws invalid_argument, which post_built turns into a failed call and any other
  // caller receives as an exception.
  auto number = parse_whole_number(context.agentid().value_or(""));
  if (!number) throw std::invalid_argument("agent id is not a whole number");
  return *number;
}

// The IP key is always written: JSON null takes its place when get_ip_addr finds no address, so
// the server sees the same keys either way.
json ip_address(const model::Agent& context) {
  auto ip = get_ip_addr(context);
  return ip ? json(*ip) : json(nullptr);
}

// Same rule for optional text such as agentversion and activationcode: absent becomes null, never
// an omitted key.
json text_or_null(const std::optional<std::string>& value) {
  return value ? json(*value) : json(nullptr);
}

// Ids from the server stay one path segment.
std::string segment(const Id& id) {
  // escape keeps only unreserved characters, so an id such as "a/b?c" becomes "a%2Fb%3Fc" and
  // cannot add path segments or a query.
  return transport::escape(id.text());
}
std::string segment(std::string_view text) {
  return transport::escape(std::string(text));
}
std::string agent_segment(const model::Agent& context) {
  // Unlike agent_number this does not refuse a missing agentid; the URL is built with an empty
  // segment in its place.
  return transport::escape(context.agentid().value_or(""));
}

// A body that cannot be built fails the call the way a failed request does.
template <typename Build>
std::optional<Response> post_built(model::Agent& context, const std::string& path, Build build) {
  json body;
  try {
    // Only the body building sits in the try: an exception from a builder, such as a non-numeric
    // agentid, is logged through redact and yields nullopt, while anything common_execute throws
    // reaches the caller.
    body = build();
  } catch (const std::exception& e) {
    error().error("Failed to request  as : {}", redact(context, e.what()));
    return std::nullopt;
  }
  return common_execute(context, "post", path, body);
}

}  // namespace

// ---- Bodies ---------------------------------------------------------------------------------

json command_result_body(model::Agent& context, const Id& command_id, bool success,
                         const std::string& result, bool not_applicable) {
  json body = json::object();
  body[keys::IP_ADDRESS] = ip_address(context);
  body[keys::HOSTNAME] = get_host_name();
  body[keys::AGENT_ID] = agent_number(context);
  body[keys::AGENT_VERSION] = text_or_null(context.agentversion());
  body[keys::COMMAND_ID] = command_id.value();
  body[keys::SUCCESS] = success;
  body[keys::AGENT_ACTIVATION_CODE] = text_or_null(context.activationcode());
  body[keys::RESULT] = result;
  // notApplicable is sent only when true; otherwise the key is left out rather than sent as false.
  if (not_applicable) body["notApplicable"] = true;
  return body;
}

json short_command_result_body(model::Agent& context, const Id& command_id, bool success) {
  // The same identity fields and outcome as command_result_body, without result text or
  // notApplicable.
  json body = json::object();
  body[keys::COMMAND_ID] = command_id.value();
  body[keys::SUCCESS] = success;
  body[keys::AGENT_ID] = agent_number(context);
  body[keys::HOSTNAME] = get_host_name();
  body[keys::IP_ADDRESS] = ip_address(context);
  body[keys::AGENT_VERSION] = text_or_null(context.agentversion());
  body[keys::AGENT_ACTIVATION_CODE] = text_or_null(context.activationcode());
  return body;
}

json acknowledgement_body(model::Agent& context, const json& command_ids) {
  json body = json::object();
  body[keys::AGENT_ID] = agent_number(context);
  body[keys::HOSTNAME] = get_host_name();
  body[keys::IP_ADDRESS] = ip_address(context);
  body[keys::AGENT_VERSION] = text_or_null(context.agentversion());
  body[keys::AGENT_ACTIVATION_CODE] = text_or_null(context.activationcode());
  // A null id list becomes an empty array so the ids key always holds a list; an acknowledgement
  // always reports success as true.
  body[keys::COMMAND_IDS] = command_ids.is_null() ? json::array() : command_ids;
  body[keys::SUCCESS] = true;
  return body;
}

json retry_count_body(model::Agent& context, const Id& command_id, long long retry_count) {
  // Like command_result_body, but it carries the retry count in place of an outcome and result.
  json body = json::object();
  body[keys::IP_ADDRESS] = ip_address(context);
  body[keys::HOSTNAME] = get_host_name();
  body[keys::AGENT_ID] = agent_number(context);
  body[keys::AGENT_VERSION] = text_or_null(context.agentversion());
  body[keys::COMMAND_ID] = command_id.value();
  body[keys::RETRY_COUNT] = retry_count;
  body[keys::AGENT_ACTIVATION_CODE] = text_or_null(context.activationcode());
  return body;
}

// ---- Wrappers -------------------------------------------------------------------------------

std::optional<Response> do_refresh_request(model::Agent& context, const Data& payload) {
  // The check-in is recorded on every refresh: with the HTTP status when a response came back, and
  // with no status when the call failed.
  auto response = common_execute(context, "post", "/agent/refresh", payload);
  // The check-in an operator asks about (agent_service --status).
  agent_state::record_check_in(context, response ? std::optional<long>(response->status)
                                                 : std::nullopt);
  return response;
}

std::optional<std::string> get_command_target(model::Agent& context, const Id& command_id,
                                              const Data& payload) {
  auto response =
      common_execute(context, "post", "/agent/command/target/" + segment(command_id), payload);
  // The answer's status is not examined: any response common_execute returns is logged, redacted,
  // and its body handed back as the target.
  if (!response) return std::nullopt;
  api().info("Command {} target response from server : {}", command_id.text(),
             redact_for_log(context, response->body));
  return std::move(response->body);
}

std::optional<Response> send_commmand_ack(model::Agent& context, const Data& body) {
  return common_execute(context, "post", "/agent/command/ack", body);
}

void ack_command(model::Agent& context, const std::vector<long long>& command_ids) {
  // An empty list makes no request; for ids {4, 7} the log shows "4,7" and the body carries them
  // as the array [4,7].
  if (command_ids.empty()) {
    loggers::command().info("No commands found to be acknowledged : {}", "[]");
    return;
  }
  loggers::command().info("Sending command acknowledgement for command ids : {}",
                          fmt::join(command_ids, ","));
  // acknowledgement_body runs outside post_built here, so a non-numeric agentid throws out of
  // ack_command; the server's answer is not passed back.
  send_commmand_ack(context, acknowledgement_body(context, json(command_ids)));
}

std::optional<Response> send_command_result(model::Agent& context, const Data& body) {
  return common_execute(context, "post", "/agent/command/result", body);
}

std::optional<Response> acknowledge_command(model::Agent& context, const Id& command_id,
                                            bool success, const std::string& result,
                                            bool not_applicable) {
  // Posts to the same path as send_command_result, but builds the body itself through post_built.
  return post_built(context, "/agent/command/result", [&] {
    return command_result_body(context, command_id, success, result, not_applicable);
  });
}

bool retry_command(model::Agent& context, const Id& command_id, long long attempt) {
  auto response = post_built(context, "/agent/command/retrycount",
                             [&] { return retry_count_body(context, command_id, attempt); });
  // No response at all: the request failed or the body could not be built.
  if (!response) {
    error().error("failed to send retry count to server .");
    return false;
  }
  // A response with an empty body also counts as a failure, whatever its status; the status is
  // logged to tell the cases apart.
  if (response->body.empty()) {
    error().error("Server failed to respond to ack status code : {}", response->status);
    return false;
  }
  api().info("retry count sent to server for Command id {}", command_id.text());
  return true;
}

std::optional<Response> send_command_status(model::Agent& context, const Id& command_id,
                                            std::string_view state) {
  // The state travels in the query, escaped like the id, so "in progress" becomes "in%20progress";
  // no body is sent.
  return common_execute(
      context, "post",
      "/agent/command/update/status/" + segment(command_id) + "?commandState=" + segment(state));
}

std::optional<Response> get_command_status(model::Agent& context, const Id& command_id) {
  return common_execute(context, "get", "/agent/command/status/" + segment(command_id));
}

std::optional<Response> do_patch_scan_request(model::Agent& context, json& payload) {
  // The caller's payload is changed in place: anything not an object, such as null or an array, is
  // replaced by an empty object, and fullObjectRequired is set to true over any earlier value.
  if (!payload.is_object()) payload = json::object();
  payload["fullObjectRequired"] = true;
  return common_execute(context, "post", "/agent/command/scanpatch", payload);
}

std::optional<Response> send_patch_scan_status(model::Agent& context, std::string_view status) {
  // Both the agent id and the status are escaped into the path, so a status holding "/" stays one
  // segment.
  return common_execute(context, "post",
                        "/agent/patchScanStatus/" + agent_segment(context) + "/" + segment(status));
}

std::optional<Response> send_sync_completed(model::Agent& context, const json& mapping) {
  return common_execute(context, "post", "/redhat/sync/completed", mapping);
}

std::optional<Response> send_file_to_server(model::Agent& context, const std::string& server_path,
                                            const std::string& archive_path) {
  try {
    // Reading the archive and the upload share one try, so an unreadable file and a throwing
    // upload both end as a logged nullopt.
    auto response =
        common_execute_file(context, "/redhat/upload/repofile", FilePart::from_file(archive_path),
                            {{"filepath", server_path}});
    if (!response) return std::nullopt;  // the call logged its failure
    api().info("Successfully uploaded repo to server");
    return response;
  } catch (const std::exception& e) {
    error().error("Error while sending the file as : {}", redact(context, e.what()));
    return std::nullopt;
  }
}

std::optional<Response> upload_certs_to_server(model::Agent& context,
                                               const std::string& file_name) {
  FilePart part;
  try {
    // Only reading the certificate file is guarded here; the upload call itself is outside the
    // try.
    part = FilePart::from_file(file_name);
  } catch (const std::exception& e) {
    error().error("Error while sending the certs as : {}", redact(context, e.what()));
    return std::nullopt;
  }
  return common_execute_file(context, "/redhat/upload/crts/" + agent_segment(context), part);
}

std::optional<std::string> upload_logs_to_server(model::Agent& context,
                                                 const std::string& archive_path) {
  try {
    // Unlike send_file_to_server this returns only the answer's body text, whatever its status.
    auto response = common_execute_file(context, "/agent/logs/upload/" + agent_segment(context),
                                        FilePart::from_file(archive_path));
    if (!response) return std::nullopt;  // the call logged its failure
    api().info("Uploaded agent logs, status code : {}", response->status);
    return response->body;
  } catch (const std::exception& e) {
    error().error("Error while uploading agent logs as : {}", redact(context, e.what()));
    return std::nullopt;
  }
}

std::optional<Response> update_wol_status(model::Agent& context, const Id& history_id,
                                          const json& status) {
  json body = json::object();
  body["wolStatus"] = status;
  return common_execute(context, "patch", "/asset/wolhistory/" + segment(history_id), body);
}

std::optional<Response> send_deviceid(model::Agent& context, const json& device_id) {
  // The device id is written under rdpSessionId on the agent's own record, addressed by its id.
  json body = json::object();
  body["rdpSessionId"] = device_id;
  return common_execute(context, "patch", "/agent/" + agent_segment(context), body);
}

namespace {

// The body of a GET parsed as JSON; log_line takes the body text.
template <typename LogLine>
std::optional<json> get_json(model::Agent& context, const std::string& path, LogLine log_line) {
  // The body is logged before it is parsed, so an answer that is not JSON still shows in the log;
  // a parse failure gives nullopt like a failed request.
  auto response = common_execute(context, "get", path);
  if (!response) return std::nullopt;
  log_line(redact_for_log(context, response->body));
  try {
    return parse_json(response->body);
  } catch (const std::exception& e) {
    error().error("Failed to request  as : {}", "answer is not JSON");
    return std::nullopt;
  }
}

}  // namespace

std::optional<json> get_rdp_config(model::Agent& context) {
  // The configuration as parsed JSON, or nullopt when the call failed or the answer was not JSON.
  return get_json(context, "/rdp/configuration", [](const std::string& body) {
    api().info("rdp config response from server : {}", body);
  });
}

std::optional<json> get_build_details(model::Agent& context, std::string_view os_name,
                                      std::string_view arch) {
  return get_json(context,
                  "/agentbuild/version/" + segment(os_name) + "/" + segment(arch) + "/discovery",
                  [](const std::string& body) {
                    api().info("agent build details response from server : {}", body);
                  });
}

std::optional<DownloadedFile> get_build_file(model::Agent& context, std::string_view os_name,
                                             std::string_view arch, const std::string& folder,
                                             const std::string& name) {
  // Same path as get_build, but the answer goes to fetch_file_answer with folder and name and
  // comes back as a DownloadedFile instead of text in memory.
  auto file = fetch_file_answer(
      context, "get",
      "/agentbuild/download/" + segment(os_name) + "/" + segment(arch) + "/discovery", folder,
      name);
  if (file) api().info("agent build response from server found.");
  return file;
}

std::optional<std::string> get_build(model::Agent& context, std::string_view os_name,
                                     std::string_view arch) {
  auto response = common_execute(
      context, "get",
      "/agentbuild/download/" + segment(os_name) + "/" + segment(arch) + "/discovery");
  if (!response) return std::nullopt;
  api().info("agent build response from server found.");
  return response->body;
}

}  // namespace agent::foundation::rest_client
