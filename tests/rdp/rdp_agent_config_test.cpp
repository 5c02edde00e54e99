// The remote-access check against the fake server, with the unit file and the service's
// working folder under a temporary system root; fake sudo (runs the rest of its line) and a
// fake systemctl that records the restart.
#include "rdp/rdp_agent_config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/rest_client.hpp"
#include "rdp/rdp_server_config.hpp"
#include "support/connect.hpp"
#include "support/fake_server.hpp"
#include "support/test_env.hpp"

namespace agent::testing {
namespace {

namespace fs = std::filesystem;
using foundation::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Verification token written into every connection file; several tests check that it never appears
// in any log, even when the file cannot be parsed.
constexpr char kToken[] = "tok-secret-1";
constexpr char kPatchPath[] = "/api/agent/57";
constexpr char kConfigPath[] = "/api/rdp/configuration";

// Identity, owner and permission bits of a file, compared before and after a check to tell an
// in-place rewrite from a rename and to confirm owner and mode survive.
struct FileState {
  ino_t inode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  int mode = 0;
};

FileState state_of(const std::string& path) {
  struct stat st {};
  // A failed stat yields an all-zero state, so a missing file compares as inode 0 rather than
  // aborting the test.
  if (::stat(path.c_str(), &st) != 0) return {};
  // Masking with 07777 keeps the permission bits plus setuid, setgid and sticky and drops the
  // file-type bits, so a regular 0640 file compares equal to 0640.
  return {st.st_ino, st.st_uid, st.st_gid, static_cast<int>(st.st_mode & 07777)};
}

class RdpTest : public ::testing::Test {
 protected:
  RdpTest() {
    using namespace std::chrono_literals;
    // rdp_agent_config() returns shared state that outlives a test; it is reset here and in the
    // destructor so an organization or device id recorded by one test cannot suppress the GET or
    // PATCH in the next.
    rdp::rdp_agent_config() = {};
    server.grant_token();
    agent::testing::connect_agent(ctx(), server);
    // The fake sudo executes its arguments, so the agent's privileged restart reaches the
    // systemctl fake and is recorded there as well as under sudo.
    programs.add_script("sudo", "exec \"$@\"");
    programs.add("systemctl", "");
    server.on("GET", kConfigPath,
              Reply::json(200, {{"OrganizationID", "org-9"}, {"host", "h"}, {"port", 8080}}));
    server.on("PATCH", kPatchPath, Reply::json(200, json::object()));
  }
  ~RdpTest() override {
    rdp::rdp_agent_config() = {};
    // Restores default REST client timeouts so a test that changes them cannot affect the tests
    // after it.
    foundation::rest_client::set_timeouts({});
  }

  model::Agent& ctx() { return home.agent(); }
  std::string unit_file() const {
    return home.root() + "etc/systemd/system/znTarnwick-rdp.service";
  }
  std::string folder() const { return home.root() + "srv/rdp"; }
  std::string connection_file() const { return folder() + "/ConnectionInfo.json"; }
  // The default unit names /srv/rdp, which the check resolves under the temporary root; that is
  // why folder() is root plus "srv/rdp".
  void write_unit(const std::string& text = "[Service]\nWorkingDirectory=/srv/rdp\n") {
    write_file(unit_file(), text);
  }
  void write_connection(const json& value, int mode = 0640) {
    write_file(connection_file(), foundation::to_json_text(value), mode);
  }
  // Host starts empty so filling it can be observed, and Extra lists b before a so a rewrite that
  // sorted keys would fail the exact-text comparison.
  static json connection(const std::string& organization, const std::string& device = "dev-1") {
    return {{"OrganizationID", organization},
            {"Host", ""},
            {"ServerVerificationToken", kToken},
            {"DeviceID", device},
            {"Extra", {{"b", 1}, {"a", 2}}},
            {"Language", "en"}};
  }
  void check() { rdp::check_and_update_rdp_data(ctx()); }
  // Each restart is one systemctl invocation, so the count of recorded calls is the count of
  // restarts.
  std::size_t restarts() const { return programs.calls("systemctl").size(); }

  TempHome home;
  FakePrograms programs;
  FakeServer server;
};

// Without the unit file the working folder is unknown, so the check must stop before opening the
// connection file, contacting the server or logging an rdp error.
TEST_F(RdpTest, WithoutUnitFileNothingIsReadSentOrRestarted) {
  write_connection(connection(""));
  check();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(restarts(), 0u);
  EXPECT_THAT(home.log("main.log"), Not(HasSubstr("Found config file")));
  EXPECT_EQ(home.log("error.log").find("rdp"), std::string::npos) << home.log("error.log");
}

TEST_F(RdpTest, EmptyOrganizationIsFilledOnceKeepingOwnerModeAndKeyOrder) {
  write_unit();
  write_connection(connection(""));
  // chown to another owner only succeeds as root, so owner preservation is checked only in that
  // case; mode and inode are checked always.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(connection_file().c_str(), 65534, 65534), 0);
  }
  const FileState before = state_of(connection_file());

