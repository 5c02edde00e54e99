/*
 * Pins down the version rules and the patch-scan decisions built on them. The RPM and Debian
 * comparison tests each check a case and its reverse, plus the exact error messages for text that
 * cannot be parsed. The decision tests set a platform on the agent in a TempHome, then call
 * version_compare, check_version or get_latest_version on linux_patch lists and read back the ids
 * and log lines. The last group reads and writes packageInfo.csv through get_package_info and
 * write_package_info, and checks block-wise reading against parse_csv on the whole text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/versions/deb_version.hpp"
#include "patchService/patch_service.hpp"
#include "foundation/versions/rpm_version.hpp"
#include "support/test_env.hpp"

namespace agent::patchService {
namespace {

using namespace foundation::versions;

using agent::testing::read_file;
using agent::testing::TempHome;
using agent::testing::write_file;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// One comparison case: two version texts and the expected sign, which is -1, 0 or 1.
struct Ordered {
  const char* a;
  const char* b;
  int expected;
};

// Each case is checked both ways round: the reverse must give the opposite answer.
void expect_ordered(const std::vector<Ordered>& cases,
                    const std::function<int(std::string_view, std::string_view)>& compare) {
  // Every case also runs reversed and must give the negated answer. A 0 case therefore checks
  // symmetry, and any asymmetric result fails one of the two directions.
  for (const auto& c : cases) {
    EXPECT_EQ(compare(c.a, c.b), c.expected) << "'" << c.a << "' against '" << c.b << "'";
    EXPECT_EQ(compare(c.b, c.a), -c.expected) << "'" << c.b << "' against '" << c.a << "'";
  }
}

TEST(RpmCompareVersions, Orders) {
  // Texts split into runs of digits or letters; every other byte, including bytes beyond ASCII,
  // only separates runs. Digit runs compare as numbers of any length, ignoring leading zeros, and
  // a number outranks letters. Letters compare by byte value, so upper case sorts first. "~" sorts
  // below everything, even the end of the text. "^" sorts above the end but below any further run.
  // For example, "1.0^" against "1.0.1" reaches "^" against the run "1" and gives -1.
  expect_ordered(
      {
          // Plain segments.
          {"1.0", "1.0.1", -1},
          {"1.05b", "1.05", 1},
          {"2.0a", "2.0.1", -1},
          {"1.10", "1.9", 1},
          {"1.2.3-4.el8", "1.2.3-10.el8", -1},
          {"1.0", "1.0a", -1},
          // Separators only separate, wherever they stand.
          {"1_0", "1.0", 0},
          {"1.0", "1.0.", 0},
          {"1.0", "1.0-", 0},
          {"1..0", "1.0", 0},
          {"1+0", "1:0", 0},
          {".", "", 0},
          {"1\xc3\xa9", "1", 0},  // bytes beyond ASCII are separators too
                                  // Leading zeros.
          {"010", "10", 0},
          {"1.01", "1.1", 0},
          {"1.0010", "1.01", 1},
          {"00", "0", 0},
          {"0", "", 1},
          // Long digit runs compare as numbers of any size.
          {"18446744073709551616", "18446744073709551615", 1},
          {"99999999999999999999", "100000000000000000000", -1},
          {"1.123456789012345678901234567891", "1.123456789012345678901234567890", 1},
          {"0000000000000000000000001", "1", 0},
          // Letters: by character code, upper case first; a number beats letters.
          {"1.0a", "1.0B", 1},
          {"A", "a", -1},
          {"ab", "abc", -1},
          {"1a", "1.1", -1},
          {"a", "1", -1},
          {"1.a", "1.1", -1},
          // Tilde: before everything, the end of the text included.
          {"1.0~rc2", "1.0~rc1", 1},
          {"1.0~rc1", "1.0", -1},
          {"1.0~", "1.0", -1},
          {"1.0~~", "1.0~", -1},
          {"~", "", -1},
          {"~1", "1", -1},
          {"~~", "~", -1},
          {"1~a.1", "1~a", 1},
          {"1.0~rc1", "1.0.1~rc1", -1},
          {"1.0-~1", "1.0-1", -1},
          {"1.0~", "1.0^", -1},
          // Caret: after the end of the text, before any further segment.
          {"1.0^", "1.0", 1},
          {"1.0^", "1.0.1", -1},
          {"1.0^1", "1.0^", 1},
          {"1.0^git1", "1.0^git2", -1},
          {"1.0~rc1^1", "1.0~rc1", 1},
          {"1.0~rc1^1", "1.0", -1},
          {"1.0^", "1.0_^", 0},
          {"^1", "1", -1},
          {"^", "", 1},
          {"1.0^^", "1.0^", 1},
      },
      [](std::string_view a, std::string_view b) { return compare_versions(a, b); });
}

// Epochs compare as numbers of any size, with an empty epoch equal to "0". Version is compared
// only when epochs tie, and release only when versions also tie. For example, {"1","1.0","1"}
// beats {"0","2.0","9"} on the epoch alone. labelCompare must give the same answers.
TEST(RpmCompareEvrs, EpochsAreNumbersThenVersionThenRelease) {
  struct Case {
    Evr a, b;
    int expected;
  };
  const std::vector<Case> cases = {
      {{"10", "1", "1"}, {"9", "1", "1"}, 1},
      {{"", "1", "1"}, {"0", "1", "1"}, 0},
      {{"010", "1", "1"}, {"10", "1", "1"}, 0},
      {{"18446744073709551617", "1", "1"}, {"18446744073709551616", "1", "1"}, 1},
      {{"1", "1.0", "1"}, {"0", "2.0", "9"}, 1},
      {{"0", "1.1", "1"}, {"0", "1.0", "9"}, 1},
      {{"0", "1.0", "2.el8"}, {"0", "1.0", "10.el8"}, -1},
      {{"0", "1.0", "1"}, {"0", "1.0", "1"}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_evrs(c.a, c.b), c.expected) << c.a.epoch << ":" << c.a.version;
    EXPECT_EQ(compare_evrs(c.b, c.a), -c.expected) << c.b.epoch << ":" << c.b.version;
    EXPECT_EQ(labelCompare(c.a, c.b), c.expected);
  }
  // ADD_FAILURE is reached only if nothing is thrown. An exception of any other type escapes the
  // catch and fails the test as well.
  try {
    compare_evrs({"a", "1", "1"}, {"1", "1", "1"});
    ADD_FAILURE() << "a letter epoch compared";
  } catch (const RpmError& e) {
    EXPECT_STREQ(e.what(), "Could not compare a to 1");
  }
}

// The name may contain dashes, because release and version are taken from the last two dashes. The
// epoch defaults to "0" when absent or empty, and a colon counts as an epoch mark only when digits
// precede it. The architecture is what follows the last dot, and only when arch_included is set;
// otherwise it is nullopt. In "foo-1.0-1.el8+2.noarch" the "+2" does not appear in the release.
TEST(RpmParsePackage, SplitsNameEpochVersionReleaseArch) {
  struct Case {
    const char* text;
    bool arch_included;
    ParsedPackage expected;
  };
  const std::vector<Case> cases = {
      {"gcc-4.4.7-16.el6.x86_64", true, {"gcc", {"0", "4.4.7", "16.el6"}, "x86_64"}},
      {"openssl-libs-1.1.1k-7.el8_6.x86_64",
       true,
       {"openssl-libs", {"0", "1.1.1k", "7.el8_6"}, "x86_64"}},
      {"bind-32:9.11.4-26.P2.el7.x86_64", true, {"bind", {"32", "9.11.4", "26.P2.el7"}, "x86_64"}},
      {"foo-1.0-1.el8+2.noarch", true, {"foo", {"0", "1.0", "1.el8"}, "noarch"}},
      {"my-long-name-2.3-4.fc39.noarch", true, {"my-long-name", {"0", "2.3", "4.fc39"}, "noarch"}},
      {"foo-1.0-~rc1.el8.noarch", true, {"foo", {"0", "1.0", "~rc1.el8"}, "noarch"}},
      {"foo-:1.0-1.noarch", true, {"foo", {"0", "1.0", "1"}, "noarch"}},
      // A colon that is not behind digits belongs to the version.
      {"foo-a:1.0-1.noarch", true, {"foo", {"0", "a:1.0", "1"}, "noarch"}},
      {"kernel-0:5.14.0-70.el9", false, {"kernel", {"0", "5.14.0", "70.el9"}, std::nullopt}},
      {"bash-5.1-2", false, {"bash", {"0", "5.1", "2"}, std::nullopt}},
  };
  // Relies on equality of ParsedPackage; the streamed text names the failing input.
  for (const auto& c : cases)
    EXPECT_EQ(parse_package(c.text, c.arch_included), c.expected) << c.text;
}

TEST(RpmParsePackage, FailuresCarryTheirMessages) {
  struct Case {
    const char* text;
    bool arch_included;
    const char* message;
  };
  // Without a dot to split off, arch_included yields this message. The other messages quote the
  // text after the architecture is cut off, so "gcc.x86_64" is reported as "gcc". A leading blank
  // is kept, which is why one message shows two spaces.
  const char* no_arch =
      "Could not parse an architecture. Did you mean to set the arch_included flag to False?";
  const std::vector<Case> cases = {
      {"gcc", true, no_arch},
      {"", true, no_arch},
      {"", false, "Could not parse package string: "},
      {"gcc.x86_64", true, "Could not parse package string: gcc"},
      {"nodash-1.0.x86_64", true, "Could not parse package string: nodash-1.0"},
      {" gcc-1-1.x86_64", true, "Could not parse package string:  gcc-1-1"},
      {"gcc-1-.x86_64", true, "Could not parse package string: gcc-1-"},
  };
  // Each failing input must throw RpmError carrying exactly the listed message.
  for (const auto& c : cases) {
    try {
      parse_package(c.text, c.arch_included);
      ADD_FAILURE() << "'" << c.text << "' parsed";
    } catch (const RpmError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.text;
    }
  }
}

// Only epoch, version and release count, so "aaa" and "zzz" with the same EVR and different arches
// compare equal. Epoch 32 outranks an absent epoch whatever the versions are. Since arch_included
// defaults to true, texts without an architecture throw.
TEST(RpmComparePackages, ComparesEvrsOnly) {
  EXPECT_EQ(compare_packages("gcc-4.4.7-17.el6.x86_64", "gcc-4.4.7-16.el6.x86_64"), 1);
  EXPECT_EQ(compare_packages("aaa-1-1.x86_64", "zzz-2-1.noarch"), -1);
  EXPECT_EQ(compare_packages("aaa-1-1.x86_64", "zzz-1-1.noarch"), 0);
  EXPECT_EQ(compare_packages("bind-32:9.11.4-26.el7.x86_64", "bind-9.12-1.el7.x86_64"), 1);
  EXPECT_EQ(compare_packages("bash-5.1-2", "bash-5.1-10", false), -1);
  EXPECT_THROW(compare_packages("bash-5.1-2", "bash-5.1-10"), RpmError);
}

TEST(DebCompareVersions, Orders) {
  // Surrounding blanks are ignored, and a missing revision equals "-0". Epochs are numbers that
  // outrank the rest, up to 2147483647. "~" sorts first, then the end of a part, then letters,
  // then other marks. Digits compare as numbers of any length. The revision begins after the last
  // "-": "1.0-2-3" against "1.0-3" compares upstream "1.0-2" with "1.0", and the "-" sorts above
  // the end, so the answer is 1.
  expect_ordered(
      {
          {"1.0", "1.0", 0},
          {"1.0", "1.0-0", 0},
          {" 1.0 ", "1.0", 0},
          {"2.35-0ubuntu3.1", "2.35-0ubuntu3", 1},
          {"1:1.2.11.dfsg-2ubuntu9.2", "1:1.2.11.dfsg-2ubuntu9", 1},
          // Epochs are numbers and outrank the rest.
          {"1:1.0", "2.0", 1},
          {"0:1.0", "1.0", 0},
          {"10:1", "9:1", 1},
          {"01:1", "1:1", 0},
          {"2147483647:1", "1:1", 1},
          // Tilde before everything, even the end; in upstream part and revision alike.
          {"1.0~rc1", "1.0", -1},
          {"1.0~", "1.0", -1},
          {"1.0~~", "1.0~", -1},
          {"1.0~rc1~1", "1.0~rc1", -1},
          {"1.0~rc2", "1.0~rc1", 1},
          {"1.0-~1", "1.0-0", -1},
          {"1.0-1~", "1.0-1", -1},
          {"1~", "1-0", -1},
          // Letters before other marks; other marks after the end.
          {"1.0", "1.0+", -1},
          {"1.0+dfsg", "1.0", 1},
          {"1.0a", "1.0+", -1},
          {"1.0.1", "1.0a", 1},
          {"1a", "1", 1},
          {"1.0A", "1.0a", -1},
          // Leading zeros and long digit runs.
          {"1.01", "1.1", 0},
          {"001", "1", 0},
          {"1.18446744073709551616", "1.18446744073709551615", 1},
          {"100000000000000000000000", "99999999999999999999999", 1},
          // ":" after an epoch and "-" before a revision belong to the upstream part.
          {"1:2:3", "1:2:4", -1},
          {"1.0-2-3", "1.0-2-4", -1},
          {"1.0-2-3", "1.0-3", 1},
      },
      [](std::string_view a, std::string_view b) { return compare_deb_versions(a, b); });
}

// Each bad text is tried as the second argument, where the reason must appear in the message. It
// is also tried as the first argument, which must throw too. "1.0-a:b" fails on its epoch because
// the part before the first ":" is "1.0-a". 2147483648 is one past the largest epoch accepted.
TEST(DebCompareVersions, InvalidVersionsFailWithTheReason) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"", "version is empty"},
      {"   ", "version is empty"},
      {"1 0", "embedded blanks"},
      {":1.0", "epoch is empty"},
      {"a:1.0", "epoch is not a number"},
      {"1.0-a:b", "epoch is not a number"},
      {"2147483648:1", "epoch is too big"},
      {"1.0-", "revision is empty"},
      {"-1", "upstream version is empty"},
      {"1:", "upstream version is empty"},
      {"abc", "does not start with a digit"},
      {"1:~1", "does not start with a digit"},
      {"1.0_1", "invalid character '_' in upstream version"},
      {"1.0-1_2", "invalid character '_' in revision"},
      {"1:1.0-1:2", "invalid character ':' in revision"},
  };
  for (const auto& c : cases) {
    try {
      compare_deb_versions("1.0", c.text);
      ADD_FAILURE() << "'" << c.text << "' compared";
    } catch (const DebVersionError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.reason)) << "'" << c.text << "'";
    }
    EXPECT_THROW(compare_deb_versions(c.text, "1.0"), DebVersionError) << c.text;
  }
}

// ---- Platform choice, missing-patch decision ------------------------------------------------

linux_patch installed(const char* name, const char* version) {
  // Installed entries carry no patch id; offered rows carry one. Both share distribution and
  // architecture, so only name and version differ between cases.
  return linux_patch(std::nullopt, name, version, "jammy", "amd64");
}
linux_patch offered(const char* id, const char* name, const char* version) {
  return linux_patch(id, name, version, "jammy", "amd64");
}

// check sets the platform and then runs check_version. The same home serves every call in a test,
// so logs accumulate across calls.
class VersionDecision : public ::testing::Test {
 protected:
  std::vector<std::int64_t> check(const char* platform, std::vector<linux_patch> have,
                                  std::vector<linux_patch> rows) {
    home.agent().set_osplatform(platform);
    return check_version(home.agent(), have, rows);
  }
  TempHome home;
};

// Debian platforms use the Debian rules. RPM platforms compare the whole text as one RPM version,
// so "1:1.0" against "2.0" meets "1" against "2" first and gives -1. unix_fedora, mac and windows
// give nullopt. An invalid Debian text throws DebVersionError, and an absent required version on
// an RPM platform throws RpmError naming "None".
TEST_F(VersionDecision, VersionCompareByPlatform) {
  struct Case {
    const char* platform;
    const char* required;
    const char* have;
    std::optional<int> expected;
  };
  const std::vector<Case> cases = {
      {"unix_ubuntu", "1:1.0", "2.0", 1},  // epochs count
      {"unix_zorin", "1.0~rc1", "1.0", -1},
      {"unix_centos", "1:1.0", "2.0", -1},  // whole texts: "1" against "2" first
      {"unix_open_suse", "1.0^", "1.0", 1},
      {"unix_alma_linux", "1.0-10", "1.0-9", 1},
      {"unix_fedora", "2", "1", std::nullopt},
      {"mac", "2", "1", std::nullopt},
      {"windows", "2", "1", std::nullopt},
  };
  for (const auto& c : cases) {
    home.agent().set_osplatform(c.platform);
    EXPECT_EQ(version_compare(home.agent(), c.required, c.have), c.expected) << c.platform;
  }
  home.agent().set_osplatform("unix_debian");
  EXPECT_THROW(version_compare(home.agent(), "x1", "1"), DebVersionError);
  home.agent().set_osplatform("unix_red_hat");
  try {
    version_compare(home.agent(), std::nullopt, "1.0");
    ADD_FAILURE() << "an absent version compared";
  } catch (const RpmError& e) {
    EXPECT_STREQ(e.what(), "Could not compare None to 1.0");
  }
}

// Either list being nullopt yields no ids and no per-package log line, but the empty result is
// still logged.
TEST_F(VersionDecision, AbsentListGiveNothing) {
  home.agent().set_osplatform("unix_ubuntu");
  std::vector<linux_patch> rows = {offered("1", "a", "2.0")};
  EXPECT_THAT(check_version(home.agent(), std::nullopt, rows), IsEmpty());
  EXPECT_THAT(check_version(home.agent(), std::vector{installed("a", "1.0")}, std::nullopt),
              IsEmpty());
  EXPECT_THAT(home.log("patch.log"), Not(HasSubstr("Pkg Name:")));
  EXPECT_THAT(home.log("patch.log"), HasSubstr("missing package found : []"));
}

TEST_F(VersionDecision, ThreeNewerOffersReduceToTheNewestExceptOnZorin) {
  std::vector<linux_patch> have = {installed("zlib1g", "1:1.2.11.dfsg-2ubuntu9")};
  // Rows 11 to 13 are newer than the installed version, row 14 equals it, and row 15 has another
  // name. The Debian-family platforms listed keep only the newest, row 12 with "9.3"; unix_zorin
  // keeps all three in row order.
  std::vector<linux_patch> rows = {
      offered("11", "zlib1g", "1:1.2.11.dfsg-2ubuntu9.1"),
      offered("12", "zlib1g", "1:1.2.11.dfsg-2ubuntu9.3"),
      offered("13", "zlib1g", "1:1.2.11.dfsg-2ubuntu9.2"),
      offered("14", "zlib1g", "1:1.2.11.dfsg-2ubuntu9"),  // the installed one: not missing
      offered("15", "zlib1g-dev", "9:9"),                 // another name
  };
  for (const char* platform : {"unix_ubuntu", "unix_debian", "unix_pardus", "unix_mint"})
    EXPECT_EQ(check(platform, have, rows), (std::vector<std::int64_t>{12})) << platform;
  EXPECT_EQ(check("unix_zorin", have, rows), (std::vector<std::int64_t>{11, 12, 13}));

  // The log holds all five calls. These lines record the comparison, the missing list before
  // reduction, and the reduction that picked row 12.
  std::string log = home.log("patch.log");
  EXPECT_THAT(log, HasSubstr("Pkg Name:zlib1g Installed Version :1:1.2.11.dfsg-2ubuntu9 "
                             "Availble Version 1:1.2.11.dfsg-2ubuntu9.3"));
  EXPECT_THAT(log, HasSubstr("missing package : zlib1g installed version 1:1.2.11.dfsg-2ubuntu9 "
                             "update version 1:1.2.11.dfsg-2ubuntu9.3."));
  EXPECT_THAT(log, HasSubstr("missing package found : [11, 12, 13]"));
  EXPECT_THAT(log, HasSubstr(" Processing packages for latest version"));
  EXPECT_THAT(log, HasSubstr("Package zlib1g latest version 1:1.2.11.dfsg-2ubuntu9.3 "));
  EXPECT_THAT(log, HasSubstr(" [12] Completed package processing"));
}

// Unreduced, ids follow the installed list order, b then a, with each name's rows in file order:
// 2, 3, 1, 4. Reduced, one id remains per name, sorted by name. Rows 1 and 4 for "a" tie on
// version, so the earlier row 1 is kept, and "b" keeps 2 for version 3.0.
TEST_F(VersionDecision, ResultOrderIsInstalledThenFileOrderOrByNameAfterReduction) {
  std::vector<linux_patch> have = {installed("b", "1.0"), installed("a", "1.0")};
  std::vector<linux_patch> rows = {
      offered("1", "a", "2.0"), offered("2", "b", "3.0"), offered("3", "b", "2.0"),
      offered("4", "a", "2.0"),  // same version as row 1: the earlier row wins
  };
  EXPECT_EQ(check("unix_zorin", have, rows), (std::vector<std::int64_t>{2, 3, 1, 4}));
  EXPECT_EQ(check("unix_ubuntu", have, rows), (std::vector<std::int64_t>{1, 2}));
  // The Red Hat family is not reduced either.
  EXPECT_EQ(check("unix_rocky_linux", have, rows), (std::vector<std::int64_t>{2, 3, 1, 4}));
}

// On Red Hat, the installed "3.0.7~rc1" sorts below the offered "3.0.7", so row 7 is missing,
// while the installed final curl outranks the offered "~rc1". On SUSE, the trailing "." in the
// installed text is only a separator, so the versions are equal and nothing is missing.
TEST_F(VersionDecision, RpmPlatformsJudgePreReleasesAsOlder) {
  // A release candidate installed: the final release is missing; the reverse is not.
  std::vector<linux_patch> rows = {offered("7", "openssl", "3.0.7-1.el9"),
                                   offered("8", "curl", "7.76.1~rc1-1.el9")};
  EXPECT_EQ(
      check("unix_red_hat",
            {installed("openssl", "3.0.7~rc1-1.el9"), installed("curl", "7.76.1-1.el9")}, rows),
      (std::vector<std::int64_t>{7}));
  EXPECT_THAT(check("unix_suse", {installed("openssl", "3.0.7-1.el9.")}, rows), IsEmpty());
}

// Row "oops" throws for x; id 5, collected before it, is kept, and row 9 is not reached. Patch id
// "abc" fails y's only row. Package z is still processed and gives 7, so one failing package does
// not stop the others.
TEST_F(VersionDecision, AFailingPackageIsLoggedAndTheWalkGoesOn) {
  std::vector<linux_patch> have = {installed("x", "1.0"), installed("y", "1.0"),
                                   installed("z", "1.0")};
  std::vector<linux_patch> rows = {
      offered("5", "x", "2.0"),   offered("6", "x", "oops"), offered("9", "x", "3.0"),
      offered("abc", "y", "2.0"), offered("7", "z", "2.0"),
  };
  EXPECT_EQ(check("unix_zorin", have, rows), (std::vector<std::int64_t>{5, 7}));
  std::string errors = home.log("error.log");
  EXPECT_THAT(errors, HasSubstr("Error while checking version as : invalid version 'oops': "
                                "upstream version does not start with a digit package : 'x'"));
  EXPECT_THAT(errors, HasSubstr("Error while checking version as : patch id 'abc' is not a "
                                "whole number package : 'y'"));
}

// With no ordering for the platform, each installed name that matches a row logs its own error and
// contributes nothing.
TEST_F(VersionDecision, APlatformWithoutOrderingFailsEachMatchedPackage) {
  EXPECT_THAT(check("unix_fedora", {installed("a", "1"), installed("b", "1")},
                    {offered("1", "a", "2"), offered("2", "b", "2")}),
              IsEmpty());
  std::string errors = home.log("error.log");
  EXPECT_THAT(errors, HasSubstr("no version ordering for platform unix_fedora package : 'a'"));
  EXPECT_THAT(errors, HasSubstr("package : 'b'"));
}

// On Debian, "1.0", "1.0-0" and "0:1.0" are equal and "1.0~" is lower, so the earliest of the
// equal rows, id "1", wins. The added "1.0+1" outranks them all and gives "5". An empty list
// throws std::invalid_argument.
TEST_F(VersionDecision, LatestVersionKeepsTheEarliestOfEqualVersions) {
  home.agent().set_osplatform("unix_debian");
  std::vector<linux_patch> rows = {offered("1", "p", "1.0"), offered("2", "p", "1.0-0"),
                                   offered("3", "p", "0:1.0"), offered("4", "p", "1.0~")};
  EXPECT_EQ(get_latest_version(home.agent(), rows).patchid(), "1");
  rows.push_back(offered("5", "p", "1.0+1"));
  EXPECT_EQ(get_latest_version(home.agent(), rows).patchid(), "5");
  EXPECT_THROW(get_latest_version(home.agent(), {}), std::invalid_argument);
}

// ---- packageInfo.csv ------------------------------------------------------------------------

TEST(PackageCsv, ReadsRecordsSkippingHeaderAndShortRows) {
  TempHome home;
  // The header is skipped, CRLF ends rows, quoted cells may hold commas, and a doubled quote reads
  // as one quote. Cells beyond five are dropped. A row with fewer than five cells is logged and
  // skipped.
  write_file(home.file("packageInfo.csv"),
             "patchId,name,version,distribution,arch\r\n"
             "101,zlib1g,1:1.2.11.dfsg-2ubuntu9.2,jammy-updates,amd64\r\n"
             "102,\"libfoo, extra\",\"2.0\",jammy,all,ignored,cells\r\n"
             "103,short,1.0,jammy\r\n"
             "104,bar,3.0,jammy,\"amd\"\"64\"\r\n");
  std::vector<linux_patch> expected = {
      linux_patch("101", "zlib1g", "1:1.2.11.dfsg-2ubuntu9.2", "jammy-updates", "amd64"),
      linux_patch("102", "libfoo, extra", "2.0", "jammy", "all"),
      linux_patch("104", "bar", "3.0", "jammy", "amd\"64"),
  };
  EXPECT_EQ(get_package_info(home.agent()), expected);
  EXPECT_THAT(home.log("error.log"),
              HasSubstr("Error while processing row as : row has 4 cells, five needed row data "
                        ": '103,short,1.0,jammy'"));
}

// The scan reads only the rows of installed names: the same rows in file order, the same
// decision, and a short row is still told of.
TEST(PackageCsv, ReadForTheInstalledKeepsTheirRowsInFileOrder) {
  TempHome home;
  // The filtered read keeps only rows whose name exactly equals an installed name. "foo-extra",
  // the row named "8" and the unnamed installed entry match nothing. Zorin keeps every newer row:
  // foo 1.0 gives 2 and 5, bar 2.0 gives 7, and row 1 equals the installed bar.
  home.agent().set_osplatform("unix_zorin");  // every newer row counts, so order shows
  write_file(home.file("packageInfo.csv"),
             "patchId,name,version,distribution,arch\n"
             "1,bar,2.0,jammy,amd64\n"
             "2,foo,1.1,jammy,amd64\n"
             "3,foo-extra,9.0,jammy,amd64\n"
             "4,other,1.0,jammy,amd64\n"
             "5,foo,1.2,jammy,amd64\n"
             "6,short,1.0,jammy\n"
             "7,bar,2.1,jammy,amd64,more\n"
             "foo,8,9.0,jammy,amd64\n");
  const std::vector<linux_patch> installed = {
      linux_patch(std::nullopt, "foo", "1.0", "jammy", "amd64"),
      linux_patch(std::nullopt, "bar", "2.0", "jammy", "amd64"),
      linux_patch(std::nullopt, std::nullopt, "1.0", "jammy", "amd64"),
  };
  const std::vector<linux_patch> expected = {
      linux_patch("1", "bar", "2.0", "jammy", "amd64"),
      linux_patch("2", "foo", "1.1", "jammy", "amd64"),
      linux_patch("5", "foo", "1.2", "jammy", "amd64"),
      linux_patch("7", "bar", "2.1", "jammy", "amd64"),
  };
  const auto rows = get_package_info(home.agent(), installed);
  EXPECT_EQ(rows, expected);
  EXPECT_THAT(home.log("error.log"), HasSubstr("row data : '6,short,1.0,jammy'"));
  EXPECT_EQ(check_version(home.agent(), installed, rows),
            check_version(home.agent(), installed, get_package_info(home.agent())));
  EXPECT_EQ(check_version(home.agent(), installed, rows), (std::vector<std::int64_t>{2, 5, 7}));
}

// The file is read a block at a time: rows, quoted line breaks, doubled quotes and "\r\n" that
// straddle a block end must read as they do from the whole text at once.
TEST(PackageCsv, FileReadsLikeTheWholeTextWhereverBlocksEnd) {
  // The rows contain a quoted line break, doubled quotes, text after a closing quote, a lone "\r"
  // row end, and a CRLF inside quotes.
  const std::string rows =
      "7,plain,1.0-1,jammy,amd64\r\n"
      "8,\"quoted, comma\",\"2.0\"\"x\",\"two\nlines\",all\n"
      "9,\"after\"close,3:4.5~rc1,\"\",\"\"\"\"\r"
      "10,crlf-in-quotes,\"5\r\n6\",x,y\r\n";
  // Each pass lengthens the first row by one byte and shifts every later byte by one. Across the
  // full length of the rows pattern, each of its bytes therefore lands at any given offset once.
  // The text is then filled past 65736 bytes.
  for (size_t pad = 0; pad <= rows.size(); ++pad) {
    SCOPED_TRACE(pad);
    std::string text = "patchId,name,version,distribution,arch\n";
    text += "1," + std::string(pad, 'p') + ",1,d,a\n";
    while (text.size() < (size_t{1} << 16) + 200) text += rows;
    TempHome home;
    write_file(home.file("packageInfo.csv"), text);
    std::vector<linux_patch> expected;
    // The expected rows come from parsing the whole text at once, skipping the header, and assume
    // each parsed row has five cells.
    auto cells = parse_csv(text);
    for (size_t r = 1; r < cells.size(); ++r)
      expected.emplace_back(cells[r][0], cells[r][1], cells[r][2], cells[r][3], cells[r][4]);
    ASSERT_EQ(get_package_info(home.agent()), expected);
    // A "\r\n" torn apart would read as an extra blank row, logged as too short.
    ASSERT_THAT(home.log("error.log"), Not(HasSubstr("Error while processing row")));
  }
}

// The first row is 200000 bytes long. The last quote is never closed, so that cell runs to the end
// of the file and keeps its line break.
TEST(PackageCsv, RowLongerThanABlockAndUnclosedQuoteAtTheEnd) {
  TempHome home;
  const std::string long_name(200000, 'n');
  write_file(home.file("packageInfo.csv"),
             "1," + long_name + ",1.0,d,a\n2,b,2.0,d,\"open\nto the end");
  std::vector<linux_patch> expected = {linux_patch("1", long_name, "1.0", "d", "a"),
                                       linux_patch("2", "b", "2.0", "d", "open\nto the end")};
  EXPECT_EQ(get_package_info(home.agent()), expected);
}

// A missing file yields an empty list and a patch.log line rather than an exception.
TEST(PackageCsv, MissingFileGivesNothing) {
  TempHome home;
  EXPECT_THAT(get_package_info(home.agent()), IsEmpty());
  EXPECT_THAT(home.log("patch.log"), HasSubstr("packageInfo.csv file not exist."));
}

TEST(PackageCsv, WriteReplacesTheFileWithTheBytesAsSent) {
  TempHome home;
  write_file(home.file("packageInfo.csv"), "old,old,old,old,old\nmore\n");
  // The explicit length keeps the NUL byte; a plain literal would stop at it.
  std::string bytes = "patchId,name\r\n1,a,";
  bytes += std::string("\xff\0", 2);
  bytes += ",d,e\n";
  ASSERT_TRUE(write_package_info(home.agent(), bytes));
  EXPECT_EQ(read_file(home.file("packageInfo.csv")), bytes);
  // Nothing but the file itself is left beside it.
  int others = 0;
  // Counts every entry whose name contains "packageInfo", so a temporary or backup copy left
  // behind would raise the count above one.
  for (const auto& entry : std::filesystem::directory_iterator(home.path()))
    others += entry.path().filename().string().find("packageInfo") != std::string::npos;
  EXPECT_EQ(others, 1);
}

TEST(PackageCsv, WriteFailureIsLogged) {
  TempHome home;
  // Points the agent home at a folder that does not exist, so the write fails, returns false and
  // logs the error.
  home.agent().set_agenthome(home.path() + "missing/folder/");
  EXPECT_FALSE(write_package_info(home.agent(), "x"));
  EXPECT_THAT(home.log("error.log"), HasSubstr("Error while writing package info file as : "));
}

}  // namespace
}  // namespace agent::patchService
