#include "dev_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "console.hpp"
#include "forms.hpp"
#include "mq/zmq.hpp"
#include "record.hpp"
#include "support/fake_server.hpp"
#include "support/test_ca.hpp"

namespace devserver {
namespace {

using agent::foundation::to_json_text;
using agent::testing::FakeServer;
using agent::testing::Reply;
using agent::testing::Request;
using Clock = std::chrono::system_clock;

std::string clock_text(Clock::time_point at) {
  // Gives local time of day with milliseconds, e.g. 13:05:07.042: ms / 1000 is the whole second
  // passed to localtime_r and ms % 1000 the fraction. The date is left out.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(ms % 1000));
  return text;
}

long long epoch_ms(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// Short text of a JSON value for log lines.
std::string brief(const json& value, std::size_t limit = 160) {
  // With the default limit of 160, a longer text keeps its first 157 bytes plus "...", exactly 160
  // in all. The cut counts bytes, so it can split a multi-byte character; line() later escapes the
  // stray byte.
  std::string text = to_json_text(value);
  if (text.size() > limit) text = text.substr(0, limit - 3) + "...";
  return text;
}

std::string ids_text(const json& ids) {
  std::string text = "[";
  // Joins each element's dump with commas, e.g. ids 1001 and 1002 give [1001,1002].
  for (std::size_t i = 0; i < ids.size(); ++i) text += (i ? "," : "") + ids[i].dump();
  return text + "]";
}

}  // namespace

// Makes client text printable as it stands: C0 controls and DEL become \xNN (an ESC byte turns
// into the four characters \x1b). A backslash is doubled, so an escape in the output cannot be
// confused with a literal backslash in the input.
std::string terminal_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto escape = [&out](unsigned char byte) {
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02x", byte);
    out += hex;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f || byte == '\\') {
      if (byte == '\\') out += "\\\\"; else escape(byte);
      ++i;
      continue;
    }
    if (byte < 0x80) {
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    // A whole UTF-8 sequence stays, unless it encodes a C1 control (U+0080 to U+009F), which
    // terminals also obey; anything else that is not UTF-8 is escaped byte by byte.
    const std::size_t length = byte >= 0xF0 && byte < 0xF5 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 ? 2 : 0;
    // F5–FF land in the three-byte branch above and are rejected here by byte < 0xF5; a sequence
    // cut off by the end of the text fails the bounds test.
    bool whole = length > 0 && byte < 0xF5 && i + length <= text.size();
    for (std::size_t k = 1; whole && k < length; ++k)
      whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    // U+0080–U+009F encode as C2 80 to C2 9F, so the C2 is escaped here. Its second byte then
    // stands alone and gets length 0 on the next pass, so it is escaped too.
    const bool c1 = whole && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (whole && !c1) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      escape(byte);
      ++i;
    }
  }
  return out;
}

namespace {

std::string mac_text(const std::string& packet) {
  char text[18];
  // Reads bytes 6–11, the first copy of the MAC; it is only called on packets that passed
  // is_magic_packet, so all 102 bytes are present.
  const auto* b = reinterpret_cast<const unsigned char*>(packet.data()) + 6;
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4],
                b[5]);
  return text;
}

// A valid magic packet: six 0xFF bytes, then one MAC address sixteen times.
bool is_magic_packet(const std::string& packet) {
  // 102 = 6 sync bytes + 16 copies × 6 MAC bytes.
  if (packet.size() != 102) return false;
  for (int i = 0; i < 6; ++i)
    if (static_cast<unsigned char>(packet[i]) != 0xFF) return false;
  // Copy i starts at 6 + 6i and is compared with copy 0 at offset 6; the last copy, i = 15, spans
  // bytes 96 to 101.
  for (int i = 1; i < 16; ++i)
    if (packet.compare(6 + 6 * i, 6, packet, 6, 6) != 0) return false;
  return true;
}

// Holds what a route gives back: the reply to send, the note for the log line, and the kind and
// command id for Record's timeline.
struct Answer {
  Reply reply;
  std::string note;
  std::string kind;  // the timeline's name for the request
  std::optional<long long> command_id;