  check();
  EXPECT_EQ(read_file(connection_file()),
            "{\"OrganizationID\": \"org-9\", \"Host\": \"http://h:8080\", "
            "\"ServerVerificationToken\": \"tok-secret-1\", \"DeviceID\": \"dev-1\", "
            "\"Extra\": {\"b\": 1, \"a\": 2}, \"Language\": \"en\"}");
  const FileState after = state_of(connection_file());
  EXPECT_NE(after.inode, before.inode) << "replaced by a rename, not rewritten in place";
  EXPECT_EQ(after.mode, 0640);
  if (root) {
    EXPECT_EQ(after.uid, 65534u);
    EXPECT_EQ(after.gid, 65534u);
  }
  EXPECT_EQ(server.count("GET", kConfigPath), 1u);
  const auto patches = server.requests("PATCH", kPatchPath);
  ASSERT_EQ(patches.size(), 1u);
  // The DeviceID from the file is reported under the key rdpSessionId.
  EXPECT_EQ(patches[0].json_body(), json({{"rdpSessionId", "dev-1"}}));
  ASSERT_EQ(restarts(), 1u);
  EXPECT_THAT(programs.calls("systemctl")[0], ElementsAre("restart", "znTarnwick-rdp.service"));
  // The single restart goes through sudo exactly once.
  EXPECT_EQ(programs.calls("sudo").size(), 1u);
  EXPECT_THAT(home.log("main.log"), HasSubstr("Found config file, context will be filled up"));
  EXPECT_THAT(home.log("main.log"), HasSubstr("RDP service restarting."));

