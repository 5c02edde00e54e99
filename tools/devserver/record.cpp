/*
 * Keeps what the simulated server observed, under one mutex: the exit summary's counters and lists
 * in stats_, a bounded timeline of events, per-agent facts from check-ins, and a state history for
 * each command. Commands are registered through command_known or queue, or on first sight in a
 * check-in answer. Later agent requests add states to them: by command id where the request
 * carries one, otherwise by searching command_order_ for a matching command of the right work
 * type. state() and events() build the console's JSON, and summary() copies stats_. Public methods
 * take the mutex; bump, add_state, find and add_event expect the caller to hold it.
 */
#include "record.hpp"

#include <cctype>
#include <chrono>
#include <string_view>

namespace devserver {
namespace {

// Payload keys the console does not show: the activation code identifies the installation to
// the server and has no place on a page.
const char* const kHiddenFacts[] = {"agentActivationCode"};

// Ids arrive both as JSON integers and as strings, so both are accepted. A string must be a
// base-10 integer in full: "42" gives 42, but "42x" (used stops at 2), "" and out-of-range text
// (stoll throws) give nothing, as does a float such as 42.0.
std::optional<long long> whole(const json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_string()) {
    try {
      std::size_t used = 0;
      const std::string text = value.get<std::string>();
      const long long n = std::stoll(text, &used);
      if (used == text.size()) return n;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// Strings come back unquoted; any other present value comes back as its JSON text, e.g. 7 gives
// "7" and null gives "null". The fallback is used only when object is not an object or lacks the
// key.
std::string text_or(const json& object, const char* key, const std::string& fallback = "") {
  if (!object.is_object() || !object.contains(key)) return fallback;
  const json& value = object[key];
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// The result list as the agent joined it (",").
json split_results(const std::string& joined) {
  json list = json::array();
  // Without this early return, an empty string would give [""] instead of an empty list.
  if (joined.empty()) return list;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = joined.find(',', start);
    // For the last piece find returns npos, and npos - start used as a length takes the rest of
    // the text. So "a,,b" gives ["a","","b"], and "a," gives ["a",""].
    list.push_back(joined.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return list;
}

}  // namespace

// Wall-clock milliseconds, used for every atMs and age in the record.
long long now_epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Every counter and list that bump or push_back touches later is created here. bump reads the old
// value with get<long long>(), which would throw on a missing key. patchScans is the only list
// created lazily, in scan.
Record::Record(long long assigned_agent_id) : last_agent_id_(assigned_agent_id) {
  stats_["requests"] = 0;
  stats_["unknownRoutes"] = json::array();
  stats_["tokens"] = 0;
  stats_["refreshes"] = 0;
  stats_["firstRefreshAtMs"] = nullptr;
  stats_["agentIdsSeen"] = json::array();
  stats_["assignedAgentId"] = assigned_agent_id;
  stats_["targetsServed"] = json::array();
  stats_["acknowledged"] = json::array();
  stats_["results"] = json::array();
  stats_["statusUpdates"] = json::array();
  stats_["wolStatus"] = json::array();
  stats_["wolPackets"] = json::array();
  stats_["logUploads"] = json::array();
  stats_["downloads"] = json::array();
  stats_["pushesSent"] = 0;
  stats_["refreshesAfterPush"] = 0;
}

void Record::bump(const char* key) {
  stats_[key] = stats_[key].get<long long>() + 1;
}

// Sequence numbers start at 1 and are never reused, so events() can page by "after". Beyond
// kEventLimit entries the oldest are dropped, while seq keeps rising.
void Record::add_event(const std::string& kind, const std::string& method,
                       const std::string& target, int status, const std::string& note,
                       std::optional<long long> command_id) {
  json event{{"seq", next_event_++}, {"atMs", now_epoch_ms()}, {"kind", kind},
             {"method", method},     {"target", target},       {"status", status},
             {"note", note}};
  event["commandId"] = command_id ? json(*command_id) : json();
  events_.push_back(std::move(event));
  while (events_.size() > kEventLimit) events_.pop_front();
}

void Record::request(const std::string& kind, const std::string& method,
                     const std::string& target, int status, const std::string& note,
                     std::optional<long long> command_id) {
  std::lock_guard lock(mutex_);
  bump("requests");
  add_event(kind, method, target, status, note, command_id);
}

void Record::event(const std::string& kind, const std::string& note,
                   std::optional<long long> command_id) {
  std::lock_guard lock(mutex_);
  add_event(kind, "", "", 0, note, command_id);
}

void Record::unknown_route(const std::string& method_and_path) {
  std::lock_guard lock(mutex_);
  stats_["unknownRoutes"].push_back(method_and_path);
}

void Record::token_granted() {
  std::lock_guard lock(mutex_);
  bump("tokens");
}

Record::Command* Record::find(long long id) {
  auto it = commands_.find(id);
  return it == commands_.end() ? nullptr : &it->second;
}

// When full, the entry at index 1 is erased rather than index 0: the first state survives along
// with the newest ones, and the size stays at kStateLimit. last_state is updated every time.
void Record::add_state(Command& command, const std::string& state, const std::string& by,
                       const std::string& detail) {
  if (command.states.size() >= kStateLimit) command.states.erase(command.states.begin() + 1);
  command.states.push_back(
      json{{"atMs", now_epoch_ms()}, {"state", state}, {"by", by}, {"detail", detail}});
  command.last_state = state;
}

// Check-ins are numbered by the refreshes counter, so the first is #1. Each push not yet answered
// marks one later check-in: two pushes and then three check-ins mark the first two as after_push.
Record::Checkin Record::checkin(const json& payload, const json& answer) {
  std::lock_guard lock(mutex_);
  Checkin checkin;
  bump("refreshes");
  checkin.number = stats_["refreshes"].get<std::size_t>();
  const long long now = now_epoch_ms();
  if (stats_["firstRefreshAtMs"].is_null()) stats_["firstRefreshAtMs"] = now;
  // A missing agentId is recorded as null, and each distinct reported value, null included, enters
  // agentIdsSeen once.
  const json reported = payload.value("agentId", json());
  bool seen = false;
  for (const auto& s : stats_["agentIdsSeen"]) seen = seen || s == reported;
  if (!seen) stats_["agentIdsSeen"].push_back(reported);
  if (pushes_unanswered_ > 0) {
    --pushes_unanswered_;
    checkin.after_push = true;
    bump("refreshesAfterPush");
  }

  // The agent is filed under the id the server answered, not the one the payload reported. When
  // the answer has no whole-number agentId, the previous id is kept, and agent_id() returns it for
  // pushes.
  const long long id = whole(answer.value("agentId", json())).value_or(last_agent_id_);
  last_agent_id_ = id;
  json facts = json::object();
  for (const auto& [key, value] : payload.items()) {
    bool hidden = false;
    for (const char* h : kHiddenFacts) hidden = hidden || key == h;
    if (!hidden) facts[key] = value;
  }
  // operator[] inserts null for a new id, which the next line turns into a fresh entry.
  json& agent = agents_[id];
  if (agent.is_null()) agent = json{{"agentId", id}, {"firstCheckinMs", now}, {"checkins", 0}};
  agent["hostName"] = text_or(payload, "hostName");
  agent["ipAddress"] = text_or(payload, "ipAddress");
  agent["osPlatform"] = text_or(payload, "osPlatform");
  agent["agentVersion"] = text_or(payload, "agentVersion");
  agent["reportedAgentId"] = reported;
  agent["lastCheckinMs"] = now;
  agent["checkins"] = agent["checkins"].get<long long>() + 1;
  agent["lastCheckin"] = checkin.number;
  agent["afterPush"] = checkin.after_push;
  agent["pendingCommandIds"] = payload.value("commandIds", json::array());
  agent["facts"] = std::move(facts);

  // Entries without a whole-number id are skipped. Unseen ids, such as scenario answers, are
  // registered with source "scenario" and their workType as label. A command answered at several
  // check-ins keeps its first handout time and check-in number, but gets a SENT state each time.
  for (const auto& command : answer.value("commandList", json::array())) {
    const auto command_id = whole(command.value("id", json()));
    if (!command_id) continue;
    Command* known = find(*command_id);
    if (known == nullptr) {
      Command fresh;
      fresh.record = command;
      fresh.source = "scenario";
      fresh.label = text_or(command, "workType", "?");
      fresh.known_ms = now;
      commands_[*command_id] = std::move(fresh);
      command_order_.push_back(*command_id);
      // Looked up again because fresh was moved into the map; pointers into a std::map stay valid
      // while other entries are added.
      known = find(*command_id);
    }
    if (!known->handed_out_ms) {
      known->handed_out_ms = now;
      known->handed_out_at_checkin = checkin.number;
    }
    known->agent_id = id;
    add_state(*known, "SENT", "server", "in the answer to check-in #" +
                                            std::to_string(checkin.number));
  }
  return checkin;
}

std::size_t Record::checkins() const {
  std::lock_guard lock(mutex_);
  return stats_["refreshes"].get<std::size_t>();
}

void Record::command_known(const json& command, const std::string& source,
                           const std::string& label) {
  std::lock_guard lock(mutex_);
  const auto id = whole(command.value("id", json()));
  if (!id || commands_.count(*id)) return;
  Command fresh;
  fresh.record = command;
  fresh.source = source;
  fresh.label = label;
  fresh.known_ms = now_epoch_ms();
  commands_[*id] = std::move(fresh);
  command_order_.push_back(*id);
}

// command_known locks mutex_ itself, so it must run before the lock_guard; std::mutex is not
// recursive. The command needs an integer id, since at("id").get<long long>() throws otherwise. An
// already known id keeps its old source and label, but is still marked QUEUED and queued again.
void Record::queue(const json& command, const std::string& label) {
  command_known(command, "console", label);
  std::lock_guard lock(mutex_);
  if (Command* known = find(command.at("id").get<long long>()))
    add_state(*known, "QUEUED", "server", "for the next check-in");
  queue_.emplace_back(command, label);
}

// Commands leave in queue order with their labels dropped, and the queue is left empty.
std::vector<json> Record::take_queued() {
  std::lock_guard lock(mutex_);
  std::vector<json> out;
  for (auto& [command, _] : queue_) out.push_back(std::move(command));
  queue_.clear();
  return out;
}

std::size_t Record::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void Record::target_served(long long id) {
  std::lock_guard lock(mutex_);
  stats_["targetsServed"].push_back(id);
  if (Command* c = find(id)) add_state(*c, "TARGET_FETCHED", "agent", "");
}

void Record::acknowledged(const json& ids) {
  std::lock_guard lock(mutex_);
  // Every entry is listed in the summary as sent, but only whole-number ids reach a command's
  // states.
  for (const auto& id : ids) {
    stats_["acknowledged"].push_back(id);
    if (const auto n = whole(id))
      if (Command* c = find(*n)) add_state(*c, "ACKNOWLEDGED", "agent", "taken in");
  }
}

// success counts only when it is exactly JSON true, so "true" or 1 reads as failed.
// CONFIGURATION_COMMAND results become EXECUTE_* states and all others RESULT_*. c->result holds
// the latest body, while results keeps the first and the newest.
void Record::result(const json& entry) {
  std::lock_guard lock(mutex_);
  stats_["results"].push_back(entry);
  const auto id = whole(entry.value("commandId", json()));
  if (!id) return;
  if (Command* c = find(*id)) {
    c->result = entry;
    // Every result is kept: an agent that reports twice (a retry, a second outcome) shows both.
    if (c->results.size() >= kStateLimit) c->results.erase(c->results.begin() + 1);
    c->results.push_back(json{{"atMs", now_epoch_ms()}, {"body", entry}});
    const bool success = entry.value("success", json()) == json(true);
    std::string state = success ? "RESULT_SUCCESS" : "RESULT_FAILED";
    if (c->record.value("workType", std::string()) == "CONFIGURATION_COMMAND")
      state = success ? "EXECUTE_SUCCESS" : "EXECUTE_FAILED";
    add_state(*c, state, "agent", text_or(entry, "result"));
  }
}

void Record::status_update(long long id, const std::string& state) {
  std::lock_guard lock(mutex_);
  stats_["statusUpdates"].push_back(json{{"commandId", id}, {"commandState", state}});
  if (Command* c = find(id)) add_state(*c, state, "agent", "status update");
}

// Ids never seen, or without any state yet, answer "UNKNOWN".
std::string Record::server_state(long long id) const {
  std::lock_guard lock(mutex_);
  auto it = commands_.find(id);
  if (it == commands_.end() || it->second.last_state.empty()) return "UNKNOWN";
  return it->second.last_state;
}

void Record::retry_count(long long id, const json& count) {
  std::lock_guard lock(mutex_);
  if (Command* c = find(id)) add_state(*c, "RETRY_COUNT", "agent", "attempt " + count.dump());
}

// A download without a command id reaches the summary only.
void Record::download(std::optional<long long> id, const std::string& name, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  stats_["downloads"].push_back(json{{"commandId", id ? json(*id) : json()},
                                     {"file", name},
                                     {"bytes", bytes}});
  if (id)
    if (Command* c = find(*id))
      add_state(*c, "DOWNLOADED", "agent", name + " (" + std::to_string(bytes) + " bytes)");
}

// url is null when the archive was not kept.
void Record::log_upload(const std::string& file, std::size_t bytes, const std::string& kept_name) {
  std::lock_guard lock(mutex_);
  stats_["logUploads"].push_back(json{{"file", file}, {"bytes", bytes}});
  json upload{{"file", file}, {"bytes", bytes}, {"atMs", now_epoch_ms()}};
  upload["url"] = kept_name.empty() ? json() : json("/uploads/" + kept_name);
  // The archive belongs to the oldest log upload command that has none yet.
  for (long long id : command_order_) {
    // Every id in command_order_ was inserted into commands_ at the same time, so operator[] finds
    // an existing entry here and in the loops below.
    Command& c = commands_[id];
    if (c.record.value("workType", std::string()) == "UPLOAD_LOG" && c.handed_out_ms &&
        !c.archive) {
      // An archive not kept is stored as an empty string, which still counts as taken. The next
      // upload therefore goes to the next command, and state() shows that archive as null.
      c.archive = kept_name.empty() ? std::string() : "/uploads/" + kept_name;
      add_state(c, "UPLOADED", "agent", file + " (" + std::to_string(bytes) + " bytes)");
      upload["commandId"] = id;
      break;
    }
  }
  uploads_.push_back(std::move(upload));
}

// The newest WAKE_ON_LAN_COMMAND whose wolDetails lists this id gets the state; with no match,
// only the summary records it.
void Record::wol_status(long long id, const json& status) {
  std::lock_guard lock(mutex_);
  stats_["wolStatus"].push_back(json{{"id", id}, {"wolStatus", status}});
  // The history id is the one in the command's wolDetails (console commands use their own id).
  for (auto it = command_order_.rbegin(); it != command_order_.rend(); ++it) {
    Command& c = commands_[*it];
    if (c.record.value("workType", std::string()) != "WAKE_ON_LAN_COMMAND") continue;
    bool matches = false;
    for (const auto& d :
         c.record.value("commandTarget", json::object()).value("wolDetails", json::array()))
      matches = matches || (d.is_object() && whole(d.value("id", json())) == id);
    if (!matches) continue;
    add_state(c, "WOKEN", "agent", "wolStatus " + status.dump());
    break;
  }
}

// Keeps only hex digits, lowercased, so "AA:BB-cc" and "aabbcc" give the same key.
std::string Record::mac_key(std::string_view mac) {
  std::string key;
  for (const char ch : mac)
    if (std::isxdigit(static_cast<unsigned char>(ch)))
      key += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return key;
}

// Goes to the newest handed-out wake-on-LAN command whose wolDetails holds this MAC under any
// separators or case; packets for other MACs only reach the summary.
void Record::wol_packet(const std::string& mac) {
  std::lock_guard lock(mutex_);
  stats_["wolPackets"].push_back(mac);
  // The packet is the command's effect: it joins the last wake-on-LAN command for that MAC.
  for (auto it = command_order_.rbegin(); it != command_order_.rend(); ++it) {
    Command& c = commands_[*it];
    if (c.record.value("workType", std::string()) != "WAKE_ON_LAN_COMMAND" || !c.handed_out_ms)
      continue;
    const json details =
        c.record.value("commandTarget", json::object()).value("wolDetails", json::array());
    bool matches = false;
    for (const auto& d : details)
      matches = matches || (d.is_object() && mac_key(text_or(d, "macAddress")) == mac_key(mac));
    if (!matches) continue;
    add_state(c, "PACKET_SEEN", "network", "magic packet for " + mac);
    break;
  }
}

// The patchScans list stops growing at kStateLimit entries, but commands still get states. A
// status detail "DONE" gives "SCAN_DONE". Any what other than "status" or "installedPatches"
// becomes MISSING_PATCHES, with at most 200 characters of the JSON text.
void Record::scan(const std::string& what, const json& detail) {
  std::lock_guard lock(mutex_);
  if (!stats_.contains("patchScans")) stats_["patchScans"] = json::array();
  if (stats_["patchScans"].size() < kStateLimit)
    stats_["patchScans"].push_back(json{{"what", what}, {"detail", detail}});
  // Scan reports carry no command id: they belong to the last scan command handed out.
  for (auto it = command_order_.rbegin(); it != command_order_.rend(); ++it) {
    Command& c = commands_[*it];
    if (c.record.value("workType", std::string()) != "SCAN_PATCH" || !c.handed_out_ms) continue;
    if (what == "status")
      add_state(c, "SCAN_" + (detail.is_string() ? detail.get<std::string>() : detail.dump()),
                "agent", "patch scan status");
    else
      add_state(c, what == "installedPatches" ? "INSTALLED_LIST" : "MISSING_PATCHES", "agent",
                agent::foundation::to_json_text(detail).substr(0, 200));
    break;
  }
}

// Each push marks the next unmarked check-in as after_push.
void Record::push_sent() {
  std::lock_guard lock(mutex_);
  bump("pushesSent");
  ++pushes_unanswered_;
}

long long Record::agent_id() const {
  std::lock_guard lock(mutex_);
  return last_agent_id_;
}

json Record::summary() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

// Each stage's time is the first matching state, or null if none. Because add_state drops states
// after the first once kStateLimit is reached, an early stage can read null on a long-running
// command. Without a result, the last stage is named EXECUTE_SUCCESS with a null time.
json Record::deployment_view(const Command& c) {
  // The road of a package deployment: RECEIVED and DOWNLOAD_SUCCESS are read from the
  // acknowledgement and the download, IN_PROGRESS and the result are reported by the agent,
  // ACKNOWLEDGED is the server's answer to the result.
  const json props = c.record.value("commandTarget", json::object())
                         .value("commandProps", json::object());
  json stages = json::array();
  auto first = [&](const std::string& state) -> json {
    for (const auto& s : c.states)
      if (s["state"] == state) return s["atMs"];
    return nullptr;
  };
  auto stage = [&](const std::string& name, const json& at, const std::string& how) {
    stages.push_back(json{{"stage", name}, {"atMs", at}, {"how", how}});
  };
  stage("RECEIVED", first("ACKNOWLEDGED"), "acknowledged by the agent");
  stage("DOWNLOAD_SUCCESS", first("DOWNLOADED"), "file served to the agent");
  stage("IN_PROGRESS", first("IN_PROGRESS"), "reported by the agent");
  const bool has_result = !c.result.is_null();
  const bool success = has_result && c.result.value("success", json()) == json(true);
  stage(has_result && !success ? "EXECUTE_FAILED" : "EXECUTE_SUCCESS",
        first(success ? "EXECUTE_SUCCESS" : "EXECUTE_FAILED"), "the result's success flag");
  // The property keys contain dots and are read as flat keys; name falls back to patch.name when
  // packages.name is absent.
  json view{{"type", text_or(props, "remotedeployment.type")},
            {"name", text_or(props, "packages.name", text_or(props, "patch.name"))},
            {"action", text_or(props, "command.action")},
            {"stages", stages}};
  view["success"] = has_result ? json(success) : json();
  view["results"] = has_result ? split_results(text_or(c.result, "result")) : json::array();
  return view;
}

// Commands are listed newest first, and deployments hold only CONFIGURATION_COMMAND entries. ageMs
// uses the caller's now_ms. The events count is next_event_ - 1, every event ever added, including
// those dropped.
json Record::state(long long now_ms) const {
  std::lock_guard lock(mutex_);
  json agents = json::array();
  for (const auto& [id, agent] : agents_) {
    json a = agent;
    a["ageMs"] = now_ms - agent["lastCheckinMs"].get<long long>();
    agents.push_back(std::move(a));
  }
  json commands = json::array();
  json deployments = json::array();
  for (auto it = command_order_.rbegin(); it != command_order_.rend(); ++it) {
    const Command& c = commands_.at(*it);
    json view{{"id", *it},
              {"workType", text_or(c.record, "workType")},
              {"source", c.source},
              {"label", c.label},
              {"knownAtMs", c.known_ms},
              {"states", c.states},
              {"result", c.result},
              {"results", c.results}};
    view["agentId"] = c.agent_id ? json(*c.agent_id) : json();
    view["commandTarget"] = c.record.value("commandTarget", json());
    view["handedOutAtMs"] = c.handed_out_ms ? json(*c.handed_out_ms) : json();
    // Check-in numbers start at 1, so 0 means the command has not been handed out and shows as
    // null.
    view["checkin"] = c.handed_out_at_checkin ? json(c.handed_out_at_checkin) : json();
    view["archive"] = c.archive && !c.archive->empty() ? json(*c.archive) : json();
    view["lastState"] = c.last_state;
    if (view["workType"] == "CONFIGURATION_COMMAND") {
      json d = deployment_view(c);
      d["id"] = *it;
      d["label"] = c.label;
      d["agentId"] = view["agentId"];
      view["deployment"] = d;
      deployments.push_back(std::move(d));
    }
    commands.push_back(std::move(view));
  }
  return json{{"nowMs", now_ms},
              {"agentId", last_agent_id_},
              {"counts",
               {{"requests", stats_["requests"]},
                {"checkins", stats_["refreshes"]},
                {"queued", queue_.size()},
                {"pushesSent", stats_["pushesSent"]},
                {"events", next_event_ - 1}}},
              {"agents", agents},
              {"commands", commands},
              {"deployments", deployments},
              {"uploads", uploads_},
              {"wolPackets", stats_["wolPackets"]},
              {"unknownRoutes", stats_["unknownRoutes"]}};
}

// events_ is in seq order, so this gives the oldest events above after, up to limit. The client
// can pass "last" back as after; an after older than the oldest kept event simply starts from
// there.
json Record::events(long long after, std::size_t limit) const {
  std::lock_guard lock(mutex_);
  json out = json::array();
  for (const auto& e : events_) {
    if (e["seq"].get<long long>() <= after) continue;
    if (out.size() >= limit) break;
    out.push_back(e);
  }
  return json{{"events", out}, {"last", next_event_ - 1}};
}

}  // namespace devserver