  // Returns itself so a handler's result can be tagged in one expression; calling it without an id
  // clears any id set before.
  Answer& as(std::string k, std::optional<long long> id = {}) {
    kind = std::move(k);
    command_id = id;
    return *this;
  }
};

Answer ok_json(const json& body, std::string note = {}) {
  return {Reply::json(200, body), std::move(note), {}, {}};
}

Answer error_json(int status, const std::string& message) {
  // The message doubles as the note, so the log line shows why the request failed.
  return {Reply::json(status, json{{"error", message}}), message, {}, {}};
}

std::optional<long long> whole_or_none(const json& value) {
  // Only integer JSON numbers count as a command id; a string such as "1001" or a float gives
  // none, and the record then gets no id.
  if (value.is_number_integer()) return value.get<long long>();
  return std::nullopt;
}

}  // namespace

struct DevServer::Impl {
  Options options;
  std::ostream& log;
  std::mutex log_mutex;
  // Created in the DevServer constructor after Impl, so handle and send_push use it only once it
  // exists.
  std::unique_ptr<FakeServer> server;

  // Constructed from options.scenario.agent_id, which works because options is declared, and so
  // initialised, before record.
  Record record;
  std::unique_ptr<Console> console;
  std::string temporary_uploads;  // made for the console when no --upload-dir was given
  std::mutex queue_mutex;         // one form at a time gets the next id
  // Raised past the scenario's integer ids in the constructor so console commands get higher ids;
  // it is read and advanced only under queue_mutex.
  long long next_command_id = 1001;
  // Numbers kept uploads; it is advanced under queue_mutex, so concurrent uploads get distinct
  // prefixes.
  std::size_t uploads_kept = 0;

  // Pushes waiting for their time.
  std::mutex push_mutex;
  std::condition_variable_any push_cv;
  // Kept sorted by due time; schedule_push inserts after every entry due at or before the new one,
  // so equal times keep their arrival order.
  std::deque<std::pair<Clock::time_point, Push>> push_queue;
  std::jthread push_thread;
  // Set by stop so that send_push gives up between its 250 ms waits for a subscriber.
  std::atomic<bool> stopping{false};

  int wol_socket = -1;
  std::jthread wol_thread;

  Impl(Options o, std::ostream& l)
      : options(std::move(o)), log(l), record(options.scenario.agent_id) {
    // Scenario commands are known from the start, so the console shows them as they go out.
    auto known = [&](const json& list) {
      for (const auto& command : list) {
        record.command_known(command, "scenario", command.value("workType", std::string("?")));
        // Scenario ids 1001 and 1500, for example, leave next_command_id at 1501; if all are below
        // 1001, it stays at 1001.
        if (command.value("id", json()).is_number_integer())
          next_command_id = std::max(next_command_id, command["id"].get<long long>() + 1);
      }
    };
    for (const auto& checkin : options.scenario.checkins)
      known(checkin.answer.value("commandList", json::array()));
    known(options.scenario.idle.answer.value("commandList", json::array()));
  }

  // Lines carry what clients sent (paths, host names, bodies): escaped for the terminal.
  void line(const std::string& text) {
    // The HTTP, push and wake-on-LAN threads all log, and the mutex keeps their lines whole;
    // std::endl flushes each line at once.
    std::lock_guard lock(log_mutex);
    log << clock_text(Clock::now()) << "  " << terminal_safe(text) << std::endl;
  }

  Reply handle(const Request& request) {
    Answer answer;
    try {
      // Any std::exception thrown while routing, for example when reading a body, becomes a 400
      // that still gets logged and recorded below.
      answer = route(request);
    } catch (const std::exception& e) {
      answer = error_json(400, std::string("devserver could not read the request: ") + e.what());
    }
    // The query is kept so the log and the record show the full target.
    std::string target = request.path + (request.query.empty() ? "" : "?" + request.query);
    line(request.method + " " + target + " -> " + std::to_string(answer.reply.status) +
         (answer.note.empty() ? "" : "  " + answer.note));
    // Untagged answers, such as token failures and the connection check, are recorded as "other".
    record.request(answer.kind.empty() ? "other" : answer.kind, request.method, target,
                   answer.reply.status, answer.note, answer.command_id);
    // The record above is all the devserver needs; the test server's own record of every
    // request (uploads included) would only grow while the devserver runs.
    server->clear_requests();
    return answer.reply;
  }

