#pragma once
// The SQLite session layer: a small RAII wrapper over the C API, the one connection factory,
// the transaction scope every store operation runs in, and table creation.
//
// Every operation opens its own connection (busy time-out kBusyTimeoutMs, synchronous FULL so
// a commit that returned is on disk) and runs one transaction on it; SQLite's file lock
// serialises writers, so the store needs no lock of its own and may be used from two threads.
// Values only ever reach SQL as bound parameters.
#include <concepts>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace agent::model {
class Agent;
}

namespace agent::foundation::db_store {

inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr char kDatabaseFileName[] = "agent.db";

// A failure reported by SQLite, or a broken store rule (such as a missing row).
class DbError : public std::runtime_error {
 public:
  explicit DbError(const std::string& message, int code = 0)
      : std::runtime_error(message), code_(code) {}
  // SQLite's extended result code; 0 for the store's own rules.
  int code() const { return code_; }
  // The row's key is taken already (an insert of a stored id).
  bool duplicate_key() const;

 private:
  int code_;
};

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;

  // Parameters are numbered from 1.
  Statement& bind_null(int index);
  Statement& bind_int(int index, long long value);
  Statement& bind_text(int index, std::string_view text);
  Statement& bind_blob(int index, std::string_view bytes);

  Statement& bind(int index, std::nullopt_t) { return bind_null(index); }
  template <std::integral T>
  Statement& bind(int index, T value) {
    return bind_int(index, static_cast<long long>(value));
  }
  Statement& bind(int index, std::string_view text) { return bind_text(index, text); }
  Statement& bind(int index, const std::string& text) { return bind_text(index, text); }
  Statement& bind(int index, const char* text) { return bind_text(index, text); }
  template <typename T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind_null(index);
  }
  // Binds the arguments to parameters 1, 2, ... in order.
  template <typename... Args>
  Statement& bind_all(const Args&... args) {
    int index = 1;
    (bind(index++, args), ...);
    return *this;
  }

  // Runs to the next row: true when a row is ready, false when the statement is done.
  bool step();
  // Runs a statement that returns no rows.
  void run();
  void reset();

  int column_count() const;
  bool is_null(int column) const;
  long long column_int(int column) const;
  std::string column_text(int column) const;
  std::string column_blob(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

class Connection {
 public:
  // Opens the file read-write; with create, makes the file when it is missing.
  static Connection open(const std::string& path, bool create = false);
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;

  // Runs fixed SQL text (no values inside).
  void exec(const char* sql);
  Statement prepare(std::string_view sql) { return Statement(db_, sql); }
  int changes() const;
  long long last_insert_rowid() const;
  bool in_transaction() const;
  bool is_open() const { return db_ != nullptr; }

  // Takes over an open handle / gives the handle up (for the idle-connection pool).
  static Connection adopt(sqlite3* db) { return Connection(db); }
  sqlite3* release() { return std::exchange(db_, nullptr); }
  // Which database path the connection was made for, as the pool counts them.
  unsigned generation() const { return generation_; }
  void set_generation(unsigned generation) { generation_ = generation; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  unsigned generation_ = 0;
};

// Makes connections to one database file.
class ConnectionFactory {
 public:
  explicit ConnectionFactory(std::string path) : path_(std::move(path)) {}
  Connection connect() const { return Connection::open(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The store's factory, created on first use for the compiled-in agent home + "agent.db".
ConnectionFactory connection_factory();

// A connection of the store's own for one session: a closed-over idle one when there is one
// (opening a connection re-reads the whole schema, the main cost of a small read), otherwise a
// new one. Only one session uses a connection at a time; after fork the child never reuses
// what the parent had open.
Connection acquire_connection();
// Takes back a connection that has no transaction open; anything else is closed.
void release_connection(Connection connection);
// Points the store at agent_home + "agent.db" (create_db_if_required does this).
void use_agent_home(const std::string& agent_home);
std::string database_path();

// One transaction on a connection of its own. It starts write-locked (BEGIN IMMEDIATE) so a
// read-then-write never fails halfway on a lock upgrade: a second writer waits at its start.
// A block must not run another store operation: that one would wait for this lock.
class Session {
 public:
  explicit Session(Connection connection);
  ~Session();  // rolls back what is not committed, then hands the connection back
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Statement prepare(std::string_view sql) { return connection_.prepare(sql); }
  Connection& connection() { return connection_; }
  void commit();
  void rollback();

 private:
  Connection connection_;
};

// Hands a new session to block; commits when it returns, rolls back and rethrows when it
// throws; closes the session either way. Gives what block gives.
template <typename Block>
auto session_scope(Block&& block) -> std::invoke_result_t<Block, Session&> {
  Session session(acquire_connection());
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Block, Session&>>) {
      std::forward<Block>(block)(session);
      session.commit();
    } else {
      auto result = std::forward<Block>(block)(session);
      session.commit();
      return result;
    }
  } catch (...) {
    session.rollback();
    throw;
  }
}

// Opens the context's agenthome + "agent.db" (creating the file if needed), creates every
// table of the schema that the file lacks and points the store at that file. Existing tables
// are left as they are. Throws DbError on failure.
void create_db_if_required(model::Agent& context);

// The start-up step around create_db_if_required, with its agent-log lines; false on failure.
bool setup_database(model::Agent& context);

}  // namespace agent::foundation::db_store
