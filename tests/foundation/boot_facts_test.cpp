/*
 * Tests how the agent reads the boot time from the utmp boot record and what it does with it.
 * start_up_delay sleeps so the service starts no sooner than 300 s after boot. is_start_up answers
 * whether boot was under 15 minutes ago. running_process_names reads names from a fake process
 * table under the home's root. The fixture registers a "who" answer that disagrees with the boot
 * record, so the tests show the boot record decides. FakeTime pins the clock and records each
 * requested sleep, so no test waits.
 */
#include "foundation/boot_facts.hpp"
#include "foundation/process_names.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/config.hpp"
#include "foundation/constants.hpp"
#include "support/test_env.hpp"
#include "support/text.hpp"
#include "support/time_zone.hpp"
#include "support/utmp_file.hpp"

namespace f = agent::foundation;
using agent::testing::FakePrograms;
using agent::testing::FakeTime;
using agent::testing::TempHome;
using agent::testing::write_file;
using std::chrono::seconds;

namespace {

// A minute boundary, so "who -b" (minute resolution) can name it exactly.
const f::SystemClock::time_point kBoot{seconds(1'800'000'000)};

using agent::testing::contains;

using agent::testing::boot_record;
using agent::testing::write_utmp;

// Every test starts with an Ubuntu platform set on the agent, because the boot facts are read the
// Unix way.
class BootFactsTest : public ::testing::Test {
 protected:
  BootFactsTest() {
    home.agent().set_osplatform("unix_ubuntu");
    // Another answer: the boot record must be what decides.
    programs.add("who", "         system boot  2000-01-01 00:00\n");
  }
  agent::testing::IsoTimeLocale iso;
  TempHome home;
  FakePrograms programs;
};

// One start-up delay case: how long before the clock boot happened, whether utmp holds a boot
// record, the waits in seconds that must be requested in order, and the log line expected, if any.
struct DelayCase {
  const char* label;
  double booted_ago;  // seconds; negative: boot time in the future
  bool boot_known;
  std::vector<double> sleeps;
  const char* delay_line;  // nullptr: no delay lines at all
};

TEST_F(BootFactsTest, StartUpDelay) {
  // Worked from the rows: a boot 120 s ago waits 300 − 120 = 180 s, and a boot 120.5 s ago waits
  // 179.5 s. A boot time 600 s in the future waits 300 s, not 900 s. A boot 300 s or more ago, or
  // no boot record at all, waits nothing and logs no delay line.
  const DelayCase cases[] = {
      {"booted 2 minutes ago", 120, true, {180.0}, "Service start up delayed by 180.0."},
      {"booted 120.5 s ago", 120.5, true, {179.5}, "Service start up delayed by 179.5."},
      {"boot time in the future", -600, true, {300.0}, "Service start up delayed by 300.0."},
      {"booted 10 minutes ago", 600, true, {}, nullptr},
      {"booted exactly 300 s ago", 300, true, {}, nullptr},
      {"no boot time", 0, false, {}, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    TempHome fresh;
    fresh.agent().set_osplatform("unix_ubuntu");
    if (tc.boot_known)
      write_utmp({boot_record(kBoot)});
    else
      write_utmp({});
    // The offset is converted to the system clock's own duration so that fractional seconds such
    // as 120.5 survive.
    FakeTime time(kBoot +
                  std::chrono::duration_cast<f::SystemClock::duration>(f::Seconds(tc.booted_ago)));
    f::start_up_delay(fresh.agent());
    EXPECT_EQ(time.sleeps(), tc.sleeps);
    const std::string log = fresh.log("deployment.log");
    if (tc.delay_line) {
      EXPECT_TRUE(contains(log, tc.delay_line)) << log;
      EXPECT_TRUE(contains(log, "Service start up delayed completed.")) << log;
    } else {
      EXPECT_FALSE(contains(log, "Service start up delayed")) << log;
    }
  }
}

TEST_F(BootFactsTest, IsStartUpWithinFifteenMinutes) {
  write_utmp({boot_record(kBoot)});
  // 14 min 59 s still counts as start-up, but exactly 900 s does not, so the test is strictly
  // under 15 minutes.
  const std::pair<int, bool> cases[] = {
      {0, true}, {14 * 60 + 59, true}, {15 * 60, false}, {7200, false}};
  for (const auto& [ago, expected] : cases) {
    FakeTime time(kBoot + seconds(ago));
    EXPECT_EQ(f::is_start_up(home.agent()), expected) << ago;
    // The overload that takes a logger writes its message to cmdb.log instead of deployment.log,
    // as the two checks below show.
    EXPECT_EQ(f::is_start_up(f::loggers::cmdb(), home.agent()), expected) << ago;
  }
  EXPECT_TRUE(contains(home.log("deployment.log"), "System is started up within 15 minutes."));
  EXPECT_TRUE(contains(home.log("cmdb.log"), "System is started up within 15 minutes."));

  // With an empty utmp the answer is false and "who" is never run, so its answer is not used as a
  // fallback.
  write_utmp({});
  FakeTime time(kBoot);
  EXPECT_FALSE(f::is_start_up(home.agent())) << "no boot time";
  EXPECT_TRUE(programs.calls("who").empty());
}

TEST_F(BootFactsTest, RunningProcessNamesFromProcessTable) {
  // Each numbered folder stands for one process, holding comm and, where given, cmdline.
  const std::string proc = home.root() + "proc/";
  write_file(proc + "1/comm", "Firefox\n");
  // The kernel keeps 15 characters; the command line completes the name.
  write_file(proc + "22/comm", "averyveryverylo\n");
  // The explicit length keeps the NUL separators inside the string. The base name of the first
  // argument completes the 15-character comm.
  write_file(proc + "22/cmdline", std::string("/usr/bin/averyveryverylongname\0--flag\0", 39));
  // 15 characters whose command line does not continue them stay as they are.
  write_file(proc + "23/comm", "kworker/0:1-eve\n");
  write_file(proc + "23/cmdline", "");
  write_file(proc + "self/comm", "not-a-process\n");
  std::filesystem::create_directories(proc + "44");  // ended during the walk: no comm

  // From the expectations: "Firefox" comes back lower-cased, the self entry is not listed, and
  // folder 44 is skipped because it has no comm. Folder 23 keeps its comm, since its cmdline is
  // empty.
  auto names = f::running_process_names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"averyveryverylongname", "firefox", "kworker/0:1-eve"}));

  // snapshot_running_apps fills a shared global list, so it is cleared before the call and again
  // after, to keep other tests unaffected.
  auto& apps = f::constants::currently_running_apps;
  apps.clear();
  f::snapshot_running_apps();
  EXPECT_EQ(apps.size(), 3u);
  apps.clear();
}

}  // namespace