  bool authorised(const Request& request) const {
    // Needs an exact match with "Bearer " plus the scenario's token; any other scheme or value is
    // refused.
    return request.header("Authorization") == "Bearer " + options.scenario.token;
  }

  // Works in two stages: matching only stores the handler in answer, and an unknown path returns
  // 404 before any token check. Then one bearer check guards every matched route, and only then
  // does the handler run, so an unauthorised request changes nothing in the Record. The connection
  // check and the token route are answered before the check.
  Answer route(const Request& request) {
    // The sign and 1 to 18 digits keep every std::stoll below on the captures in range: 18 digits
    // stay under the long long limit of about 9.22e18.
    static const std::regex target_path(R"(^/api/agent/command/target/(-?\d{1,18})$)");
    static const std::regex status_path(R"(^/api/agent/command/update/status/(-?\d{1,18})$)");
    static const std::regex state_path(R"(^/api/agent/command/status/(-?\d{1,18})$)");
    static const std::regex wol_path(R"(^/api/asset/wolhistory/(-?\d{1,18})$)");
    static const std::regex upload_path(R"(^/api/agent/logs/upload/(-?\d{1,18})$)");
    static const std::regex build_path(R"(^/api/agentbuild/version/[^/]+/[^/]+/discovery$)");
    static const std::regex discovery_info_path(
        R"(^/api/agent/service-discovery/get-command-execution-info/[^/]+$)");
    static const std::regex file_path(R"(^/api/files/(\d{1,18})/([A-Za-z0-9._+-]+)$)");
    static const std::regex scan_status_path(R"(^/api/agent/patchScanStatus/(-?\d{1,18})/(\w+)$)");
    static const std::regex package_info_path(
        R"(^/api/agent/linux/download/latestPackageInfo/(-?\d{1,18})$)");
    const std::string& m = request.method;
    const std::string& p = request.path;
    std::smatch match;
    // The lambdas capture request and match by reference and the ids and names by value; they run
    // at the end of this call, while all of these still live.
    std::function<Answer()> answer;

    if (m == "GET" && p == "/") return ok_json(json{{"server", "devserver"}}, "connection check");
    if (m == "POST" && p == "/api/oauth/token") return token(request).as("token");

    if (m == "POST" && p == "/api/agent/refresh") {
      answer = [&] { return refresh(request).as("check-in"); };
    } else if (m == "POST" && std::regex_match(p, match, target_path)) {
      answer = [&, id = std::stoll(match[1].str())] { return target(id).as("target", id); };
    } else if (m == "POST" && p == "/api/agent/command/ack") {
      answer = [&] { return ack(request).as("ack"); };
    } else if (m == "POST" && p == "/api/agent/command/result") {
      answer = [&] { return result(request); };
    } else if (m == "POST" && p == "/api/agent/command/retrycount") {
      answer = [&] {
        json body = request.json_body();
        const auto id = whole_or_none(body.value("commandId", json()));
        if (id) record.retry_count(*id, body.value("retryCount", json()));
        return ok_json(json{{"status", "ok"}},
                       "commandId=" + body.value("commandId", json()).dump() +
                           " retryCount=" + body.value("retryCount", json()).dump())
            .as("retry", id);
      };
    } else if (m == "POST" && std::regex_match(p, match, status_path)) {
      answer = [&, id = std::stoll(match[1].str())] {
        // A missing commandState gives an empty string, and the cut to 64 characters bounds what
        // the record and the log keep.
        const std::string state = request.param("commandState").value_or("").substr(0, 64);
        record.status_update(id, state);
        return ok_json(json{{"status", "ok"}}, "commandState=" + state).as("status", id);
      };
    } else if (m == "GET" && std::regex_match(p, match, state_path)) {
      // The deployment cycle's cancellation question: the server's last word on the command.
      answer = [&, id = std::stoll(match[1].str())] {
        const std::string state = record.server_state(id);
        // Wraps the state in quotes so the body is a JSON string: a state S is sent as "S".
        return Answer{Reply::text(200, "\"" + state + "\"", "application/json"), state, {}, {}}
            .as("state", id);
      };
    } else if (m == "PATCH" && std::regex_match(p, match, wol_path)) {
      answer = [&, id = std::stoll(match[1].str())] {
        json body = request.json_body();
        record.wol_status(id, body.value("wolStatus", json()));
        return ok_json(json{{"status", "ok"}},
                       "wolStatus=" + body.value("wolStatus", json()).dump())
            .as("wake-on-lan");
      };
    } else if (m == "POST" && std::regex_match(p, match, upload_path)) {
      answer = [&] { return upload(request).as("upload"); };
    } else if (m == "GET" && std::regex_match(p, match, file_path)) {
      answer = [&, id = std::stoll(match[1].str()), name = match[2].str()] {
        return file(id, name).as("download", id);
      };
    } else if (m == "GET" && std::regex_match(p, match, build_path)) {
      answer = [&] {
        const json& details = options.scenario.build_details;
        // The note names a version only when the scenario's build details have one; the details
        // are sent unchanged either way.
        const std::string note = details.contains("version")
                                     ? "build " + details["version"].dump() + " offered"
                                     : "no newer build offered";
        return ok_json(details, note).as("upgrade");
      };
    } else if (m == "GET" && options.scenario.service_discovery_info &&
               std::regex_match(p, match, discovery_info_path)) {
      answer = [&] {
        return ok_json(*options.scenario.service_discovery_info, "service discovery info")
            .as("service discovery");
      };
    } else if (m == "POST" && std::regex_match(p, match, scan_status_path)) {
      answer = [&, status = match[2].str()] {
        record.scan("status", status);
        return ok_json(json{{"status", "ok"}}, "patch scan " + status).as("scan");
      };
    } else if (m == "POST" && (p == "/api/agent/linux/installedPatches" ||
                               p == "/api/agent/discoveredPatches")) {
      answer = [&] { return scan_report(request).as("scan"); };
    } else if (m == "GET" && std::regex_match(p, match, package_info_path)) {
      // No newer packages known: an empty list, so no patch counts as missing.
      answer = [] {
        // An empty file body means no newer packages are listed.
        return Answer{Reply::file("", "packageInfo.csv"), "latest package list (empty)", {}, {}}
            .as("scan");
      };
    } else {
      // Unknown routes are recorded and answered without a token check, so the console can show
      // what the agent asked for that the scenario does not cover.
      record.unknown_route(m + " " + p);
      return Answer{Reply::json(404, json{{"error", "devserver: no route for " + m + " " + p}}),
                    "no route (not simulated by devserver)", {}, {}}
          .as("unknown");
    }
    if (!authorised(request))
      return error_json(401, "devserver: missing or wrong bearer token").as("refused");
    return answer();
  }

