/*
 * Tests for the system utilities that identify the machine: the Linux platform and flavour from
 * os-release, the os-release key map, boot time, architecture and the logged-on user. Boot time
 * comes from utmp, "who -b", "uptime -s" and a date pipeline, or from sysctl on mac; the logged-on
 * user from utmp records or loginctl. Each test points the code at a system root inside a
 * TempHome, installs files there such as etc/os-release, utmp records or the run/systemd layout,
 * and stands in FakePrograms for the commands, whose output and recorded calls it checks.
 * ZoneGuard, EnvGuard and IsoTimeLocale fix the zone and locale, so that printed local times map
 * to fixed epoch seconds.
 */
#include "foundation/system_utils.hpp"

#include <sys/utsname.h>

#include <utmp.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "foundation/loggers.hpp"
#include "foundation/paths.hpp"
#include "foundation/process.hpp"
#include "support/test_env.hpp"
#include "support/text.hpp"
#include "support/time_zone.hpp"
#include "support/utmp_file.hpp"

namespace agent::foundation::system_utils {
namespace {

using agent::testing::FakePrograms;
using agent::testing::FakeTime;
using agent::testing::read_file;
using agent::testing::TempHome;
using agent::testing::write_file;

using agent::testing::boot_record;
using agent::testing::EnvGuard;
using agent::testing::IsoTimeLocale;
using agent::testing::count_of;
using agent::testing::user_record;
using agent::testing::UtmpRecord;
using agent::testing::who_boot_line;
using agent::testing::write_utmp;
using agent::testing::ZoneGuard;

// Truncates to whole seconds since the epoch, the unit the expected values use.
long long seconds_of(const TimePoint& t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

void install_os_release(const TempHome& home, const std::string& text) {
  // Puts the text at etc/os-release under the test root, the path the platform code reads.
  write_file(home.root() + "etc/os-release", text);
}

std::string fixture(const std::string& name) {
  // Reads a sample os-release file kept in the fixtures directory.
  return read_file(std::string(AGENT_FIXTURES_DIR) + "/os-release/" + name);
}

// ---- Platform and flavour -----------------------------------------------------------------

struct PlatformCase {
  const char* fixture;
  // platform is the string get_linux_platform must return.
  const char* platform;  // nullptr: detection must fail
};

class RealOsRelease : public ::testing::TestWithParam<PlatformCase> {};

TEST_P(RealOsRelease, DetectsThePlatform) {
  TempHome home(false);
  install_os_release(home, fixture(GetParam().fixture));
  if (GetParam().platform) {
    // "build-host" is the host name argument, which only matters for the host-based Pardus case
    // below.
    EXPECT_EQ(get_linux_platform("build-host"), GetParam().platform);
  } else {
    EXPECT_THROW(get_linux_platform("build-host"), std::runtime_error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, RealOsRelease,
    ::testing::Values(
        PlatformCase{"ubuntu14", "unix_ubuntu"}, PlatformCase{"ubuntu16", "unix_ubuntu"},
        PlatformCase{"ubuntu24", "unix_ubuntu"}, PlatformCase{"ubuntu2604", "unix_ubuntu"},
        // Old Mint releases call themselves Ubuntu in os-release.
        PlatformCase{"linuxmint17", "unix_ubuntu"}, PlatformCase{"debian8", "unix_debian"},
        PlatformCase{"debian13", "unix_debian"}, PlatformCase{"debiantesting", "unix_debian"},
        PlatformCase{"armbian", "unix_debian"}, PlatformCase{"fedora19", "unix_fedora"},
        PlatformCase{"fedora42", "unix_fedora"}, PlatformCase{"centos7", "unix_centos"},
        PlatformCase{"centosstream9", "unix_centos"}, PlatformCase{"rhel7", "unix_red_hat"},
        PlatformCase{"rhel10", "unix_red_hat"}, PlatformCase{"oracle7", "unix_oracle_linux"},
        PlatformCase{"rocky", "unix_rocky_linux"}, PlatformCase{"rocky10", "unix_rocky_linux"},
        PlatformCase{"almalinux10", "unix_alma_linux"},
        PlatformCase{"opensuse15", "unix_open_suse"}, PlatformCase{"opensuse42", "unix_open_suse"},
        PlatformCase{"sles12", "unix_suse"}, PlatformCase{"arch", nullptr},
        PlatformCase{"alpine", nullptr}, PlatformCase{"gentoo", nullptr},
        PlatformCase{"amazon2023", nullptr}, PlatformCase{"kali", nullptr},
        PlatformCase{"raspbian8", nullptr}, PlatformCase{"scientific7", nullptr},
        PlatformCase{"cloudlinux7", nullptr}, PlatformCase{"manjaro1512", nullptr},
        PlatformCase{"guix", nullptr}),
    [](const auto& info) { return std::string(info.param.fixture); });

TEST(Platform, DistributionsWithoutAFixture) {
  struct Case {
    const char* os_release;
    const char* host;
    const char* platform;
  } cases[] = {
      {"NAME=\"Linux Mint\"\nVERSION=\"21.2 (Victoria)\"\nID=linuxmint\nID_LIKE=\"ubuntu "
       "debian\"\nVERSION_ID=\"21.2\"\nVERSION_CODENAME=victoria\nUBUNTU_CODENAME=jammy\n",
       "host", "unix_mint"},
      {"NAME=\"Zorin OS\"\nVERSION=\"16.3\"\nID=zorin\nID_LIKE=\"ubuntu debian\"\n"
       "VERSION_ID=\"16\"\nVERSION_CODENAME=focal\nUBUNTU_CODENAME=focal\n",
       "host", "unix_zorin"},
      {"NAME=\"Pardus\"\nVERSION=\"21.5\"\nID=pardus\nVERSION_ID=\"21.5\"\n", "host",
       "unix_pardus"},
      {"NAME=\"Debian GNU/Linux\"\nID=debian\nVERSION_ID=\"12\"\nVERSION_CODENAME=bookworm\n",
       "Pardus-Lab", "unix_pardus"},
      {"NAME=\"Debian GNU/Linux\"\nID=debian\nVERSION_ID=\"12\"\nVERSION_CODENAME=bookworm\n",
       "lab", "unix_debian"},
      {"NAME=\"SUSE Linux Enterprise Server\"\nID=\"sles\"\nVERSION_ID=\"15.5\"\n", "host",
       "unix_open_suse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os_release);
    TempHome home(false);
    install_os_release(home, c.os_release);
    // Worked rules: the ID picks Mint, Zorin and Pardus. A Debian file whose host name contains
    // Pardus gives unix_pardus, while a plain host stays unix_debian. SLES 15 maps to
    // unix_open_suse, whereas the sles12 fixture gives unix_suse.
    EXPECT_EQ(get_linux_platform(c.host), c.platform);
  }
}

TEST(Platform, FailsWithoutTheKeysItNeeds) {
  const char* cases[] = {
      "ID=rhel\n",                            // no NAME
      "NAME=\"Red Hat Enterprise Linux\"\n",  // no ID
      "",                                     // empty file
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    TempHome home(false);
    install_os_release(home, text);
    // A file missing NAME or ID, an empty file and an absent file all throw runtime_error.
    EXPECT_THROW(get_linux_platform("host"), std::runtime_error);
  }
  TempHome home(false);  // no os-release at all
  EXPECT_THROW(get_linux_platform("host"), std::runtime_error);
}

TEST(Platform, WritesItsDiagnosticsToStandardOutput) {
  TempHome home(false);
  install_os_release(home, fixture("rhel9"));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(get_linux_platform("host"), "unix_red_hat");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("distro distribution: Red Hat Enterprise Linux 9.6"), std::string::npos);
  EXPECT_NE(out.find("NAME=\"Red Hat Enterprise Linux\"\n"), std::string::npos);
  EXPECT_NE(out.find("OS NAME : \"red hat enterprise linux\" ==> ID : \"rhel\""),
            std::string::npos);
}

TEST(Flavour, FollowsThePlatformAndHomeNeedsOne) {
  struct Case {
    const char* fixture;
    std::optional<std::string> flavour;
  } cases[] = {
      {"ubuntu24", "UBUNTU"}, {"centos7", "CENT_OS"},      {"rhel9", "REDHAT"},
      {"fedora42", "FEDORA"}, {"oracle7", "ORACLE_LINUX"}, {"opensuse15", "OPENSUSE"},
      {"sles12", "SUSE"},     {"rocky9", "ROCKY_LINUX"},   {"almalinux10", "ALMA_LINUX"},
      {"arch", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    TempHome home(false);
    install_os_release(home, fixture(c.fixture));
    // Each supported platform has a flavour name; an unsupported one such as arch gives nullopt.
    EXPECT_EQ(get_os_flavour(), c.flavour);
    // The agent home is the foundation's home when a flavour exists, and nullopt otherwise.
    if (c.flavour)
      EXPECT_EQ(get_agent_home(), foundation::get_agent_home());
    else
      EXPECT_EQ(get_agent_home(), std::nullopt);
  }
  EXPECT_EQ(get_file_splitter(), "/");
}

// ---- os-release map -------------------------------------------------------------------------

TEST(OsReleaseMap, KeepsQuotesAndSkipsLinesWithoutExactlyOneEquals) {
  // Expected: values keep their quotes but lose trailing whitespace. The blank line, the comment
  // (no equals) and PRETTY=a=b (two equals) are skipped, while EMPTY= keeps an empty value.
  auto map = parse_os_release_lines(
      "NAME=\"Ubuntu\"   \n"
      "ID=ubuntu\n"
      "\n"
      "# a comment\n"
      "PRETTY=a=b\n"
      "VERSION_ID='22.04'\t\n"
      "EMPTY=\n");
  EXPECT_EQ(
      map,
      (OsReleaseMap{
          {"NAME", "\"Ubuntu\""}, {"ID", "ubuntu"}, {"VERSION_ID", "'22.04'"}, {"EMPTY", ""}}));
}

TEST(OsReleaseMap, ReadsTheSystemFileAndFailsWhenMissing) {
  TempHome home(false);
  // Before the file is installed, reading the map throws.
  EXPECT_THROW(get_os_release_dict(), std::runtime_error);
  install_os_release(home, fixture("sles12"));
  auto map = get_os_release_dict();
  EXPECT_EQ(map.at("NAME"), "\"SLES\"");
  EXPECT_EQ(map.at("CPE_NAME"), "\"cpe:/o:suse:sles:12:sp1\"");
}

// ---- Boot time ------------------------------------------------------------------------------

class BootTime : public ::testing::Test {
 protected:
  // UTC and an ISO date locale make each printed boot minute map to one fixed epoch value.
  ZoneGuard zone{"UTC"};
  IsoTimeLocale iso;
  TempHome home;
  FakePrograms fakes;
  loggers::Logger& log = loggers::agent();
  std::string agent_log() { return home.log("main.log"); }
  // The standard utmp path, mapped under the current system root.
  std::string utmp_path() const { return system_path(_PATH_UTMP); }
};

// Without a utmp file "who -b" is asked; each case is a machine (a system root) of its own.
TEST_F(BootTime, WhoThenUptimeThenFormattedPipeline) {
  struct Case {
    const char* name;
    std::string who;
    std::string uptime;  // "" prints nothing
    // expected is in epoch seconds; nullopt means no boot time.
    std::optional<long long> expected;
  } cases[] = {
      {"plain who", "         system boot  2024-03-11 09:12\n", "", 1710148320},
      {"who with seconds falls back to uptime", "         system boot  2024-03-11 09:12:40\n",
       "2024-03-11 09:12:39\n", 1710148359},
      {"other form, uptime decides", "         system boot  Mar 11 09:12\n",
       "2024-03-11 09:10:05\n", 1710148205},
      {"nothing from who", "", "2024-03-11 09:10:05\n", std::nullopt},
      {"neither boot nor reboot", "something else\n", "2024-03-11 09:10:05\n", std::nullopt},
      {"every source unreadable", "         system boot  no such date\n", "not a date\n",
       std::nullopt},
  };
  int machine = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own root, because a who answer is kept per root and would otherwise carry
    // into the next case.
    set_system_root(home.path() + "machine-" + std::to_string(++machine) + "/");
    fakes.add("who", c.who);
    fakes.add("uptime", c.uptime);
    auto when = get_system_boot_time(log, "unix_ubuntu");
    ASSERT_EQ(when.has_value(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(seconds_of(*when), *c.expected);
    }
  }
  // Restores the fixture's root for the tests that follow.
  set_system_root(home.root());
  std::string text = agent_log();
  // The log shows who's raw line after "Checking for last boot time =".
  EXPECT_NE(text.find("Checking for last boot time =          system boot  2024-03-11 09:12\n"),
            std::string::npos);
  EXPECT_NE(text.find("Error while get up time error="), std::string::npos);
}

// The utmp file's boot records give what "who -b" printing them gave: the same line through the
// same parse and fallbacks. "Before" asks a who that prints the same records (this machine's own
// who reading them, when it has one); "after" reads the file.
TEST_F(BootTime, UtmpBootRecordsGiveWhatWhoPrintingThemGave) {
  // A POSIX TZ rule for central European time with summer time.
  const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
  const TimePoint t0{std::chrono::seconds(1710148360)};  // 2024-03-11 09:12:40 UTC
  struct Case {
    const char* name;
    const char* zone;
    const char* locale;
    std::vector<UtmpRecord> records;
    std::optional<long long> expected;  // nothing: no boot time
    // check_value false only compares the file reading with the who reading, not with a fixed
    // value.
    bool check_value = true;
  } cases[] = {
      {"one record, to the minute", "UTC", "C.UTF-8", {boot_record(t0)}, 1710148320},
      {"winter time", kCentralEurope, "C.UTF-8",
       {boot_record(TimePoint(std::chrono::seconds(1705305600)))}, 1705305600},
      {"summer time", kCentralEurope, "C.UTF-8",
       {boot_record(TimePoint(std::chrono::seconds(1719828000)))}, 1719828000},
      // 02:30 comes twice that night; the reading of the printed minute decides, as before.
      {"the repeated hour", kCentralEurope, "C.UTF-8",
       {boot_record(TimePoint(std::chrono::seconds(1729989000)))}, 0, false},
      {"logins but no boot record", "UTC", "C.UTF-8", {user_record("carol")}, std::nullopt},
      {"empty file", "UTC", "C.UTF-8", {}, std::nullopt},
      {"two boot records: uptime decides", "UTC", "C.UTF-8",
       {boot_record(t0), user_record("carol"), boot_record(t0 + std::chrono::hours(30))},
       1710148205},
      {"C locale prints Mar 11: uptime decides", "UTC", "C", {boot_record(t0)}, 1710148205},
  };
  // Where the system has a who, a script runs it on the stashed file; otherwise the fake prints
  // the boot lines that who would.
  const bool real_who = std::filesystem::exists("/usr/bin/who");
  const std::string stash = home.path() + "stash-utmp";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZoneGuard case_zone(c.zone);
    EnvGuard case_locale("LC_ALL", c.locale);
    write_utmp(c.records, stash);
    fakes.add("uptime", "2024-03-11 09:10:05\n");
    if (real_who) {
      fakes.add_script("who", "exec /usr/bin/who \"$@\" " + shell_quote(stash));
    } else {
      std::string lines;
      for (const auto& r : c.records)
        if (r.type == BOOT_TIME) lines += who_boot_line(TimePoint(std::chrono::seconds(r.when)));
      fakes.add("who", std::string(c.locale) == "C" ? "         system boot  Mar 11 09:12\n"
                                                     : lines);
    }
    std::filesystem::create_directories(std::filesystem::path(utmp_path()).parent_path());
    // With no utmp file present, the "before" reading has to ask who.
    std::filesystem::remove(utmp_path());
    const auto before = get_system_boot_time(log, "unix_ubuntu");
    // Who calls so far; reading the file afterwards must add none.
    const size_t asked = fakes.calls("who").size();
    // The "after" reading finds the same records in the utmp file itself.
    std::filesystem::copy_file(stash, utmp_path());
    const auto after = get_system_boot_time(log, "unix_ubuntu");
    std::filesystem::remove(utmp_path());
    EXPECT_EQ(fakes.calls("who").size(), asked) << "who asked although the file is there";
    EXPECT_EQ(after, before);
    ASSERT_EQ(after.has_value(), c.expected.has_value());
    if (after && c.check_value) {
      EXPECT_EQ(seconds_of(*after), *c.expected);
    }
  }
}

// Without a utmp file the answer of "who -b" is kept until the wall clock steps against the boot
// clock by more than 30 s, or until the file appears.
TEST_F(BootTime, WhoWithoutUtmpIsAskedOnceUntilTheClockSteps) {
  FakeTime time;
  const TimePoint first{std::chrono::seconds(1710148320)};
  const TimePoint second = first + std::chrono::hours(2);
  auto boot = [&] { return seconds_of(get_system_boot_time(log, "unix_ubuntu").value()); };
  fakes.add("who", who_boot_line(first));
  EXPECT_EQ(boot(), seconds_of(first));
  fakes.add("who", who_boot_line(second));
  // who now prints another time, but the kept answer is returned without asking again.
  EXPECT_EQ(boot(), seconds_of(first));
  time.advance(std::chrono::minutes(50));  // both clocks move: no step
  EXPECT_EQ(boot(), seconds_of(first));
  // A step of exactly 30 s is not more than 30 s, so the kept answer stays.
  time.set_wall_clock(time.now() + std::chrono::seconds(30));
  EXPECT_EQ(boot(), seconds_of(first));
  EXPECT_EQ(fakes.calls("who").size(), 1u);

  time.set_wall_clock(time.now() - std::chrono::seconds(61));  // 31 s behind where it was
  EXPECT_EQ(boot(), seconds_of(second));
  EXPECT_EQ(fakes.calls("who").size(), 2u);

  // A file that appears is read; once it is gone again, who is asked anew.
  const TimePoint third = second + std::chrono::hours(1);
  write_utmp({boot_record(third)});
  // A utmp file that appears takes precedence over the kept who answer.
  EXPECT_EQ(boot(), seconds_of(third));
  std::filesystem::remove(utmp_path());
  fakes.add("who", who_boot_line(first));
  EXPECT_EQ(boot(), seconds_of(first));
  EXPECT_EQ(fakes.calls("who").size(), 3u);

  // Another root has its own answer.
  set_system_root(home.path() + "other-root/");
  fakes.add("who", who_boot_line(second));
  EXPECT_EQ(boot(), seconds_of(second));
  set_system_root(home.root());

  // The no-utmp notice is logged once, although who was asked three times on this root.
  EXPECT_EQ(count_of(agent_log(), "No " + utmp_path() + " file: the boot time is asked of "
                                                           "\"who -b\""),
            1u);
}

// With "uptime -s" silent the date pipeline rewrites whatever form who printed.
TEST_F(BootTime, FormattedPipelineReadsOtherDateForms) {
  fakes.add("who", "         system boot  11 Mar 2024 09:12\n");
  fakes.add("uptime", "");
  auto when = get_system_boot_time(log, "unix_centos");
  ASSERT_TRUE(when);
  // Worked: "11 Mar 2024 09:12" is rewritten to "2024-03-11 09:12", which reads as 1710148320 in
  // UTC; the unix_centos platform takes the same path.
  EXPECT_EQ(seconds_of(*when), 1710148320);
  EXPECT_NE(agent_log().find("Checking for formatted boot time = 2024-03-11 09:12"),
            std::string::npos);
}

TEST_F(BootTime, RebootLineIsAShortDateInTheCurrentYear) {
  FakeTime time;  // 2027-01-15
  // A reboot line carries no year, so the year of the fake clock's now is used.
  fakes.add("who", "                 reboot  ~ Mar 11 09:12\n");
  auto when = get_system_boot_time(log, "unix_ubuntu");
  ASSERT_TRUE(when);
  EXPECT_EQ(seconds_of(*when), 1804756320);  // 2027-03-11 09:12 UTC
}

TEST_F(BootTime, UnreadableShortDateGivesTheCurrentTime) {
  FakeTime time;
  // An unreadable date gives the current time, and an error is logged instead of thrown.
  EXPECT_EQ(parse_mac_date_time(log, "~ Smarch 99 25:00"), time.now());
  EXPECT_NE(home.log("main.log").find("Error while parsing date time for mac os"),
            std::string::npos);
}

TEST_F(BootTime, MacAsksSysctl) {
  FakeTime time;
  struct Case {
    const char* name;
    std::string out;
    std::optional<long long> expected;
  } cases[] = {
      {"seconds", "kern.boottime: { sec = 1700000000, usec = 5 } Tue Nov 14 22:13:20 2023\n",
       1700000000},
      {"no sec field means now", "kern.boottime: unavailable\n", 1800000000},
      {"no output", "", std::nullopt},
      {"unreadable seconds", "kern.boottime: { sec = soon, usec = 5 }\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.add("sysctl", c.out);
    auto when = get_system_boot_time(log, "mac");
    ASSERT_EQ(when.has_value(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(seconds_of(*when), *c.expected);
    }
  }
  EXPECT_EQ(fakes.calls("sysctl")[0], (std::vector<std::string>{"kern.boottime"}));
  // On mac only sysctl with kern.boottime is asked; who never runs.
  EXPECT_TRUE(fakes.calls("who").empty());
  EXPECT_NE(agent_log().find("Error while get system boot time error="), std::string::npos);
}

// ---- Architecture ---------------------------------------------------------------------------

TEST(Arch, FromTheMachineName) {
  struct Case {
    const char* machine;
    const char* arch;
  } cases[] = {
      {"x86_64", "bit_64"}, {"aarch64", "arm64"}, {"arm64", "arm64"},   {"ARMV7L", "bit_32"},
      {"i686", "bit_32"},   {"ppc64le", "bit_64"}, {"x86_64\n", "bit_64"}, {"", "bit_32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machine);
    EXPECT_EQ(arch_of(c.machine), c.arch);
  }
}

TEST(Arch, IsTheSystemCallsAnswerAndStartsNoProgram) {
  FakePrograms fakes;
  fakes.add("uname", "i686\n");
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  EXPECT_EQ(get_arch(), arch_of(names.machine));
  // get_arch takes uname(2)'s machine field, so the fake uname program is never run.
  EXPECT_TRUE(fakes.calls("uname").empty());
}

// ---- Users ----------------------------------------------------------------------------------

TEST(ToEpoch, ReadsLocalTimeAndChecksTheZone) {
  {
    ZoneGuard zone("UTC");
    // The form is weekday, ISO date, seconds and a zone name. In UTC, both UTC and GMT are
    // accepted and PST is rejected; a missing weekday or seconds, or an empty text, throws.
    EXPECT_EQ(to_epoch("Mon 2024-03-11 09:15:02 UTC"), 1710148502);
    EXPECT_EQ(to_epoch("Mon 2024-03-11 09:15:02 GMT"), 1710148502);
    EXPECT_THROW(to_epoch("Mon 2024-03-11 09:15:02 PST"), std::runtime_error);
    EXPECT_THROW(to_epoch("Mon 2024-03-11 09:15 UTC"), std::runtime_error);
    EXPECT_THROW(to_epoch("2024-03-11 09:15:02 UTC"), std::runtime_error);
    EXPECT_THROW(to_epoch(""), std::runtime_error);
  }
  {
    ZoneGuard zone("CET-1");
    // Worked: 09:15:02 read as CET local time is 08:15:02 UTC, which is 1710148502 − 3600.
    EXPECT_EQ(to_epoch("Mon 2024-03-11 09:15:02 CET"), 1710144902);
    // The zone name is only checked; the time is read as local time.
    EXPECT_EQ(to_epoch("Mon 2024-03-11 09:15:02 UTC"), 1710144902);
  }
}

TEST(SessionListing, GivesTheIdsOfSessionRowsOnly) {
  const char* listing =
      "SESSION  UID USER  SEAT  LEADER CLASS   TTY   IDLE SINCE\n"
      "      3 1000 alice seat0 1234   user    tty2  no   -\n"
      "     c7 1001 bob   -     2201   user    pts/0 no   -\n"
      "     12 1002 carol       3300   manager       no   -\n"
      "      9 1003 dave  seat0 4400   user    tty3  yes  Mon 2024-03-11 09:15:02 UTC\n"
      "      1 1000 alice seat0 tty1\n"
      "\n"
      "5 sessions listed.\n";
  // Header, blank line and footer give no id. Row 12 is kept although its seat and TTY columns are
  // empty, while the short row for session 1 is left out.
  EXPECT_EQ(parse_session_data(listing), (std::vector<std::string>{"3", "c7", "12", "9"}));
  EXPECT_TRUE(parse_session_data("No sessions.\n").empty());
}

class LoggedOnUser : public ::testing::Test {
 protected:
  // systemd runs and logind has a session, unless a test says otherwise.
  LoggedOnUser() { systemd(std::vector<std::string>{"3"}); }

  ZoneGuard zone{"UTC"};
  TempHome home;
  FakePrograms fakes;
  loggers::Logger& log = loggers::agent();

  // list-sessions prints the listing file, and show-session hands its id to the given shell case
  // arms.
  void loginctl(const std::string& listing, const std::string& sessions_case) {
    write_file(fakes.dir() + "listing.txt", listing);
    fakes.add_script("loginctl", "case \"$1\" in\n list-sessions) cat '" + fakes.dir() +
                                     "listing.txt';;\n show-session) case \"$2\" in\n" +
                                     sessions_case + "\n esac;;\nesac");
  }

  // The run/systemd layout: none at all (nullopt), or systemd as PID 1 with these entries in
  // its sessions folder.
  void systemd(std::optional<std::vector<std::string>> sessions) {
    // Removes any earlier layout first, so each call fully replaces it.
    std::filesystem::remove_all(home.root() + "run/systemd");
    if (!sessions) return;
    std::filesystem::create_directories(home.root() + "run/systemd/system");
    std::filesystem::create_directories(home.root() + "run/systemd/sessions");
    for (const auto& name : *sessions) write_file(home.root() + "run/systemd/sessions/" + name, "");
  }
};

const char* kTwoSessions =
    "SESSION  UID USER  SEAT  LEADER CLASS TTY  IDLE SINCE\n"
    "      3 1000 alice seat0 1234   user  tty2 no   -\n"
    "      5 1001 bob   -     2201   user  -    no   -\n"
    "\n2 sessions listed.\n";

TEST_F(LoggedOnUser, LoginRecordsComeFirst) {
  // USER_PROCESS records are used before loginctl and the first one wins, while LOGIN_PROCESS is
  // passed over. loginctl is never called.
  write_utmp({{LOGIN_PROCESS, "LOGIN"}, user_record("carol"), user_record("dave")});
  loginctl(kTwoSessions, "");
  EXPECT_EQ(get_logged_on_user_name(log), "carol");
  EXPECT_TRUE(fakes.calls("loginctl").empty());
}

TEST_F(LoggedOnUser, LatestLoginctlSessionWins) {
  write_utmp({{DEAD_PROCESS, ""}});
  loginctl(kTwoSessions,
           "  3) printf 'Id=3\\nName=alice\\nTimestamp=Mon 2024-03-11 09:15:02 UTC\\n"
           "TimestampMonotonic=1\\n';;\n"
           "  5) printf 'Id=5\\nName=bob\\nTimestamp=Mon 2024-03-11 10:00:00 UTC\\n';"
           " echo 'slow bus' >&2;;");
  // Users come newest login first: bob at 10:00:00 (1710151200), then alice at 09:15:02
  // (1710148502).
  auto users = get_logged_in_users(log);
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].name, "bob");
  EXPECT_EQ(users[0].login_time, 1710151200);
  EXPECT_EQ(users[1].name, "alice");
  EXPECT_EQ(users[1].login_time, 1710148502);
  EXPECT_EQ(get_logged_on_user_name(log), "bob");
  auto calls = fakes.calls("loginctl");
  ASSERT_GE(calls.size(), 3u);
  // Call 0 is list-sessions; then one show-session per listed id, in listing order.
  EXPECT_EQ(calls[1], (std::vector<std::string>{"show-session", "3"}));
  std::string text = home.log("main.log");
  EXPECT_NE(text.find("Fetching users using loginctl"), std::string::npos);
  // Text on show-session's standard error is logged, and that session's output is still used.
  EXPECT_NE(text.find("Loginctl session error : slow bus"), std::string::npos);
}

TEST_F(LoggedOnUser, SessionsWithoutLoginTimeCannotBeOrdered) {
  loginctl(kTwoSessions,
           "  3) printf 'Name=alice\\n';;\n"
           "  5) printf 'Name=bob\\nTimestamp=Mon 2024-03-11 10:00:00 UTC\\n';;");
  // A session without a Timestamp leaves the list unorderable, so both calls throw.
  EXPECT_THROW(get_logged_in_users(log), std::runtime_error);
  EXPECT_THROW(get_logged_on_user_name(log), std::runtime_error);
}

TEST_F(LoggedOnUser, AFailingSessionKeepsTheOnesBefore) {
  loginctl(kTwoSessions,
           "  3) printf 'Name=alice\\nTimestamp=Mon 2024-03-11 09:15:02 UTC\\n';;\n"
           "  5) printf 'Name=bob\\nTimestamp=someday\\n';;");
  // bob's unreadable timestamp logs an error and ends the walk; alice, read before it, is kept.
  auto users = get_logged_in_users(log);
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].name, "alice");
  EXPECT_NE(home.log("main.log").find("Fetching users from loginctl error : "), std::string::npos);
}

// loginctl runs only where it could list a session: with systemd as PID 1 and a session file.
TEST_F(LoggedOnUser, LoginctlRunsOnlyWhenItCouldListASession) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> sessions;
    bool runs;
    const char* line;  // logged once when it does not run
  } cases[] = {
      {"no systemd", std::nullopt, false, "systemd is not running, loginctl is not asked"},
      {"systemd without sessions", std::vector<std::string>{}, false, "No session in "},
      // The same line again: still only once in the log.
      {"only a session's pipe and a temporary file", std::vector<std::string>{"3.ref", ".#3abc"},
       false, "No session in "},
      {"a session", std::vector<std::string>{"3"}, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    systemd(c.sessions);
    loginctl(kTwoSessions,
             "  3) printf 'Name=alice\\nTimestamp=Mon 2024-03-11 09:15:02 UTC\\n';;\n"
             "  5) printf 'Name=bob\\nTimestamp=Mon 2024-03-11 10:00:00 UTC\\n';;");
    // Deletes the recorded calls, so each case counts only its own.
    std::filesystem::remove(fakes.dir() + "loginctl.calls");
    for (int checkin = 0; checkin < 2; ++checkin)
      EXPECT_EQ(get_logged_on_user_name(log), c.runs ? std::optional<std::string>("bob")
                                                     : std::nullopt);
    // Worked: two check-ins, each one list-sessions plus two show-session calls, make 6. A "3.ref"
    // pipe or a ".#" temporary file is not a session.
    EXPECT_EQ(fakes.calls("loginctl").size(), c.runs ? 6u : 0u);
    if (c.line) {
      EXPECT_EQ(count_of(home.log("main.log"), c.line), 1u);
    }
  }
}

TEST_F(LoggedOnUser, NobodyAnywhere) {
  // loginctl exits with status 1 and prints a bus error. With no utmp user either, the answer is
  // nullopt and both lines are logged.
  fakes.add("loginctl", "", 1, "Failed to connect to bus\n");
  EXPECT_EQ(get_logged_on_user_name(log), std::nullopt);
  std::string text = home.log("main.log");
  EXPECT_NE(text.find("Loginctl error : Failed to connect to bus"), std::string::npos);
  EXPECT_NE(text.find("No user information fetched."), std::string::npos);
}

}  // namespace
}  // namespace agent::foundation::system_utils
