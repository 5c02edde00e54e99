// The monitoring pass, the usage report and the stop of one application.
#include "metering/metering.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_set>

#include "discovery/discovery_utils.hpp"
#include "foundation/ascii.hpp"
#include "foundation/clock.hpp"
#include "foundation/constants.hpp"
#include "foundation/db_helper/db_service.hpp"
#include "foundation/loggers.hpp"
#include "foundation/numbers.hpp"
#include "foundation/process_names.hpp"
#include "model/agent.hpp"

namespace agent::metering {
namespace {

namespace db = foundation::db_service;
using foundation::json;
using foundation::loggers::agent;
using foundation::loggers::error;
using model::Track;

using foundation::ascii::lower;

// Lists in log lines are written the way the server-side tooling reads them: ['a', 'b'].
std::string list_text(const std::vector<std::string>& names) {
  // Each name goes in single quotes, with a comma and space before every name after the first, so
  // {"vim", "top"} gives "['vim', 'top']" and an empty list gives "[]".
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", '" : "'") + names[i] + "'";
  return out + "]";
}
// Ids are written bare, without quotes, so {4, 7} gives "[4, 7]".
std::string list_text(const std::vector<long long>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
  return out + "]";
}

// The milliseconds are cut to whole seconds and broken into local calendar fields by localtime_r.
// A failed conversion throws, and inside meter_applications that ends the whole pass in its catch.
struct tm local_tm(long long millis) {
  time_t seconds = static_cast<time_t>(millis / 1000);
  struct tm local {};
  if (!::localtime_r(&seconds, &local)) throw std::runtime_error("local time not available");
  return local;
}

// Missing fields are reported as 0. When end_time is 0, a well-formed track date gives 23:59:59
// local time of that day. A missing or malformed date falls back to last_used_time, or to 0 if
// that is absent too.
json usage_record(const std::string& app, const Track& track) {
  const long long duration = track.usage_duration.value_or(0);
  long long end = track.end_time.value_or(0);
  if (end == 0) {
    // A date this store did not write cannot stop the report: the last use stands in.
    end = end_of_local_day_millis(track.date.value_or(""))
              .value_or(track.last_used_time.value_or(0));
  }
  json record = json::object();
  record["exeName"] = app;
  record["startTime"] = track.start_time.value_or(0);
  record["endTime"] = end;
  record["usageCount"] = track.usage_count.value_or(0);
  record["usageDuration"] = duration;
  // A track with no minutes reports lastUsedTime 0, even though its stored last use is set.
  record["lastUsedTime"] = duration == 0 ? 0 : track.last_used_time.value_or(0);
  return record;
}

// The agent id must parse as a whole number, otherwise this throws. send_per_app_data catches
// that, so nothing is sent and no track is archived. The report holds one record per track, in the
// given order. An empty track list still yields a report, with an empty softwareUsageList.
json usage_report(model::Agent& context, const std::string& app,
                  const std::vector<Track>& tracks) {
  auto agent_id = foundation::parse_whole_number(context.agentid().value_or(""));
  if (!agent_id) throw std::invalid_argument("agent id is not a whole number");
  json report = json::object();
  report["agentId"] = *agent_id;
  report["hostName"] = discovery::get_host_name();
  report["ipAddress"] = foundation::text_or_null(context.ipaddr());
  report["agentVersion"] = foundation::text_or_null(context.agentversion());
  report["agentActivationCode"] = foundation::text_or_null(context.activationcode());
  json list = json::array();
  for (const Track& track : tracks) list.push_back(usage_record(app, track));
  report["softwareUsageList"] = std::move(list);
  return report;
}

// Opens today's track of an application that has none: just after midnight the minutes of
// the pass that straddled midnight are split between yesterday's open track and the new one.
void open_todays_track(long long app_id, long long now, long long monitor) {
  // start_usage is the new track's share of the pass that crossed midnight. Example with monitor
  // 15 at 00:10: yesterday's track gets 15 - 10 = 5 minutes and the new track opens with 10. At
  // 00:20, tm_min 20 is above 15, so start_usage stays 0 and yesterday gets all 15. Outside hour
  // 0, or with no track from yesterday, the new track opens with 0 and nothing is added elsewhere.
  long long start_usage = 0;
  const struct tm local = local_tm(now);
  if (local.tm_hour == 0) {
    auto last = db::get_last_track(app_id);
    // Only yesterday's track straddled midnight; an older open track is left alone.
    if (last && last->date == previous_local_date(now)) {
      if (local.tm_min <= monitor) start_usage = local.tm_min;
      agent().info("Updating last track {}", last->id);
      // When tm_min equals monitor, yesterday's share is 0 and no update is written.
      if (monitor - start_usage != 0) db::update_track_with_duration(last->id, monitor - start_usage);
    }
  }
  const std::string today = db::local_date_text(now);
  db::add_track(app_id, now, start_usage, 0, today, now, 0, false);
}

}  // namespace

