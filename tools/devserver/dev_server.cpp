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

#include "mq/zmq.hpp"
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
  std::string text = to_json_text(value);
  if (text.size() > limit) text = text.substr(0, limit - 3) + "...";
  return text;
}

std::string ids_text(const json& ids) {
  std::string text = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) text += (i ? "," : "") + ids[i].dump();
  return text + "]";
}

std::string mac_text(const std::string& packet) {
  char text[18];
  const auto* b = reinterpret_cast<const unsigned char*>(packet.data()) + 6;
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4],
                b[5]);
  return text;
}

// A valid magic packet: six 0xFF bytes, then one MAC address sixteen times.
bool is_magic_packet(const std::string& packet) {
  if (packet.size() != 102) return false;
  for (int i = 0; i < 6; ++i)
    if (static_cast<unsigned char>(packet[i]) != 0xFF) return false;
  for (int i = 1; i < 16; ++i)
    if (packet.compare(6 + 6 * i, 6, packet, 6, 6) != 0) return false;
  return true;
}

struct Answer {
  Reply reply;
  std::string note;
};

Answer ok_json(const json& body, std::string note = {}) {
  return {Reply::json(200, body), std::move(note)};
}

Answer error_json(int status, const std::string& message) {
  return {Reply::json(status, json{{"error", message}}), message};
}

}  // namespace

struct DevServer::Impl {
  Options options;
  std::ostream& log;
  std::mutex log_mutex;
  std::unique_ptr<FakeServer> server;

  mutable std::mutex state_mutex;
  json stats = json::object();
  std::size_t refreshes = 0;
  std::size_t pushes_unanswered = 0;

  // Pushes waiting for their time.
  std::mutex push_mutex;
  std::condition_variable_any push_cv;
  std::deque<std::pair<Clock::time_point, Push>> push_queue;
  std::jthread push_thread;
  std::atomic<bool> stopping{false};

  int wol_socket = -1;
  std::jthread wol_thread;

  Impl(Options o, std::ostream& l) : options(std::move(o)), log(l) {
    stats["requests"] = 0;
    stats["unknownRoutes"] = json::array();
    stats["tokens"] = 0;
    stats["refreshes"] = 0;
    stats["firstRefreshAtMs"] = nullptr;
    stats["agentIdsSeen"] = json::array();
    stats["assignedAgentId"] = options.scenario.agent_id;
    stats["targetsServed"] = json::array();
    stats["acknowledged"] = json::array();
    stats["results"] = json::array();
    stats["statusUpdates"] = json::array();
    stats["wolStatus"] = json::array();
    stats["wolPackets"] = json::array();
    stats["logUploads"] = json::array();
    stats["pushesSent"] = 0;
    stats["refreshesAfterPush"] = 0;
  }

  void line(const std::string& text) {
    std::lock_guard lock(log_mutex);
    log << clock_text(Clock::now()) << "  " << text << std::endl;
  }

  void bump(const char* key) { stats[key] = stats[key].get<long long>() + 1; }

  Reply handle(const Request& request) {
    Answer answer;
    try {
      answer = route(request);
    } catch (const std::exception& e) {
      answer = error_json(400, std::string("devserver could not read the request: ") + e.what());
    }
    std::string target = request.path + (request.query.empty() ? "" : "?" + request.query);
    line(request.method + " " + target + " -> " + std::to_string(answer.reply.status) +
         (answer.note.empty() ? "" : "  " + answer.note));
    {
      std::lock_guard lock(state_mutex);
      bump("requests");
    }
    // The counts above are all the devserver needs; the test server's own record of every
    // request (uploads included) would only grow while the devserver runs.
    server->clear_requests();
    return answer.reply;
  }

  bool authorised(const Request& request) const {
    return request.header("Authorization") == "Bearer " + options.scenario.token;
  }

