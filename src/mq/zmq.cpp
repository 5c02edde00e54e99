#include "mq/zmq.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "foundation/config.hpp"
#include "foundation/json_text.hpp"
#include "foundation/loggers.hpp"
#include "foundation/numbers.hpp"
#include "foundation/rest_client.hpp"
#include "foundation/scheduler.hpp"
#include "model/agent.hpp"

namespace agent::mq {
namespace {

namespace log = foundation::loggers;
using foundation::json;

// An id sent as a JSON number or as decimal text.
long long whole_number(const json& value) {
  if (auto n = foundation::json_whole_number(value, foundation::TextAllowed::yes)) return *n;
  throw std::invalid_argument(fmt::format("invalid id {}", foundation::to_json_text(value)));
}

long long context_agent_id(const model::Agent& context) {
  const auto& text = context.agentid();
  if (!text) throw std::invalid_argument("agent id is not set");
  if (auto n = foundation::parse_whole_number(*text)) return *n;
  throw std::invalid_argument(fmt::format("invalid agent id {}", *text));
}

// Reads one message; true when it asks this agent for a refresh. held is the job lock when the
// caller already holds it (the lock also guards the context, so the id is compared under it).
bool wants_refresh(model::Agent& context, const std::vector<zmq::message_t>& frames,
                   bool lock_held) {
  if (frames.size() != 2)
    throw std::invalid_argument(fmt::format("expected 2 frames, got {}", frames.size()));
  const std::string topic = frames[0].to_string();
  const std::string body = frames[1].to_string();
  log::agent().info("Topic: {}, msg:{}", topic, body);

  const json message = foundation::parse_json(Deczntvstr(body));
  if (!message.is_object()) throw std::invalid_argument("message is not a JSON object");
  if (!message.contains("id")) return false;
  const long long target = whole_number(message.at("id"));

  std::unique_lock lock(foundation::job_lock(), std::defer_lock);
  if (!lock_held) lock.lock();
  if (target != context_agent_id(context)) {
    log::agent().info("Command ignored not for me {}", target);
    return false;
  }
  std::string command = message.at("command").get<std::string>();
  for (char& c : command)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return command == "refresh";
}

// Failures of one message are logged and absorbed; ETERM (the stop) is passed on.
bool read_safely(model::Agent& context, const std::vector<zmq::message_t>& frames,
                 bool lock_held) {
  try {
    return wants_refresh(context, frames, lock_held);
  } catch (const zmq::error_t& e) {
    if (e.num() == ETERM) throw;
    log::error().error("Error while zmq message decode : {}", e.what());
  } catch (const std::exception& e) {
    log::error().error("Error while zmq message decode : {}", e.what());
  }
  return false;
}

// The SUB socket with a monitor of its connection. ZeroMQ reconnects after a dropped
// connection, but not after a protocol error such as a message above ZMQ_MAXMSGSIZE: the
// session is closed for good. The monitor reports the disconnection, and the socket is made
// anew, so a hostile or broken publisher cannot end the channel.
class Subscriber {
 public:
  Subscriber(zmq::context_t& context, std::string endpoint, std::string topic)
      : context_(context), endpoint_(std::move(endpoint)), topic_(std::move(topic)) {
    open();
  }
  ~Subscriber() { close(); }
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Waits up to timeout (-1: no limit, 0: not at all) for a message or a disconnection,
  // leaving the message's frames (none after a disconnection, which reopens the socket, or
  // when the time is up). The context's shutdown ends it with ETERM.
  void next(std::vector<zmq::message_t>& frames,
            std::chrono::milliseconds timeout = std::chrono::milliseconds(-1)) {
    frames.clear();
    zmq::pollitem_t items[] = {{socket_->handle(), 0, ZMQ_POLLIN, 0},
                               {monitor_->handle(), 0, ZMQ_POLLIN, 0}};
    zmq::poll(items, 2, timeout);
    if (items[1].revents & ZMQ_POLLIN) {
      std::vector<zmq::message_t> event;
      if (zmq::recv_multipart(*monitor_, std::back_inserter(event), zmq::recv_flags::dontwait) &&
          !event.empty() && event[0].size() >= 2) {
        std::uint16_t id = 0;
        std::memcpy(&id, event[0].data(), sizeof id);
        if (id == ZMQ_EVENT_DISCONNECTED) {
          log::agent().info("zmq connection to {} dropped, connecting again", endpoint_);
          close();
          open();
          return;
        }
      }
    }
    if (items[0].revents & ZMQ_POLLIN)
      (void)zmq::recv_multipart(*socket_, std::back_inserter(frames), zmq::recv_flags::dontwait);
  }

