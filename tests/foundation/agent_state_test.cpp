// The state record operators read with --status: what one check-in leaves of the one before,
// and a record that is not the agent's.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "foundation/agent_state.hpp"
#include "foundation/json_text.hpp"
#include "foundation/scheduler.hpp"
#include "support/test_env.hpp"

namespace agent::foundation::agent_state {
namespace {

using agent::testing::FakeTime;
using agent::testing::read_file;
using agent::testing::TempHome;
using agent::testing::write_file;

json record_of(const TempHome& home) {
  return parse_json(read_file(home.file(kStateFileName)));
}

TEST(AgentState, AnUnansweredCheckInKeepsTheLastAnsweredOne) {
  TempHome home;
  FakeTime time;
  record_check_in(home.agent(), 200);
  const json first = record_of(home);
  time.advance(std::chrono::minutes(15));
  record_check_in(home.agent(), std::nullopt);

  const json record = record_of(home);
  EXPECT_EQ(record.at("lastCheckIn").at("answered"), false);
  EXPECT_TRUE(record.at("lastCheckIn").at("status").is_null());
  EXPECT_EQ(record.at("lastCheckIn").at("time").get<long long>(),
            first.at("lastCheckIn").at("time").get<long long>() + 15 * 60 * 1000);
  EXPECT_EQ(record.at("lastAnswered"), first.at("lastCheckIn").at("time"));
  struct stat st {};
  ASSERT_EQ(::stat(home.file(kStateFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(AgentState, RecordsTheJobsWithTheirNextRuns) {
  TempHome home;
  FakeTime time;
  Scheduler scheduler;
  scheduler.every(15, Unit::minutes, "refresh_cycle", [] {});
  scheduler.every(10, Unit::seconds, "deployment_cycle", [] {});
  record_jobs(home.agent(), scheduler);

  const json jobs = record_of(home).at("jobs");
  const long long recorded = jobs.at("recorded").get<long long>();
  ASSERT_EQ(jobs.at("list").size(), 2u);
  EXPECT_EQ(jobs.at("list").at(0).at("tag"), "refresh_cycle");
  EXPECT_EQ(jobs.at("list").at(0).at("nextRun").get<long long>(), recorded + 15 * 60 * 1000);
  EXPECT_EQ(jobs.at("list").at(1).at("unit"), "seconds");
  EXPECT_EQ(jobs.at("list").at(1).at("nextRun").get<long long>(), recorded + 10 * 1000);
}

// Whatever lies where the record goes, the next check-in is recorded.
TEST(AgentState, AForeignFileIsReplacedByAFreshRecord) {
  for (const std::string& text :
       {std::string("not json"), std::string("[1, 2]"), std::string(kMaxStateBytes + 1, ' ')}) {
    TempHome home;
    write_file(home.file(kStateFileName), text);
    record_check_in(home.agent(), 204);
    const json record = record_of(home);
    EXPECT_EQ(record.at("lastCheckIn").at("status"), 204);
    EXPECT_EQ(record.at("lastAnswered"), record.at("lastCheckIn").at("time"));
  }
}

}  // namespace
}  // namespace agent::foundation::agent_state
