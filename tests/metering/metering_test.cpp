// Metering against real processes: symbolic links to /bin/sleep named as the metered
// applications, the real /proc walk, a real agent.db, the fake server and a fake clock.
#include "metering/metering.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/clock.hpp"
#include "foundation/constants.hpp"
#include "foundation/db_helper/db_service.hpp"
#include "foundation/db_helper/db_store.hpp"
#include "foundation/db_helper/row_codec.hpp"
#include "foundation/rest_client.hpp"
#include "support/fake_server.hpp"
#include "support/test_env.hpp"
#include "support/time_zone.hpp"

extern char** environ;

namespace agent::testing {
namespace {

namespace db = foundation::db_service;
using foundation::json;
using model::Track;
using namespace std::chrono_literals;

// Central European rule: summer time from the last Sunday of March 02:00 to the last Sunday
// of October 03:00. A POSIX TZ rule needs no time-zone database.
constexpr char kCentralEurope[] = "CET-1CEST,M3.5.0,M10.5.0/3";

using ZoneRule = ZoneGuard;

// A local wall-clock time under the active TZ.
foundation::SystemClock::time_point local_time(int year, int month, int day, int hour, int minute,
                                               int second = 0) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return foundation::SystemClock::from_time_t(::mktime(&t));
}

long long utc_millis(int year, int month, int day, int hour, int minute, int second) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return static_cast<long long>(::timegm(&t)) * 1000;
}

long long millis(foundation::SystemClock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// A real process whose executable name is `name`: /bin/sleep started through a symbolic link.
class RunningApp {
 public:
  RunningApp(const std::string& folder, const std::string& name) {
    const std::string link = folder + name;
    std::filesystem::create_symlink("/bin/sleep", link);
    const char* argv[] = {link.c_str(), "600", nullptr};
    if (::posix_spawn(&pid_, link.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      throw std::runtime_error("cannot start " + link);
    // The kernel names the process once exec is through.
    const std::string comm_path = "/proc/" + std::to_string(pid_) + "/comm";
    const std::string expected = name.substr(0, 15) + "\n";
    for (int i = 0; i < 500 && read_file(comm_path) != expected; ++i)
      std::this_thread::sleep_for(10ms);
  }
  ~RunningApp() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

class MeteringTest : public ::testing::Test {
 protected:
  MeteringTest() : zone_(kCentralEurope) {
    foundation::rest_client::set_timeouts({5s, 5s, 5s});
    server.grant_token();
    server.on("POST", "/api/agent/softwareUsage", Reply::json(200, {{"status", "ok"}}));
    // The process walk reads <system root>/proc.
    std::filesystem::create_directory_symlink("/proc", home.root() + "proc");
    auto& c = home.agent();
    c.set_agentid("57");
    c.set_serverurl(server.api_url());
    c.set_ca_bundle(server.ca_pem_path());
    c.set_authorization("Basic c2VjcmV0");
    c.set_agentversion("3.1.0");
    c.set_activationcode("ACT-1");
    c.set_ipaddr("10.1.2.3");
    c.set_metermonitor("5");
    foundation::db_store::create_db_if_required(c);
    foundation::constants::currently_running_apps.clear();
    set_now(2026, 3, 14, 10, 0);
  }
  ~MeteringTest() override {
    foundation::rest_client::set_timeouts({});
    foundation::constants::currently_running_apps.clear();
  }

  void set_now(int year, int month, int day, int hour, int minute, int second = 0) {
    clock_.set_wall_clock(local_time(year, month, day, hour, minute, second));
  }
  void advance_minutes(int minutes) { clock_.advance(foundation::Seconds(minutes * 60.0)); }
  long long now_ms() { return millis(foundation::now()); }

  void start(const std::string& name) { apps_.push_back(std::make_unique<RunningApp>(bin.path(), name)); }

  long long app_id(const std::string& name) { return db::get_appid_from_name(name).value(); }

  // Every track of the application, archived ones included, in id order.
  std::vector<Track> tracks(const std::string& name) {
    auto connection = foundation::db_store::Connection::open(home.file("agent.db"));
    const auto& table = model::track_table();
    auto query = connection.prepare(foundation::db_store::select_sql(table) +
                                    " WHERE app_id = ? ORDER BY id ASC");
    query.bind_all(app_id(name));
    std::vector<Track> rows;
    while (query.step()) rows.push_back(foundation::db_store::read_row(query, table));
    return rows;
  }

  std::vector<json> reports() {
    std::vector<json> out;
    for (const auto& r : server.requests("POST", "/api/agent/softwareUsage")) out.push_back(r.json_body());
    return out;
  }

  model::Agent& ctx() { return home.agent(); }

  ZoneRule zone_;
  FakeTime clock_;
  TempHome home;
  TempDir bin;
  FakeServer server;
  std::vector<std::unique_ptr<RunningApp>> apps_;
};

TEST_F(MeteringTest, PassesAddTheIntervalAndOneCountAfterTheOpeningPass) {
  db::add_app_meter("MeterApp");
  db::add_app_meter("VeryLongApplicationName");
  db::add_app_meter("notrunning");
  start("MeterApp");
  start("VeryLongApplicationName");

  struct Expect {
    long long usage, count;
  };
  const Expect per_pass[] = {{0, 0}, {5, 1}, {10, 2}, {15, 3}};
  const long long opened = now_ms();
  for (const auto& expect : per_pass) {
    metering::meter_applications(ctx());
    for (const char* name : {"meterapp", "verylongapplicationname"}) {
      auto rows = tracks(name);
      ASSERT_EQ(rows.size(), 1u) << name;
      EXPECT_EQ(rows[0].usage_duration, expect.usage) << name;
      EXPECT_EQ(rows[0].usage_count, expect.count) << name;
      EXPECT_EQ(rows[0].start_time, opened);
      EXPECT_EQ(rows[0].last_used_time, now_ms());
      EXPECT_EQ(rows[0].date, "14032026");
      EXPECT_EQ(rows[0].end_time, 0);
    }
    advance_minutes(5);
  }
  EXPECT_TRUE(tracks("notrunning").empty());
  const auto& running = foundation::constants::currently_running_apps;
  EXPECT_NE(std::find(running.begin(), running.end(), "meterapp"), running.end());
}

TEST_F(MeteringTest, TrackAnHourOldIsClosedAndANewOneStarts) {
  db::add_app_meter("meterapp");
  start("meterapp");
  metering::meter_applications(ctx());
  advance_minutes(60);
  metering::meter_applications(ctx());
  auto rows = tracks("meterapp");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].usage_duration, 5);
  EXPECT_EQ(rows[0].end_time, now_ms());
  EXPECT_EQ(rows[1].usage_duration, 0);
  EXPECT_EQ(rows[1].start_time, now_ms());
  EXPECT_EQ(rows[1].end_time, 0);
}

TEST_F(MeteringTest, ClockSteppedBackAddsNoUsage) {
  db::add_app_meter("meterapp");
  start("meterapp");
  metering::meter_applications(ctx());
  // The wall clock steps back; time itself moves on.
  clock_.set_wall_clock(foundation::now() - std::chrono::minutes(30));
  metering::meter_applications(ctx());
  auto rows = tracks("meterapp");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].usage_duration, 0);
  EXPECT_EQ(rows[0].usage_count, 1);
}