  // The same file again: nothing is sent, written or restarted.
  server.clear_requests();
  // With the organization now filled and dev-1 already reported, the second check has nothing to
  // change.
  check();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(state_of(connection_file()).inode, after.inode);
  EXPECT_EQ(restarts(), 1u);
  EXPECT_THAT(home.all_logs(), Not(HasSubstr(kToken)));
}

TEST_F(RdpTest, FailedDeviceReportIsMadeAgainNextTime) {
  // With a token at hand every attempt of the budget reaches the PATCH.
  ctx().set_token("test-token");
  write_unit();
  write_connection(connection("org-1"));
  // Replies are consumed in order: three 500s, then a 200 for the fourth PATCH.
  server.on("PATCH", kPatchPath,
            std::vector<Reply>{Reply::text(500, "busy"), Reply::text(500, "busy"),
                               Reply::text(500, "busy"), Reply::json(200, json::object())});
  check();
  // One check spends three attempts, all answered with 500, and then gives up with an error
  // logged.
  EXPECT_EQ(server.count("PATCH", kPatchPath), 3u);
  EXPECT_THAT(home.log("error.log"), HasSubstr("Error while reporting rdp device id to server"));
  EXPECT_EQ(server.count("GET", kConfigPath), 0u) << "the organisation is already filled";
  // The device id was not recorded after the failures, so this check reports it again and gets the
  // fourth reply, the 200.
  check();
  EXPECT_EQ(server.count("PATCH", kPatchPath), 4u);
  // Only a successful PATCH stores the device id, which is what stops the next check from sending
  // it again.
  EXPECT_EQ(rdp::rdp_agent_config().device_id, json("dev-1"));
  check();
  EXPECT_EQ(server.count("PATCH", kPatchPath), 4u);

  // The service registers under a new id: reported at the next check, service restarted.
  const std::size_t restarted = restarts();
  write_connection(connection("org-1", "dev-2"));
  check();
  const auto patches = server.requests("PATCH", kPatchPath);
  ASSERT_EQ(patches.size(), 5u);
  EXPECT_EQ(patches.back().json_body(), json({{"rdpSessionId", "dev-2"}}));
  EXPECT_EQ(restarts(), restarted + 1);
}

// Each answer lacks a usable host or port, so the organization is still written but Host stays
// empty.
TEST_F(RdpTest, ServerWithoutHostOrPortLeavesHostAlone) {
  const json answers[] = {
      {{"OrganizationID", "org-9"}},
      {{"OrganizationID", "org-9"}, {"host", "h"}},
      {{"OrganizationID", "org-9"}, {"host", ""}, {"port", 8080}},
  };
  write_unit();
  for (const json& answer : answers) {
    // Clears the recorded organization so every round takes the fill path again.
    rdp::rdp_agent_config() = {};
    server.on("GET", kConfigPath, Reply::json(200, answer));
    write_connection(connection(""));
    check();
    const json file = json::parse(read_file(connection_file()));
    EXPECT_EQ(file["OrganizationID"], "org-9") << answer.dump();
    EXPECT_EQ(file["Host"], "") << answer.dump();
  }
  // Each of the three rounds rewrites the file and restarts the service once.
  EXPECT_EQ(restarts(), 3u);
}

// Cases: the last WorkingDirectory of [Service] wins and a leading "-" is dropped; spaces around
// key and value are trimmed and the key under [Install] is ignored; an empty final value gives no
// folder; the key outside [Service] is ignored.
TEST_F(RdpTest, UnitFileIsReadLeniently) {
  struct Case {
    const char* unit;
    const char* folder;  // under the root; nullptr: none
  };
  const Case cases[] = {
      {"[Unit]\nDescription=rdp\nAfter=network.target\nAfter=syslog.target\n"
       "[Service]\nWorkingDirectory=/first\nExecStart=/a\nExecStart=/b\n"
       "WorkingDirectory=-/srv/rdp\n",
       "srv/rdp"},
      {"[Service]\n  WorkingDirectory = /srv/rdp  \n[Install]\nWorkingDirectory=/other\n",
       "srv/rdp"},
      {"# comment\n[Service]\nWorkingDirectory=/gone\nWorkingDirectory=\n", nullptr},
      {"[Unit]\nWorkingDirectory=/srv/rdp\n", nullptr},
  };
  for (const Case& c : cases) {
    write_unit(c.unit);
    const auto folder = rdp::get_working_dir();
    if (c.folder) {
      EXPECT_EQ(folder, home.root() + c.folder) << c.unit;
    } else {
      EXPECT_FALSE(folder) << c.unit;
    }
  }
  // At least one case without a folder logs this error.
  EXPECT_THAT(home.log("error.log"), HasSubstr("Error while get working directory of rdp service"));
}

// Every case must end the check with the fixed prefix plus a reason, without sending, restarting
// or logging the file's content.
TEST_F(RdpTest, UnreadableConnectionFileEndsTheCheckWithoutItsContent) {
  write_unit();
  json no_device = connection("");
  no_device.erase("DeviceID");
  struct Case {
    const char* what;
    std::function<void()> prepare;
    const char* reason;
  };
  const Case cases[] = {
      {"missing", [&] { fs::remove(connection_file()); }, "cannot open"},
      {"not JSON",
       [&] { write_file(connection_file(), "{\"ServerVerificationToken\": \"tok-secret-1\" x"); },
       "is not valid JSON"},
      {"not an object", [&] { write_file(connection_file(), "[\"tok-secret-1\"]"); },
       "does not hold a JSON object"},
      {"without DeviceID", [&] { write_connection(no_device); }, "has no key 'DeviceID'"},
      {"a link", [&] {
         write_connection(connection(""), 0600);
         fs::rename(connection_file(), folder() + "/real.json");
         // The connection path is a symlink to a readable file; opening it is still reported as
         // "cannot open".
         fs::create_symlink(folder() + "/real.json", connection_file());
       }, "cannot open"},
  };
  for (const Case& c : cases) {
    // Removes whatever the previous case left so each case starts without a connection file.
    fs::remove(connection_file());
    c.prepare();
    check();
    EXPECT_THAT(home.log("error.log"),
                HasSubstr(std::string("RDP Service not be found.")))
        << c.what;
    EXPECT_THAT(home.log("error.log"), HasSubstr(c.reason)) << c.what;
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(restarts(), 0u);
  // No organization id is recorded when the file could not be read.
  EXPECT_FALSE(rdp::rdp_agent_config().organization_id);
  EXPECT_THAT(home.all_logs(), Not(HasSubstr(kToken)));
}

TEST_F(RdpTest, EmptyObjectAndNoServerAnswer) {
  write_unit();
  // An empty object has no DeviceID, so nothing is requested from the server.
  write_file(connection_file(), "{}");
  check();
  EXPECT_TRUE(server.requests().empty());

  server.on("GET", kConfigPath, Reply::text(500, "down"));
  write_connection(connection(""));
  const FileState before = state_of(connection_file());
  check();
  // The reason follows the prefix directly, with no separator.
  EXPECT_THAT(home.log("error.log"),
              HasSubstr("RDP Service not be found.no remote-access configuration"));
  // When the GET fails the file keeps its inode and no PATCH is sent, even though the file holds a
  // DeviceID.
  EXPECT_EQ(state_of(connection_file()).inode, before.inode);
  EXPECT_EQ(server.count("PATCH", kPatchPath), 0u);
  EXPECT_EQ(restarts(), 0u);
}

// The URL needs both host and port; the port may be a number or a string, while a missing key, a
// null host or a non-object gives no URL.
TEST(RdpHostUrl, NeedsHostAndPort) {
  EXPECT_EQ(rdp::get_rdp_host_url({{"host", "h"}, {"port", 8080}}), "http://h:8080");
  EXPECT_EQ(rdp::get_rdp_host_url({{"host", "h"}, {"port", "443"}}), "http://h:443");
  EXPECT_FALSE(rdp::get_rdp_host_url({{"host", "h"}}));
  EXPECT_FALSE(rdp::get_rdp_host_url({{"port", 1}}));
  EXPECT_FALSE(rdp::get_rdp_host_url({{"host", nullptr}, {"port", 1}}));
  EXPECT_FALSE(rdp::get_rdp_host_url(json::array()));
}

}  // namespace
}  // namespace agent::testing