  Answer token(const Request& request) {
    // Only the presence of an Authorization header and of grant_type=client_credentials is
    // checked. Every grant hands out the scenario's single token, valid for 3600 s.
    if (!request.has_header("Authorization"))
      return error_json(401, "devserver: token request without Authorization");
    if (request.body.find("grant_type=client_credentials") == std::string::npos)
      return error_json(400, "devserver: token request without grant_type=client_credentials");
    record.token_granted();
    return ok_json(json{{"access_token", options.scenario.token},
                        {"token_type", "bearer"},
                        {"expires_in", 3600}},
                   "token granted");
  }

  Answer refresh(const Request& request) {
    json payload = request.json_body();
    // The scenario's answer for this check-in, then the console's queued work.
    const std::size_t n = record.checkins() + 1;
    json answer = options.scenario.refresh_answer(n);
    // The console's queued commands are added after the scenario's own, in the same commandList.
    for (auto& command : record.take_queued()) answer["commandList"].push_back(std::move(command));
    const Record::Checkin checkin = record.checkin(payload, answer);
    std::string note = "check-in #" + std::to_string(checkin.number) +
                       (checkin.after_push ? " (after push)" : "") +
                       " agentId=" + payload.value("agentId", json()).dump() +
                       " startUp=" + payload.value("startUp", json()).dump() +
                       " pending=" + ids_text(payload.value("commandIds", json::array())) +
                       " => agentId " + answer["agentId"].dump();
    std::string types;
    for (const auto& command : answer["commandList"]) {
      types += (types.empty() ? "" : ", ") + command.value("workType", std::string("?")) + " " +
               command.value("id", json()).dump();
    }
    note += types.empty() ? ", no commands" : ", commands: " + types;
    // The push follows the check-in number Record assigned, and its delay counts from now, since
    // it goes through the push queue.
    if (const auto& push = options.scenario.checkin(checkin.number).push) schedule_push(*push);
    return ok_json(answer, note);
  }

