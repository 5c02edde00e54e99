// The deployment window and start-up policy on the fake clock, the result list, the file set
// and the install time-out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "foundation/boot_facts.hpp"
#include "patchService/Deployment.hpp"
#include "support/test_env.hpp"
#include "support/time_zone.hpp"

namespace agent {
namespace {

using foundation::json;
using model::Deployment;
using model::DeployPolicy;
namespace ps = patchService;

class WindowTest : public ::testing::Test {
 protected:
  // Local time "YYYY-MM-DD HH:MM" (UTC here).
  void at(const std::string& when) {
    std::tm tm{};
    ASSERT_TRUE(::strptime(when.c_str(), "%Y-%m-%d %H:%M", &tm)) << when;
    time_.advance(foundation::SystemClock::from_time_t(::timegm(&tm)) - time_.now());
  }
  testing::ZoneGuard utc_{"UTC"};
  testing::FakeTime time_;
};

Deployment window(json days, int sh, int sm, int eh, int em) {
  Deployment row;
  row.initiate_policy = DeployPolicy::ON_NEXT_CYCLE;
  row.deploymentDays = std::move(days);
  row.startHour = sh;
  row.startMin = sm;
  row.endHour = eh;
  row.endMin = em;
  return row;
}

// 2027-01-11 is a Monday.
TEST_F(WindowTest, OpensOnlyStrictlyInsideTheBoundsOnAListedDay) {
  const json weekdays = json::array({"MONDAY", "WEDNESDAY"});
  struct Case {
    const char* when;
    json days;
    int sh, sm, eh, em;
    bool open;
  } cases[] = {
      // Day window 08:00-17:00: both bounds closed.
      {"2027-01-11 08:00", weekdays, 8, 0, 17, 0, false},
      {"2027-01-11 08:01", weekdays, 8, 0, 17, 0, true},
      {"2027-01-11 16:59", weekdays, 8, 0, 17, 0, true},
      {"2027-01-11 17:00", weekdays, 8, 0, 17, 0, false},
      {"2027-01-12 12:00", weekdays, 8, 0, 17, 0, false},  // Tuesday is not listed
      {"2027-01-13 12:00", weekdays, 8, 0, 17, 0, true},   // Wednesday is
      // Days in any letter case, as JSON text of any shape.
      {"2027-01-11 12:00", json::array({"monday"}), 8, 0, 17, 0, true},
      {"2027-01-11 12:00", json("Monday,Friday"), 8, 0, 17, 0, true},
      // No days: never open.
      {"2027-01-11 12:00", nullptr, 8, 0, 17, 0, false},
      {"2027-01-11 12:00", json::array(), 8, 0, 17, 0, false},
      // Overnight window MONDAY 22:00-02:00.
      {"2027-01-11 21:59", json::array({"MONDAY"}), 22, 0, 2, 0, false},
      {"2027-01-11 22:00", json::array({"MONDAY"}), 22, 0, 2, 0, false},
      {"2027-01-11 23:00", json::array({"MONDAY"}), 22, 0, 2, 0, true},
      {"2027-01-12 01:00", json::array({"MONDAY"}), 22, 0, 2, 0, true},
      {"2027-01-12 02:00", json::array({"MONDAY"}), 22, 0, 2, 0, false},
      {"2027-01-12 23:00", json::array({"MONDAY"}), 22, 0, 2, 0, false},
      {"2027-01-11 01:00", json::array({"MONDAY"}), 22, 0, 2, 0, false},  // Sunday night
      {"2027-01-13 23:00", json::array({"MONDAY", "TUESDAY", "WEDNESDAY"}), 22, 0, 2, 0, true},
      // Sunday night into Monday wraps the week too.
      {"2027-01-11 01:00", json::array({"SUNDAY"}), 22, 0, 2, 0, true},
      // Equal bounds never open.
      {"2027-01-11 10:00", json::array({"MONDAY"}), 10, 0, 10, 0, false},
      {"2027-01-11 10:01", json::array({"MONDAY"}), 10, 0, 10, 0, false},
  };
  for (const auto& c : cases) {
    at(c.when);
    EXPECT_EQ(ps::check_deployment_window(window(c.days, c.sh, c.sm, c.eh, c.em), false), c.open)
        << c.when << " " << c.days.dump() << " " << c.sh << ":" << c.sm << "-" << c.eh << ":"
        << c.em;
  }
}

TEST_F(WindowTest, AMissingBoundIsAnErrorForTheRow) {
  at("2027-01-11 12:00");
  auto row = window(json::array({"MONDAY"}), 8, 0, 17, 0);
  row.endMin.reset();
  EXPECT_THROW(ps::check_deployment_window(row, false), std::runtime_error);
  // A start-up row never looks at its bounds.
  row.initiate_policy = DeployPolicy::SYSTEM_STARTUP;
  EXPECT_TRUE(ps::check_deployment_window(row, true));
  EXPECT_FALSE(ps::check_deployment_window(row, false));
}

// SYSTEM_STARTUP rows follow the start-up test: under 15 minutes since boot ("who -b").
TEST_F(WindowTest, StartUpPolicyFollowsMinutesSinceBoot) {
  testing::TempHome home;
  testing::FakePrograms programs;
  home.agent().set_osplatform("unix_ubuntu");
  programs.add("who", "         system boot  2027-01-11 09:00\n");
  auto row = window(nullptr, 0, 0, 0, 0);  // days and bounds do not matter
  row.initiate_policy = DeployPolicy::SYSTEM_STARTUP;
  struct Case {
    const char* when;
    bool startup;
  } cases[] = {{"2027-01-11 09:00", true},
               {"2027-01-11 09:14", true},
               {"2027-01-11 09:15", false},
               {"2027-01-11 10:20", false}};
  for (const auto& c : cases) {
    at(c.when);
    // 14:59 after boot counts, 15:00 does not: seconds matter.
    const bool startup = foundation::is_start_up(home.agent());
    EXPECT_EQ(startup, c.startup) << c.when;
    EXPECT_EQ(ps::check_deployment_window(row, startup), c.startup) << c.when;
  }
  at("2027-01-11 09:14");
  time_.advance(std::chrono::seconds(59));
  EXPECT_TRUE(foundation::is_start_up(home.agent())) << "14:59 after boot";
  time_.advance(std::chrono::seconds(1));
  EXPECT_FALSE(foundation::is_start_up(home.agent())) << "15:00 after boot";
}

TEST(ResultList, AppendsToTextOrListAndJoinsWithABareComma) {
  struct Case {
    model::JsonText stored;
    std::vector<std::string> added;
    std::string joined;
    model::JsonText after;
  } cases[] = {
      {json::array(), {}, "", json::array()},
      {json::array(), {"FILE DOWNLOAD FAIL.", "SUCCESS"}, "FILE DOWNLOAD FAIL.,SUCCESS",
       json::array({"FILE DOWNLOAD FAIL.", "SUCCESS"})},
      // The stored text form becomes a list once something is added.
      {json("[\"a\"]"), {"b"}, "a,b", json::array({"a", "b"})},
      {json("[\"a\"]"), {}, "a", json("[\"a\"]")},
      // A null column takes nothing and reports nothing.
      {std::nullopt, {"x"}, "", std::nullopt},
      {json(nullptr), {"x"}, "", json(nullptr)},
      {json("not json"), {"x"}, "", json("not json")},
  };
  for (const auto& c : cases) {
    Deployment row;
    row.multiple_result = c.stored;
    for (const auto& text : c.added) ps::add_result(row, text);
    EXPECT_EQ(ps::get_multi_result(row), c.joined);
    EXPECT_EQ(row.multiple_result, c.after);
  }
}

TEST(FileSet, TheInstallerGetsTheFirstEntryThatHasAPath) {
  struct Case {
    model::JsonText stored;
    std::size_t entries;
    std::optional<std::string> first;
  } cases[] = {
      {json::array({{"/s/1/a.deb", 0}, {"/s/1/b.deb", 0}, {"/s/1/c.deb", 0}}), 3, "/s/1/a.deb"},
      // A failed fetch leaves a pair without a path.
      {json::array({{nullptr, 0}, {"/s/1/b.deb", 0}}), 2, "/s/1/b.deb"},
      {json::array({{nullptr, 0}, {nullptr, 0}}), 2, std::nullopt},
      {json("[[\"/s/1/a.rpm\", 0]]"), 1, "/s/1/a.rpm"},
      {json::array(), 0, std::nullopt},
      {std::nullopt, 0, std::nullopt},
      {json("garbage"), 0, std::nullopt},
      {json::object(), 0, std::nullopt},
  };
  for (const auto& c : cases) {
    Deployment row;
    row.file_install_result = c.stored;
    const auto files = ps::get_file_set(row);
    EXPECT_EQ(files.size(), c.entries) << (c.stored ? c.stored->dump() : "NULL");
    EXPECT_EQ(ps::first_installable(files), c.first) << (c.stored ? c.stored->dump() : "NULL");
  }
}

TEST(InstallTimeout, MinutesOfTheRowOrTenMinutes) {
  struct Case {
    model::Int timeout;
    double seconds;
  } cases[] = {{2, 120.0}, {1, 60.0}, {0, 600.0}, {-3, 600.0}, {std::nullopt, 600.0}};
  for (const auto& c : cases) {
    Deployment row;
    row.timeout = c.timeout;
    EXPECT_EQ(ps::install_timeout_seconds(row), c.seconds);
  }
}

}  // namespace
}  // namespace agent
