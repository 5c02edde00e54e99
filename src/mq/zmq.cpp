#include "mq/zmq.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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

#include "foundation/ascii.hpp"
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

// The context's agent id read under the job lock, which also guards the context; nothing
// when it is no whole number.
std::optional<long long> agent_id_locked(const model::Agent& context) {
  try {
    return context_agent_id(context);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

PushReading read_push_or_throw(std::size_t frame_count, std::string_view body,
                               long long agent_id) {
  if (frame_count != 2)
    throw std::invalid_argument(fmt::format("expected 2 frames, got {}", frame_count));
  const json message = foundation::parse_json(Deczntvstr(body));
  if (!message.is_object()) throw std::invalid_argument("message is not a JSON object");
  if (!message.contains("id")) return {PushKind::other_agent, 0, {}};
  const long long target = whole_number(message.at("id"));
  if (target != agent_id) return {PushKind::other_agent, target, {}};
  if (!message.contains("command")) throw std::invalid_argument("message has no command");
  const json& word = message.at("command");
  if (!word.is_string()) throw std::invalid_argument("command is not text");
  const std::string command = foundation::ascii::lower(word.get<std::string>());
  return {command == "refresh" ? PushKind::refresh : PushKind::no_refresh, target, {}};
}

// The lines of the channel. Pushes for other agents write nothing; they, and malformed
// messages after the first of a run, are counted and the counts go out with the next line
// written, so a publisher flooding the group topic cannot flood the logs.
class ChannelLog {
 public:
  void ignored() { ++ignored_; }
  void malformed(std::size_t bytes, const std::string& reason) {
    if (malformed_run_) {
      ++malformed_;
      return;
    }
    const std::string earlier = counts();
    malformed_run_ = true;
    log::error().error("Error while zmq message decode : {} (message of {} bytes, not logged){}",
                       reason, bytes, earlier);
  }
  void dropped(const std::string& endpoint, std::chrono::milliseconds pause) {
    if (drop_run_) {
      ++drops_;
      return;
    }
    const std::string earlier = counts();
    drop_run_ = true;
    log::agent().info(
        "zmq connection to {} dropped (a message above {} bytes is refused that way), "
        "connecting again in {} ms{}",
        endpoint, kMaxPushMessageBytes, pause.count(), earlier);
  }
  void accepted(const std::string& topic, std::string_view body) {
    log::agent().info("Topic: {}, msg:{}{}", topic, body, counts());
  }
  void waiting() { log::agent().info("Waiting for message.{}", counts()); }
  // A message came through whole: the next drop or malformed message is logged again.
  void delivered() { drop_run_ = false; }

 private:
  std::string counts() {
    std::string text;
    if (ignored_ > 0) text += fmt::format(" (pushes for other agents ignored: {})", ignored_);
    if (malformed_ > 0) text += fmt::format(" (more malformed messages refused: {})", malformed_);
    if (drops_ > 0) text += fmt::format(" (more connections dropped: {})", drops_);
    ignored_ = malformed_ = drops_ = 0;
    malformed_run_ = false;
    return text;
  }
  std::size_t ignored_ = 0, malformed_ = 0, drops_ = 0;
  bool malformed_run_ = false, drop_run_ = false;
};

// Handles one received message: true when it asks this agent for a refresh.
bool handle(ChannelLog& lines, const std::vector<zmq::message_t>& frames,
            std::optional<long long> agent_id) {
  lines.delivered();
  const std::string_view body =
      frames.size() >= 2 ? std::string_view(static_cast<const char*>(frames[1].data()),
                                            frames[1].size())
                         : std::string_view();
  std::size_t bytes = 0;
  for (const auto& frame : frames) bytes += frame.size();
  if (!agent_id) {
    lines.malformed(bytes, "the agent id is not a whole number");
    return false;
  }
  const PushReading reading = read_push(frames.size(), body, *agent_id);
  switch (reading.kind) {
    case PushKind::malformed:
      lines.malformed(bytes, reading.reason);
      return false;
    case PushKind::other_agent:
      lines.ignored();
      return false;
    case PushKind::refresh:
    case PushKind::no_refresh:
      lines.accepted(frames[0].to_string(), body);
      return reading.kind == PushKind::refresh;
  }
  return false;
}

// The SUB socket with a monitor of its connection. ZeroMQ reconnects after a dropped
// connection, but not after a protocol error such as a message above ZMQ_MAXMSGSIZE: the
// session is closed for good. The monitor reports the disconnection, and the socket is made
// anew after a pause, so a hostile or broken publisher can neither end the channel nor keep
// it reconnecting in a tight loop.
class Subscriber {
 public:
  enum class Event { nothing, message, dropped };

  Subscriber(zmq::context_t& context, std::string endpoint, std::string topic,
             std::stop_token stop)
      : context_(context),
        endpoint_(std::move(endpoint)),
        topic_(std::move(topic)),
        stop_(std::move(stop)) {
    open();
  }
  ~Subscriber() { close(); }
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Waits up to timeout (-1: no limit, 0: not at all) for a message or a disconnection,
  // leaving the message's frames (none after a disconnection, or when the time is up). The
  // context's shutdown ends it with ETERM.
  Event next(std::vector<zmq::message_t>& frames,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(-1)) {
    frames.clear();
    if (!socket_) {
      // The pause after a drop; a stop request ends it.
      std::mutex mutex;
      std::unique_lock lock(mutex);
      const auto now = std::chrono::steady_clock::now();
      auto until = reopen_at_;
      if (timeout.count() >= 0) until = std::min(until, now + timeout);
      std::condition_variable_any().wait_until(lock, stop_, until, [] { return false; });
      if (stop_.stop_requested()) throw zmq::error_t();  // as the context's ETERM does
      if (std::chrono::steady_clock::now() < reopen_at_) return Event::nothing;
      open();
      return Event::nothing;
    }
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
          close();
          reopen_at_ = std::chrono::steady_clock::now() + pause_;
          last_pause_ = pause_;
          pause_ = std::min(pause_ * 2, kLongestReconnectPause);
          return Event::dropped;
        }
      }
    }
    if (items[0].revents & ZMQ_POLLIN &&
        zmq::recv_multipart(*socket_, std::back_inserter(frames), zmq::recv_flags::dontwait)) {
      pause_ = kFirstReconnectPause;
      return Event::message;
    }
    return Event::nothing;
  }

  const std::string& endpoint() const { return endpoint_; }
  std::chrono::milliseconds last_pause() const { return last_pause_; }

 private:
  void open() {
    socket_.emplace(context_, zmq::socket_type::sub);
    socket_->set(zmq::sockopt::linger, 0);
    // A larger message drops the connection instead of being taken into memory, and only a
    // few messages wait in the queue: a flood costs a few KiB, not its size.
    socket_->set(zmq::sockopt::maxmsgsize, static_cast<int64_t>(kMaxPushMessageBytes));
    socket_->set(zmq::sockopt::rcvhwm, kPushQueueMessages);
    socket_->set(zmq::sockopt::rcvbuf, 64 * 1024);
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
  std::stop_token stop_;
  std::optional<zmq::socket_t> socket_;
  std::optional<zmq::socket_t> monitor_;
  std::chrono::milliseconds pause_ = kFirstReconnectPause;
  std::chrono::milliseconds last_pause_{0};
  std::chrono::steady_clock::time_point reopen_at_{};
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

PushReading read_push(std::size_t frame_count, std::string_view body, long long agent_id) {
  try {
    return read_push_or_throw(frame_count, body, agent_id);
  } catch (const std::exception& e) {
    return {PushKind::malformed, 0, e.what()};
  }
}

void start_zmq(model::Agent& context, const std::string& host, const std::string& port,
               const std::string& topic, std::stop_token stop, RefreshAction refresh,
               std::chrono::milliseconds min_gap) {
  if (!refresh) refresh = [](model::Agent&) { log::agent().info("No refresh action is wired"); };
  log::agent().info("\nStarting zmq client on {}:{}", host, port);
  // The id messages are compared with, read under the job lock (which guards the context)
  // before the subscription and again after each refresh, the one step that may change it.
  std::optional<long long> agent_id;
  {
    std::lock_guard lock(foundation::job_lock());
    agent_id = agent_id_locked(context);
  }
  std::optional<zmq::context_t> zmq_context;
  std::optional<Subscriber> subscriber;
  try {
    zmq_context.emplace();
    subscriber.emplace(*zmq_context, fmt::format("tcp://{}:{}", host, port), topic, stop);
  } catch (const std::exception& e) {
    log::error().error("Error starting zmq : {}", e.what());
    return;
  }

  // A stop request shuts the ZeroMQ context down, which ends the wait with ETERM, so an idle
  // agent never wakes up just to look for a stop.
  std::stop_callback wake_on_stop(stop, [&zmq_context] { zmq_context->shutdown(); });
  const auto stopping = [&stop] { return stop.stop_requested() || foundation::stop_requested(); };

  // Nudges collapse: one that arrives while a refresh waits for its turn or runs sets
  // pending, and pending gives one more refresh, which starts after the nudge arrived. Refresh
  // starts are min_gap apart, so a flooding publisher gets at most one check-in per gap.
  using Steady = std::chrono::steady_clock;
  ChannelLog lines;
  std::vector<zmq::message_t> frames;
  bool waiting_logged = false;
  bool pending = false;
  std::optional<Steady::time_point> last_start;
  // Reads one event (a message or a drop) within timeout; true when a message asks for a
  // refresh.
  const auto receive = [&](std::chrono::milliseconds timeout) {
    switch (subscriber->next(frames, timeout)) {
      case Subscriber::Event::dropped:
        lines.dropped(subscriber->endpoint(), subscriber->last_pause());
        return false;
      case Subscriber::Event::message:
        return handle(lines, frames, agent_id);
      case Subscriber::Event::nothing:
        return false;
    }
    return false;
  };
  while (!stopping()) {
    try {
      std::chrono::milliseconds timeout(-1);
      if (pending) {
        const auto due = last_start ? *last_start + min_gap : Steady::now();
        timeout = std::max(std::chrono::milliseconds(0),
                           std::chrono::ceil<std::chrono::milliseconds>(due - Steady::now()));
      }
      if (!pending || timeout.count() > 0) {
        if (!waiting_logged && !pending) lines.waiting();
        waiting_logged = true;
        if (receive(timeout)) pending = true;
        continue;
      }
      // While a job holds the lock, the queue is read without it: what arrives meanwhile is
      // answered by this refresh, and a flood never waits in memory for the lock.
      std::unique_lock lock(foundation::job_lock(), std::try_to_lock);
      while (!lock.owns_lock() && !stopping()) {
        receive(std::chrono::milliseconds(50));
        lock.try_lock();
      }
      if (!lock.owns_lock()) break;
      // What is queued already is answered by this refresh, within a bound.
      for (std::size_t n = 0; n < kMaxQueuedNudges && !stopping(); ++n) {
        const auto event = subscriber->next(frames, std::chrono::milliseconds(0));
        if (event == Subscriber::Event::dropped)
          lines.dropped(subscriber->endpoint(), subscriber->last_pause());
        if (event != Subscriber::Event::message) break;
        handle(lines, frames, agent_id);
      }
      if (stopping()) break;
      pending = false;
      waiting_logged = false;
      last_start = Steady::now();
      refresh(context);
      agent_id = agent_id_locked(context);
    } catch (const zmq::error_t& e) {
      if (e.num() == ETERM || stop.stop_requested()) return;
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
