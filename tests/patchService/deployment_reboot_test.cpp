// Reboot and shutdown policies of both forms with fake power programs, the orderly shutdown
// with its forced fall-back, and the boot time of the deployment log.
#include <gtest/gtest.h>

#include "foundation/loggers.hpp"
#include "patchService/reboot.hpp"
#include "support/test_env.hpp"
#include "support/time_zone.hpp"

namespace agent {
namespace {

namespace ps = patchService;
using Calls = std::vector<std::vector<std::string>>;
using foundation::constants::RebootPolicy;

// Fixture giving each test a temporary home, whose deployment log the checks read, and fake
// shutdown and poweroff programs that record the arguments of every call made to them.
class RebootTest : public ::testing::Test {
 protected:
  // Both power programs are registered with empty output, so a test that reaches a power action
  // gets its arguments recorded rather than running a real command.
  RebootTest() {
    programs_.add("shutdown", "");
    programs_.add("poweroff", "");
  }
  // Reads the whole deployment log of the temporary home; tests compare lengths before and after a
  // call to see only the text that call added.
  std::string deployment_log() const { return home_.log("deployment.log"); }
  testing::TempHome home_;
  testing::FakePrograms programs_;
};

// Each row pairs a form, a policy, an optional skip flag and the expected power calls and log
// line; reboot required is false throughout, so the skip flag alone decides whether anything runs.
TEST_F(RebootTest, PolicyTable) {
  struct Case {
    bool helper;  // the asset-configuration form
    std::optional<RebootPolicy> policy;
    std::optional<bool> skip;
    Calls shutdown;
    Calls poweroff;
    std::string line;  // empty: nothing logged
  } cases[] = {
      {false, RebootPolicy::REBOOT, false, {{"-r", "now"}}, {},
       "Reboot Policy found. Skip Reboot : False, Reboot required : False, Execute : True"},
      {true, RebootPolicy::REBOOT, false, {{"-r"}}, {},
       "Reboot Policy found. Skip Reboot : False, Reboot required : False, Execute : True"},
      {false, RebootPolicy::REBOOT, std::nullopt, {{"-r", "now"}}, {}, "Reboot Policy found."},
      {false, RebootPolicy::REBOOT, true, {}, {}, ""},
      {true, RebootPolicy::REBOOT, true, {}, {}, ""},
      {false, RebootPolicy::SHUTDOWN, std::nullopt, {{"-P", "now"}}, {},
       "Shutdown Policy found. Skip Reboot : False, Reboot required : False, Execute : True"},
      {true, RebootPolicy::SHUTDOWN, false, {{"-P", "now"}}, {}, "Shutdown Policy found."},
      {false, RebootPolicy::SHUTDOWN, true, {}, {}, ""},
      {false, RebootPolicy::DO_NOTHING, false, {}, {}, "System not reboot or shutdown."},
      {true, std::nullopt, false, {}, {}, "System not reboot or shutdown."},
  };
  // One-based case number passed to SCOPED_TRACE, so a failure names its row in the table.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(++n);
    // Fresh fake programs per case, so the calls compared below are only this case's calls.
    testing::FakePrograms power;
    power.add("shutdown", "");
    power.add("poweroff", "");
    // Log snapshot before the call; if a 120-byte log grows to 200 bytes, the substring from 120
    // gives exactly the 80 bytes this case appended.
    const std::string before = deployment_log();
    if (c.helper)
      ps::helper::execute_reboot_shutdown_policy(foundation::loggers::deployment(), c.policy,
                                                 c.skip, false);
    else
      ps::execute_reboot_shutdown_policy(c.policy, c.skip, false);
    EXPECT_EQ(power.calls("shutdown"), c.shutdown);
    EXPECT_EQ(power.calls("poweroff"), c.poweroff);
    const std::string added = deployment_log().substr(before.size());
    // An empty expected line demands that nothing at all was appended; a non-empty one only has to
    // appear somewhere in the added text.
    if (c.line.empty())
      EXPECT_EQ(added, "");
    else
      EXPECT_NE(added.find(c.line), std::string::npos) << added;
  }
}

// The third argument, reboot required, is true here, so the reboot runs even though skip is true,
// and the log line records all three flags.
TEST_F(RebootTest, APendingRebootOverridesTheSkipFlag) {
  ps::execute_reboot_shutdown_policy(RebootPolicy::REBOOT, true, true);
  EXPECT_EQ(programs_.calls("shutdown"), (Calls{{"-r", "now"}}));
  EXPECT_NE(deployment_log().find("Skip Reboot : True, Reboot required : True, Execute : True"),
            std::string::npos);
}

// The orderly stop comes first; the forced power-off only when it was refused.
TEST_F(RebootTest, ShutdownForcesThePowerOffOnlyWhenTheOrderlyStopFails) {
  // Each case pairs the exit status of the fake shutdown with the poweroff calls expected after
  // it.
  struct Case {
    int shutdown_exit;
    Calls poweroff;
  } cases[] = {{0, {}}, {1, {{"-f"}}}};
  for (const auto& c : cases) {
    testing::FakePrograms power;
    // Exit status 1 with "refused" on output is the refusal that must lead to "poweroff -f";
    // status 0 must lead to no poweroff call.
    power.add("shutdown", "", c.shutdown_exit, "refused");
    power.add("poweroff", "");
    // Clearing the issued flag first means the later check proves this shutdown call set it, in
    // both cases.
    ps::clear_power_action();
    ps::shutdown();
    EXPECT_EQ(power.calls("shutdown"), (Calls{{"-P", "now"}}));
    EXPECT_EQ(power.calls("poweroff"), c.poweroff) << c.shutdown_exit;
    EXPECT_TRUE(ps::power_action_issued());
  }
}

TEST_F(RebootTest, BootTimeIsLoggedToTheDeploymentLog) {
  // Fake clock installed for the boot-time lookup.
  testing::FakeTime time;
  // The fake who prints one boot record; the log line is expected to quote this output unchanged,
  // leading spaces included.
  programs_.add("who", "         system boot  2026-12-15 06:00\n");
  // The zone is pinned to UTC so the parsed local time converts to a fixed epoch value.
  testing::ZoneGuard utc("UTC");
  const auto boot = ps::get_system_boot_time("unix_ubuntu");
  ASSERT_TRUE(boot);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*boot), 1797314400);  // 2026-12-15 06:00 UTC
  EXPECT_NE(deployment_log().find("Checking for system boot time =          system boot  "
                                  "2026-12-15 06:00"),
            std::string::npos);
  // An unreadable "who -b" falls back to "uptime -s".
  programs_.add("who", "         system boot  soon\n");
  // "uptime -s" gives 2026-12-14 05:30:00 UTC, 1797226200, which is 88200 seconds (24 h 30 min)
  // before the who-based answer above.
  programs_.add("uptime", "2026-12-14 05:30:00\n");
  const auto fallback = ps::get_system_boot_time("unix_debian");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*fallback), 1797226200);
}

}  // namespace
}  // namespace agent
