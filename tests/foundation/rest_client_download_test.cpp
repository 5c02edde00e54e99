// Streamed downloads against the HTTPS test server: the final name appears only for a complete
// body, the token goes to the management server's host only, redirects only to https.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.hpp"
#include "foundation/rest_client.hpp"
#include "foundation/rest_client_fetch.hpp"
#include "support/fake_server.hpp"
#include "support/test_env.hpp"

namespace agent::foundation::rest_client {
namespace {

namespace fs = std::filesystem;
using agent::testing::FakeServer;
using agent::testing::FakeTime;
using agent::testing::read_file;
using agent::testing::Reply;
using agent::testing::TempHome;
using agent::testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

// Sorted so that comparisons do not depend on directory order. Tests use it to show that no
// temporary file is left beside the result.
std::vector<std::string> folder_names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Deterministic letters-only body. Byte i is 'a' + (7i mod 26): i=0 gives 'a', i=1 gives 'h', i=4
// gives 28 mod 26 = 2, which is 'c'. Any slice of it can be searched for in the logs.
std::string body_of(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
  return body;
}

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() {
    FakeServer::Options options;
    options.dns_names = {"localhost"};
    server = std::make_unique<FakeServer>(options);
    server->grant_token("tok-1");
    // The management server is addressed as localhost; 127.0.0.1 is "another host".
    ctx().set_serverurl("https://localhost:" + std::to_string(server->port()) + "/api");
    ctx().set_ca_bundle(server->ca_pem_path());
    ctx().set_token("Bearer tok-1");
    // home.path() ends in a slash, so this is a subfolder of the temporary home. It is created so
    // that downloads have an existing target folder.
    folder = home.path() + "swresource/7";
    fs::create_directories(folder);
  }
  model::Agent& ctx() { return home.agent(); }
  std::string other_host_url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(server->port()) + path;
  }

  TempHome home;
  // Fake clock: waits are recorded in sleeps() instead of slept.
  FakeTime clock;
  std::unique_ptr<FakeServer> server;
  std::string folder;
};

TEST_F(DownloadTest, CompleteBodyIsRenamedIntoPlaceWithTheTokenForTheServer) {
  // A body of several MiB with an odd 17-byte tail. The exact size and content are checked after
  // streaming.
  std::string body = body_of(3 * 1024 * 1024 + 17);
  server->on("GET", "/api/files/pkg.deb", Reply::file(body, "pkg.deb"));

  auto got = download_to_file(ctx(), "/files/pkg.deb", folder, "pkg.deb");

  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->path, folder + "/pkg.deb");
  EXPECT_EQ(got->size, body.size());
  EXPECT_EQ(read_file(got->path), body);
  EXPECT_EQ(folder_names(folder), std::vector<std::string>{"pkg.deb"}) << "no temporary left";
  // The finished file is expected to be mode 0644, whatever mode the temporary file had.
  EXPECT_EQ(fs::status(got->path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  auto requests = server->requests("GET", "/api/files/pkg.deb");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[0].header("Host"), "localhost");
  // The first 64 body bytes must not appear in any log file.
  EXPECT_THAT(home.all_logs(), Not(HasSubstr(body.substr(0, 64)))) << "a body is never logged";
}

TEST_F(DownloadTest, BodyCutShortLeavesNoFileAndKeepsAnEarlierOne) {
  std::string body = body_of(2 * 1024 * 1024);
  Reply cut = Reply::file(body, "pkg.deb");
  // The server sends only the first 1 MiB of the 2 MiB body and then closes, so every attempt ends
  // short.
  cut.cut_after = body.size() / 2;
  server->on("GET", "/api/files/pkg.deb", cut);
  write_file(folder + "/old.deb", "earlier");

  auto got = download_to_file(ctx(), "/files/pkg.deb", folder, "pkg.deb");
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(folder_names(folder), std::vector<std::string>{"old.deb"});
  // Three GETs: a short body is retried until the attempt budget is spent.
  EXPECT_EQ(server->count("GET", "/api/files/pkg.deb"), 3u) << "the attempt budget";

  // Over an existing file of the same name: it stays as it was until a complete body arrives.
  auto again = download_to_file(ctx(), "/files/pkg.deb", folder, "old.deb");
  EXPECT_FALSE(again.has_value());
  EXPECT_EQ(read_file(folder + "/old.deb"), "earlier");

  // Same route re-registered with a full body; the new reply takes the place of the cut one.
  server->on("GET", "/api/files/pkg.deb", Reply::file(body, "pkg.deb"));
  ASSERT_TRUE(download_to_file(ctx(), "/files/pkg.deb", folder, "old.deb").has_value());
  EXPECT_EQ(read_file(folder + "/old.deb"), body);
}

