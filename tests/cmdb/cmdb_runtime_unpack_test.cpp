// The runtime archive goes through the same bounded reader as downloads: a bomb on a small file
// system fails, keeps the old runtime and leaves no half-unpacked folder; links stay inside.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "cmdb/cmdb_runtime.hpp"
#include "foundation/clock.hpp"
#include "foundation/loggers.hpp"
#include "support/small_fs.hpp"
#include "support/test_env.hpp"

namespace agent::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// directory_iterator gives no fixed order, so the names are sorted to make comparisons like {"go"}
// stable.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CmdbRuntimeUnpack, ABombFailsAndKeepsTheOldRuntime) {
  TempHome home;
  const std::string store = home.path() + "store";
  // A 64 MiB tmpfs (64 << 20 bytes); why() is non-empty when it can't be mounted, and the test
  // then skips.
  SmallTmpfs small(store, 64ull << 20);
  if (!small.why().empty()) GTEST_SKIP() << small.why();
  write_file(store + "/go/bin/go", "#!/bin/sh\necho old\n", 0755);

  const std::string archive = home.path() + "go.tar.gz";
  // The archive claims 1 GiB (1 << 30 bytes) of zeros, sixteen times the file system's size.
  write_zero_bomb(archive, "go/pkg/zeros", 1ull << 30);
  FreeSpaceWatch watch(store);
  EXPECT_FALSE(cmdb::runtime::unpack_runtime(archive, store, foundation::loggers::cmdb()));
  const auto seen = watch.stop();
  std::cout << "[ figures  ] runtime bomb: least free " << seen.least_free << " of " << seen.total
            << " bytes (" << 100.0 * seen.least_share() << " %)\n";
  // 64 KiB (64 << 10) of slack: on a 64 MiB total, the least free space seen must be at least
  // about 6.4 MiB minus that slack. This matches the logged 10 % limit.
  EXPECT_GE(seen.least_free + (64u << 10), seen.total / 10);
  EXPECT_EQ(read_file(store + "/go/bin/go"), "#!/bin/sh\necho old\n");
  EXPECT_EQ(names_in(store), std::vector<std::string>{"go"}) << "no unpack folder is left";
  EXPECT_THAT(home.log("cmdb.log"), HasSubstr("less than 10 % of its space free"));
}

TEST(CmdbRuntimeUnpack, ALinkLeavingTheStoreIsNotWritten) {
  TempHome home;
  const std::string store = home.path() + "store";
  const std::string tree = home.path() + "tree";
  write_file(tree + "/go/bin/go", "#!/bin/sh\necho new\n", 0755);
  write_file(home.path() + "secret", "s");
  // From store/go/bin, three levels up leaves the store and reaches `secret` in home.
  fs::create_symlink("../../../secret", tree + "/go/bin/escape");
  fs::create_directories(store);
  const std::string archive = home.path() + "go.tar.gz";
  ASSERT_EQ(std::system(("tar -czf " + archive + " -C " + tree + " go").c_str()), 0);
  EXPECT_TRUE(cmdb::runtime::unpack_runtime(archive, store, foundation::loggers::cmdb()));
  EXPECT_EQ(read_file(store + "/go/bin/go"), "#!/bin/sh\necho new\n");
  // symlink_status checks for the link itself, so even a dangling link left behind would fail this
  // check.
  EXPECT_FALSE(fs::exists(fs::symlink_status(store + "/go/bin/escape")));
  EXPECT_THAT(home.log("cmdb.log"), HasSubstr("points outside; not written"));
}

// The deep-link archive that held the agent as a download holds no start-up as the runtime: it
// is refused by its bounds, or ended by a stop request, and the old runtime stays.
TEST(CmdbRuntimeUnpack, AHostileArchiveOrAStopFailsAndKeepsTheOldRuntime) {
  // Clears the stop request when the test ends, so a request made here can't outlive the test.
  struct ClearStop {
    ~ClearStop() { foundation::clear_stop_request(); }
  } clear;
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop requested" : "deep links");
    TempHome home;
    const std::string store = home.path() + "store";
    write_file(store + "/go/bin/go", "#!/bin/sh\necho old\n", 0755);
    const std::string archive = home.path() + "go.tar.gz";
    write_deep_link_archive(archive, 41, 1000, stop ? 10 : 8000, true, "go/");
    // The stop is requested before unpacking starts, so the call must fail on it.
    if (stop) foundation::request_stop();
    EXPECT_FALSE(cmdb::runtime::unpack_runtime(archive, store, foundation::loggers::cmdb()));
    foundation::clear_stop_request();
    EXPECT_EQ(read_file(store + "/go/bin/go"), "#!/bin/sh\necho old\n");
    EXPECT_EQ(names_in(store), std::vector<std::string>{"go"}) << "no unpack folder is left";
    EXPECT_THAT(home.log("cmdb.log"), HasSubstr(stop ? "unpacking stopped by a stop request"
                                                     : "has a target of 40000 bytes"));
  }
}

}  // namespace
}  // namespace agent::testing