  Answer target(long long id) {
    // Targets are keyed by the id's decimal text, so command 1001 is looked up as "1001"; an id
    // the scenario lacks gets 404.
    const std::string key = std::to_string(id);
    if (!options.scenario.targets.contains(key))
      return error_json(404, "devserver: the scenario has no target for command " + key);
    record.target_served(id);
    return ok_json(options.scenario.targets[key], brief(options.scenario.targets[key]));
  }

  Answer ack(const Request& request) {
    json body = request.json_body();
    json ids = body.value("commandIds", json::array());
    record.acknowledged(ids);
    return ok_json(json{{"status", "ok"}}, "commandIds=" + ids_text(ids));
  }

  Answer result(const Request& request) {
    json body = request.json_body();
    // Only commandId and success are always kept, plus result and notApplicable when present; any
    // other field is dropped from the record.
    json entry{{"commandId", body.value("commandId", json())},
               {"success", body.value("success", json())}};
    if (body.contains("result")) entry["result"] = body["result"];
    if (body.contains("notApplicable")) entry["notApplicable"] = body["notApplicable"];
    record.result(entry);
    return ok_json(json{{"status", "ok"}}, brief(entry))
        .as("result", whole_or_none(entry["commandId"]));
  }

  Answer file(long long id, const std::string& name) {
    // An empty result means there is no such file in the package folder or among the built-in
    // packages, and it is answered with 404.
    const auto bytes = read_package(options.package_dir, name);
    if (!bytes) return error_json(404, "devserver: no package file " + name);
    record.download(id, name, bytes->size());
    return {Reply::file(*bytes, name), name + " (" + std::to_string(bytes->size()) + " bytes)", {},
            {}};
  }

  Answer scan_report(const Request& request) {
    json body = request.json_body();
    json detail = json::object();
    // The last path segment names the report: installedPatches or discoveredPatches.
    const std::string what = request.path.substr(request.path.rfind('/') + 1);
    if (body.contains("patchData") && body["patchData"].is_object()) {
      json sizes = json::object();
      for (const auto& [key, value] : body["patchData"].items())
        sizes[key] = value.is_string() ? value.get<std::string>().size() : 0;
      detail["patchDataBytes"] = sizes;
    }
    if (body.contains("linuxMissingPatches")) detail["linuxMissingPatches"] = body["linuxMissingPatches"];
    record.scan(what, detail);
    return ok_json(json{{"status", "ok"}}, what + " " + brief(detail));
  }

  Answer upload(const Request& request) {
    const auto* part = request.part("file");
    if (part == nullptr) return error_json(400, "devserver: upload without a \"file\" part");
    std::string kept_name;
    std::string kept;
    const std::string& folder = options.upload_dir.empty() ? temporary_uploads : options.upload_dir;
    // With no folder (no console and no --upload-dir), the upload is only recorded and nothing is
    // written.
    if (!folder.empty()) {
      // The directory part is dropped and any character other than a letter, digit, dot,
      // underscore or hyphen becomes "_". The third upload of "../logs/agent logs.zip", for
      // example, is kept as "3-agent_logs.zip". The numeric prefix makes names unique and never
      // starting with a dot, which the console's /uploads/ route refuses.
      std::string base = std::filesystem::path(part->filename).filename().string();
      for (char& c : base)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') c = '_';
      {
        std::lock_guard lock(queue_mutex);
        kept_name = std::to_string(++uploads_kept) + "-" + (base.empty() ? "upload" : base);
      }
      std::filesystem::create_directories(folder);
      kept = (std::filesystem::path(folder) / kept_name).string();
      // The temporary stream writes the content and closes at the end of the statement.
      std::ofstream(kept, std::ios::binary) << part->content;
    }
    record.log_upload(part->filename, part->content.size(), kept_name);
    return ok_json(json{{"status", "uploaded"}, {"bytes", part->content.size()}},
                   part->filename + " (" + std::to_string(part->content.size()) + " bytes)" +
                       (kept.empty() ? "" : " kept as " + kept));
  }

