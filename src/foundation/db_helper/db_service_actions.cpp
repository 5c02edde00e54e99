// Immediate actions kept from their intake to their end, in a table of their own beside the
// declared ones: the stored-command executor never reads it, and the declared layouts stay
// as they are.
#include <chrono>
#include <stdexcept>
#include <string>

#include "foundation/clock.hpp"
#include "foundation/db_helper/db_service.hpp"
#include "foundation/db_helper/db_service_internal.hpp"
#include "foundation/loggers.hpp"

namespace agent::foundation::db_service {
namespace {

using db_store::Session;
using db_store::session_scope;

// Finished rows are kept this long, so a command the server sends again (its acknowledgement
// lost) is recognised and not run a second time.
constexpr std::chrono::hours kKeepFinished{24 * 7};

constexpr char kCreate[] =
    "CREATE TABLE IF NOT EXISTS immediate_action (id INTEGER PRIMARY KEY, work_type TEXT NOT "
    "NULL, command TEXT NOT NULL, state TEXT NOT NULL, changed_time INTEGER NOT NULL)";

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             foundation::now().time_since_epoch())
      .count();
}

void ensure_table(Session& session) { session.connection().exec(kCreate); }

// Moves the row from state `from` to `to`; true when it was in `from`.
bool move_state(std::string_view operation, long long id, const char* from, const char* to) {
  return detail::guarded(
      operation, false,
      [&] {
        return session_scope([&](Session& session) {
          ensure_table(session);
          session
              .prepare(
                  "UPDATE immediate_action SET state = ?, changed_time = ? WHERE id = ? AND "
                  "state = ?")
              .bind_all(to, now_ms(), id, from)
              .run();
          const bool moved = session.connection().changes() == 1;
          if (moved && std::string_view(to) == kActionFinished) {
            // A finished row is kept for its id alone, and only the newest ones: a table that
            // grew with every command would grow the store's cache, and the agent, with it.
            session.prepare("UPDATE immediate_action SET command = '' WHERE id = ?")
                .bind_all(id)
                .run();
            session
                .prepare(
                    "DELETE FROM immediate_action WHERE state = ? AND (changed_time < ? OR id NOT "
                    "IN (SELECT id FROM immediate_action WHERE state = ? ORDER BY changed_time "
                    "DESC, id DESC LIMIT ?))")
                .bind_all(kActionFinished,
                          now_ms() - std::chrono::duration_cast<std::chrono::milliseconds>(
                                         kKeepFinished)
                                         .count(),
                          kActionFinished, static_cast<long long>(kMaxFinishedImmediateActions))
                .run();
          }
          return moved;
        });
      },
      [&](const std::exception& e) {
        loggers::error().error("Error while updating immediate action id {} as {}", id,
                               e.what());
      });
}

}  // namespace

StoreOutcome store_immediate_action(const json& command, std::string_view work_type) {
  return detail::stored_guarded(
      "store_immediate_action",
      [&] {
        const long long id = detail::command_id_of(command.at("id"));
        session_scope([&](Session& session) {
          ensure_table(session);
          session
              .prepare(
                  "INSERT INTO immediate_action (id, work_type, command, state, changed_time) "
                  "VALUES (?, ?, ?, ?, ?)")
              .bind_all(id, work_type, to_json_text(command), kActionReceived, now_ms())
              .run();
        });
        return StoreOutcome::stored;
      },
      [](const std::exception& e) {
        loggers::error().error("Error while storing the immediate action as {}", e.what());
      });
}

bool mark_immediate_action_started(long long id) {
  return move_state("mark_immediate_action_started", id, kActionReceived, kActionStarted);
}

bool mark_immediate_action_finished(long long id) {
  return move_state("mark_immediate_action_finished", id, kActionStarted, kActionFinished);
}

std::optional<std::vector<ImmediateAction>> get_unfinished_immediate_actions() {
  return detail::guarded(
      "get_unfinished_immediate_actions", std::optional<std::vector<ImmediateAction>>{},
      [&] {
        return session_scope([&](Session& session) {
          ensure_table(session);
          std::vector<ImmediateAction> rows;
          auto query = session.prepare(
              "SELECT id, work_type, command, state FROM immediate_action WHERE state != ? "
              "ORDER BY id ASC");
          query.bind_all(kActionFinished);
          while (query.step()) {
            ImmediateAction row;
            row.id = query.column_int(0);
            row.work_type = query.column_text(1);
            row.command_text = query.column_text(2);
            row.started = query.column_text(3) == kActionStarted;
            rows.push_back(std::move(row));
          }
          return std::optional<std::vector<ImmediateAction>>(std::move(rows));
        });
      },
      [](const std::exception& e) {
        loggers::error().error("Error while reading the immediate actions as {}", e.what());
      });
}

}  // namespace agent::foundation::db_service
