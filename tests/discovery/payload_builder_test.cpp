#include "discovery/payload_builder.hpp"

#include <utmp.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>

#include "discovery/discovery_utils.hpp"
#include "foundation/process.hpp"
#include "foundation/paths.hpp"
#include "support/checkin_fixture.hpp"
#include "support/time_zone.hpp"
#include "support/utmp_file.hpp"
#include "model/agent.hpp"

namespace agent::discovery {
namespace {

using model::Payload;
using namespace std::chrono_literals;


using foundation::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using agent::testing::read_file;
using agent::testing::boot_record;
using agent::testing::who_boot_line;
using agent::testing::write_file;
using agent::testing::write_utmp;

TEST(PayloadRecord, SetFieldsOnlyInFirstSetOrder) {
  Payload p;
  p.set_osName("Ubuntu 22.04");
  p.set_domainName(std::nullopt);  // looked up, no value: null
  p.set_agentId(57);
  p.set_osName("Debian 12");  // a second set keeps the first position
  EXPECT_EQ(p.to_json_text(), R"({"osName": "Debian 12", "domainName": null, "agentId": 57})");
  EXPECT_FALSE(p.has("loggedOnUser"));
}

long long local_epoch(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return static_cast<long long>(std::mktime(&tm));
}

std::chrono::system_clock::time_point local_time(int year, int month, int day, int hour,
                                                 int minute) {
  return std::chrono::system_clock::from_time_t(local_epoch(year, month, day, hour, minute));
}

class BuildPayload : public testing::CheckinFixture {
 protected:
  testing::IsoTimeLocale iso;

