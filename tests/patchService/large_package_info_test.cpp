// A package list larger than any API answer may be: it streams to disk beside packageInfo.csv,
// arrives byte for byte and is scanned; a list that would fill the disk stops first and leaves
// the earlier list in place.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/rest_client.hpp"
#include "patchService/patch_service.hpp"
#include "support/connect.hpp"
#include "support/fake_server.hpp"
#include "support/small_fs.hpp"
#include "support/test_env.hpp"

namespace agent::patchService {
namespace {

namespace fs = std::filesystem;
using agent::testing::FakeServer;
using agent::testing::FakeTime;
using agent::testing::read_file;
using agent::testing::Reply;
using agent::testing::SmallTmpfs;
using agent::testing::TempHome;
using agent::testing::write_file;
using ::testing::HasSubstr;

constexpr char kLargeListRoute[] = "/api/agent/linux/download/latestPackageInfo/57";

// rows lines of the list after its header, each about 70 bytes; row i is "pkg-i" at 1.0.i.
std::string package_list(int rows) {
  std::string csv = "patchId,name,version,distribution,arch\n";
  csv.reserve(static_cast<size_t>(rows) * 72);
  for (int i = 1; i <= rows; ++i)
    csv += std::to_string(i) + ",pkg-" + std::to_string(i) + ",1.0." + std::to_string(i) +
           "-0ubuntu0.22.04.1+esm1,jammy-updates,amd64\n";
  return csv;
}

std::vector<std::string> leftovers(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename();
    if (name.rfind(".packageInfo.csv.", 0) == 0) names.push_back(name);
  }
  return names;
}

class LargePackageInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    agent::testing::connect_agent(home.agent(), server);
    home.agent().set_token("Bearer held-token");
    home.agent().set_osplatform("unix_ubuntu");
  }
  void TearDown() override { foundation::rest_client::set_timeouts({}); }

  TempHome home;
  FakeTime time;
  FakeServer server;
};

TEST_F(LargePackageInfo, ListAboveTheAnswerBoundIsStoredWholeAndScanned) {
  const std::string csv = package_list(260000);
  ASSERT_GT(csv.size(), 17u << 20) << "above the bound of an API answer";
  server.on("GET", kLargeListRoute, Reply::file(csv, "packageInfo.csv"));

  ASSERT_TRUE(get_latest_package_info(home.agent())) << home.log("error.log");
  EXPECT_TRUE(read_file(home.file("packageInfo.csv")) == csv) << "not byte for byte";
  EXPECT_TRUE(leftovers(home.path()).empty());

  // Older than the list, as new as it, and not in it at all.
  const std::vector<linux_patch> installed = {
      linux_patch(std::nullopt, "pkg-7", "1.0.6-0ubuntu0.22.04.1+esm1", "jammy", "amd64"),
      linux_patch(std::nullopt, "pkg-259999", "1.0.259999-0ubuntu0.22.04.1+esm1", "jammy",
                  "amd64"),
      linux_patch(std::nullopt, "other", "1.0", "jammy", "amd64")};
  EXPECT_EQ(check_version(home.agent(), installed, get_package_info(home.agent())),
            (std::vector<std::int64_t>{7}));
}

TEST_F(LargePackageInfo, ListThatWouldFillTheDiskStopsAndTheEarlierOneStays) {
  const std::string small = home.path() + "small";
  SmallTmpfs tmpfs(small, 8u << 20);
  if (!tmpfs.why().empty()) GTEST_SKIP() << tmpfs.why();
  home.agent().set_agenthome(small + "/");
  write_file(small + "/packageInfo.csv", "earlier list\n");
  // 7.5 MB of 8 MiB would leave less than a tenth free.
  server.on("GET", kLargeListRoute, Reply::file(package_list(110000), "packageInfo.csv"));

  EXPECT_FALSE(get_latest_package_info(home.agent()));
  EXPECT_EQ(read_file(small + "/packageInfo.csv"), "earlier list\n");
  EXPECT_TRUE(leftovers(small).empty());
  EXPECT_THAT(home.log("error.log"), HasSubstr("of its space free"));
  EXPECT_EQ(server.count("GET", kLargeListRoute), 1u) << "a full disk is not tried again";
}

}  // namespace
}  // namespace agent::patchService