  Answer route(const Request& request) {
    static const std::regex target_path(R"(^/api/agent/command/target/(-?\d+)$)");
    static const std::regex status_path(R"(^/api/agent/command/update/status/(-?\d+)$)");
    static const std::regex wol_path(R"(^/api/asset/wolhistory/(-?\d+)$)");
    static const std::regex upload_path(R"(^/api/agent/logs/upload/(-?\d+)$)");
    static const std::regex build_path(R"(^/api/agentbuild/version/[^/]+/[^/]+/discovery$)");
    const std::string& m = request.method;
    const std::string& p = request.path;
    std::smatch match;
    std::function<Answer()> answer;

    if (m == "GET" && p == "/") return ok_json(json{{"server", "devserver"}}, "connection check");
    if (m == "POST" && p == "/api/oauth/token") return token(request);

    if (m == "POST" && p == "/api/agent/refresh") {
      answer = [&] { return refresh(request); };
    } else if (m == "POST" && std::regex_match(p, match, target_path)) {
      answer = [&, id = match[1].str()] { return target(id); };
    } else if (m == "POST" && p == "/api/agent/command/ack") {
      answer = [&] { return ack(request); };
    } else if (m == "POST" && p == "/api/agent/command/result") {
      answer = [&] { return result(request); };
    } else if (m == "POST" && p == "/api/agent/command/retrycount") {
      answer = [&] {
        json body = request.json_body();
        return ok_json(json{{"status", "ok"}},
                       "commandId=" + body.value("commandId", json()).dump() +
                           " retryCount=" + body.value("retryCount", json()).dump());
      };
    } else if (m == "POST" && std::regex_match(p, match, status_path)) {
      answer = [&, id = match[1].str()] {
        const std::string state = request.param("commandState").value_or("");
        std::lock_guard lock(state_mutex);
        stats["statusUpdates"].push_back(
            json{{"commandId", std::stoll(id)}, {"commandState", state}});
        return ok_json(json{{"status", "ok"}}, "commandState=" + state);
      };
    } else if (m == "PATCH" && std::regex_match(p, match, wol_path)) {
      answer = [&, id = match[1].str()] {
        json body = request.json_body();
        std::lock_guard lock(state_mutex);
        stats["wolStatus"].push_back(
            json{{"id", std::stoll(id)}, {"wolStatus", body.value("wolStatus", json())}});
        return ok_json(json{{"status", "ok"}},
                       "wolStatus=" + body.value("wolStatus", json()).dump());
      };
    } else if (m == "POST" && std::regex_match(p, match, upload_path)) {
      answer = [&] { return upload(request); };
    } else if (m == "GET" && std::regex_match(p, match, build_path)) {
      answer = [] { return ok_json(json::object(), "no newer build offered"); };
    } else {
      std::lock_guard lock(state_mutex);
      stats["unknownRoutes"].push_back(m + " " + p);
      return {Reply::json(404, json{{"error", "devserver: no route for " + m + " " + p}}),
              "no route (not simulated by devserver)"};
    }
    if (!authorised(request)) return error_json(401, "devserver: missing or wrong bearer token");
    return answer();
  }

  Answer token(const Request& request) {
    if (!request.has_header("Authorization"))
      return error_json(401, "devserver: token request without Authorization");
    if (request.body.find("grant_type=client_credentials") == std::string::npos)
      return error_json(400, "devserver: token request without grant_type=client_credentials");
    {
      std::lock_guard lock(state_mutex);
      bump("tokens");
    }
    return ok_json(json{{"access_token", options.scenario.token},
                        {"token_type", "bearer"},
                        {"expires_in", 3600}},
                   "token granted");
  }

  Answer refresh(const Request& request) {
    json payload = request.json_body();
    std::size_t n;
    bool answers_push = false;
    {
      std::lock_guard lock(state_mutex);
      n = ++refreshes;
      bump("refreshes");
      if (stats["firstRefreshAtMs"].is_null()) stats["firstRefreshAtMs"] = epoch_ms(Clock::now());
      const json id = payload.value("agentId", json());
      bool seen = false;
      for (const auto& s : stats["agentIdsSeen"]) seen = seen || s == id;
      if (!seen) stats["agentIdsSeen"].push_back(id);
      if (pushes_unanswered > 0) {
        --pushes_unanswered;
        answers_push = true;
        bump("refreshesAfterPush");
      }
    }
    json answer = options.scenario.refresh_answer(n);
    std::string note = "check-in #" + std::to_string(n) + (answers_push ? " (after push)" : "") +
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
    if (const auto& push = options.scenario.checkin(n).push) schedule_push(*push);
    return ok_json(answer, note);
  }

  Answer target(const std::string& id) {
    if (!options.scenario.targets.contains(id))
      return error_json(404, "devserver: the scenario has no target for command " + id);
    std::lock_guard lock(state_mutex);
    stats["targetsServed"].push_back(std::stoll(id));
    return ok_json(options.scenario.targets[id], brief(options.scenario.targets[id]));
  }

  Answer ack(const Request& request) {
    json body = request.json_body();
    json ids = body.value("commandIds", json::array());
    std::lock_guard lock(state_mutex);
    for (const auto& id : ids) stats["acknowledged"].push_back(id);
    return ok_json(json{{"status", "ok"}}, "commandIds=" + ids_text(ids));
  }

  Answer result(const Request& request) {
    json body = request.json_body();
    json entry{{"commandId", body.value("commandId", json())},
               {"success", body.value("success", json())}};
    if (body.contains("result")) entry["result"] = body["result"];
    std::lock_guard lock(state_mutex);
    stats["results"].push_back(entry);
    return ok_json(json{{"status", "ok"}}, brief(entry));
  }

