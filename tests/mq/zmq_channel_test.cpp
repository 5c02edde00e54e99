// The push channel against a real ZeroMQ publisher on loopback.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include "foundation/scheduler.hpp"
#include "support/checkin_fixture.hpp"
#include "mainApp/command_manager.hpp"
#include "mq/zmq.hpp"
#include "support/fake_server.hpp"
#include "support/test_env.hpp"

namespace agent::mq {
namespace {

using namespace std::chrono_literals;
using testing::FakePublisher;
using testing::TempHome;

using testing::count_of;

// Counts the refreshes the channel asks for.
class Refreshes {
 public:
  RefreshAction action() {
    return [this](model::Agent&) {
      std::unique_lock lock(mutex_);
      ++count_;
      starts_.push_back(std::chrono::steady_clock::now());
      changed_.notify_all();
      changed_.wait(lock, [this] { return !hold_; });
    };
  }
  // Waits until at least n refreshes have started.
  bool wait_for(int n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // The shortest time between two refresh starts so far (none with fewer than two).
  std::optional<std::chrono::steady_clock::duration> shortest_gap() {
    std::lock_guard lock(mutex_);
    std::optional<std::chrono::steady_clock::duration> shortest;
    for (std::size_t i = 1; i < starts_.size(); ++i)
      if (!shortest || starts_[i] - starts_[i - 1] < *shortest) shortest = starts_[i] - starts_[i - 1];
    return shortest;
  }
  // While held, a refresh that starts does not end.
  void hold(bool on) {
    std::lock_guard lock(mutex_);
    hold_ = on;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
  bool hold_ = false;
  std::vector<std::chrono::steady_clock::time_point> starts_;
};

class PushChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    home.agent().set_agentid("57");
    home.agent().set_serverurl("https://127.0.0.1:1/api");
  }
  void TearDown() override { stop_zmq(); }

  // No gap between pushed refreshes unless a case asks for one.
  void start(std::chrono::milliseconds gap = 0ms) {
    check_and_start_zmq(home.agent(), std::to_string(publisher.port()), refreshes.action(), gap);
    ASSERT_TRUE(publisher.wait_for_subscriber(topic));
  }
  void nudge(const std::string& body) { publisher.publish(topic, Enczntvstr(body)); }

  TempHome home;
  FakePublisher publisher;
  Refreshes refreshes;
  const std::string topic = Enczntvstr("DG0001");
};

TEST_F(PushChannel, SubscribesToTheEncodedGroupTopic) {
  start();
  EXPECT_EQ(publisher.subscriptions(), std::vector<std::string>{"ERwcDMAx"});
  const std::string log = home.log("main.log");
  EXPECT_NE(log.find("checking agent id 57 https://127.0.0.1:1/api"), std::string::npos);
  EXPECT_NE(
      log.find("Started zmq thread on 127.0.0.1:" + std::to_string(publisher.port()) + "/ERwcDMAx"),
      std::string::npos);
}

TEST_F(PushChannel, NudgeForThisAgentRunsOneRefresh) {
  start();
  nudge(R"({"id": 57, "command": "REFRESH"})");
  ASSERT_TRUE(refreshes.wait_for(1));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(refreshes.count(), 1);
}

// Each message is followed by a valid nudge; once that nudge's refresh has run, the message
// before it has been handled.
TEST_F(PushChannel, MessagesThatRunNoRefresh) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;  // empty topic frame: the group topic
    const char* agent_line;           // expected in the agent log, or ""
    int error_lines;                  // "Error while zmq message decode" lines
  };
  const std::string t = topic;
  const Case cases[] = {
      // Counted, and the count goes out with the next line (the nudge's).
      {"other agent",
       {t, Enczntvstr(R"({"id": 58, "command": "REFRESH"})")},
       "(pushes for other agents ignored: 1)",
       0},
      {"other command", {t, Enczntvstr(R"({"id": 57, "command": "scan"})")}, "", 0},
      {"no id",
       {t, Enczntvstr(R"({"command": "REFRESH"})")},
       "(pushes for other agents ignored: 1)",
       0},
      {"three frames", {t, Enczntvstr(R"({"id": 57, "command": "REFRESH"})"), "x"}, "", 1},
      {"one frame", {t}, "", 1},
      {"not encoded", {t, R"({"id": 57, "command": "REFRESH"})"}, "", 1},
      {"not JSON", {t, Enczntvstr("refresh please")}, "", 1},
      {"not an object", {t, Enczntvstr("[57]")}, "", 1},
      {"no command", {t, Enczntvstr(R"({"id": 57})")}, "", 1},
      {"id not a number", {t, Enczntvstr(R"({"id": "fifty", "command": "REFRESH"})")}, "", 1},
      // Read with the nesting limit: refused, not a stack overflow.
      {"deeply nested",
       {t, Enczntvstr(R"({"id": 57, "command": "REFRESH", "x": )" + std::string(1000, '[') +
                      std::string(1000, ']') + "}")},
       "",
       1},
  };
  start();
  int expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t errors_before =
        count_of(home.log("error.log"), "Error while zmq message decode : ");
    publisher.publish_frames(c.frames);
    nudge(R"({"id": "57", "command": "Refresh"})");
    ASSERT_TRUE(refreshes.wait_for(++expected));
    EXPECT_EQ(refreshes.count(), expected);
    EXPECT_EQ(count_of(home.log("error.log"), "Error while zmq message decode : ") - errors_before,
              static_cast<std::size_t>(c.error_lines));
    if (*c.agent_line) {
      EXPECT_NE(home.log("main.log").find(c.agent_line), std::string::npos);
    }
  }
}

