/*
 * Turns a scenario JSON file into a Scenario, rejecting any unknown key or mistyped field with a
 * runtime_error whose message starts with the source. load_scenario reads the file and hands the
 * text to parse_scenario, which fills the top-level fields and builds each check-in through
 * parse_checkin. Within a check-in, "push" goes through parse_push and every other key is kept as
 * raw answer JSON. While serving, checkin maps a 1-based refresh count to its entry or to idle,
 * and refresh_answer builds the reply from that entry.
 */
#include "scenario.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace devserver {
namespace {

// The only keys a check-in may hold; any other key fails the parse.
const std::vector<std::string> kCheckinKeys = {"commandList", "commandIdsState",
                                               "skipServiceDiscovery", "agentId", "push"};

// Every error reads "source: reason", so a bad file is named in the message.
[[noreturn]] void fail(const std::string& source, const std::string& what) {
  throw std::runtime_error(source + ": " + what);
}

// Fields missing from the object keep Push's defaults, so {"id": 9} gives after_seconds 2.0,
// command "REFRESH" and id 9.
Push parse_push(const json& value, const std::string& source, const std::string& where) {
  if (!value.is_object()) fail(source, where + ".push must be an object");
  Push push;
  if (value.contains("afterSeconds")) {
    if (!value["afterSeconds"].is_number() || value["afterSeconds"].get<double>() < 0)
      fail(source, where + ".push.afterSeconds must be a number >= 0");
    push.after_seconds = value["afterSeconds"].get<double>();
  }
  if (value.contains("command")) {
    if (!value["command"].is_string()) fail(source, where + ".push.command must be text");
    push.command = value["command"].get<std::string>();
  }
  if (value.contains("id")) {
    if (!value["id"].is_number_integer()) fail(source, where + ".push.id must be a whole number");
    push.id = value["id"].get<long long>();
  }
  return push;
}

Checkin parse_checkin(const json& value, const std::string& source, const std::string& where) {
  if (!value.is_object()) fail(source, where + " must be an object");
  // Keys are checked before anything is stored, so a misspelled key fails instead of reaching the
  // answer unnoticed.
  for (const auto& [key, _] : value.items()) {
    bool known = false;
    for (const auto& k : kCheckinKeys) known = known || k == key;
    if (!known) fail(source, where + " has an unknown key \"" + key + "\"");
  }
  Checkin checkin;
  if (value.contains("commandList")) {
    const json& list = value["commandList"];
    if (!list.is_array()) fail(source, where + ".commandList must be an array");
    // Only the presence of "id" and "workType" is checked; the entries are stored unchanged, so
    // extra fields pass through to the agent.
    for (std::size_t i = 0; i < list.size(); ++i) {
      const json& command = list[i];
      const std::string at = where + ".commandList[" + std::to_string(i) + "]";
      if (!command.is_object() || !command.contains("id") || !command.contains("workType"))
        fail(source, at + " must be an object with \"id\" and \"workType\"");
    }
  }
  // "push" is taken out of the answer; every other key, including "agentId", is copied verbatim.
  for (const auto& [key, item] : value.items()) {
    if (key == "push") {
      checkin.push = parse_push(item, source, where);
    } else {
      checkin.answer[key] = item;
    }
  }
  return checkin;
}

}  // namespace

const Checkin& Scenario::checkin(std::size_t n) const {
  // Out-of-range counts, including 0, fall back to idle; with two check-ins, n = 3 returns idle.
  return n >= 1 && n <= checkins.size() ? checkins[n - 1] : idle;
}

json Scenario::refresh_answer(std::size_t n) const {
  const json& body = checkin(n).answer;
  json answer = json::object();
  // A check-in's own agentId overrides the scenario's assigned id, and the later loop skips it so
  // it is written only once.
  answer["agentId"] = body.contains("agentId") ? body["agentId"] : json(agent_id);
  for (const auto& [key, item] : body.items()) {
    if (key != "agentId") answer[key] = item;
  }
  // The reply always carries a commandList, empty when the check-in gives none.
  if (!answer.contains("commandList")) answer["commandList"] = json::array();
  return answer;
}

Scenario parse_scenario(const std::string& text, const std::string& source) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const std::exception& e) {
    // Parser exceptions are rethrown as runtime_error with the source prefix.
    fail(source, std::string("not JSON: ") + e.what());
  }
  if (!doc.is_object()) fail(source, "must be a JSON object");
  Scenario scenario;
  for (const auto& [key, item] : doc.items()) {
    if (key == "agentId") {
      if (!item.is_number_integer() || item.get<long long>() <= 0)
        fail(source, "agentId must be a whole number above 0");
      scenario.agent_id = item.get<long long>();
    } else if (key == "token") {
      if (!item.is_string() || item.get<std::string>().empty())
        fail(source, "token must be non-empty text");
      scenario.token = item.get<std::string>();
    } else if (key == "checkins") {
      if (!item.is_array()) fail(source, "checkins must be an array");
      // Each check-in's path names its index, so errors read like "checkins[1].push.id must be a
      // whole number".
      for (std::size_t i = 0; i < item.size(); ++i)
        scenario.checkins.push_back(
            parse_checkin(item[i], source, "checkins[" + std::to_string(i) + "]"));
    } else if (key == "idle") {
      scenario.idle = parse_checkin(item, source, "idle");
    } else if (key == "targets") {
      if (!item.is_object()) fail(source, "targets must be an object keyed by command id");
      scenario.targets = item;
    } else if (key == "buildDetails") {
      if (!item.is_object()) fail(source, "buildDetails must be an object");
      scenario.build_details = item;
    } else if (key == "serviceDiscoveryInfo") {
      if (!item.is_object()) fail(source, "serviceDiscoveryInfo must be an object");
      scenario.service_discovery_info = item;
    } else if (key == "description") {
      // Free text for the reader.
    } else {
      fail(source, "unknown key \"" + key + "\"");
    }
  }
  return scenario;
}

Scenario load_scenario(const std::string& path) {
  std::ifstream in(path);
  // An unreadable file fails here, before any parsing.
  if (!in) throw std::runtime_error(path + ": cannot be read");
  std::stringstream text;
  text << in.rdbuf();
  return parse_scenario(text.str(), path);
}

}  // namespace devserver