TEST_F(MeteringTest, FirstPassAfterMidnightSplitsOnlyYesterdaysOpenTrack) {
  struct Case {
    const char* name;
    int minute;
    int old_track_day;  // day of March of the open track left from before
    long long old_gain, new_start;
  };
  const Case cases[] = {
      {"00:03, yesterday", 3, 14, 2, 3},
      {"00:40, yesterday", 40, 14, 5, 0},
      {"00:03, three days ago", 3, 12, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_now(2026, 3, 15, 0, c.minute);
    db::add_app_meter("meterapp");
    const long long id = app_id("meterapp");
    const char* date = c.old_track_day == 14 ? "14032026" : "12032026";
    const long long old_start = millis(local_time(2026, 3, c.old_track_day, 23, 30));
    const long long old_id = db::add_track(id, old_start, 20, 4, date, old_start, 0, false).value();
    start("meterapp");

    metering::meter_applications(ctx());
    auto rows = tracks("meterapp");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, old_id);
    EXPECT_EQ(rows[0].usage_duration, 20 + c.old_gain);
    EXPECT_EQ(rows[1].date, "15032026");
    EXPECT_EQ(rows[1].usage_duration, c.new_start);

    apps_.clear();
    std::filesystem::remove(bin / "meterapp");
    db::remove_app_from_meter("meterapp");
    auto connection = foundation::db_store::Connection::open(home.file("agent.db"));
    connection.exec("DELETE FROM track");
  }
}

TEST_F(MeteringTest, EndOfDayIsLocal235959AlsoOnClockChangeDays) {
  struct Case {
    const char* date;
    long long utc;
  };
  const Case cases[] = {
      {"14032026", utc_millis(2026, 3, 14, 22, 59, 59)},  // winter time, UTC+1
      {"29032026", utc_millis(2026, 3, 29, 21, 59, 59)},  // summer time begins that night
      {"25102026", utc_millis(2026, 10, 25, 22, 59, 59)},  // summer time ends that night
      {"15072026", utc_millis(2026, 7, 15, 21, 59, 59)},  // summer time, UTC+2
  };
  for (const auto& c : cases) EXPECT_EQ(metering::end_of_local_day_millis(c.date), c.utc) << c.date;
  for (const char* bad : {"", "1403202", "31022026", "14a32026"})
    EXPECT_EQ(metering::end_of_local_day_millis(bad), std::nullopt) << bad;
  EXPECT_EQ(metering::previous_local_date(millis(local_time(2026, 3, 30, 0, 30))), "29032026");
  EXPECT_EQ(metering::previous_local_date(millis(local_time(2026, 3, 1, 0, 30))), "28022026");
}

