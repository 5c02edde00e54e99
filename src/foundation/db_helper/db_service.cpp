// The command queue: intake of stored commands, the executor's queue and scan-now rows.
#include "foundation/ascii.hpp"
#include "foundation/db_helper/db_service.hpp"

#include <stdexcept>

#include "foundation/constants.hpp"
#include "foundation/db_helper/db_service_internal.hpp"
#include "foundation/db_helper/row_codec.hpp"
#include "foundation/loggers.hpp"
#include "foundation/numbers.hpp"
#include "foundation/work_types.hpp"

namespace agent::foundation::db_service {
namespace {

using constants::CommandType;
using db_store::Session;
using db_store::session_scope;
using model::Command;

// The highest retry_count the queue still fetches; change_command_retry_count deletes a command
// once its count reaches this.
constexpr long long kLastRetry = 3;

// createdTime is kept as the server sent it, as text.
std::string created_time_text(const json& value) {
  // An integer createdTime becomes its decimal text, for example 1700 gives "1700". A string keeps
  // its characters without JSON quotes, and any other value becomes its JSON text.
  if (value.is_number_integer()) return std::to_string(value.get<long long>());
  return detail::text_of(value);
}

void insert_command(Session& session, const Command& row) {
  const auto& table = model::command_table();
  // The insert SQL is built once per process from the command table layout and reused for every
  // insert.
  static const std::string sql = db_store::insert_sql(table);
  auto statement = session.prepare(sql);
  db_store::bind_insert(statement, table, row);
  statement.run();
}

void save_update_config(long long id, const json& created, const json& target) {
  session_scope([&](Session& session) {
    auto update =
        session.prepare("UPDATE command SET command_target = ?, retry_count = 0 WHERE id = ?");
    update.bind_all(to_json_text(target), id).run();
    // changes() counts the rows touched by the update just run. Zero means no row had this id, so
    // a new row is inserted in the same transaction.
    if (session.connection().changes() > 0) return;
    Command row;
    row.id = id;
    row.command_type = CommandType::UPDATE_CONFIG;
    row.created_time = created_time_text(created);
    row.command_target = target;
    insert_command(session, row);
  });
}

void register_metered_apps(const json& target) {
  const json& names = target.at("exeNames");
  std::string action = target.at("action").get<std::string>();
  // Only a "start" action, compared lower-cased, registers names. A missing exeNames or action key
  // throws from at() to the caller's guard.
  if (detail::lower(action) != "start") return;
  for (const auto& name : names) add_app_meter(detail::text_of(name));
}

}  // namespace

namespace detail {

long long command_id_of(const json& value) {
  // Any value json_whole_number accepts as a whole number is an id; anything else throws with the
  // value's JSON text in the message.
  if (auto id = json_whole_number(value)) return *id;
  throw std::invalid_argument("command id " + to_json_text(value) + " is not a whole number");
}

std::string text_of(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return to_json_text(value);
}

}  // namespace detail

StoreOutcome store_command(model::Agent& context, const json& command) {
  return detail::stored_guarded(
      "save",
      [&] {
        // A missing id, workType, createdTime or commandTarget throws from at(), and
        // stored_guarded's handler then logs it.
        long long id = detail::command_id_of(command.at("id"));
        std::string work_type = command.at("workType").get<std::string>();
        const json& created = command.at("createdTime");
        const json& target = command.at("commandTarget");
        const auto* row = work_types::find(work_type);
        // A work type without a row, or with a row that has no command type, is rejected as an
        // error rather than skipped.
        if (!row || !row->command_type)
          throw std::invalid_argument("'" + work_type + "' is no CommandType member");
        switch (row->kept) {
          case work_types::Kept::command_row:
            save_update_config(id, created, target);
            return StoreOutcome::stored;
          case work_types::Kept::metered_apps:
            // Outside any session: add_app_meter runs transactions of its own.
            register_metered_apps(target);
            return StoreOutcome::stored;
          default:
            // The other rows are kept by their own store operations, or not at all.
            return StoreOutcome::not_stored;
        }
      },
      [](const std::exception& e) {
        loggers::error().error("Error while saving command to db as {}", e.what());
      });
}

bool save(model::Agent& context, const json& command) {
  return store_command(context, command) == StoreOutcome::stored;
}

std::optional<Command> get_pending_command_from_db(model::Agent& context) {
  return detail::guarded(
      "get_pending_command_from_db", std::optional<Command>{},
      [&] {
        return session_scope([&](Session& session) -> std::optional<Command> {
          const auto& table = model::command_table();
          static const std::string sql =
              db_store::select_sql(table) +
              " WHERE action_status = ? AND ack_status = ? AND retry_count <= ?"
              " ORDER BY retry_count ASC, created_time ASC, id ASC";
          auto query = session.prepare(sql);
          // Both statuses are bound as member names, the text the database stores.
          query.bind_all("PENDING", "PENDING", kLastRetry);
          // Rows arrive in priority order; the first one that decodes is returned, and rows that
          // fail to decode are logged and passed over.
          while (query.step()) {
            try {
              return db_store::read_row(query, table);
            } catch (const db_store::RowError& e) {
              // A row nobody can run must not hold up the rows behind it.
              loggers::error().error("Skipping command id {} as {}", query.column_int(0), e.what());
            }
          }
          return std::nullopt;
        });
      },
      [](const std::exception& e) {
        loggers::error().error("Error while fetching pending command as {}", e.what());
      });
}

bool change_command_retry_count(const Command& command) {
  long long retry_count = command.retry_count.value_or(0);
  // If this is called after each failed pass, a command runs at retry counts 0, 1, 2 and 3, four
  // passes in all. At 3 it is deleted instead of incremented.
  if (retry_count >= kLastRetry) {
    loggers::agent().info("retry count id {}, command id {} will be deleted ", retry_count,
                          command.id);
    return delete_command_db(command.id);
  }
  return detail::guarded(
      "change_command_retry_count", false,
      [&] {
        long long next = retry_count + 1;
        session_scope([&](Session& session) {
          auto update = session.prepare("UPDATE command SET retry_count = ? WHERE id = ?");
          update.bind_all(next, command.id).run();
          // Exactly one row must change; otherwise the DbError reaches the guard, which logs it
          // and gives false.
          if (session.connection().changes() != 1)
            throw db_store::DbError("no command row with id " + std::to_string(command.id));
        });
        loggers::agent().info("Successfully updated retry count {} of command id {}", next,
                              command.id);
        return true;
      },
      [&](const std::exception& e) {
        loggers::error().error("Error while updating retry count of command id ={} as {}",
                               command.id, e.what());
      });
}

bool delete_command_db(long long command_id) {
  return detail::guarded(
      "delete_command_db", false,
      [&] {
        session_scope([&](Session& session) {
          // Deleting an id that has no row changes nothing and still gives true.
          session.prepare("DELETE FROM command WHERE id = ?").bind_all(command_id).run();
        });
        return true;
      },
      [&](const std::exception& e) {
        loggers::error().error("Error while deleting command id ={} as {}", command_id, e.what());
      });
}

StoreOutcome store_scan_now(const json& command) {
  return detail::stored_guarded(
      "save_scan_now",
      [&] {
        Command row;
        // A missing or non-whole id throws inside the guard, so the handler logs it.
        row.id = detail::command_id_of(command.at("id"));
        row.command_type = CommandType::SCAN_NOW;
        row.created_time = created_time_text(command.at("createdTime"));
        row.command_target = command.at("commandTarget");
        // Unlike UPDATE_CONFIG, no update is tried first; the row is only inserted, in its own
        // transaction.
        session_scope([&](Session& session) { insert_command(session, row); });
        return StoreOutcome::stored;
      },
      [](const std::exception& e) {
        loggers::error().error("Error while adding the commands to db as {}", e.what());
      });
}

bool save_scan_now(const json& command) {
  return store_scan_now(command) == StoreOutcome::stored;
}

}  // namespace agent::foundation::db_service