  // systemd as PID 1 with one logind session, so loginctl is asked.
  void systemd_with_session() {
    write_file(home.root() + "run/systemd/sessions/3", "");
    std::filesystem::create_directories(home.root() + "run/systemd/system");
  }
  std::string utmp_path() const { return foundation::system_path(_PATH_UTMP); }
};

TEST_F(BuildPayload, EveryFieldInOrder) {
  json patch = {{"id", 5},
                {"configType", "x"},
                {"commandTarget",
                 {{"commandProps",
                   {{"policy.id", 1},
                    {"policy.name", "p"},
                    {"policy.initiatePolicy", "ON_NEXT_CYCLE"},
                    {"policy.rebootPolicy", "DO_NOTHING"},
                    {"remotedeployment.retryCount", 2},
                    {"command.timeout", 600},
                    {"command.action", "INSTALL"},
                    {"patch.name", "a"},
                    {"patch.installable.fileset", json::array()},
                    {"packages.name", "b"},
                    {"packages.installable.fileset", json::array()}}}}}};
  ASSERT_TRUE(foundation::db_service::save_patch_command(patch));
  json package = patch;
  package["id"] = 3;
  package["userType"] = "SYSTEM";
  ASSERT_TRUE(foundation::db_service::save_package_command(package));

  const json p = build_payload(ctx()).to_json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : p.items()) keys.push_back(key);
  EXPECT_THAT(
      keys, ElementsAre("ipAddress", "hostName", "domainName", "agentVersion", "servicePack",
                        "osPlatform", "startUp", "uuid", "architecture", "loggedOnUser", "agentId",
                        "agentActivationCode", "macAddress", "osName", "osVersion", "commandIds",
                        "fullObjectRequired", "serialNumber", "subnetMask", "biosSerialNumber",
                        "lastRebootTime"));
  EXPECT_EQ(p["agentId"], 57);
  EXPECT_EQ(p["agentVersion"], "3.1.0");
  EXPECT_EQ(p["osPlatform"], "unix_ubuntu");
  EXPECT_EQ(p["startUp"], true);
  EXPECT_EQ(p["architecture"], "bit_64");
  EXPECT_EQ(p["osName"], "Ubuntu 22.04");
  EXPECT_EQ(p["serialNumber"], "SER-1");
  EXPECT_EQ(p["commandIds"], json::array({5, 3}));  // patches first, then packages
  EXPECT_EQ(p["fullObjectRequired"], false);
  EXPECT_TRUE(p["domainName"].is_null());
  EXPECT_EQ(p["lastRebootTime"], local_epoch(2026, 12, 15, 6, 0) * 1000);
}

TEST_F(BuildPayload, Architecture) {
  const std::pair<const char*, const char*> cases[] = {
      {"arm64", "arm64"}, {"aarch64", "bit_64"}, {"x86_64", "bit_64"}, {"i686", "bit_32"}};
  for (const auto& [arch, expected] : cases) {
    ctx().set_arch(arch);
    EXPECT_EQ(build_payload(ctx()).to_json()["architecture"], expected) << arch;
  }
}

TEST_F(BuildPayload, GuardedLookupsLeaveTheirFieldOut) {
  // Two sessions that cannot be ordered make the logged-on user lookup fail; no boot time.
  systemd_with_session();
  programs.add_script("loginctl",
                      "if [ \"$1\" = list-sessions ]; then\n"
                      "  printf '3 1000 alice seat0 1234 user tty2 active 2h\\n'\n"
                      "  printf '4 1001 bob seat0 1235 user tty3 active 1h\\n'\n"
                      "else echo Name=x; fi\n");
  programs.add("who", "");
  programs.add("uptime", "");
  const json p = build_payload(ctx()).to_json();
  EXPECT_FALSE(p.contains("loggedOnUser"));
  EXPECT_FALSE(p.contains("lastRebootTime"));
  EXPECT_TRUE(p.contains("osVersion"));
  EXPECT_THAT(error_log(), HasSubstr("Failed to get loggedon username as "));
}

TEST_F(BuildPayload, AgentIdThatIsNoNumberFailsTheWholePayload) {
  ctx().set_agentid("fifty-seven");
  EXPECT_ANY_THROW(build_payload(ctx()));
}

// The facts kept by gather_host_facts give the payload each check-in built by looking them all
// up, on this machine's own os-release; only the changing facts are looked up again.
TEST_F(BuildPayload, KeptHostFactsGiveTheSamePayloadAsLookingEachUp) {
  const std::string os_release = home.root() + "etc/os-release";
  if (std::filesystem::exists("/etc/os-release"))
    write_file(os_release, read_file("/etc/os-release"));
  // The name as cat printed it, the way os-release was read before.
  const auto cat = foundation::run_argv({"cat", os_release});
  ASSERT_TRUE(cat);
  const auto details = parse_os_detailas(cat->out);
  std::string name = details.count("NAME") ? details.at("NAME") : "Linux";
  if (details.count("VERSION_ID") && !details.at("VERSION_ID").empty())
    name += " " + details.at("VERSION_ID");

  const std::string looked_up = build_payload(ctx()).to_json_text();
  gather_host_facts(ctx());
  const std::string kept = build_payload(ctx()).to_json_text();
  EXPECT_EQ(kept, looked_up);
  EXPECT_EQ(build_payload(ctx()).to_json()["osName"], name);

  write_file(os_release, "NAME=Other\nVERSION_ID=1\n");
  programs.add("dmidecode", "SER-2\n");
  write_utmp({boot_record(local_time(2026, 12, 16, 7, 0))});
  json p = build_payload(ctx()).to_json();
  EXPECT_EQ(p["osName"], name);
  EXPECT_EQ(p["serialNumber"], "SER-1");
  EXPECT_EQ(p["biosSerialNumber"], "SER-1");
  EXPECT_EQ(p["lastRebootTime"], local_epoch(2026, 12, 16, 7, 0) * 1000);

  gather_host_facts(ctx());  // as the setup_context job does
  p = build_payload(ctx()).to_json();
  EXPECT_EQ(p["osName"], "Other 1");
  EXPECT_EQ(p["serialNumber"], "SER-2");
}

// The boot time and the user read from files give the payload the programs gave: "before" asks
// who (this machine's own, reading the same records, when it has one) and loginctl, "after"
// reads the utmp file and finds no systemd to ask. Under the fixture's root, with a boot record.
TEST_F(BuildPayload, FilesGiveThePayloadProgramsGaveUnderAFixtureRoot) {
  const std::string stash = home.path() + "utmp";
  const std::vector<testing::UtmpRecord> records = {
      {LOGIN_PROCESS, "LOGIN"}, boot_record(local_time(2026, 12, 16, 7, 0) + 25s)};
  write_utmp(records, stash);
  if (std::filesystem::exists("/usr/bin/who"))
    programs.add_script("who", "exec /usr/bin/who \"$@\" " + foundation::shell_quote(stash));
  else
    programs.add("who", who_boot_line(local_time(2026, 12, 16, 7, 0)));
  systemd_with_session();
  const std::string before = build_payload(ctx()).to_json_text();
  ASSERT_EQ(programs.calls("loginctl").size(), 1u);
  const size_t asked = programs.calls("who").size();
  EXPECT_GE(asked, 1u);

  std::filesystem::remove_all(home.root() + "run/systemd");
  write_utmp(records);
  const std::string after = build_payload(ctx()).to_json_text();
  EXPECT_EQ(after, before);
  EXPECT_EQ(build_payload(ctx()).to_json()["lastRebootTime"],
            local_epoch(2026, 12, 16, 7, 0) * 1000);
  EXPECT_EQ(programs.calls("loginctl").size(), 1u);
  EXPECT_EQ(programs.calls("who").size(), asked);
}

// The same on this machine: its utmp file (when it has one), its own who and loginctl, its
// systemd layout.
TEST_F(BuildPayload, FilesGiveThePayloadProgramsGaveOnThisMachine) {
  namespace fs = std::filesystem;
  const std::string real_utmp = _PATH_UTMP;
  if (fs::exists(real_utmp)) {
    std::ifstream in(real_utmp, std::ios::binary);
    utmp entry{};
    while (in.read(reinterpret_cast<char*>(&entry), sizeof entry))
      if (entry.ut_type == USER_PROCESS && entry.ut_user[0] != '\0')
        GTEST_SKIP() << "this machine's login records name the user either way";
  }
  fs::remove(programs.dir() + "who");
  fs::remove(programs.dir() + "loginctl");
  programs.add("uptime", "");  // no fallback decides differently from one call to the next

  // Before: no utmp under the root, so who reads the machine's own; loginctl is asked.
  systemd_with_session();
  const std::string before = build_payload(ctx()).to_json_text();

  // After: the machine's utmp file and systemd layout.
  fs::remove_all(home.root() + "run/systemd");
  if (fs::exists(real_utmp)) write_file(utmp_path(), read_file(real_utmp));
  if (fs::is_directory("/run/systemd/system"))
    fs::create_directories(home.root() + "run/systemd/system");
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/run/systemd/sessions", ec))
    write_file(home.root() + "run/systemd/sessions/" + entry.path().filename().string(), "");
  const std::string after = build_payload(ctx()).to_json_text();
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace agent::discovery
