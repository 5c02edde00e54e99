#pragma once
// The push channel: a ZeroMQ SUB socket on the server's publisher. A message that names this
// agent's id with the command "refresh" runs one refresh cycle, serialised with the jobs.
#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace agent::model {
class Agent;
}

namespace agent::mq {

inline constexpr char kZmqPort[] = "9449";

// Largest pushed message the SUB socket accepts (ZMQ_MAXMSGSIZE): a nudge is an id and a
// command word, a few dozen bytes. A larger one drops the connection, and the channel
// connects again after a pause that grows while drops repeat.
inline constexpr long long kMaxPushMessageBytes = 4096;
// Messages ZeroMQ keeps queued for the channel (ZMQ_RCVHWM); beyond it the publisher's side
// holds or drops them, so a flood costs the agent at most this many bounded messages.
inline constexpr int kPushQueueMessages = 16;
// Pause before connecting again after a dropped connection, doubled at each drop in a row.
inline constexpr std::chrono::milliseconds kFirstReconnectPause{100};
inline constexpr std::chrono::milliseconds kLongestReconnectPause{2000};

// "DG" + (agent_id / 1000 + 1), zero-padded to at least four digits (57 -> "DG0001").
std::string get_topic(long long agent_id);

// Swaps the neighbouring pairs (0,1), (2,3), ... of bytes; the characters from position
// n - keep on stay in place, n being the size rounded down to even. std::invalid_argument
// ("array too small to be swapped.") when the array is shorter than keep.
std::string swap_byte_array(std::string bytes, std::size_t keep = 2);

// Base64 of the text's bytes, then swap_byte_array ("abc" -> "WYJj").
std::string Enczntvstr(std::string_view text);
// The inverse: swap, strict base64 decoding, UTF-8 check. std::invalid_argument on bad input.
std::string Deczntvstr(std::string_view text);

// Pushed refreshes start at least this far apart: nudges that arrive meanwhile, or while one
// waits for the job lock or runs, collapse into the next one.
inline constexpr std::chrono::milliseconds kMinPushedRefreshGap{5000};
// Queued messages read (and answered) with the job lock held, just before a refresh starts;
// the rest wait for the next. While the channel waits for the lock it reads without it.
inline constexpr std::size_t kMaxQueuedNudges = 64;

// What one pushed message asks of this agent.
enum class PushKind {
  refresh,      // names this agent with the command "refresh" (any letter case)
  other_agent,  // names another agent, or none: ignored, counted, never logged on its own
  no_refresh,   // names this agent with another command: nothing to do
  malformed,    // not two frames, not the encoding, not a JSON object, no usable id/command
};
struct PushReading {
  PushKind kind = PushKind::malformed;
  long long target = 0;  // the id the message names (0 when it names none)
  std::string reason;    // why a malformed message was refused
};
// Reads one message of frame_count frames whose second frame is body, for agent agent_id.
// Never throws.
PushReading read_push(std::size_t frame_count, std::string_view body, long long agent_id);

// Called for accepted nudges (the entry module hands in the refresh cycle); when empty, a
// nudge is logged and nothing runs.
using RefreshAction = std::function<void(model::Agent&)>;

// Starts the channel's thread when the context's agentid is a whole number above 0 and the
// server's host name is known. Failures are logged; the agent then runs without the channel.
// port, refresh and min_gap are seams for tests; one channel per process.
void check_and_start_zmq(model::Agent& context, const std::string& port = kZmqPort,
                         RefreshAction refresh = {},
                         std::chrono::milliseconds min_gap = kMinPushedRefreshGap);

// Stops the channel's thread started above and waits for it: main() calls it however it
// ends, so the thread never outlives the context; tests call it between cases.
void stop_zmq();

// The receive loop: connects a SUB socket to tcp://host:port subscribed to topic and handles
// messages until stop is requested (never, in production). A socket that cannot be set up is
// logged ("Error starting zmq : {}") and ends the loop.
void start_zmq(model::Agent& context, const std::string& host, const std::string& port,
               const std::string& topic, std::stop_token stop = {}, RefreshAction refresh = {},
               std::chrono::milliseconds min_gap = kMinPushedRefreshGap);

}  // namespace agent::mq
