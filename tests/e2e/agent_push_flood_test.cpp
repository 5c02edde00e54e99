// The built agent under a push channel that a hostile or careless publisher floods: large and
// malformed messages, and pushes meant for the other agents of the group. Figures (peak
// memory, time from SIGTERM to exit, log bytes per ignored push) are printed for the record;
// they are not speed checks.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/agent_run.hpp"
#include "mq/zmq.hpp"
#include "support/fake_server.hpp"
#include "support/test_env.hpp"

namespace agent::testing::e2e {
namespace {

namespace fs = std::filesystem;
using foundation::json;
using namespace std::chrono_literals;

// The process's resident memory now (VmRSS), in KiB; 0 once it has gone.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

std::uintmax_t log_bytes() {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (const char* file : kLogFiles) {
    const auto size = fs::file_size(kHome + "logs/" + file, ec);
    if (!ec) total += size;
  }
  return total;
}

class AgentPushFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kHome.rfind("/opt/", 0) == 0 || kHome == "/") GTEST_SKIP() << "home " << kHome;
    ASSERT_TRUE(clear_home()) << kHome;
    try {
      publisher = std::make_unique<FakePublisher>(std::stoi(mq::kZmqPort));
    } catch (const std::exception& e) {
      GTEST_SKIP() << "port " << mq::kZmqPort << " is busy: " << e.what();
    }
    programs.add("who", "         system boot  2000-01-01 00:00\n");
    programs.add("uptime", "2000-01-01 00:00:00\n");
    programs.add("lshw", "    \"uuid\" : \"e2e-uuid\",\n");
    programs.add("dmidecode", "\tUUID: e2e-uuid\n");
    server.grant_token("e2e-token");
    server.on("GET", "/", Reply::text(200, "up"));
    server.on("POST", "/api/agent/command/ack", Reply::json(200, {{"status", "ok"}}));
    server.on("POST", "/api/agent/refresh", Reply::json(200, {{"agentId", 57}}));
    write_file(kHome + "config.ini", config_text(server, "15"), 0600);
  }
  void TearDown() override { clear_home(); }

  // Started, past the start-up check-in, and subscribed.
  bool start(AgentProcess& agent) {
    return agent.wait_for_text(kHome + "logs/main.log", "Entering the job loop") &&
           publisher->wait_for_subscriber(topic);
  }
  std::size_t check_ins() const { return server.count("POST", "/api/agent/refresh"); }
  std::string log(const std::string& name) const { return read_file(kHome + "logs/" + name); }

  FakePrograms programs;
  FakeServer server{FakeServer::for_built_agent()};
  std::unique_ptr<FakePublisher> publisher;
  TempDir out;
  const std::string topic = mq::Enczntvstr("DG0001");
  const std::string nudge = mq::Enczntvstr(R"({"id": 57, "command": "REFRESH"})");
};

// Pushes of 1 MiB, well-formed for this agent and malformed, as fast as the publisher can
// send them: memory stays bounded, pushed check-ins still happen, SIGTERM ends the agent.
TEST_F(AgentPushFlood, LargePushesCostNoMemoryAndStopNothing) {
  AgentProcess agent(out.path());
  ASSERT_TRUE(start(agent)) << agent.err();
  const long idle_kib = rss_kib(agent.pid());

  // Just inside 1 MiB: the largest body a bound of 1 MiB lets through.
  const std::string padding(700000, 'p');
  const std::string big_for_me =
      mq::Enczntvstr(R"({"id": 57, "command": "REFRESH", "pad": ")" + padding + "\"}");
  const std::string big_malformed(1048000, 'A');
  std::atomic<bool> flooding{true};
  std::atomic<bool> done{false};
  std::atomic<long> sent{0};
  std::thread flood([&] {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!done && std::chrono::steady_clock::now() < end && sent < 20000) {
      if (!flooding) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      publisher->publish(topic, sent % 2 ? big_malformed : big_for_me);
      ++sent;
      std::this_thread::sleep_for(1ms);
    }
  });
  long peak_kib = 0;
  const auto window_end = std::chrono::steady_clock::now() + 8s;
  while (std::chrono::steady_clock::now() < window_end) {
    peak_kib = std::max(peak_kib, rss_kib(agent.pid()));
    std::this_thread::sleep_for(50ms);
  }
  peak_kib = std::max(peak_kib, agent.peak_rss_kib());

  // The flood pauses: a nudge checks in again (a nudge sent while the channel waits to connect
  // again is lost, as every push is while it is away, so it is sent until it is answered).
  flooding = false;
  const std::size_t before = check_ins();
  const auto pause_start = std::chrono::steady_clock::now();
  const bool answered = wait_until(
      [&] {
        publisher->publish(topic, nudge);
        return check_ins() > before;
      },
      30s);
  const double to_check_in =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - pause_start).count();

  // SIGTERM while the flood goes on.
  flooding = true;
  std::this_thread::sleep_for(1s);
  const auto seconds = agent.stop();
  done = true;
  flood.join();
  std::printf(
      "[ figure ] 1 MiB push flood (%ld messages): peak RSS %.1f MiB (idle %.1f MiB), first "
      "check-in %.2f s after the flood paused, SIGTERM to exit %.2f s\n",
      sent.load(), peak_kib / 1024.0, idle_kib / 1024.0, to_check_in, seconds.value_or(-1));
  ASSERT_TRUE(seconds) << "ignored SIGTERM";
  EXPECT_TRUE(agent.exited_with(0)) << agent.err();
  EXPECT_LT(*seconds, 5.0);
  EXPECT_TRUE(answered) << "no pushed check-in once the flood paused";
  // Bounded messages and a short queue: the flood costs a few MiB at most, not its size.
  EXPECT_LT(peak_kib - idle_kib, 64 * 1024) << "peak " << peak_kib << " KiB";
  // No body of the flood in any log.
  for (const char* file : kLogFiles)
    EXPECT_FALSE(contains(log(file), std::string(1000, 'p'))) << file;
  EXPECT_LT(log_bytes(), 1u << 20);
}

// Pushes for the other agents of the group write nothing; their count goes out with the next
// line the channel writes.
TEST_F(AgentPushFlood, PushesForOtherAgentsCostNoLogLine) {
  AgentProcess agent(out.path());
  ASSERT_TRUE(start(agent)) << agent.err();
  // The channel's lines after the start have been written.
  std::this_thread::sleep_for(500ms);
  constexpr int kIgnored = 300;
  const auto bytes_before = log_bytes();
  for (int i = 0; i < kIgnored; ++i) {
    publisher->publish(topic, mq::Enczntvstr(R"({"id": )" + std::to_string(58 + i % 900) +
                                             R"(, "command": "REFRESH"})"));
    if (i % 50 == 49) std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(2s);
  const auto bytes_after = log_bytes();
  std::printf("[ figure ] log bytes per ignored push: %.1f (%d pushes, %ju bytes)\n",
              static_cast<double>(bytes_after - bytes_before) / kIgnored, kIgnored,
              static_cast<std::uintmax_t>(bytes_after - bytes_before));

  const std::size_t before = check_ins();
  publisher->publish(topic, nudge);
  ASSERT_TRUE(wait_until([&] { return check_ins() > before; }, 30s)) << log("main.log");
  ASSERT_TRUE(agent.stop());
  EXPECT_TRUE(agent.exited_with(0)) << agent.err();
  EXPECT_EQ(bytes_after, bytes_before) << "an ignored push wrote to a log";
  EXPECT_TRUE(contains(log("main.log"), "(pushes for other agents ignored: 300)"))
      << log("main.log");
}

}  // namespace
}  // namespace agent::testing::e2e
