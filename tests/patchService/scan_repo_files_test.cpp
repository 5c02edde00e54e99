// The server's repository file: the address put in place of the placeholder, the folder by
// platform, and what stays when the download or the write fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "foundation/rest_client.hpp"
#include "patchService/repo_files.hpp"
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
using ::testing::Not;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(RepoServerAddress, DropsTheApiSegmentAndThePortOnly) {
  struct Case {
    const char* server_url;
    const char* address;
  } cases[] = {
      {"https://10.0.0.5:8443/api", "https://10.0.0.5"},
      {"https://10.0.0.5/api", "https://10.0.0.5"},
      {"https://api.example.com/api", "https://api.example.com"},
      {"https://api.example.com:8443/api", "https://api.example.com"},
      {"https://mgmt.example.com/api/", "https://mgmt.example.com"},
      {"https://[fd00::5]:8443/api", "https://[fd00::5]"},
      {"https://[fd00::5]/api", "https://[fd00::5]"},
      {"http://host.example.com:80/zen/api", "http://host.example.com/zen"},
  };
  // The streamed server URL names the failing case, so one bad row does not hide which input
  // broke.
  for (const auto& c : cases) EXPECT_EQ(repo_server_address(c.server_url), c.address) << c.server_url;
}

// The fake server answers only this route, so get_server_repo_file must request exactly this path
// for any test below to receive a file.
constexpr char kRoute[] = "/api/agent/download/repofile/57";
// The placeholder appears in both baseurl and gpgkey, so a replacement that stops after the first
// match shows up in the expected text.
constexpr char kServerFile[] =
    "[server-zntv]\nname=Server\nbaseurl=enter_server_url_here/repo/el8/\n"
    "gpgkey=enter_server_url_here/repo/key\nenabled=1\n";

// Each test gets a fresh home, clock and fake server. SetUp connects the agent to that server and
// picks a yum platform by default.
class RepoFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& ctx = home.agent();
    agent::testing::connect_agent(ctx, server);
    ctx.set_token("Bearer held-token");
    ctx.set_osplatform("unix_centos");
    // Both folders exist before every test, so writing to the wrong one would succeed and the
    // tests can catch it.
    fs::create_directories(yum_dir());
    fs::create_directories(zypp_dir());
  }
  // Resets the shared client timeouts to defaults so values set during one test do not leak into
  // later tests in the same process.
  void TearDown() override { foundation::rest_client::set_timeouts({}); }
  std::string yum_dir() const { return home.root() + "etc/yum.repos.d/"; }
  std::string zypp_dir() const { return home.root() + "etc/zypp/repos.d/"; }
  // "https://127.0.0.1": the test server's address without its port.
  std::string address() const { return "https://127.0.0.1"; }

  TempHome home;
  FakeTime time;
  FakeServer server;
};

TEST_F(RepoFile, PlaceholderIsFilledInOnYumSystemsAndTheFileIsReadable) {
  server.on("GET", kRoute, Reply::file(kServerFile, "server-zntv.repo"));
  get_server_repo_file(home.agent());
  const std::string path = yum_dir() + "server-zntv.repo";
  EXPECT_EQ(read_file(path), "[server-zntv]\nname=Server\nbaseurl=" + address() +
                                 "/repo/el8/\ngpgkey=" + address() + "/repo/key\nenabled=1\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared: owner read-write, group and others read-only.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_THAT(home.log("api.log"), HasSubstr("Sent repo file request data to server response : 200"));
}

TEST_F(RepoFile, FileWithoutPlaceholderIsInstalledByteForByte) {
  // CRLF line ends and a trailing UTF-8 byte order mark, with no placeholder. The expected result
  // is identical bytes, so neither line ends nor encoding may be rewritten.
  const std::string bytes = "[x-zntv]\r\nbaseurl=https://mirror.example.com/\r\n\xef\xbb\xbf";
  server.on("GET", kRoute, Reply::file(bytes, "server-zntv.repo"));
  get_server_repo_file(home.agent());
  EXPECT_EQ(read_file(yum_dir() + "server-zntv.repo"), bytes);
}

TEST_F(RepoFile, SuseFamilyWritesTheZyppFolderOnly) {
  server.on("GET", kRoute, Reply::file(kServerFile, "server-zntv.repo"));
  for (const char* platform : {"unix_open_suse", "unix_suse"}) {
    // Removes the previous platform's file so each platform in the loop must write its own copy.
    fs::remove(zypp_dir() + "server-zntv.repo");
    home.agent().set_osplatform(platform);
    get_server_repo_file(home.agent());
    EXPECT_THAT(read_file(zypp_dir() + "server-zntv.repo"), HasSubstr(address() + "/repo/el8/"));
    EXPECT_FALSE(fs::exists(yum_dir() + "server-zntv.repo")) << platform;
  }
}

TEST_F(RepoFile, FailedDownloadKeepsTheEarlierFile) {
  write_file(yum_dir() + "server-zntv.repo", "earlier\n");
  server.on("GET", kRoute, Reply::text(503, "busy"));
  get_server_repo_file(home.agent());
  EXPECT_EQ(read_file(yum_dir() + "server-zntv.repo"), "earlier\n");
  EXPECT_THAT(home.log("error.log"), HasSubstr("Failed request status 503 as : busy"));
  // Besides the status line, the generic repo-file error must not be logged, so one failure yields
  // one error line.
  EXPECT_THAT(home.log("error.log"),
              Not(HasSubstr("Error while sending repo file data to main server as : ")))
      << "the call's lines say the failure once";
}

// A write that fails leaves no file in the system folder holding the placeholder, not even a
// temporary one.
TEST_F(RepoFile, PlaceholderNeverReachesTheSystemFolder) {
  // A non-empty directory sits at the target name, so renaming a finished file onto it fails and
  // the write error path runs.
  fs::create_directories(yum_dir() + "server-zntv.repo/blocker");  // rename over it fails
  server.on("GET", kRoute, Reply::file(kServerFile, "server-zntv.repo"));
  get_server_repo_file(home.agent());
  EXPECT_THAT(home.log("error.log"), HasSubstr("Error while writing repofile info file as : "));
  // The walk is recursive, so it also checks any file left inside the blocking directory.
  for (const auto& entry : fs::recursive_directory_iterator(yum_dir())) {
    if (entry.is_regular_file()) {
      EXPECT_THAT(read_file(entry.path().string()), ::testing::Not(HasSubstr("enter_server_url_here")))
          << entry.path();
    }
  }
  // Exactly one top-level entry, the blocking directory, may remain; a leftover temporary file
  // would raise the count to two.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(yum_dir())) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace agent::patchService