 private:
  void open() {
    socket_.emplace(context_, zmq::socket_type::sub);
    socket_->set(zmq::sockopt::linger, 0);
    // A nudge is a few dozen bytes; a larger message drops the connection instead of being
    // taken into memory.
    socket_->set(zmq::sockopt::maxmsgsize, static_cast<int64_t>(kMaxPushMessageBytes));
    socket_->set(zmq::sockopt::subscribe, topic_);
    static std::atomic<unsigned> serial{0};
    const std::string address = fmt::format("inproc://push-monitor-{}", serial++);
    if (zmq_socket_monitor(socket_->handle(), address.c_str(), ZMQ_EVENT_DISCONNECTED) != 0)
      throw zmq::error_t();
    monitor_.emplace(context_, zmq::socket_type::pair);
    monitor_->set(zmq::sockopt::linger, 0);
    monitor_->connect(address);
    socket_->connect(endpoint_);
  }
  void close() {
    if (socket_) zmq_socket_monitor(socket_->handle(), nullptr, 0);
    monitor_.reset();
    socket_.reset();
  }

  zmq::context_t& context_;
  std::string endpoint_;
  std::string topic_;
  std::optional<zmq::socket_t> socket_;
  std::optional<zmq::socket_t> monitor_;
};

struct Channel {
  std::mutex mutex;
  std::optional<std::jthread> thread;
};

// Never destroyed: the channel thread may outlive main's static objects.
Channel& channel() {
  static auto* instance = new Channel;
  return *instance;
}

}  // namespace

void start_zmq(model::Agent& context, const std::string& host, const std::string& port,
               const std::string& topic, std::stop_token stop, RefreshAction refresh,
               std::chrono::milliseconds min_gap) {
  if (!refresh) refresh = [](model::Agent&) { log::agent().info("No refresh action is wired"); };
  log::agent().info("\nStarting zmq client on {}:{}", host, port);
  std::optional<zmq::context_t> zmq_context;
  std::optional<Subscriber> subscriber;
  try {
    zmq_context.emplace();
    subscriber.emplace(*zmq_context, fmt::format("tcp://{}:{}", host, port), topic);
  } catch (const std::exception& e) {
    log::error().error("Error starting zmq : {}", e.what());
    return;
  }

  // A stop request shuts the ZeroMQ context down, which ends the wait with ETERM, so an idle
  // agent never wakes up just to look for a stop.
  std::stop_callback wake_on_stop(stop, [&zmq_context] { zmq_context->shutdown(); });

  // Nudges collapse: one that arrives while a refresh waits for its turn or runs sets
  // pending, and pending gives one more refresh, which starts after the nudge arrived. Refresh
  // starts are min_gap apart, so a flooding publisher gets at most one check-in per gap.
  using Steady = std::chrono::steady_clock;
  std::vector<zmq::message_t> frames;
  bool waiting_logged = false;
  bool pending = false;
  std::optional<Steady::time_point> last_start;
  while (!stop.stop_requested()) {
    try {
      std::chrono::milliseconds timeout(-1);
      if (pending) {
        const auto due = last_start ? *last_start + min_gap : Steady::now();
        timeout = std::max(std::chrono::milliseconds(0),
                           std::chrono::ceil<std::chrono::milliseconds>(due - Steady::now()));
      }
      if (!pending || timeout.count() > 0) {
        if (!waiting_logged && !pending) log::agent().info("Waiting for message.");
        waiting_logged = true;
        subscriber->next(frames, timeout);
        if (frames.empty()) continue;
        waiting_logged = false;
        if (read_safely(context, frames, false)) pending = true;
        continue;
      }
      std::lock_guard lock(foundation::job_lock());
      // What queued while the lock was held elsewhere is answered by this refresh.
      for (std::size_t n = 0; n < kMaxQueuedNudges; ++n) {
        subscriber->next(frames, std::chrono::milliseconds(0));
        if (frames.empty()) break;
        read_safely(context, frames, true);
      }
      pending = false;
      waiting_logged = false;
      last_start = Steady::now();
      refresh(context);
    } catch (const zmq::error_t& e) {
      if (e.num() == ETERM) return;
      log::error().error("Error while zmq message decode : {}", e.what());
    } catch (const std::exception& e) {
      log::error().error("Error while zmq message decode : {}", e.what());
    }
  }
}

void check_and_start_zmq(model::Agent& context, const std::string& port, RefreshAction refresh,
                         std::chrono::milliseconds min_gap) {
  try {
    log::agent().info("checking agent id {} {}", context.agentid().value_or("None"),
                      context.serverurl().value_or("None"));
    const long long id = context_agent_id(context);
    const std::string host =
        foundation::rest_client::get_hostname(context.serverurl().value_or("")).value_or("");
    if (id <= 0 || host.empty()) return;

    const std::string topic = Enczntvstr(get_topic(id));
    log::agent().info("got topic {} of type {}", topic, "text");
    stop_zmq();
    {
      std::lock_guard lock(channel().mutex);
      channel().thread.emplace(
          [&context, host, port, topic, refresh = std::move(refresh),
           min_gap](std::stop_token stop) {
            start_zmq(context, host, port, topic, stop, refresh, min_gap);
          });
    }
    log::agent().info("Started zmq thread on {}:{}/{}", host, port, topic);
  } catch (const std::exception& e) {
    log::error().error("Error while zmq chek and start as : {}", e.what());
  }
}

void stop_zmq() {
  std::optional<std::jthread> running;
  {
    std::lock_guard lock(channel().mutex);
    running.swap(channel().thread);
  }
  // jthread's destructor requests the stop and joins.
}

}  // namespace agent::mq
