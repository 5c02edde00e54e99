// The push channel against a real ZeroMQ publisher on loopback.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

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
      {"other agent",
       {t, Enczntvstr(R"({"id": 58, "command": "REFRESH"})")},
       "Command ignored not for me 58",
       0},
      {"other command", {t, Enczntvstr(R"({"id": 57, "command": "scan"})")}, "", 0},
      {"no id", {t, Enczntvstr(R"({"command": "REFRESH"})")}, "", 0},
      {"three frames", {t, Enczntvstr(R"({"id": 57, "command": "REFRESH"})"), "x"}, "", 1},
      {"one frame", {t}, "", 1},
      {"not encoded", {t, R"({"id": 57, "command": "REFRESH"})"}, "", 1},
      {"not JSON", {t, Enczntvstr("refresh please")}, "", 1},
      {"not an object", {t, Enczntvstr("[57]")}, "", 1},
      {"no command", {t, Enczntvstr(R"({"id": 57})")}, "", 1},
      {"id not a number", {t, Enczntvstr(R"({"id": "fifty", "command": "REFRESH"})")}, "", 1},
      // Read with the nesting limit: refused, not a stack overflow.
      {"deeply nested",
       {t, Enczntvstr(R"({"id": 57, "command": "REFRESH", "x": )" + std::string(100000, '[') +
                      std::string(100000, ']') + "}")},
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
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 5000; ++i) nudge(R"({"id": 57, "command": "REFRESH"})");
  const auto publishing = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(refreshes.wait_for(1));
  std::this_thread::sleep_for(gap * 3);
  // One at the first nudge, one per gap while nudges kept coming, one for the last of them.
  const auto bound = static_cast<int>(publishing / gap) + 2;
  EXPECT_LE(refreshes.count(), bound);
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