  Answer upload(const Request& request) {
    const auto* part = request.part("file");
    if (part == nullptr) return error_json(400, "devserver: upload without a \"file\" part");
    std::string kept;
    if (!options.upload_dir.empty()) {
      std::filesystem::create_directories(options.upload_dir);
      kept = (std::filesystem::path(options.upload_dir) /
              std::filesystem::path(part->filename).filename())
                 .string();
      std::ofstream(kept, std::ios::binary) << part->content;
    }
    std::lock_guard lock(state_mutex);
    stats["logUploads"].push_back(json{{"file", part->filename}, {"bytes", part->content.size()}});
    return ok_json(json{{"status", "uploaded"}, {"bytes", part->content.size()}},
                   part->filename + " (" + std::to_string(part->content.size()) + " bytes)" +
                       (kept.empty() ? "" : " kept as " + kept));
  }

  void schedule_push(const Push& push) {
    if (options.zmq_port == 0) {
      line("push skipped: no publisher (--zmq-port 0)");
      return;
    }
    const auto at = Clock::now() +
                    std::chrono::milliseconds(static_cast<long long>(push.after_seconds * 1000.0));
    {
      std::lock_guard lock(push_mutex);
      auto it = push_queue.begin();
      while (it != push_queue.end() && it->first <= at) ++it;
      push_queue.emplace(it, at, push);
    }
    push_cv.notify_all();
  }

  void send_push(const Push& push) {
    const long long id = push.id.value_or(options.scenario.agent_id);
    const std::string topic = agent::mq::get_topic(id);
    const std::string encoded_topic = agent::mq::Enczntvstr(topic);
    const json body{{"id", id}, {"command", push.command}};
    auto& publisher = server->publisher(options.zmq_port);
    // Short waits so that a stop does not hang on a push nobody listens for.
    bool subscribed = false;
    for (int i = 0; i < 40 && !subscribed && !stopping.load(); ++i)
      subscribed = publisher.wait_for_subscriber(encoded_topic, std::chrono::milliseconds(250));
    if (!subscribed) {
      line("push to " + topic + " dropped: no subscriber within 10 s");
      return;
    }
    publisher.publish(encoded_topic, agent::mq::Enczntvstr(to_json_text(body)));
    {
      std::lock_guard lock(state_mutex);
      bump("pushesSent");
      ++pushes_unanswered;
    }
    line("PUSH " + topic + " (" + encoded_topic + ") " + to_json_text(body));
  }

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
    std::string packet(2048, '\0');
    while (!stop.stop_requested()) {
      pollfd fd{wol_socket, POLLIN, 0};
      if (::poll(&fd, 1, 200) <= 0) continue;
      const ssize_t got = ::recv(wol_socket, packet.data(), packet.size(), 0);
      if (got < 0) continue;
      const std::string data = packet.substr(0, static_cast<std::size_t>(got));
      if (is_magic_packet(data)) {
        {
          std::lock_guard lock(state_mutex);
          stats["wolPackets"].push_back(mac_text(data));
        }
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
  impl.server = std::make_unique<FakeServer>(server_options);
  impl.server->set_default([&impl](const Request& request) { return impl.handle(request); });
  if (!impl.options.ca_out.empty())
    agent::testing::write_pem(impl.options.ca_out, impl.server->ca_pem());
  if (impl.options.zmq_port != 0) impl.server->publisher(impl.options.zmq_port);
  impl.push_thread = std::jthread([&impl](std::stop_token stop) { impl.push_loop(stop); });
  if (impl.options.wol_port != 0) {
    impl.open_wol_listener();
    impl.wol_thread = std::jthread([&impl](std::stop_token stop) { impl.wol_loop(stop); });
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
  return impl_->options.ca_out.empty() ? impl_->server->ca_pem_path() : impl_->options.ca_out;
}

json DevServer::summary() const {
  std::lock_guard lock(impl_->state_mutex);
  return impl_->stats;
}

void DevServer::stop() {
  if (!impl_) return;
  impl_->stopping = true;
  impl_->push_thread.request_stop();
  if (impl_->push_thread.joinable()) impl_->push_thread.join();
  impl_->wol_thread.request_stop();
  if (impl_->wol_thread.joinable()) impl_->wol_thread.join();
  if (impl_->wol_socket >= 0) {
    ::close(impl_->wol_socket);
    impl_->wol_socket = -1;
  }
  if (impl_->server) impl_->server->stop();
}

std::string summary_text(const json& s) {
  std::string text;
  auto add = [&](const std::string& name, const std::string& value) {
    text += "  " + name + std::string(name.size() < 22 ? 22 - name.size() : 1, ' ') + value + "\n";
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
  add("pushes sent", s["pushesSent"].dump());
  add("check-ins after push", s["refreshesAfterPush"].dump());
  add("unknown routes", to_json_text(s["unknownRoutes"]));
  return text;
}

}  // namespace devserver