// What each message asks of agent 57, decided from its frames alone.
TEST(ReadPush, DecisionPerMessage) {
  struct Case {
    const char* name;
    std::size_t frames;
    std::string body;
    PushKind kind;
  };
  const Case cases[] = {
      {"refresh", 2, Enczntvstr(R"({"id": 57, "command": "REFRESH"})"), PushKind::refresh},
      {"id as text, any case", 2, Enczntvstr(R"({"id": "57", "command": "rEfReSh"})"),
       PushKind::refresh},
      {"another command", 2, Enczntvstr(R"({"id": 57, "command": "scan"})"),
       PushKind::no_refresh},
      {"refresh with more after it", 2, Enczntvstr(R"({"id": 57, "command": "refresh now"})"),
       PushKind::no_refresh},
      {"no id", 2, Enczntvstr(R"({"command": "REFRESH"})"), PushKind::other_agent},
      {"another agent", 2, Enczntvstr(R"({"id": 58, "command": "REFRESH"})"),
       PushKind::other_agent},
      {"another agent without command", 2, Enczntvstr(R"({"id": 58})"), PushKind::other_agent},
      {"no command", 2, Enczntvstr(R"({"id": 57})"), PushKind::malformed},
      {"command not text", 2, Enczntvstr(R"({"id": 57, "command": 1})"), PushKind::malformed},
      {"three frames", 3, Enczntvstr(R"({"id": 57, "command": "REFRESH"})"),
       PushKind::malformed},
      {"not encoded", 2, R"({"id": 57, "command": "REFRESH"})", PushKind::malformed},
      {"not an object", 2, Enczntvstr("[57]"), PushKind::malformed},
      {"id not a number", 2, Enczntvstr(R"({"id": "fifty", "command": "REFRESH"})"),
       PushKind::malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PushReading reading = read_push(c.frames, c.body, 57);
    EXPECT_EQ(reading.kind, c.kind) << reading.reason;
    if (c.kind == PushKind::malformed) {
      EXPECT_FALSE(reading.reason.empty());
    }
  }
}

// Malformed messages are logged by size, never by content, and a run of them costs one line;
// how many more there were goes out with the next line.
TEST_F(PushChannel, MalformedMessagesAreLoggedOnceBySize) {
  start();
  const std::string body = "SECRET-" + std::string(100, 'x');
  for (int i = 0; i < 200; ++i) publisher.publish(topic, body);
  nudge(R"({"id": 57, "command": "REFRESH"})");
  ASSERT_TRUE(refreshes.wait_for(1));
  // The nudge's line has been written once its refresh started.
  const std::string errors = home.log("error.log");
  EXPECT_EQ(count_of(errors, "Error while zmq message decode : "), 1u) << errors;
  EXPECT_THAT(errors, ::testing::HasSubstr("(message of " +
                                           std::to_string(topic.size() + body.size()) +
                                           " bytes, not logged)"));
  EXPECT_THAT(home.log("main.log"), ::testing::HasSubstr("(more malformed messages refused: 199)"));
  for (const char* file : {"main.log", "error.log"})
    EXPECT_THAT(home.log(file), ::testing::Not(::testing::HasSubstr("SECRET-"))) << file;
}

// A stop request ends the channel while a job holds the lock and messages keep coming: the
// channel never waits for the lock in a way a stop cannot end.
TEST_F(PushChannel, StopEndsTheChannelWhileAJobHoldsTheLock) {
  start();
  std::unique_lock job(foundation::job_lock());
  nudge(R"({"id": 57, "command": "REFRESH"})");
  for (int i = 0; i < 2000; ++i) nudge(R"({"id": 58, "command": "REFRESH"})");
  std::this_thread::sleep_for(200ms);  // the channel waits for its turn meanwhile
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    stop_zmq();
    stopped = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!stopped && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  const bool ended_with_lock_held = stopped;
  job.unlock();
  stopper.join();
  EXPECT_TRUE(ended_with_lock_held) << "the stop waited for the job lock";
  EXPECT_EQ(refreshes.count(), 0) << "a refresh ran after the stop";
}

// A message above the size bound is never taken into memory: the socket drops the
// connection, the channel connects and subscribes again, and the next nudge is handled.
TEST_F(PushChannel, OversizedMessageIsDroppedAndTheChannelRecovers) {
  start();
  const std::size_t subscribed = publisher.subscriptions().size();
  publisher.publish(topic, std::string(static_cast<std::size_t>(kMaxPushMessageBytes) * 2, 'A'));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (publisher.subscriptions().size() <= subscribed &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_GT(publisher.subscriptions().size(), subscribed) << "no reconnection";
  nudge(R"({"id": 57, "command": "REFRESH"})");
  ASSERT_TRUE(refreshes.wait_for(1));
  EXPECT_EQ(refreshes.count(), 1);
}

// Nudges that arrive while a refresh runs are answered by one more refresh, which starts
// after they arrived.
TEST_F(PushChannel, NudgesDuringARefreshCollapseIntoOneMore) {
  start();
  refreshes.hold(true);
  nudge(R"({"id": 57, "command": "REFRESH"})");
  ASSERT_TRUE(refreshes.wait_for(1));
  for (int i = 0; i < 5; ++i) nudge(R"({"id": 57, "command": "REFRESH"})");
  std::this_thread::sleep_for(300ms);  // delivered into the channel's queue meanwhile
  refreshes.hold(false);
  ASSERT_TRUE(refreshes.wait_for(2));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(refreshes.count(), 2);
  // Later nudges are answered as before.
  nudge(R"({"id": 57, "command": "REFRESH"})");
  ASSERT_TRUE(refreshes.wait_for(3));
}

// A publisher that floods gets one refresh per gap, and its last nudge is still answered.
TEST_F(PushChannel, FloodOfNudgesGivesFewRefreshes) {
  constexpr auto gap = 400ms;
  start(gap);
  for (int i = 0; i < 5000; ++i) nudge(R"({"id": 57, "command": "REFRESH"})");
  ASSERT_TRUE(refreshes.wait_for(1));
  std::this_thread::sleep_for(gap * 3);
  // One at the first nudge, then at most one per gap while nudges keep coming.
  if (const auto shortest = refreshes.shortest_gap()) {
    EXPECT_GE(*shortest, gap);
  }
  const int before = refreshes.count();
  nudge(R"({"id": 57, "command": "REFRESH"})");
  ASSERT_TRUE(refreshes.wait_for(before + 1));
}

TEST_F(PushChannel, PushedRefreshAndJobsNeverOverlap) {
  testing::FakeTime time;
  foundation::Scheduler scheduler;
  std::atomic<bool> job_running{false};
  std::atomic<bool> overlap{false};
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool job_may_end = false;
  scheduler.every(1, foundation::Unit::seconds, "long_job", [&] {
    job_running = true;
    std::unique_lock lock(gate_mutex);
    gate.wait(lock, [&] { return job_may_end; });
    job_running = false;
  });

  // The refresh notes whether a job was running while it ran.
  check_and_start_zmq(
      home.agent(), std::to_string(publisher.port()),
      [&](model::Agent&) {
        if (job_running) overlap = true;
        refreshes.action()(home.agent());
      },
      0ms);
  ASSERT_TRUE(publisher.wait_for_subscriber(topic));

  // A job runs; the nudge that arrives meanwhile waits for it.
  time.advance(2s);
  std::thread main_loop([&] { scheduler.run_pending(&foundation::job_lock()); });
  while (!job_running) std::this_thread::sleep_for(5ms);
  nudge(R"({"id": 57, "command": "REFRESH"})");
  EXPECT_FALSE(refreshes.wait_for(1, 300ms));
  {
    std::lock_guard lock(gate_mutex);
    job_may_end = true;
  }
  gate.notify_all();
  main_loop.join();
  ASSERT_TRUE(refreshes.wait_for(1));

  // A pushed refresh runs; the job that falls due meanwhile waits for it.
  refreshes.hold(true);
  nudge(R"({"id": 57, "command": "REFRESH"})");
  ASSERT_TRUE(refreshes.wait_for(2));
  time.advance(2s);
  std::atomic<int> ran{-1};
  std::thread second_pass([&] { ran = scheduler.run_pending(&foundation::job_lock()); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ran, -1) << "the job started while the pushed refresh ran";
  refreshes.hold(false);
  second_pass.join();
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(overlap);
}

TEST(PushChannelStart, NothingStartedWithoutUsableIdOrHost) {
  struct Case {
    std::optional<std::string> agent_id;
    std::string server_url;
    bool error_line;
  };
  const Case cases[] = {
      {"0", "https://127.0.0.1/api", false},  // the first refresh gave no id
      {"-3", "https://127.0.0.1/api", false},        {"57", "", false},  // no host
      {"abc", "https://127.0.0.1/api", true},                            // not a whole number
      {std::nullopt, "https://127.0.0.1/api", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent_id.value_or("unset"));
    TempHome home;
    FakePublisher publisher;
    home.agent().set_agentid(c.agent_id);
    home.agent().set_serverurl(c.server_url);
    check_and_start_zmq(home.agent(), std::to_string(publisher.port()));
    EXPECT_FALSE(publisher.wait_for_subscriber("", 300ms));
    EXPECT_EQ(
        home.log("error.log").find("Error while zmq chek and start as : ") != std::string::npos,
        c.error_line);
    EXPECT_EQ(home.log("main.log").find("Started zmq thread"), std::string::npos);
    stop_zmq();
  }
}

TEST(PushChannelStart, SocketThatCannotConnectEndsTheLoop) {
  TempHome home;
  home.agent().set_agentid("57");
  start_zmq(home.agent(), "127.0.0.1", "not-a-port", Enczntvstr("DG0001"), {},
            [](model::Agent&) { FAIL(); });
  EXPECT_NE(home.log("error.log").find("Error starting zmq : "), std::string::npos);
}

// The production port, when it is free on this machine.
TEST(PushChannelStart, DefaultPortIs9449) {
  std::unique_ptr<FakePublisher> publisher;
  try {
    publisher = std::make_unique<FakePublisher>(9449);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "port 9449 is busy: " << e.what();
  }
  TempHome home;
  home.agent().set_agentid("12345");
  home.agent().set_serverurl("https://LOCALHOST:8443/api");
  check_and_start_zmq(home.agent());
  EXPECT_TRUE(publisher->wait_for_subscriber(Enczntvstr("DG0013")));
  EXPECT_NE(home.log("main.log").find("Started zmq thread on localhost:9449/"), std::string::npos);
  stop_zmq();
}

}  // namespace
}  // namespace agent::mq

namespace agent::mq {
namespace {

// A nudge runs the real refresh cycle: one check-in reaches the server.
class PushedRefresh : public testing::CheckinFixture {};

TEST_F(PushedRefresh, NudgeChecksInOnce) {
  answer_refresh({{"agentId", 57}});
  FakePublisher& publisher = server.publisher();
  check_and_start_zmq(ctx(), std::to_string(publisher.port()),
                      [this](model::Agent& c) { mainApp::start_command_manager(c, refresh_hooks); });
  ASSERT_TRUE(publisher.wait_for_subscriber(Enczntvstr("DG0001")));
  publisher.publish(Enczntvstr("DG0001"), Enczntvstr(R"({"id": 57, "command": "REFRESH"})"));
  for (int i = 0; i < 200 && server.count("POST", "/api/agent/refresh") == 0; ++i)
    std::this_thread::sleep_for(50ms);
  // The refresh has ended once the job lock is free again.
  { std::lock_guard lock(foundation::job_lock()); }
  stop_zmq();
  EXPECT_EQ(server.count("POST", "/api/agent/refresh"), 1u);
  EXPECT_THAT(home.log("command.log"), ::testing::HasSubstr("Command manager started"));
}

}  // namespace
}  // namespace agent::mq