  // A console form: the command goes out with the next check-in; a push asks for it now.
  json queue_form(const json& form) {
    QueuedCommand queued;
    {
      // The id is taken, the command built and the queue entry recorded under one lock, so two
      // forms never share an id. If command_from_form throws FormError, nothing is queued, the id
      // is not used up, and the console answers 400.
      std::lock_guard lock(queue_mutex);
      FormContext context{next_command_id, epoch_ms(Clock::now()), options.wol_port,
                          options.package_dir};
      queued = command_from_form(form, context);
      ++next_command_id;
      record.queue(queued.command, queued.label);
    }
    const long long id = queued.command["id"].get<long long>();
    line("CONSOLE queued " + queued.label + " as command " + std::to_string(id));
    record.event("queued", queued.label, id);
    std::string nudge = "no push channel (--zmq-port 0): the command goes out at the next check-in";
    // A push with no delay asks the agent Record knows to check in now; without a publisher the
    // command waits for the agent's own next check-in.
    if (options.zmq_port != 0) {
      schedule_push(Push{0.0, "REFRESH", record.agent_id()});
      nudge = "push sent to agent " + std::to_string(record.agent_id());
    }
    return json{{"id", id}, {"label", queued.label}, {"command", queued.command}, {"nudge", nudge}};
  }

  json packages_view() const {
    json list = json::array();
    for (const auto& p : list_packages(options.package_dir))
      list.push_back(json{{"name", p.name}, {"bytes", p.bytes}, {"builtin", p.path.empty()}});
    return json{{"folder", options.package_dir}, {"files", list}};
  }

  void schedule_push(const Push& push) {
    // zmq_port 0 means the constructor made no publisher, so pushes are logged and dropped.
    if (options.zmq_port == 0) {
      line("push skipped: no publisher (--zmq-port 0)");
      return;
    }
    // The delay is cut to whole milliseconds, e.g. 2.5 s gives 2500 ms.
    const auto at = Clock::now() +
                    std::chrono::milliseconds(static_cast<long long>(push.after_seconds * 1000.0));
    {
      std::lock_guard lock(push_mutex);
      auto it = push_queue.begin();
      while (it != push_queue.end() && it->first <= at) ++it;
      push_queue.emplace(it, at, push);
    }
    // The notify comes after the lock is released; it wakes push_loop to look at the front again,
    // since the new push may now be first.
    push_cv.notify_all();
  }

  void send_push(const Push& push) {
    // A push without an id goes to the scenario's agent; the topic and the JSON body both pass
    // through agent::mq::Enczntvstr before publishing.
    const long long id = push.id.value_or(options.scenario.agent_id);
    const std::string topic = agent::mq::get_topic(id);
    const std::string encoded_topic = agent::mq::Enczntvstr(topic);
    const json body{{"id", id}, {"command", push.command}};
    auto& publisher = server->publisher(options.zmq_port);
    // The agent subscribes only once its start-up (discovery included) is over, which can take
    // minutes; short waits so that a stop does not hang on a push nobody listens for.
    bool subscribed = false;
    // Waits at most 480 × 250 ms = 120 s, checking stopping between waits so a stop is noticed
    // within about 250 ms.
    for (int i = 0; i < 480 && !subscribed && !stopping.load(); ++i)
      subscribed = publisher.wait_for_subscriber(encoded_topic, std::chrono::milliseconds(250));
    if (!subscribed) {
      line("push to " + topic + " dropped: no subscriber within 120 s");
      return;
    }
    publisher.publish(encoded_topic, agent::mq::Enczntvstr(to_json_text(body)));
    record.push_sent();
    record.event("push", topic + " " + to_json_text(body));
    line("PUSH " + topic + " (" + encoded_topic + ") " + to_json_text(body));
  }