TEST_F(DownloadTest, TokenGoesOnlyToTheServersHost) {
  server->on("GET", "/cdn/a.rpm", Reply::file("rpm-bytes", "a.rpm"));
  server->on("GET", "/api/files/b.rpm", Reply::file("b-bytes", "b.rpm"));
  // With no token stored, any Authorization header would have to come from a fetched token, so the
  // token endpoint count shows whether one was fetched.
  ctx().set_token(std::nullopt);

  // Another host: fetched without a token and without fetching one.
  ASSERT_TRUE(download_to_file(ctx(), other_host_url("/cdn/a.rpm"), folder, "a.rpm"));
  EXPECT_EQ(server->count("POST", "/api/oauth/token"), 0u);
  auto other = server->requests("GET", "/cdn/a.rpm");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_FALSE(other[0].has_header("Authorization"));
  EXPECT_THAT(other[0].header("Host"), Not(HasSubstr("localhost")));

  // The server's own host without send_token: no token either.
  ASSERT_TRUE(download_to_file(ctx(), "/files/b.rpm", folder, "b.rpm", /*send_token=*/false));
  EXPECT_FALSE(server->requests("GET", "/api/files/b.rpm")[0].has_header("Authorization"));

  // With send_token the missing token is fetched first (that attempt sends nothing).
  ASSERT_TRUE(download_to_file(ctx(), "/files/b.rpm", folder, "b2.rpm"));
  EXPECT_EQ(server->count("POST", "/api/oauth/token"), 1u);
  // Index 1 is the second GET of b.rpm; index 0 was the send_token=false call above.
  EXPECT_EQ(server->requests("GET", "/api/files/b.rpm")[1].header("Authorization"),
            "Bearer tok-1");
}

TEST_F(DownloadTest, RedirectsAreFollowedToHttpsOnlyAndDropTheTokenOffHost) {
  server->on("GET", "/api/files/moved.deb",
             Reply::text(302, "").with_header("Location", other_host_url("/cdn/moved.deb")));
  server->on("GET", "/cdn/moved.deb", Reply::file("moved-bytes", "moved.deb"));
  server->on("GET", "/api/files/plain.deb",
             Reply::text(302, "").with_header("Location", "http://127.0.0.1:1/x.deb"));

  auto got = download_to_file(ctx(), "/files/moved.deb", folder, "moved.deb");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(read_file(got->path), "moved-bytes");
  EXPECT_EQ(server->requests("GET", "/api/files/moved.deb")[0].header("Authorization"),
            "Bearer tok-1");
  EXPECT_FALSE(server->requests("GET", "/cdn/moved.deb")[0].has_header("Authorization"));

  EXPECT_FALSE(download_to_file(ctx(), "/files/plain.deb", folder, "plain.deb").has_value());
  // Only the first request was made: refusing the redirect ends the download at once, without
  // using more of the attempt budget.
  EXPECT_EQ(server->count("GET", "/api/files/plain.deb"), 1u) << "a refused redirect is final";
  EXPECT_THAT(home.log("error.log"), HasSubstr("only https is followed"));
  EXPECT_EQ(folder_names(folder), std::vector<std::string>{"moved.deb"});
}

TEST_F(DownloadTest, FailedStatusesUseTheBudgetAndNeverLogTheBody) {
  // Replies are served in this order. A 401 then a 500 use two attempts, and the third succeeds
  // within the budget of three.
  server->on("GET", "/api/files/x.deb",
             std::vector<Reply>{Reply::text(401, "SECRET-PAGE-401"),
                                Reply::text(500, "SECRET-PAGE-500"),
                                Reply::file("x-bytes", "x.deb")});
  ASSERT_TRUE(download_to_file(ctx(), "/files/x.deb", folder, "x.deb").has_value());
  // The 401 makes the client renew its token from the token endpoint before trying again.
  EXPECT_EQ(server->count("POST", "/api/oauth/token"), 1u) << "401 renews the token";
  EXPECT_EQ(read_file(folder + "/x.deb"), "x-bytes");

  server->on("GET", "/api/files/y.deb", Reply::text(404, "SECRET-PAGE-404"));
  EXPECT_FALSE(download_to_file(ctx(), "/files/y.deb", folder, "y.deb").has_value());
  // A 404 is retried like other failures until the three attempts are spent. Its page text reaches
  // no log, while the status does.
  EXPECT_EQ(server->count("GET", "/api/files/y.deb"), 3u);
  EXPECT_THAT(home.all_logs(), Not(HasSubstr("SECRET-PAGE")));
  EXPECT_THAT(home.log("error.log"), HasSubstr("Failed request status 404"));
}

TEST_F(DownloadTest, RateLimitedAnswerWaitsAsAskedThenTriesAgain) {
  server->on("GET", "/api/files/z.deb",
             std::vector<Reply>{Reply::text(429, "").with_header("X-Rate-Limit-Reset", "2500"),
                                Reply::file("z-bytes", "z.deb")});
  ASSERT_TRUE(download_to_file(ctx(), "/files/z.deb", folder, "z.deb").has_value());
  // A 429 with X-Rate-Limit-Reset 2500 is expected to wait 2.501 s on the fake clock before the
  // second, successful request.
  EXPECT_THAT(clock.sleeps(), ::testing::Contains(::testing::DoubleNear(2.501, 1e-9)));
}

