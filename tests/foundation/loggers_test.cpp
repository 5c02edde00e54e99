#include "foundation/loggers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "foundation/repeat_log.hpp"
#include "support/test_env.hpp"

namespace agent::foundation::loggers {
namespace {
namespace fs = std::filesystem;
using agent::testing::TempHome;

TEST(Loggers, FirstStartCreatesNineFilesWithOpeningLines) {
  TempHome home;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"main.log", "Main Service"},
      {"schedule.log", "Schedule"},
      {"discovery.log", "Discovery"},
      {"deployment.log", "Deployment"},
      {"api.log", "API"},
      {"command.log", "Command"},
      {"error.log", "Error"},
      {"patch.log", "Patch"},
      {"cmdb.log", "CMDB"}};
  for (const auto& [file, what] : expected) {
    std::string text = home.log(file);
    EXPECT_NE(
        text.find("INFO: -------------------- " + what + " Logger Created --------------------"),
        std::string::npos)
        << file;
  }
  int count = 0;
  for (const auto& e : fs::directory_iterator(home.path() + "logs")) count += e.is_regular_file();
  EXPECT_EQ(count, 9);
}

TEST(Loggers, LineFormsWithAndWithoutLocation) {
  TempHome home;
  api().warning("plain {} {}", 1, "x");
  error().error("located {}", true_false(true));
  std::regex plain(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} WARNING: plain 1 x\n)");
  std::regex located(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} ERROR: located True \[in tests/foundation/loggers_test\.cpp:\d+\]\n)");
  EXPECT_TRUE(std::regex_search(home.log("api.log"), plain)) << home.log("api.log");
  EXPECT_TRUE(std::regex_search(home.log("error.log"), located)) << home.log("error.log");
}

// Every line of every log is bounded: a long message keeps its first kMaxMessageBytes (whole
// characters only) and says how much was left out, whether it was formatted here or given
// finished.
TEST(Loggers, LongMessagesAreCutWithANoteOfWhatWasLeftOut) {
  TempHome home;
  const std::string accent = "\xC3\xA9";     // two bytes
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    const char* what;
    std::string message;
    size_t kept;  // bytes of the message that stay
  };
  const size_t max = kMaxMessageBytes;
  const Case cases[] = {
      {"short", "short line", 10},
      {"exactly the limit", std::string(max, 'a'), max},
      {"one byte more", std::string(max + 1, 'b'), max},
      {"hundreds of kB", std::string(5 * max, 'c'), max},
      // The limit falls inside the two bytes of a character: the character goes.
      {"cut inside a character", std::string(max - 1, 'd') + accent + "tail", max - 1},
      // The limit falls right after a whole character: it stays.
      {"cut after a whole character", std::string(max - 3, 'e') + euro + "tail", max},
      {"cut inside a three-byte character", std::string(max - 2, 'f') + euro + "tail", max - 2},
  };
  for (const bool formatted : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (formatted ? ", formatted" : ", finished"));
      fs::remove(home.path() + "logs/api.log");
      api().open(home.path() + "logs/api.log");
      if (formatted)
        api().info("{}", c.message);
      else
        api().write(Level::INFO, std::source_location::current(), c.message);
      const auto lines = testing::read_lines(home.path() + "logs/api.log");
      ASSERT_EQ(lines.size(), 2u);
      const std::string& line = lines[1];
      const size_t start = line.find("INFO: ") + 6;
      const std::string left_out = c.message.size() - c.kept > 0
                                       ? fmt::format(" [... {} more bytes left out]",
                                                     c.message.size() - c.kept)
                                       : "";
      EXPECT_EQ(line.size() - start, c.kept + left_out.size());
      EXPECT_EQ(line.compare(start, c.kept, c.message, 0, c.kept), 0);
      EXPECT_EQ(line.substr(start + c.kept), left_out);
    }
  }
}

