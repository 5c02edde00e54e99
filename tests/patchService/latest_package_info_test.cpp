/*
 * Fetches the package list for an Ubuntu agent from the fake server and checks three things: the
 * answer lands unchanged in packageInfo.csv, the held token is sent, and check_version finds the
 * listed patch newer than an installed one. A failed answer must keep the earlier file and log the
 * error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "foundation/rest_client.hpp"
#include "patchService/patch_service.hpp"
#include "support/connect.hpp"
#include "support/fake_server.hpp"
#include "support/test_env.hpp"

namespace agent::patchService {
namespace {

using agent::testing::FakeServer;
using agent::testing::FakeTime;
using agent::testing::read_file;
using agent::testing::Reply;
using agent::testing::TempHome;
using agent::testing::write_file;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// This is the only route the fake server answers in these tests, so any other request
// get_latest_package_info makes would go unanswered.
constexpr char kPackageInfoRoute[] = "/api/agent/linux/download/latestPackageInfo/57";

class LatestPackageInfo : public ::testing::Test {
 protected:
  // Every test starts connected with a token and the Ubuntu platform, and the Authorization header
  // checked below must equal the token set here.
  void SetUp() override {
    auto& ctx = home.agent();
    agent::testing::connect_agent(ctx, server);
    ctx.set_token("Bearer held-token");
    ctx.set_osplatform("unix_ubuntu");
  }
  // Puts the REST client's timeouts back to their defaults after each test, so a setting cannot
  // outlive the fixture.
  void TearDown() override { foundation::rest_client::set_timeouts({}); }

  TempHome home;
  FakeTime time;
  FakeServer server;
};

TEST_F(LatestPackageInfo, StoresTheAnswerAndReadsItBack) {
  const std::string csv =
      "patchId,name,version,distribution,arch\n"
      "7,zlib1g,1:1.2.11.dfsg-2ubuntu9.2,jammy-updates,amd64\n";
  server.on("GET", kPackageInfoRoute, Reply::file(csv, "packageInfo.csv"));

  ASSERT_TRUE(get_latest_package_info(home.agent()));
  EXPECT_EQ(read_file(home.file("packageInfo.csv")), csv);
  EXPECT_THAT(home.log("api.log"), HasSubstr("Sent latestPackageInfo data to server"));
  auto requests = server.requests("GET", kPackageInfoRoute);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer held-token");

  // The installed revision 2ubuntu9 sorts before the listed 2ubuntu9.2, so check_version returns
  // patch 7.
  auto have =
      std::vector{linux_patch(std::nullopt, "zlib1g", "1:1.2.11.dfsg-2ubuntu9", "jammy", "amd64")};
  EXPECT_EQ(check_version(home.agent(), have, get_package_info(home.agent())),
            (std::vector<std::int64_t>{7}));
}

TEST_F(LatestPackageInfo, WithoutASuccessfulAnswerTheOldFileStays) {
  // A stale list is written first, so the test can show that a 500 answer neither truncates nor
  // replaces it.
  write_file(home.file("packageInfo.csv"), "old list\n");
  server.on("GET", kPackageInfoRoute, Reply::text(500, "broken"));

  EXPECT_FALSE(get_latest_package_info(home.agent()));
  EXPECT_EQ(read_file(home.file("packageInfo.csv")), "old list\n");
  EXPECT_THAT(home.log("error.log"),
              HasSubstr("Error while sending latestPackageInfo data to main server as : "));
}

}  // namespace
}  // namespace agent::patchService