  // Holds push_mutex except while sending. An empty queue waits for a push or a stop; a front not
  // yet due waits until its time, until the queue's size changes, or until a stop, and then looks
  // again. A due push is popped and sent with the lock released, so schedule_push is not blocked
  // for the up to 120 s a send can take. Exceptions are logged so the thread goes on serving the
  // queue.
  void push_loop(std::stop_token stop) {
    std::unique_lock lock(push_mutex);
    while (!stop.stop_requested()) {
      if (push_queue.empty()) {
        push_cv.wait(lock, stop, [&] { return !push_queue.empty(); });
        continue;
      }
      const auto at = push_queue.front().first;
      if (Clock::now() < at) {
        // Wakes early when another push is queued (it may be due sooner).
        push_cv.wait_until(lock, stop, at,
                           [&, size = push_queue.size()] { return push_queue.size() != size; });
        continue;
      }
      Push push = push_queue.front().second;
      push_queue.pop_front();
      lock.unlock();
      try {
        send_push(push);
      } catch (const std::exception& e) {
        line(std::string("push failed: ") + e.what());
      }
      lock.lock();
    }
  }

  void open_wol_listener() {
    wol_socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (wol_socket < 0) throw std::runtime_error("cannot open the wake-on-LAN socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(options.wol_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(wol_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(wol_socket);
      wol_socket = -1;
      throw std::runtime_error("cannot bind UDP 127.0.0.1:" + std::to_string(options.wol_port));
    }
  }

  void wol_loop(std::stop_token stop) {
    // A datagram larger than 2048 bytes is cut to the buffer size, which a 102-byte magic packet
    // never reaches.
    std::string packet(2048, '\0');
    while (!stop.stop_requested()) {
      pollfd fd{wol_socket, POLLIN, 0};
      // The 200 ms poll timeout lets the loop see a stop request within about 200 ms even when no
      // packet arrives.
      if (::poll(&fd, 1, 200) <= 0) continue;
      const ssize_t got = ::recv(wol_socket, packet.data(), packet.size(), 0);
      if (got < 0) continue;
      const std::string data = packet.substr(0, static_cast<std::size_t>(got));
      if (is_magic_packet(data)) {
        record.wol_packet(mac_text(data));
        record.event("wake-on-lan", "magic packet for " + mac_text(data));
        line("UDP 127.0.0.1:" + std::to_string(options.wol_port) + " <- magic packet for " +
             mac_text(data) + " (102 bytes)");
      } else {
        line("UDP 127.0.0.1:" + std::to_string(options.wol_port) + " <- " + std::to_string(got) +
             " bytes, not a magic packet");
      }
    }
  }
};

DevServer::DevServer(Options options, std::ostream& log)
    : impl_(std::make_unique<Impl>(std::move(options), log)) {
  Impl& impl = *impl_;
  FakeServer::Options server_options;
  server_options.port = impl.options.port;
  if (impl.options.address.rfind("127.", 0) != 0)
    throw std::runtime_error("the address must be a loopback one (127.x.y.z), not " +
                             impl.options.address);
  server_options.bind_address = impl.options.address;
  server_options.ip_addresses = {impl.options.address};
  impl.server = std::make_unique<FakeServer>(server_options);
  // The lambda keeps a reference to impl; Impl lives on the heap in impl_, so its address stays
  // the same while the server runs.
  impl.server->set_default([&impl](const Request& request) { return impl.handle(request); });
  if (!impl.options.ca_out.empty())
    agent::testing::write_pem(impl.options.ca_out, impl.server->ca_pem());
  // Asks the test server for the publisher on this port at start-up rather than at the first push.
  if (impl.options.zmq_port != 0) impl.server->publisher(impl.options.zmq_port);
  impl.push_thread = std::jthread([&impl](std::stop_token stop) { impl.push_loop(stop); });
  if (impl.options.wol_port != 0) {
    impl.open_wol_listener();
    impl.wol_thread = std::jthread([&impl](std::stop_token stop) { impl.wol_loop(stop); });
  }
  // A console_port of 0 lets Console pick a free port; a negative value means no console at all.
  if (impl.options.console_port >= 0) {
    if (impl.options.upload_dir.empty()) {
      // The console links uploaded archives, so they are kept somewhere until the server ends.
      std::string pattern = (std::filesystem::temp_directory_path() / "devserver-uploads-XXXXXX");
      // mkdtemp replaces the six Xs in place, so pattern then holds the path of the folder it
      // created.
      if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a folder for uploaded archives");
      impl.temporary_uploads = pattern;
    }
    ConsoleHooks hooks;
    hooks.state = [&impl] { return impl.record.state(epoch_ms(Clock::now())); };
    // At most 500 events are returned per call.
    hooks.events = [&impl](long long after) { return impl.record.events(after, 500); };
    hooks.packages = [&impl] { return impl.packages_view(); };
    hooks.queue = [&impl](const json& form) { return impl.queue_form(form); };
    // Points the console at the same folder upload() writes into.
    hooks.upload_dir =
        impl.options.upload_dir.empty() ? impl.temporary_uploads : impl.options.upload_dir;
    impl.console = std::make_unique<Console>(impl.options.console_port, std::move(hooks));
  }
}