TEST_F(MeteringTest, AcceptedReportArchivesItsTracksAndRestartsRunningApps) {
  db::add_app_meter("meterapp");
  db::add_app_meter("stopped");
  start("meterapp");
  metering::meter_applications(ctx());
  advance_minutes(5);
  metering::meter_applications(ctx());
  const long long used = now_ms();
  const long long stopped_start = used - 600'000;
  db::add_track(app_id("stopped"), stopped_start, 0, 0, "14032026", stopped_start, 0, false);
  advance_minutes(1);

  metering::send_metered_data(ctx());

  auto sent = reports();
  ASSERT_EQ(sent.size(), 2u);
  const json expected_record = {{"exeName", "meterapp"},
                                {"startTime", used - 300'000},
                                {"endTime", utc_millis(2026, 3, 14, 22, 59, 59)},
                                {"usageCount", 1},
                                {"usageDuration", 5},
                                {"lastUsedTime", used}};
  EXPECT_EQ(sent[0]["agentId"], 57);
  EXPECT_EQ(sent[0]["ipAddress"], "10.1.2.3");
  EXPECT_EQ(sent[0]["agentVersion"], "3.1.0");
  EXPECT_EQ(sent[0]["agentActivationCode"], "ACT-1");
  std::vector<std::string> keys;
  for (const auto& item : sent[0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"agentId", "hostName", "ipAddress", "agentVersion",
                                            "agentActivationCode", "softwareUsageList"}));
  EXPECT_EQ(sent[0]["softwareUsageList"], json::array({expected_record}));
  // Usage 0: no last use is reported.
  EXPECT_EQ(sent[1]["softwareUsageList"][0]["lastUsedTime"], 0);

  auto running = tracks("meterapp");
  ASSERT_EQ(running.size(), 2u);
  EXPECT_EQ(running[0].archived, true);
  EXPECT_EQ(running[1].archived, false);
  EXPECT_EQ(running[1].start_time, now_ms());
  auto stopped = tracks("stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].archived, true);
}

TEST_F(MeteringTest, RefusedReportArchivesNothingAndIsSentAgain) {
  server.on("POST", "/api/agent/softwareUsage", Reply::json(500, {{"error", "down"}}));
  db::add_app_meter("meterapp");
  start("meterapp");
  metering::meter_applications(ctx());
  metering::send_metered_data(ctx());
  auto rows = tracks("meterapp");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].archived, false);
  EXPECT_NE(home.log("error.log").find("exception while sending data Metering to server"),
            std::string::npos);

  server.on("POST", "/api/agent/softwareUsage", Reply::json(200, {{"status", "ok"}}));
  metering::send_metered_data(ctx());
  auto last = reports().back();
  ASSERT_EQ(last["softwareUsageList"].size(), 1u);
  EXPECT_EQ(last["softwareUsageList"][0]["startTime"], rows[0].start_time);
}

TEST_F(MeteringTest, StopInAnotherLetterCaseReportsArchivesAndRemoves) {
  db::add_app_meter("MeterApp");
  db::add_app_meter("METERAPP");  // the same name: nothing added
  EXPECT_EQ(db::get_apps_for_metering(), (std::vector<std::string>{"meterapp"}));
  start("meterapp");
  metering::meter_applications(ctx());

  metering::stop_metering(ctx(), "METERAPP");

  auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["softwareUsageList"].size(), 1u);
  EXPECT_EQ(db::get_count_of_metering(), 0);
  auto connection = foundation::db_store::Connection::open(home.file("agent.db"));
  auto query = connection.prepare("SELECT COUNT(*) FROM track WHERE archived = 0");
  query.step();
  EXPECT_EQ(query.column_int(0), 0);
}

TEST_F(MeteringTest, CleanUpLeavesTodaysArchivedTracksAndEveryOpenTrack) {
  db::add_app_meter("meterapp");
  const long long id = app_id("meterapp");
  const long long t = now_ms();
  const long long old_archived = db::add_track(id, t, 5, 1, "13032026", t, 0, true).value();
  const long long today_archived = db::add_track(id, t, 5, 1, "14032026", t, 0, true).value();
  const long long old_open = db::add_track(id, t, 5, 1, "10032026", t, 0, false).value();
  EXPECT_TRUE(db::delete_archived_tracks());
  std::vector<long long> left;
  for (const auto& row : tracks("meterapp")) left.push_back(row.id);
  EXPECT_EQ(left, (std::vector<long long>{today_archived, old_open}));
  (void)old_archived;
}

}  // namespace
}  // namespace agent::testing