TEST_F(DownloadTest, HostileNamesAreRefusedBeforeAnyRequest) {
  server->on("GET", "/api/files/n", Reply::file("n", "n"));
  // The last name is built with an explicit length of 8 so that its embedded NUL is kept; a plain
  // literal would stop at the NUL.
  const std::vector<std::string> hostile = {"", ".", "..", "a/b", "../up", "/abs",
                                            std::string("nul\0.deb", 8)};
  for (const auto& name : hostile) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_safe_file_name(name));
    EXPECT_FALSE(download_to_file(ctx(), "/files/n", folder, name).has_value());
  }
  EXPECT_EQ(server->count("GET", "/api/files/n"), 0u);
  EXPECT_TRUE(folder_names(folder).empty());
  // Shell characters, leading dots and spaces are accepted: only emptiness, "." and "..", slashes
  // and NUL are refused.
  for (const std::string name : {"a;touch pwned;.deb", "$(id).rpm", "...", ".hidden", "a b"})
    EXPECT_TRUE(is_safe_file_name(name)) << name;
}

TEST_F(DownloadTest, MissingFolderFailsWithoutARequest) {
  server->on("GET", "/api/files/m.deb", Reply::file("m", "m.deb"));
  // The target folder does not exist, and the call fails before anything is requested.
  EXPECT_FALSE(download_to_file(ctx(), "/files/m.deb", folder + "/absent", "m.deb").has_value());
  EXPECT_EQ(server->count("GET", "/api/files/m.deb"), 0u);
}

// A server trickling 20 bytes a second stays under a floor of 1 KiB/s: the download fails at
// the end of the first window, without another attempt, and the log says how much arrived.
TEST_F(DownloadTest, DownloadBelowTheSpeedFloorFailsWithWhatArrived) {
  // 4096 bytes, one trickled every 50 ms, would take about 205 s, far beyond any window the floor
  // allows.
  Reply slow = Reply::file(std::string(4096, 's'), "slow.deb");
  slow.trickle = std::chrono::milliseconds(50);
  server->on("GET", "/api/files/slow.deb", slow);
  DownloadOptions options;
  // Fewer than 1024 bytes in a 1-second window fails the download.
  options.min_bytes_per_second = 1024;
  options.speed_window_seconds = 1;

  auto outcome = fetch_file(ctx(), "/files/slow.deb", folder, "slow.deb", options);

  EXPECT_EQ(outcome.end, DownloadEnd::failed);
  EXPECT_FALSE(outcome.file.has_value());
  EXPECT_EQ(server->count("GET", "/api/files/slow.deb"), 1u) << "too slow is not tried again";
  EXPECT_TRUE(folder_names(folder).empty()) << "the temporary file is removed";
  EXPECT_THAT(home.log("error.log"),
              ::testing::ContainsRegex("too slow: [1-9][0-9]* bytes arrived in [0-9]+ s, below "
                                       "1024 bytes/s over 1 s"));

  // The same floor lets a download through that keeps up with it.
  server->on("GET", "/api/files/fast.deb", Reply::file(body_of(256 * 1024), "fast.deb"));
  auto fast = fetch_file(ctx(), "/files/fast.deb", folder, "fast.deb", options);
  EXPECT_EQ(fast.end, DownloadEnd::done);
  ASSERT_TRUE(fast.file.has_value());
  EXPECT_EQ(fast.file->size, 256u * 1024);
}

// A stop request ends a download as stopped, not failed, and leaves no file behind.
TEST_F(DownloadTest, StopRequestEndsTheDownloadAsStopped) {
  Reply slow = Reply::file(std::string(4096, 's'), "slow.deb");
  // Trickled slowly enough that the stop, about 200 ms after the request arrives, lands mid-body.
  slow.trickle = std::chrono::milliseconds(20);
  server->on("GET", "/api/files/slow.deb", slow);
  // Clears the stop request when the test ends, even after a failed assertion, so later downloads
  // in the process are not stopped.
  struct ClearStop {
    ~ClearStop() { clear_stop_request(); }
  } clear_stop;
  // Waits until the server has seen the GET, so the stop arrives during the transfer and not
  // before it starts.
  std::thread stopper([&] {
    while (server->count("GET", "/api/files/slow.deb") == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    request_stop();
  });

  auto outcome = fetch_file(ctx(), "/files/slow.deb", folder, "slow.deb");
  // Joined before the checks, so request_stop has run and the thread is finished whatever the
  // outcome.
  stopper.join();

  EXPECT_EQ(outcome.end, DownloadEnd::stopped);
  EXPECT_FALSE(outcome.file.has_value());
  EXPECT_EQ(server->count("GET", "/api/files/slow.deb"), 1u) << "no attempt after the stop";
  EXPECT_TRUE(folder_names(folder).empty()) << "the temporary file is removed";
}

}  // namespace
}  // namespace agent::foundation::rest_client
