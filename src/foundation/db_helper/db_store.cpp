#include "foundation/db_helper/db_store.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "foundation/loggers.hpp"
#include "foundation/paths.hpp"
#include "model/agent.hpp"
#include "model/db_schema.hpp"

namespace agent::foundation::db_store {
namespace {

[[noreturn]] void fail(sqlite3* db, int rc, std::string_view what) {
  std::string message(what);
  message += ": ";
  message += db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw DbError(message, db ? sqlite3_extended_errcode(db) : rc);
}

std::mutex& path_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& path_storage() {
  static std::string path = get_agent_home() + kDatabaseFileName;
  return path;
}

// Idle connections to the current database file.
struct Pool {
  std::mutex mutex;
  pid_t owner = ::getpid();
  unsigned generation = 0;  // moves on whenever the database path is set
  std::vector<sqlite3*> idle;
};

// Two threads use the store; a few spare connections cover them.
constexpr size_t kMaxIdle = 4;

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: sessions may end during static destruction
  return *p;
}

// Called with the pool locked. A forked child must not touch the parent's handles, so it
// forgets them without closing.
void adopt_pid_locked(Pool& p) {
  if (p.owner == ::getpid()) return;
  p.idle.clear();
  p.owner = ::getpid();
}

void close_idle_locked(Pool& p) {
  adopt_pid_locked(p);
  ++p.generation;
  for (sqlite3* db : p.idle) sqlite3_close_v2(db);
  p.idle.clear();
}

std::string join_home(const std::string& home) {
  std::string path = home;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  return path + kDatabaseFileName;
}

}  // namespace

// ---- Statement ---------------------------------------------------------------------------------

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db), stmt_(nullptr) {
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) fail(db, rc, "prepare failed");
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) fail(db_, rc, "bind failed");
  return *this;
}

Statement& Statement::bind_int(int index, long long value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) fail(db_, rc, "bind failed");
  return *this;
}

Statement& Statement::bind_text(int index, std::string_view text) {
  int rc =
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) fail(db_, rc, "bind failed");
  return *this;
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
  int rc = sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) fail(db_, rc, "bind failed");
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(db_, rc, "statement failed");
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

long long Statement::column_int(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::string Statement::column_text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  return text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size))
              : std::string();
}

std::string Statement::column_blob(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  return data ? std::string(static_cast<const char*>(data), static_cast<size_t>(size))
              : std::string();
}

// ---- Connection --------------------------------------------------------------------------------

Connection Connection::open(const std::string& path, bool create) {
  sqlite3* db = nullptr;
  // FULLMUTEX: a connection may be handed to a thread other than the one that opened it.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = "cannot open " + path + ": " +
                          (db ? std::string(sqlite3_errmsg(db)) : std::string(sqlite3_errstr(rc)));
    int code = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    throw DbError(message, code);
  }
  Connection connection(db);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // The file keeps whatever journal mode it has; FULL makes every commit durable in either.
  connection.exec("PRAGMA synchronous=FULL");
  return connection;
}

Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), generation_(other.generation_) {}

void Connection::exec(const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw DbError(text, sqlite3_extended_errcode(db_));
  }
}

int Connection::changes() const {
  return sqlite3_changes(db_);
}

long long Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}

bool Connection::in_transaction() const {
  return sqlite3_get_autocommit(db_) == 0;
}

// ---- Factory and session -----------------------------------------------------------------------

ConnectionFactory connection_factory() {
  std::lock_guard lock(path_mutex());
  return ConnectionFactory(path_storage());
}

void use_agent_home(const std::string& agent_home) {
  std::lock_guard lock(path_mutex());
  path_storage() = join_home(agent_home);
  // Also when the path is the same: the file may have been made anew.
  std::lock_guard pool_lock(pool().mutex);
  close_idle_locked(pool());
}

Connection acquire_connection() {
  unsigned generation;
  {
    std::lock_guard lock(pool().mutex);
    adopt_pid_locked(pool());
    generation = pool().generation;
    if (!pool().idle.empty()) {
      Connection connection = Connection::adopt(pool().idle.back());
      pool().idle.pop_back();
      connection.set_generation(generation);
      return connection;
    }
  }
  Connection connection = connection_factory().connect();
  connection.set_generation(generation);
  return connection;
}

void release_connection(Connection connection) {
  if (!connection.is_open() || connection.in_transaction()) return;  // closed by its destructor
  std::lock_guard lock(pool().mutex);
  adopt_pid_locked(pool());
  if (connection.generation() != pool().generation || pool().idle.size() >= kMaxIdle) return;
  pool().idle.push_back(connection.release());
}

std::string database_path() {
  std::lock_guard lock(path_mutex());
  return path_storage();
}

Session::Session(Connection connection) : connection_(std::move(connection)) {
  connection_.exec("BEGIN IMMEDIATE");
}

Session::~Session() {
  rollback();
  release_connection(std::move(connection_));
}

void Session::commit() {
  if (connection_.in_transaction()) connection_.exec("COMMIT");
}

void Session::rollback() {
  if (!connection_.in_transaction()) return;
  try {
    connection_.exec("ROLLBACK");
  } catch (const DbError&) {
    // Closing the connection drops whatever is left of the transaction.
  }
}

// ---- Table creation ----------------------------------------------------------------------------

void create_db_if_required(model::Agent& context) {
  std::string path = join_home(context.agenthome().value_or(get_agent_home()));
  Connection connection = Connection::open(path, true);
  std::set<std::string> existing;
  {
    Statement query = connection.prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
    while (query.step()) existing.insert(query.column_text(0));
  }
  std::vector<const model::TableSpec*> missing;
  for (const auto& table : model::AgentSchema::tables())
    if (!existing.count(std::string(table.name))) missing.push_back(&table);
  if (!missing.empty()) {
    connection.exec("BEGIN IMMEDIATE");
    try {
      for (const auto* table : missing) connection.prepare(table->create_sql()).run();
      connection.exec("COMMIT");
    } catch (...) {
      if (connection.in_transaction()) connection.exec("ROLLBACK");
      throw;
    }
  }
  use_agent_home(context.agenthome().value_or(get_agent_home()));
}

bool setup_database(model::Agent& context) {
  try {
    loggers::agent().info("Setting up the database");
    create_db_if_required(context);
    loggers::agent().info("Database setup done");
    return true;
  } catch (const std::exception& e) {
    loggers::agent().error("Error occured while setting up db : {}", e.what());
    return false;
  }
}

}  // namespace agent::foundation::db_store