DevServer::~DevServer() {
  stop();
}

int DevServer::port() const {
  return impl_->server->port();
}
std::string DevServer::api_url() const {
  return impl_->server->api_url();
}
const std::string& DevServer::ca_path() const {
  // Prefers the copy written with ca_out, otherwise the test server's own file.
  return impl_->options.ca_out.empty() ? impl_->server->ca_pem_path() : impl_->options.ca_out;
}

json DevServer::summary() const {
  return impl_->record.summary();
}

std::string DevServer::console_url() const {
  return impl_->console ? impl_->console->url() : std::string();
}

void DevServer::stop() {
  if (!impl_) return;
  // stopping is set first so a send_push still waiting for a subscriber ends and the push thread
  // can be joined. The wake-on-LAN thread is joined before its socket is closed, so the poll never
  // sees a closed descriptor. The temporary folder is removed last, with errors ignored, and the
  // path is cleared so the destructor's second call does not remove it again.
  impl_->stopping = true;
  impl_->push_thread.request_stop();
  if (impl_->push_thread.joinable()) impl_->push_thread.join();
  impl_->wol_thread.request_stop();
  if (impl_->wol_thread.joinable()) impl_->wol_thread.join();
  if (impl_->wol_socket >= 0) {
    ::close(impl_->wol_socket);
    impl_->wol_socket = -1;
  }
  if (impl_->console) impl_->console->stop();
  if (impl_->server) impl_->server->stop();
  if (!impl_->temporary_uploads.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(impl_->temporary_uploads, ignored);
    impl_->temporary_uploads.clear();
  }
}

std::string summary_text(const json& s) {
  std::string text;
  auto add = [&](const std::string& name, const std::string& value) {
    // Pads each name to a 22-character column, with at least one space; "requests" (8 characters),
    // for example, gets 14 spaces. Values pass through terminal_safe because they hold text
    // clients sent.
    text += "  " + name + std::string(name.size() < 22 ? 22 - name.size() : 1, ' ') + terminal_safe(value) + "\n";
  };
  add("requests", s["requests"].dump());
  add("token grants", s["tokens"].dump());
  add("check-ins", s["refreshes"].dump());
  add("agent ids reported", to_json_text(s["agentIdsSeen"]));
  add("targets served", to_json_text(s["targetsServed"]));
  add("acknowledged", to_json_text(s["acknowledged"]));
  add("results", to_json_text(s["results"]));
  add("status updates", to_json_text(s["statusUpdates"]));
  add("wake-on-LAN status", to_json_text(s["wolStatus"]));
  add("magic packets seen", to_json_text(s["wolPackets"]));
  add("log uploads", to_json_text(s["logUploads"]));
  // Downloads default to an empty list when the summary has none.
  add("package downloads", to_json_text(s.value("downloads", json::array())));
  add("pushes sent", s["pushesSent"].dump());
  add("check-ins after push", s["refreshesAfterPush"].dump());
  add("unknown routes", to_json_text(s["unknownRoutes"]));
  return text;
}

}  // namespace devserver