TEST(Loggers, RestartAppendsWithNewOpeningLine) {
  TempHome home;
  command().info("first run");
  setuploggers(home.agent(), std::string("hello"));
  std::string text = home.log("command.log");
  EXPECT_NE(text.find("first run"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_NE(home.log("main.log").find("INFO: hello"), std::string::npos);
}

TEST(Loggers, RotationKeepsTenOldFiles) {
  TempHome home;
  // Lines just under the length at which a message is cut.
  const std::string big(60000, 'x');
  const std::string logs = home.path() + "logs/";
  // Each rotation needs about 175 such lines; tag every line with its round.
  for (int round = 0; round < 12; ++round)
    for (int i = 0; i < 175; ++i) deployment().info("r{:02d} {}", round, big);
  for (int i = 1; i <= 10; ++i)
    EXPECT_TRUE(fs::exists(logs + "deployment.log." + std::to_string(i)));
  EXPECT_FALSE(fs::exists(logs + "deployment.log.11"));
  for (const auto& e : fs::directory_iterator(logs))
    EXPECT_LT(fs::file_size(e.path()), kMaxLogBytes) << e.path();
  // The newest lines are in the live file, the oldest surviving ones in .10.
  EXPECT_NE(home.log("deployment.log").find("r11"), std::string::npos);
  std::string oldest = agent::testing::read_file(logs + "deployment.log.10");
  EXPECT_EQ(oldest.find("r00 "), std::string::npos);
}

TEST(Loggers, ConcurrentWritersKeepLinesWhole) {
  TempHome home;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) command().info("thread {} line {} end", t, i);
    });
  for (auto& th : threads) th.join();
  auto lines = agent::testing::read_lines(home.path() + "logs/command.log");
  EXPECT_EQ(lines.size(), 2001u);
  std::regex whole(R"(.* INFO: thread \d line \d+ end)");
  for (size_t i = 1; i < lines.size(); ++i)
    ASSERT_TRUE(std::regex_match(lines[i], whole)) << lines[i];
}

TEST(Loggers, UnwritableFolderLeavesLogsSilent) {
  agent::testing::TempDir dir;
  model::Agent context;
  context.set_agenthome(dir.path() + "missing/deeper/");
  setuploggers(context);
  error().error("goes nowhere");
  EXPECT_FALSE(fs::exists(dir.path() + "missing"));
  shutdown_loggers();
}

}  // namespace
}  // namespace agent::foundation::loggers

namespace {

using agent::testing::TempHome;

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A failure at every check-in: one exact line, then one line with the count per hour.
TEST(Loggers, RepeatingFailureIsWrittenOnceThenCounted) {
  TempHome home;
  agent::testing::FakeTime time;
  namespace log = agent::foundation::loggers;
  auto fail = [](const std::string& text) {
    log::write_repeating(log::error(), log::Level::ERROR, text);
  };
  const std::string missing = "Error while dmidecode -t 1 as sh: 1: dmidecode: not found\n.";
  for (int i = 0; i < 4; ++i) {  // every 15 minutes for an hour
    fail(missing);
    time.advance(std::chrono::minutes(15));
  }
  std::string text = home.log("error.log");
  EXPECT_EQ(occurrences(text, missing), 1u) << text;  // the exact text, once
  EXPECT_EQ(occurrences(text, "Repeated"), 0u) << text;
  EXPECT_NE(text.find("loggers_test.cpp:"), std::string::npos) << "the caller's place is kept";

  fail(missing);  // the hour is over: its count, and the next window opens
  fail("quiet failure");
  text = home.log("error.log");
  EXPECT_EQ(occurrences(text, "Repeated 3 times within the hour"), 1u) << text;
  EXPECT_EQ(occurrences(text, missing), 2u) << text;  // the line and the count line

  // A text quiet for a whole window is written anew; closing the logs writes open counts.
  time.advance(std::chrono::hours(2));
  fail("quiet failure");
  EXPECT_EQ(occurrences(home.log("error.log"), "quiet failure"), 2u);
  log::shutdown_loggers();
  text = home.log("error.log");
  EXPECT_EQ(occurrences(text, "Repeated 1 times within the hour"), 1u) << text;  // missing
}

// A new home (a log file elsewhere) starts with nothing counted.
TEST(Loggers, RepeatsAreCountedPerLogFile) {
  namespace log = agent::foundation::loggers;
  for (int home_number = 0; home_number < 2; ++home_number) {
    TempHome home;
    // One place: the call site is part of what makes a repeat.
    for (int i = 0; i < 2; ++i)
      log::write_repeating(log::error(), log::Level::ERROR, "same failure");
    EXPECT_EQ(occurrences(home.log("error.log"), "same failure"), 1u);
  }
}

}  // namespace
