#pragma once
// What the development server saw: every request as a timeline event, the agents that checked
// in with their facts, and each command with what the agent reported for it. The exit summary
// and the console are both views of this one record.
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json_text.hpp"

namespace devserver {

using agent::foundation::json;

class Record {
 public:
  // Timeline events kept; older ones are dropped (the counters keep counting).
  static constexpr std::size_t kEventLimit = 2000;
  // States kept per command (a deployment waiting for its window asks every 10 s).
  static constexpr std::size_t kStateLimit = 200;

  explicit Record(long long assigned_agent_id);

  // One request: its timeline entry ("check-in", "ack", "result", "download", ...).
  void request(const std::string& kind, const std::string& method, const std::string& target,
               int status, const std::string& note, std::optional<long long> command_id = {});
  // A line of the server's own (a push, a wake-on-LAN packet), timeline only.
  void event(const std::string& kind, const std::string& note,
             std::optional<long long> command_id = {});
  void unknown_route(const std::string& method_and_path);
  void token_granted();

  // A refresh: the payload's facts under the agent id answered, the commands handed out.
  // Gives the check-in number and whether it followed a push.
  struct Checkin {
    std::size_t number = 0;
    bool after_push = false;
  };
  Checkin checkin(const json& payload, const json& answer);
  std::size_t checkins() const;

  // A command the server will hand out (source "scenario" or "console"); label is for people.
  void command_known(const json& command, const std::string& source, const std::string& label);
  // Console work waiting for the next check-in, in queue order.
  void queue(const json& command, const std::string& label);
  // Takes the queued commands out (they go into this check-in's answer).
  std::vector<json> take_queued();
  std::size_t queued() const;

  void target_served(long long id);
  void acknowledged(const json& ids);
  void result(const json& entry);
  void status_update(long long id, const std::string& state);
  // The state answered to the agent's cancellation question.
  std::string server_state(long long id) const;
  void retry_count(long long id, const json& count);
  void download(std::optional<long long> id, const std::string& name, std::size_t bytes);
  void log_upload(const std::string& file, std::size_t bytes, const std::string& kept_name);
  void wol_status(long long id, const json& status);
  void wol_packet(const std::string& mac);
  void scan(const std::string& what, const json& detail);
  void push_sent();
  // The agent id pushes go to: the last one answered.
  long long agent_id() const;

  // The exit summary (keys read by scripts/demo.sh and the end-to-end test).
  json summary() const;
  // The console's view: agents, commands with their states, deployments, uploads, counts.
  json state(long long now_ms) const;
  // Timeline events with a sequence number above after, oldest first, at most limit.
  json events(long long after, std::size_t limit) const;

 private:
  struct Command {
    json record;  // the command as handed out
    std::string source;
    std::string label;
    long long known_ms = 0;
    std::optional<long long> handed_out_ms;
    std::size_t handed_out_at_checkin = 0;
    json states = json::array();  // [{atMs, state, by, detail}]
    json result;                  // the last result body the agent posted, null until then
    json results = json::array();  // every result body posted, with its time: [{atMs, body}]
    std::optional<long long> agent_id;  // the agent whose check-in it went out with
    std::string last_state;       // for the cancellation question
    std::optional<std::string> archive;  // the uploaded log archive (UPLOAD_LOG)
  };
  void bump(const char* key);
  void add_state(Command& command, const std::string& state, const std::string& by,
                 const std::string& detail);
  Command* find(long long id);
  void add_event(const std::string& kind, const std::string& method, const std::string& target,
                 int status, const std::string& note, std::optional<long long> command_id);
  static json deployment_view(const Command& command);
  static std::string mac_key(std::string_view mac);

  mutable std::mutex mutex_;
  json stats_ = json::object();  // the summary's counters and lists
  std::deque<json> events_;
  long long next_event_ = 1;
  std::size_t pushes_unanswered_ = 0;
  long long last_agent_id_;
  std::map<long long, json> agents_;  // agent id -> {facts, lastCheckinMs, checkins, ...}
  std::map<long long, Command> commands_;
  std::vector<long long> command_order_;
  std::deque<std::pair<json, std::string>> queue_;
  json uploads_ = json::array();
};

long long now_epoch_ms();

}  // namespace devserver