// The time is rounded to the nearest second before scaling, so every value is a multiple of 1000.
// For example, 12.5 seconds rounds to 13 and gives 13000.
long long now_millis() {
  return std::llround(foundation::now_seconds()) * 1000;
}

// Going back one day can leave tm_mday at 0, and mktime then normalizes it to the last day of the
// previous month, or of the previous year. Setting tm_isdst to -1 lets mktime choose summer or
// standard time. Eight digits and the terminator fit in the 16-byte buffer.
std::string previous_local_date(long long millis) {
  struct tm day = local_tm(millis);
  day.tm_mday -= 1;
  day.tm_hour = 12;  // noon: no clock change moves it to another day
  day.tm_min = day.tm_sec = 0;
  day.tm_isdst = -1;
  if (::mktime(&day) == static_cast<time_t>(-1)) throw std::runtime_error("date out of range");
  char text[16];
  ::strftime(text, sizeof text, "%d%m%Y", &day);
  return text;
}

// Only exactly eight digits are parsed, so stoi cannot fail here. mktime normalizes out-of-range
// fields, so the day and month are checked afterwards. Day 31 of month 02 rolls into the next
// month, month 13 rolls into the next year, and day 00 rolls back a month. All three therefore
// return nothing.
std::optional<long long> end_of_local_day_millis(const std::string& date) {
  if (date.size() != 8 || date.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const int mday = std::stoi(date.substr(0, 2));
  const int mon = std::stoi(date.substr(2, 2));
  const int year = std::stoi(date.substr(4, 4));
  struct tm end {};
  end.tm_mday = mday;
  end.tm_mon = mon - 1;
  end.tm_year = year - 1900;
  end.tm_hour = 23;
  end.tm_min = 59;
  end.tm_sec = 59;
  end.tm_isdst = -1;  // the C library decides whether summer time holds at that moment
  const time_t at = ::mktime(&end);
  if (at == static_cast<time_t>(-1) || end.tm_mday != mday || end.tm_mon != mon - 1)
    return std::nullopt;
  return static_cast<long long>(at) * 1000;
}

// If there is no count, or no metered list, the pass returns before the running list is renewed.
// Any exception, such as a bad metermonitor value, is logged and ends the pass, again without
// renewing the stored running list.
void meter_applications(model::Agent& context) {
  try {
    agent().info("Metering application started");
    auto count = db::get_count_of_metering();
    if (!count || *count == 0) return;
    agent().info("Found total {} apps to meter", *count);
    std::vector<std::string> running = foundation::running_process_names();

    auto metered = db::get_apps_for_metering();
    if (!metered) return;
    agent().info("app_list {}", list_text(*metered));
    // The set makes each membership test quick. tracking keeps the metered list's order, not the
    // process order.
    const std::unordered_set<std::string> running_set(running.begin(), running.end());
    std::vector<std::string> tracking;
    for (const auto& name : *metered)
      if (running_set.count(name)) tracking.push_back(name);
    agent().info("tracking_applist {}", list_text(tracking));

    if (!tracking.empty()) {
      agent().info("Found tracking app list {}", list_text(tracking));
      // metermonitor is parsed only when some metered application runs. A malformed value throws
      // before any track is touched.
      auto monitor = foundation::parse_whole_number(context.metermonitor().value_or(""));
      if (!monitor)
        throw std::invalid_argument("metermonitor_cycle '" +
                                    context.metermonitor().value_or("") +
                                    "' is not a whole number");
      for (const auto& app : tracking) {
        // now is taken again for each application, so the date and timestamps of each track come
        // from the same instant.
        const long long now = now_millis();
        const std::string today = db::local_date_text(now);
        auto app_id = db::get_appid_from_name(app);
        if (!app_id) continue;
        if (auto track = db::get_todays_track_id(*app_id, today))
          db::update_track_duration(*track, now, *monitor);
        else
          open_todays_track(*app_id, now, *monitor);
      }
    }
    // The full list of running processes is stored, not just the metered ones. send_metered_data
    // reads it later instead of scanning processes again.
    foundation::constants::currently_running_apps = running;
    agent().info("Updated already running app list with {}", list_text(running));
  } catch (const std::exception& e) {
    error().error("Error while metering applications as {}", e.what());
  }
}

// An application whose report the server accepted gets a fresh zero-minute track, since its
// reported tracks were just archived. This happens only if it was running at the last monitoring
// pass. A failed report, or a name with no id, leaves its tracks as they were.
void send_metered_data(model::Agent& context) {
  agent().info("Sending metering data to server");
  auto apps = db::get_apps_for_metering();
  if (!apps) return;
  agent().info("Preparing data for apps {}", list_text(*apps));
  const std::vector<std::string> running = foundation::constants::currently_running_apps;
  for (const auto& app : *apps) {
    if (!send_per_app_data(context, app)) continue;
    agent().info("Adding new track of app {}", app);
    if (std::find(running.begin(), running.end(), app) == running.end()) {
      agent().info("App {} is not running right now so the track won't be added", app);
      continue;
    }
    auto app_id = db::get_appid_from_name(app);
    if (!app_id) continue;
    const long long now = now_millis();
    if (db::add_track(*app_id, now, 0, 0, db::local_date_text(now), now, 0, false))
      agent().info("Added track of app {}", app);
  }
}

// Without token headers nothing is built or sent. A name with no app id, or no tracks, still sends
// a report with an empty list. Any exception is logged with the application name only and gives
// nothing.
std::optional<foundation::rest_client::Response> send_per_app_data(model::Agent& context,
                                                                   const std::string& app) {
  try {
    agent().info("Sending metered data of app {}", app);
    auto headers = foundation::rest_client::get_token(context);
    if (!headers) {
      agent().info("No headers generated");
      return std::nullopt;
    }
    agent().info("Preparing payload of metered data");
    std::vector<Track> tracks;
    if (auto app_id = db::get_appid_from_name(app)) {
      if (auto open = db::get_tracks_by_app(*app_id)) tracks = std::move(*open);
    }
    json payload = usage_report(context, app, tracks);
    return send_app_metering_data(context, *headers, payload, app, tracks);
  } catch (const std::exception& e) {
    error().error("Error while sending the data of app {}", app);
    return std::nullopt;
  }
}

// A missing response throws, so nothing is returned and the tracks stay for the next cycle. Only
// the ids that went into this payload are archived, so tracks added since are kept. The response
// is returned whether or not archiving succeeded.
std::optional<foundation::rest_client::Response> send_app_metering_data(
    model::Agent& context, const foundation::rest_client::Headers&, const json& payload,
    const std::string& app, const std::vector<Track>& tracks) {
  try {
    agent().info("Payload of metered data: {}", foundation::to_json_text(payload));
    auto response =
        foundation::rest_client::common_execute(context, "post", "/agent/softwareUsage", payload);
    if (!response) throw std::runtime_error("the server did not accept the report");
    agent().info("Sent Metering data to server");
    agent().info("Got response from server as {}", response->body);
    agent().info("Archiving data of app {}", app);
    std::vector<long long> ids;
    for (const Track& track : tracks) ids.push_back(track.id);
    if (db::archive_tracks(ids)) agent().info("Successfully archived all track ids {}", list_text(ids));
    return response;
  } catch (const std::exception& e) {
    error().error("exception while sending data Metering to server : {}", e.what());
    return std::nullopt;
  }
}

// The order matters. The pending usage is reported and archived first, then any track still open
// is archived, and only then is the name removed. The report's result is ignored, so the stop
// always goes on. For example, "VIM" is handled as "vim".
void stop_metering(model::Agent& context, const std::string& app_name) {
  // Start stores names lower-cased; a stop in any letter case must find them.
  const std::string app = lower(app_name);
  agent().info("Stopping metering of app {}", app);
  send_per_app_data(context, app);
  agent().info("Checking for any recently added track, it must be archived");
  db::check_and_archive_tracks(app);
  agent().info("Archiving process done");
  agent().info("Removing app from meter as the metering is stopped for this app {}", app);
  db::remove_app_from_meter(app);
  agent().info("Successfully stopped metering of app {}", app);
}

// This only forwards to the database service, which decides which archived tracks go.
void delete_archived_tracks() {
  db::delete_archived_tracks();
}

}  // namespace agent::metering
