// --status: what the agent holds and how it is doing, read without disturbing the running
// service. agent.db is opened read-only with a short busy time-out and read in one short
// read transaction; config.ini, the state record and the database are untrusted input: every
// read is bounded and every text shown is made printable.
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "agent_service/operator_detail.hpp"
#include "foundation/agent_state.hpp"
#include "foundation/ascii.hpp"
#include "foundation/files.hpp"
#include "foundation/config.hpp"
#include "foundation/config_ini.hpp"
#include "foundation/constants.hpp"
#include "foundation/db_helper/db_store.hpp"
#include "foundation/json_text.hpp"
#include "foundation/numbers.hpp"
#include "foundation/process.hpp"
#include "model/db_schema.hpp"

namespace agent::agent_service::operator_detail {
namespace {

using foundation::json;
using foundation::db_store::Connection;
using foundation::db_store::Statement;

// A running agent writes for a few milliseconds at a time; a reader waits no longer than this.
constexpr int kReadBusyTimeoutMs = 500;
// Rows looked at per table; a queue this long is already a finding of its own.
constexpr int kMaxRows = 10000;
// Rows listed per deployment kind in the text form.
constexpr std::size_t kListedRows = 20;
// Caps how many jobs are copied from the state record's list; further entries are dropped without
// a problem line.
constexpr std::size_t kMaxJobs = 64;

long long now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Everything --status gathers before any printing. A json field left null means that part was not
// found or not read; both output forms print it as absent. Failures go into problems instead of
// stopping the command.
struct Status {
  std::string home;
  std::optional<std::string> agent_id, server_url;
  std::string service;
  json last_check_in;  // null when unknown
  json last_answered;
  json jobs;
  json commands;
  json deployments;
  std::vector<std::string> problems;
  bool config_read = false, store_read = false;
};

// ---- config.ini ------------------------------------------------------------------------------

void read_config(Status& status) {
  // Any read or parse failure, including a file above kMaxConfigBytes, becomes one problem line,
  // and config_read stays false, so the exit status is 1.
  const std::string path = foundation::config_file_path(status.home);
  try {
    const auto ini = foundation::config_ini::IniFile::parse(
        foundation::read_whole_file(path, kMaxConfigBytes), path);
    if (auto id = ini.get("General", "agent_id")) status.agent_id = printable(*id, 40);
    if (auto url = ini.get("General", "server_url"))
      status.server_url = printable(without_userinfo(*url));
    status.config_read = true;
  } catch (const std::exception& e) {
    // The exception text can quote file content, so it is made printable too.
    status.problems.push_back(printable(e.what(), 4096));
  }
}

// ---- the state record -----------------------------------------------------------------------

std::optional<long long> whole(const json& object, const char* key) {
  // Gives nothing when the key is missing or the holder is not an object, and json_whole_number
  // decides for any other value.
  if (!object.is_object() || !object.contains(key)) return std::nullopt;
  return foundation::json_whole_number(object.at(key));
}

// Reads fields one by one and keeps only those of the expected type. A partly damaged record still
// shows its good parts.
void read_state(Status& status, long long now) {
  const std::string path = status.home + foundation::agent_state::kStateFileName;
  json record;
  try {
    record = foundation::parse_json(
        foundation::read_whole_file(path, foundation::agent_state::kMaxStateBytes));
  } catch (const std::exception& e) {
    // A missing state record is normal before the first check-in and adds no problem; only a file
    // that exists but cannot be read or parsed is reported.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
      status.problems.push_back("state record: " + printable(e.what(), 4096));
    return;
  }
  if (!record.is_object()) {
    status.problems.push_back("state record: not a JSON object");
    return;
  }
  if (record.contains("lastCheckIn")) {
    const json& check_in = record.at("lastCheckIn");
    if (const auto at = whole(check_in, "time")) {
      // Ages are whole seconds by integer division. A time 90500 ms before now gives ageSeconds
      // 90.
      json out = {{"time", *at}, {"ageSeconds", (now - *at) / 1000}};
      // Any value other than a JSON true, a string "true" included, counts as not answered.
      const bool answered =
          check_in.contains("answered") && check_in.at("answered").is_boolean() &&
          check_in.at("answered").get<bool>();
      out["answered"] = answered;
      const auto code = whole(check_in, "status");
      out["status"] = code ? json(*code) : json(nullptr);
      status.last_check_in = std::move(out);
    }
  }
  if (const auto at = whole(record, "lastAnswered"))
    status.last_answered = {{"time", *at}, {"ageSeconds", (now - *at) / 1000}};
  if (record.contains("jobs") && record.at("jobs").is_object()) {
    const json& jobs = record.at("jobs");
    const auto recorded = whole(jobs, "recorded");
    // The jobs block is kept only when both a whole-number recorded time and an array list are
    // present; otherwise jobs stays null and prints as none recorded.
    if (recorded && jobs.contains("list") && jobs.at("list").is_array()) {
      json list = json::array();
      for (const json& job : jobs.at("list")) {
        if (list.size() >= kMaxJobs) break;
        if (!job.is_object() || !job.contains("tag") || !job.at("tag").is_string()) continue;
        const auto interval = whole(job, "interval");
        const auto next = whole(job, "nextRun");
        // Any unit other than exactly "seconds", a missing one included, is shown as minutes.
        const bool seconds = job.contains("unit") && job.at("unit") == "seconds";
        json out = {{"tag", printable(job.at("tag").get<std::string>(), 40)}};
        out["interval"] = interval ? json(*interval) : json(nullptr);
        out["unit"] = seconds ? "seconds" : "minutes";
        out["nextRun"] = next ? json(*next) : json(nullptr);
        // Negative when the run is overdue; print_text turns that into "... ago".
        out["dueInSeconds"] = next ? json((*next - now) / 1000) : json(nullptr);
        list.push_back(std::move(out));
      }
      status.jobs = {{"recorded", *recorded},
                     {"ageSeconds", (now - *recorded) / 1000},
                     {"list", std::move(list)}};
    }
  }
}

// ---- agent.db -------------------------------------------------------------------------------

Connection open_read_only(const std::string& path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  if (rc != SQLITE_OK) {
    std::string message =
        fmt::format("cannot open {}: {}", path,
                    db ? std::string(sqlite3_errmsg(db)) : std::string(sqlite3_errstr(rc)));
    sqlite3_close_v2(db);
    throw foundation::db_store::DbError(message, rc);
  }
  sqlite3_busy_timeout(db, kReadBusyTimeoutMs);
  Connection connection = Connection::adopt(db);
  // The file is not trusted: no function with side effects runs from its schema.
  connection.exec("PRAGMA trusted_schema=OFF");
  // A second guard on top of SQLITE_OPEN_READONLY: any write through this connection is refused.
  connection.exec("PRAGMA query_only=ON");
  return connection;
}

std::string text_or(Statement& row, int column, const char* none) {
  // Null becomes the given placeholder; other text is cut to 80 characters and made printable.
  return row.is_null(column) ? std::string(none) : printable(row.column_text(column), 80);
}

json read_commands(Connection& db, long long now) {
  Statement count = db.prepare("SELECT COUNT(*) FROM command");
  count.step();
  // The total counts every row, even when the grouping below stops at kMaxRows.
  const long long total = count.column_int(0);
  // (type, action status, ack status) -> count, oldest created time
  std::map<std::tuple<std::string, std::string, std::string>, std::pair<long long, std::optional<long long>>>
      groups;
  Statement rows = db.prepare(
      "SELECT command_type, action_status, ack_status, created_time FROM command LIMIT ?");
  rows.bind_int(1, kMaxRows);
  while (rows.step()) {
    // The map orders groups by type, then action status, then ack status, so output order is
    // stable. Null columns group under the text "NULL".
    auto& [n, oldest] = groups[{text_or(rows, 0, "NULL"), text_or(rows, 1, "NULL"),
                                text_or(rows, 2, "NULL")}];
    ++n;
    // created_time is read as text and trimmed. A value that does not parse as a whole number
    // still counts the row but leaves the oldest time alone. The smallest parsed value wins.
    if (const auto created = foundation::parse_whole_number(
            foundation::ascii::trim_view(rows.column_text(3), foundation::ascii::kWhitespace));
        created && (!oldest || *created < *oldest))
      oldest = *created;
  }
  json list = json::array();
  for (const auto& [key, value] : groups) {
    json group = {{"type", std::get<0>(key)},
                  {"actionStatus", std::get<1>(key)},
                  {"ackStatus", std::get<2>(key)},
                  {"count", value.first}};
    group["oldestCreatedTime"] = value.second ? json(*value.second) : json(nullptr);
    group["oldestAgeSeconds"] = value.second ? json((now - *value.second) / 1000) : json(nullptr);
    list.push_back(std::move(group));
  }
  return {{"total", total}, {"groups", std::move(list)}};
}

// Seconds since the deployment's command folder was made, when it exists: the rows carry no
// time of their own.
std::optional<long long> files_age(const std::string& home, long long command_id, long long now) {
  struct stat st {};
  const std::string folder = home + "swresource/" + std::to_string(command_id);
  // lstat, so a symbolic link named like the folder is not followed and gives no age.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  // Age of the folder's last modification, in whole seconds. Folder mtime 1000 s before now gives
  // 1000.
  return now / 1000 - static_cast<long long>(st.st_mtime);
}

json read_deployments(Connection& db, const std::string& home, long long now,
                      std::vector<std::string>& problems) {
  using model::DeploymentKind;
  long long total = 0;
  json groups = json::array();
  json rows = json::array();
  for (const auto kind :
       {DeploymentKind::PATCH, DeploymentKind::PACKAGE, DeploymentKind::ASSET_CONFIG}) {
    const std::string table(model::kind_text(kind));
    const char* name_column = kind == DeploymentKind::PATCH     ? "patch_name"
                              : kind == DeploymentKind::PACKAGE ? "package_name"
                                                                : "name";
    try {
      // Table and column names are the schema's own, never input.
      Statement count = db.prepare(fmt::format("SELECT COUNT(*) FROM \"{}\"", table));
      count.step();
      total += count.column_int(0);
      Statement query = db.prepare(fmt::format(
          "SELECT command_id, {}, status, attempt, attempt_counter FROM \"{}\" "
          "ORDER BY command_id LIMIT ?",
          name_column, table));
      query.bind_int(1, kMaxRows);
      std::map<std::string, std::pair<long long, std::optional<long long>>> by_status;
      while (query.step()) {
        const long long id = query.column_int(0);
        const std::string state = text_or(query, 2, "NULL");
        const auto age = files_age(home, id, now);
        auto& [n, oldest] = by_status[state];
        ++n;
        // Here the oldest is the largest age, unlike read_commands, which keeps the smallest
        // created time.
        if (age && (!oldest || *age > *oldest)) oldest = age;
        json row = {{"kind", table}, {"commandId", id}, {"name", text_or(query, 1, "")},
                    {"status", state}};
        row["attempt"] = query.is_null(3) ? json(nullptr) : json(query.column_int(3));
        row["attemptsLeft"] = query.is_null(4) ? json(nullptr) : json(query.column_int(4));
        row["filesAgeSeconds"] = age ? json(*age) : json(nullptr);
        rows.push_back(std::move(row));
      }
      for (const auto& [state, value] : by_status) {
        json group = {{"kind", table}, {"status", state}, {"count", value.first}};
        group["oldestFilesAgeSeconds"] = value.second ? json(*value.second) : json(nullptr);
        groups.push_back(std::move(group));
      }
    } catch (const foundation::db_store::DbError& e) {
      problems.push_back(fmt::format("agent.db table {}: {}", table, printable(e.what(), 4096)));
    }
  }
  return {{"total", total}, {"groups", std::move(groups)}, {"rows", std::move(rows)}};
}

void read_store(Status& status, long long now) {
  const std::string path = status.home + foundation::db_store::kDatabaseFileName;
  struct stat st {};
  // No database file means nothing to open; store_read stays false, so the exit status is 1.
  if (::stat(path.c_str(), &st) != 0) {
    status.problems.push_back(path + ": no database yet");
    return;
  }
  try {
    Connection db = open_read_only(path);
    // One snapshot for every count; the shared lock is held only while these reads run.
    db.exec("BEGIN");
    try {
      status.commands = read_commands(db, now);
    } catch (const foundation::db_store::DbError& e) {
      status.problems.push_back("agent.db table command: " + printable(e.what(), 4096));
    }
    status.deployments = read_deployments(db, status.home, now, status.problems);
    db.exec("COMMIT");
    // Only the command table decides whether the store counts as read; deployment table failures
    // appear as problems only.
    status.store_read = !status.commands.is_null();
  } catch (const std::exception& e) {
    // Open failures, and failures of BEGIN or COMMIT, land here. Anything read before such a
    // failure stays in status.
    status.problems.push_back(printable(e.what(), 4096));
  }
}

// ---- the service ----------------------------------------------------------------------------

std::string service_state() {
  foundation::ProcessOptions options;
  options.timeout_seconds = 5;
  // Bounded at 5 seconds, so a hung service manager cannot stall --status.
  const auto result = foundation::run_argv({"systemctl", "is-active", kServiceUnit}, options);
  if (!result) return "unknown (systemctl cannot be run)";
  if (result->timed_out) return "unknown (systemctl did not answer)";
  // Only the first output line is used, trimmed: "active\n" gives "active".
  const std::string word = foundation::ascii::trim(result->out.substr(0, result->out.find('\n')));
  if (!word.empty()) return printable(word, 40);
  // No state at all, as where systemd is not running: its own words say why.
  const std::string why = foundation::ascii::trim(result->err.substr(0, result->err.find('\n')));
  return why.empty() ? "unknown" : "unknown (" + printable(why, 100) + ")";
}

// ---- output ---------------------------------------------------------------------------------

json as_json(const Status& status) {
  // Field names here are the stable keys of --status --json; the null parts of Status stay JSON
  // null.
  json out = {{"home", status.home}};
  out["agentId"] = status.agent_id ? json(*status.agent_id) : json(nullptr);
  out["serverUrl"] = status.server_url ? json(*status.server_url) : json(nullptr);
  out["service"] = status.service;
  out["lastCheckIn"] = status.last_check_in;
  out["lastAnswered"] = status.last_answered;
  out["jobs"] = status.jobs;
  out["commands"] = status.commands;
  out["deployments"] = status.deployments;
  out["problems"] = status.problems;
  return out;
}

std::string when(const json& at) {
  // Expects an object with whole-number time and ageSeconds, as read_state builds them.
  const long long time = at.at("time").get<long long>();
  return fmt::format("{} ({} ago)", local_time(time), span_text(at.at("ageSeconds").get<long long>()));
}

std::string optional_text(const json& value) {
  // Null is "-", a string prints without quotes, and a number goes through dump: 30 becomes "30".
  return value.is_null() ? "-" : value.is_string() ? value.get<std::string>() : value.dump();
}

void print_text(const Status& status, std::ostream& out) {
  out << fmt::format("{:<15} {}\n", "agent home:", printable(status.home, 4096));
  out << fmt::format("{:<15} {}\n", "agent id:", status.agent_id.value_or("-"));
  out << fmt::format("{:<15} {}\n", "server:", status.server_url.value_or("-"));
  out << fmt::format("{:<15} {}\n", "service:", status.service);
  if (status.last_check_in.is_null()) {
    out << fmt::format("{:<15} {}\n", "last check-in:", "none recorded");
  } else {
    const json& c = status.last_check_in;
    out << fmt::format("{:<15} {}: {}\n", "last check-in:", when(c),
                       c.at("answered").get<bool>()
                           ? fmt::format("answered, HTTP {}", optional_text(c.at("status")))
                           : std::string("no answer"));
  }
  out << fmt::format("{:<15} {}\n", "last answered:",
                     status.last_answered.is_null() ? "never recorded" : when(status.last_answered));

  if (status.jobs.is_null()) {
    out << "jobs:           none recorded\n";
  } else {
    out << fmt::format("jobs (as recorded {}):\n",
                       when({{"time", status.jobs.at("recorded")},
                             {"ageSeconds", status.jobs.at("ageSeconds")}}));
    for (const json& job : status.jobs.at("list")) {
      std::string next = "-";
      if (!job.at("nextRun").is_null()) {
        const long long due = job.at("dueInSeconds").get<long long>();
        next = fmt::format("{} ({})", local_time(job.at("nextRun").get<long long>()),
                           due >= 0 ? "in " + span_text(due) : span_text(-due) + " ago");
      }
      out << fmt::format("  {:<18} every {} {:<8} next {}\n", job.at("tag").get<std::string>(),
                         optional_text(job.at("interval")), job.at("unit").get<std::string>(), next);
    }
  }

  if (!status.commands.is_null()) {
    out << fmt::format("stored commands: {}\n", status.commands.at("total").get<long long>());
    for (const json& g : status.commands.at("groups")) {
      const json& age = g.at("oldestAgeSeconds");
      out << fmt::format("  {:<21} {}/{}  {:>5}  oldest {}\n", g.at("type").get<std::string>(),
                         g.at("actionStatus").get<std::string>(),
                         g.at("ackStatus").get<std::string>(), g.at("count").get<long long>(),
                         age.is_null() ? std::string("?") : span_text(age.get<long long>()));
    }
  }
  if (!status.deployments.is_null()) {
    out << fmt::format("deployments: {}\n", status.deployments.at("total").get<long long>());
    for (const json& g : status.deployments.at("groups")) {
      const json& age = g.at("oldestFilesAgeSeconds");
      out << fmt::format("  {:<12} {:<24} {:>5}{}\n", g.at("kind").get<std::string>(),
                         g.at("status").get<std::string>(), g.at("count").get<long long>(),
                         age.is_null() ? std::string()
                                       : "  files since " + span_text(age.get<long long>()));
    }
    std::map<std::string, std::size_t> listed;
    for (const json& row : status.deployments.at("rows")) {
      const std::string kind = row.at("kind").get<std::string>();
      // The counter keeps rising past the limit so the summary below can count the skipped rows.
      // For 25 patch rows, 20 are listed and "... and 5 more" follows.
      if (++listed[kind] > kListedRows) continue;
      out << fmt::format("    {} {} {:<24} attempt {}, {} left  {}\n", kind,
                         row.at("commandId").get<long long>(), row.at("status").get<std::string>(),
                         optional_text(row.at("attempt")), optional_text(row.at("attemptsLeft")),
                         row.at("name").get<std::string>());
    }
    for (const auto& [kind, n] : listed)
      if (n > kListedRows) out << fmt::format("    ... and {} more {} rows\n", n - kListedRows, kind);
  }
  // Problems go last, in the order the readers found them.
  for (const auto& problem : status.problems) out << "problem: " << problem << "\n";
}

}  // namespace

int show_status(const std::string& home, bool json_output, std::ostream& out) {
  // Taken once, so every age and due time in the output is measured from the same instant.
  const long long now = now_millis();
  Status status;
  status.home = home;
  read_config(status);
  read_state(status, now);
  // Each reader records its own failures, so all three run even when an earlier one fails.
  read_store(status, now);
  // Asked after the files are read; its answer never changes the exit status.
  status.service = service_state();
  if (json_output) {
    out << foundation::to_json_text(as_json(status)) << "\n";
  } else {
    print_text(status, out);
  }
  // 0 only when both config.ini and the command table were read. A missing state record, damaged
  // jobs or an unknown service state still give 0.
  return status.config_read && status.store_read ? 0 : 1;
}

}  // namespace agent::agent_service::operator_detail
