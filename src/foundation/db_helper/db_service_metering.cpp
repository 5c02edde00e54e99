// Metered applications and their usage tracks.
#include <time.h>

#include <cmath>
#include <stdexcept>

#include "foundation/clock.hpp"
#include "foundation/db_helper/db_service.hpp"
#include "foundation/db_helper/db_service_internal.hpp"
#include "foundation/db_helper/row_codec.hpp"
#include "foundation/loggers.hpp"

namespace agent::foundation::db_service {
namespace {

using db_store::Session;
using db_store::session_scope;
using model::Track;

// Both constants are in milliseconds. They are used by update_track_duration for its per-pass cap
// and its one-hour roll-over.
constexpr long long kMinuteMs = 60'000;
constexpr long long kHourMs = 3'600'000;

// Milliseconds to whole minutes, halves to the even neighbour.
long long rounded_minutes(long long millis) {
  // The remainder is doubled so that it can be compared with a whole minute without using
  // division. This is how the exact half is found and sent to the even neighbour.
  long long q = millis / kMinuteMs;
  long long twice_rest = (millis % kMinuteMs) * 2;
  // For 90,000 ms, q is 1 and twice_rest is 60,000, an exact half with odd q, so the result is 2.
  // For 150,000 ms, q is 2 and the half stays, so the result is 2. The only caller passes
  // non-negative values.
  if (twice_rest > kMinuteMs || (twice_rest == kMinuteMs && q % 2 != 0)) ++q;
  return q;
}

// The SQL is built once on the first call. The returned id comes from last_insert_rowid on the
// same connection, so it is this insert's row.
long long insert_track(Session& session, const Track& row) {
  const auto& table = model::track_table();
  static const std::string sql = db_store::insert_sql(table);
  auto insert = session.prepare(sql);
  db_store::bind_insert(insert, table, row);
  insert.run();
  return session.connection().last_insert_rowid();
}

// This makes an open track for the local day of now_ms. end_time 0 and usage_count 0 mark it as
// started but not yet closed or counted.
Track new_track(long long app_id, long long now_ms, long long usage) {
  Track row;
  row.app_id = app_id;
  row.last_used_time = now_ms;
  row.usage_duration = usage;
  row.usage_count = 0;
  row.date = local_date_text(now_ms);
  row.start_time = now_ms;
  row.end_time = 0;
  row.archived = false;
  return row;
}

// An open track is one not archived, and a NULL archived counts as open. order_tail is appended to
// the SQL as raw text, so callers pass only fixed literals.
std::vector<Track> open_tracks(Session& session, long long app_id, const char* order_tail) {
  const auto& table = model::track_table();
  auto query = session.prepare(db_store::select_sql(table) +
                               " WHERE app_id = ? AND (archived IS NULL OR archived = 0)" +
                               order_tail);
  query.bind_all(app_id);
  std::vector<Track> rows;
  while (query.step()) rows.push_back(db_store::read_row(query, table));
  return rows;
}

// A missing id changes no row and raises nothing, so it is still reported as done.
void archive_one(Session& session, long long track_id) {
  session.prepare("UPDATE track SET archived = 1 WHERE id = ?").bind_all(track_id).run();
}

}  // namespace

// millis / 1000 truncates to whole seconds. The text is day, month, then four-digit year, eight
// digits in all, which fits the 16-byte buffer.
std::string local_date_text(long long millis) {
  time_t seconds = static_cast<time_t>(millis / 1000);
  struct tm local {};
  if (!::localtime_r(&seconds, &local)) throw std::runtime_error("local time not available");
  char text[16];
  ::strftime(text, sizeof text, "%d%m%Y", &local);
  return text;
}

// The name is lowered before both the lookup and the insert, so differently cased names map to one
// row. The log line keeps the caller's casing.
void add_app_meter(const std::string& app) {
  detail::guarded_void(
      "add_app_meter",
      [&] {
        const std::string name = detail::lower(app);
        session_scope([&](Session& session) {
          auto query = session.prepare("SELECT id FROM appmeter WHERE app_name = ? LIMIT 1");
          query.bind_all(name);
          // If a row already exists the block returns before inserting, so repeat calls add
          // nothing.
          if (query.step()) return;
          loggers::agent().info("New application {} added for metering", app);
          model::AppMeter row;
          row.app_name = name;
          const auto& table = model::appmeter_table();
          static const std::string sql = db_store::insert_sql(table);
          auto insert = session.prepare(sql);
          db_store::bind_insert(insert, table, row);
          insert.run();
        });
      },
      [](const std::exception& e) {
        loggers::error().error("Error while adding app to meter as {}", e.what());
      });
}

// COUNT(*) always yields one row, so the result of step is not checked.
std::optional<long long> get_count_of_metering() {
  return detail::guarded(
      "get_count_of_metering", std::optional<long long>{},
      [] {
        return session_scope([](Session& session) -> std::optional<long long> {
          auto query = session.prepare("SELECT COUNT(*) FROM appmeter");
          query.step();
          return query.column_int(0);
        });
      },
      [](const std::exception& e) {
        loggers::error().error("Error while getting count of metering app as {}", e.what());
      });
}

std::optional<std::vector<std::string>> get_apps_for_metering() {
  using Names = std::optional<std::vector<std::string>>;
  return detail::guarded(
      "get_apps_for_metering", Names{},
      [] {
        return session_scope([](Session& session) -> Names {
          auto query = session.prepare("SELECT app_name FROM appmeter ORDER BY id ASC");
          std::vector<std::string> names;
          while (query.step()) names.push_back(query.is_null(0) ? "" : query.column_text(0));
          return names;
        });
      },
      [](const std::exception& e) {
        loggers::error().error("Error while getting names of metering app as {}", e.what());
      });
}

std::optional<long long> get_appid_from_name(const std::string& appname) {
  return detail::guarded(
      "get_appid_from_name", std::optional<long long>{},
      [&] {
        return session_scope([&](Session& session) -> std::optional<long long> {
          // LIMIT 2 is enough to tell one match from several. The name is bound as given, not
          // lowered.
          auto query = session.prepare("SELECT id FROM appmeter WHERE app_name = ? LIMIT 2");
          query.bind_all(appname);
          // Both no match and several matches are thrown as DbError. guarded therefore logs them
          // as database errors and gives nullopt, and the on_error handler here is not reached for
          // them.
          if (!query.step()) throw db_store::DbError("no appmeter row named " + appname);
          long long id = query.column_int(0);
          if (query.step()) throw db_store::DbError("several appmeter rows named " + appname);
          return id;
        });
      },
      [&](const std::exception& e) {
        loggers::error().error("Error while getting app id of {} as {}", appname, e.what());
      });
}

// The newest open track of that date is returned. nullopt means either no such track or a failure.
std::optional<long long> get_todays_track_id(long long app_id, const std::string& current_date) {
  return detail::guarded(
      "get_todays_track_id", std::optional<long long>{},
      [&] {
        return session_scope([&](Session& session) -> std::optional<long long> {
          auto query = session.prepare(
              "SELECT id FROM track WHERE app_id = ? AND date = ? AND "
              "(archived IS NULL OR archived = 0) ORDER BY id DESC LIMIT 1");
          query.bind_all(app_id, current_date);
          if (!query.step()) return std::nullopt;
          return query.column_int(0);
        });
      },
      [&](const std::exception& e) {
        loggers::error().error("Error while getting track of app id of {} as {}", app_id,
                               e.what());
      });
}

// Each pass counts one use and adds rounded minutes since start_time, capped at metermonitor. With
// metermonitor 5, 150,000 ms adds 2, while 400,000 ms reaches the 300,000 ms cap and adds 5.
bool update_track_duration(long long track_id, long long current_millis, long long metermonitor) {
  return detail::guarded(
      "update_track_duration", false,
      [&] {
        session_scope([&](Session& session) {
          auto query =
              session.prepare("SELECT app_id, start_time, usage_duration FROM track WHERE id = ?");
          query.bind_all(track_id);
          // A missing track throws DbError, which is logged and gives false.
          if (!query.step()) throw db_store::DbError("no track with id " + std::to_string(track_id));
          const long long app_id = query.column_int(0);
          const long long start = query.column_int(1);
          const long long usage = query.is_null(2) ? 0 : query.column_int(2);

          // A clock stepped back puts the start in the future: that pass adds no usage.
          const long long since_start = current_millis - start;
          long long added = 0;
          if (since_start >= 0)
            added = since_start < metermonitor * kMinuteMs ? rounded_minutes(since_start) % 60
                                                           : metermonitor;
          session
              .prepare(
                  "UPDATE track SET usage_count = COALESCE(usage_count, 0) + 1, "
                  "last_used_time = ?, usage_duration = ? WHERE id = ?")
              .bind_all(current_millis, usage + added, track_id)
              .run();
          // Once an hour has passed since start_time, the track gets an end_time and a fresh open
          // track starts at current_millis with no usage. The old track stays unarchived. Both
          // steps are in the same session as the usage update.
          if (since_start >= kHourMs) {
            session.prepare("UPDATE track SET end_time = ? WHERE id = ?")
                .bind_all(current_millis, track_id)
                .run();
            insert_track(session, new_track(app_id, current_millis, 0));
          }
        });
        return true;
      },
      [&](const std::exception& e) {
        loggers::error().error("Error while updating track id {} as {}", track_id, e.what());
      });
}

// The returned value is the new row's id. Every field is stored as given, with no checks.
std::optional<long long> add_track(long long app_id, long long last_used_time,
                                   long long usage_duration, long long usage_count,
                                   const std::string& date, long long start_time,
                                   long long end_time, bool archived) {
  return detail::guarded(
      "add_track", std::optional<long long>{},
      [&] {
        Track row;
        row.app_id = app_id;
        row.last_used_time = last_used_time;
        row.usage_duration = usage_duration;
        row.usage_count = usage_count;
        row.date = date;
        row.start_time = start_time;
        row.end_time = end_time;
        row.archived = archived;
        return session_scope(
            [&](Session& session) -> std::optional<long long> { return insert_track(session, row); });
      },
      [](const std::exception& e) {
        loggers::error().error("Error while adding track as {}", e.what());
      });
}

// An app with no open tracks gives an empty vector, while a failure gives nullopt.
std::optional<std::vector<Track>> get_tracks_by_app(long long app_id) {
  using Rows = std::optional<std::vector<Track>>;
  return detail::guarded(
      "get_tracks_by_app", Rows{},
      [&] {
        return session_scope(
            [&](Session& session) -> Rows { return open_tracks(session, app_id, " ORDER BY id ASC"); });
      },
      [&](const std::exception& e) {
        loggers::error().error("Error while getting tracks of app id {} as {}", app_id, e.what());
      });
}

// open_tracks is limited to the single newest open row by id.
std::optional<Track> get_last_track(long long app_id) {
  return detail::guarded(
      "get_last_track", std::optional<Track>{},
      [&] {
        return session_scope([&](Session& session) -> std::optional<Track> {
          auto rows = open_tracks(session, app_id, " ORDER BY id DESC LIMIT 1");
          if (rows.empty()) return std::nullopt;
          return rows.front();
        });
      },
      [&](const std::exception& e) {
        loggers::error().error("Error while getting last track of app id {} as {}", app_id,
                               e.what());
      });
}

// duration is added to the stored value, with NULL read as 0. If changes() reports no row touched,
// the id is missing and the call gives false.
bool update_track_with_duration(long long track_id, long long duration) {
  return detail::guarded(
      "update_track_with_duration", false,
      [&] {
        session_scope([&](Session& session) {
          session
              .prepare(
                  "UPDATE track SET usage_duration = COALESCE(usage_duration, 0) + ? WHERE id = ?")
              .bind_all(duration, track_id)
              .run();
          if (session.connection().changes() == 0)
            throw db_store::DbError("no track with id " + std::to_string(track_id));
        });
        return true;
      },
      [&](const std::exception& e) {
        loggers::error().error("Error while updating track id {} as {}", track_id, e.what());
      });
}

// Each id uses its own session, so one failure neither stops nor rolls back the others. The result
// is false if any id failed.
bool archive_tracks(const std::vector<long long>& track_ids) {
  bool all = true;
  for (long long id : track_ids) {
    all &= detail::guarded(
        "archive_tracks", false,
        [&] {
          session_scope([&](Session& session) { archive_one(session, id); });
          return true;
        },
        [&](const std::exception& e) {
          loggers::error().error("Error while Archiving track id {} as {}", id, e.what());
        });
  }
  return all;
}

// current holds the track being archived so the error line can name it. It stays 0 if the failure
// comes before any track.
bool check_and_archive_tracks(const std::string& app_name) {
  long long current = 0;
  return detail::guarded(
      "check_and_archive_tracks", false,
      [&] {
        session_scope([&](Session& session) {
          // The name is matched exactly, not lowered. Every matching appmeter row has its open
          // tracks archived, all in one session.
          auto apps = session.prepare("SELECT id FROM appmeter WHERE app_name = ?");
          apps.bind_all(app_name);
          std::vector<long long> app_ids;
          while (apps.step()) app_ids.push_back(apps.column_int(0));
          for (long long app_id : app_ids) {
            for (const Track& track : open_tracks(session, app_id, " ORDER BY id ASC")) {
              current = track.id;
              loggers::agent().info("Archiving track id {}", track.id);
              archive_one(session, track.id);
            }
          }
        });
        return true;
      },
      [&](const std::exception& e) {
        loggers::error().error("Error while Archiving track id {} as {}", current, e.what());
      });
}

// Only appmeter rows are deleted, and their tracks remain. The call gives true even when no row
// matched the name.
bool remove_app_from_meter(const std::string& app_name) {
  return detail::guarded(
      "remove_app_from_meter", false,
      [&] {
        loggers::agent().info("Removing app {} from AppMeter", app_name);
        session_scope([&](Session& session) {
          session.prepare("DELETE FROM appmeter WHERE app_name = ?").bind_all(app_name).run();
        });
        loggers::agent().info("Successfully removed app {} from AppMeter", app_name);
        return true;
      },
      [&](const std::exception& e) {
        loggers::error().error("Error while removing app {} as {}", app_name, e.what());
      });
}

// Archived tracks dated today, and all unarchived ones, are kept. Archived tracks with another
// date or a NULL date are deleted.
bool delete_archived_tracks() {
  return detail::guarded(
      "delete_archived_tracks", false,
      [] {
        // The current time is rounded to whole seconds and then given to local_date_text as
        // milliseconds, so today's key is built the same way as the stored dates.
        const std::string today =
            local_date_text(std::llround(foundation::now_seconds()) * 1000);
        loggers::agent().info("Deleting tracks not having date {}", today);
        session_scope([&](Session& session) {
          session.prepare("DELETE FROM track WHERE archived = 1 AND (date IS NULL OR date != ?)")
              .bind_all(today)
              .run();
        });
        loggers::agent().info("Successfully deleted tracks");
        return true;
      },
      [](const std::exception& e) {
        loggers::error().error("Error while deleting tracks as {}", e.what());
      });
}

}  // namespace agent::foundation::db_service
