#include "foundation/db_helper/db_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "foundation/ascii.hpp"
#include "foundation/clock.hpp"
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

bool DbError::duplicate_key() const {
  return code_ == SQLITE_CONSTRAINT_PRIMARYKEY || code_ == SQLITE_CONSTRAINT_UNIQUE;
}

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

namespace {

using foundation::ascii::lower;

// Codes that say the file itself is damaged, as opposed to a full disk, a lock or a missing
// permission, which a restart may cure and which never justify setting the file aside.
bool damaged(const DbError& e) {
  const int primary = e.code() & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

std::set<std::string> table_names(Connection& connection) {
  std::set<std::string> names;
  Statement query = connection.prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
  while (query.step()) names.insert(lower(query.column_text(0)));
  return names;
}

// Why the open file cannot serve as agent.db at all (no database, damaged), or nothing.
std::optional<std::string> damage_reason(Connection& connection) {
  try {
    (void)table_names(connection);
    Statement check = connection.prepare("PRAGMA quick_check");
    if (check.step() && check.column_text(0) != "ok")
      return "integrity check failed: " + check.column_text(0);
    return std::nullopt;
  } catch (const DbError& e) {
    if (damaged(e)) return std::string(e.what());
    throw;
  }
}

// Why an existing table is not of the declared layout, or nothing when it is.
std::optional<std::string> layout_mismatch(Connection& connection, const model::TableSpec& table) {
  Statement info = connection.prepare("SELECT name, type, pk FROM pragma_table_info(?)");
  info.bind_text(1, table.name);
  size_t index = 0;
  while (info.step()) {
    if (index >= table.columns.size()) return "it has more columns than declared";
    const auto& column = table.columns[index];
    const bool key = column.name == table.primary_key;
    if (lower(info.column_text(0)) != lower(column.name) ||
        lower(info.column_text(1)) != lower(column.sql_type) || (info.column_int(2) != 0) != key)
      return fmt::format("column {} is not the declared {} {}", index + 1, column.name,
                         column.sql_type);
    ++index;
  }
  if (index != table.columns.size()) return std::string("it lacks declared columns");
  return std::nullopt;
}

// name + "_broken_YYYYmmdd_HHMMSS" (local time), with "_N" added when that name is taken.
std::string aside_table_name(const std::string& name, const std::set<std::string>& taken) {
  const std::time_t now = SystemClock::to_time_t(foundation::now());
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  const std::string base = name + "_broken_" + stamp;
  std::string aside = base;
  for (int n = 1; taken.count(lower(aside)) && n < 1000; ++n)
    aside = base + "_" + std::to_string(n);
  return aside;
}

// Every declared table of another layout is renamed aside (rows kept for the operator), so
// that it is created anew beside the tables that match, whose rows stay in use.
void set_mismatched_tables_aside(Connection& connection, const std::string& path) {
  std::set<std::string> existing = table_names(connection);
  for (const auto& table : model::AgentSchema::tables()) {
    if (!existing.count(lower(table.name))) continue;
    const auto reason = layout_mismatch(connection, table);
    if (!reason) continue;
    const std::string aside = aside_table_name(std::string(table.name), existing);
    connection.prepare(fmt::format("ALTER TABLE \"{}\" RENAME TO \"{}\"", table.name, aside)).run();
    existing.insert(lower(aside));
    loggers::error().error(
        "Table {} of {} is not of the declared layout ({}); it was renamed {} "
        "and is created anew",
        table.name, path, *reason, aside);
  }
}

// path + ".broken-YYYYmmdd-HHMMSS" (local time), with "-N" added when that name is taken.
std::string aside_name(const std::string& path) {
  const std::time_t now = SystemClock::to_time_t(foundation::now());
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string base = path + ".broken-" + stamp;
  std::string name = base;
  struct stat st {};
  for (int n = 1; ::lstat(name.c_str(), &st) == 0 && n < 1000; ++n)
    name = base + "-" + std::to_string(n);
  return name;
}

// Keeps the damaged file (and any journal beside it, which belongs to it and must not be
// replayed into the new file) for the operator under a name with the time.
std::string move_aside(const std::string& path) {
  const std::string aside = aside_name(path);
  if (::rename(path.c_str(), aside.c_str()) != 0)
    throw DbError(fmt::format("cannot move {} aside: {}", path, std::strerror(errno)));
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    const std::string from = path + suffix;
    struct stat st {};
    if (::lstat(from.c_str(), &st) == 0) ::rename(from.c_str(), (aside + suffix).c_str());
  }
  return aside;
}

// agent.db is readable by root alone: it is made 0600 before SQLite opens it (SQLite gives
// its journals the same mode), and an older file readable by others is narrowed.
void make_private(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return;  // SQLite says why when it opens the file
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
    (void)::fchmod(fd, st.st_mode & 0700);
  ::close(fd);
}

}  // namespace

void create_db_if_required(model::Agent& context) {
  std::string path = join_home(context.agenthome().value_or(get_agent_home()));
  make_private(path);
  {
    std::optional<std::string> reason;
    try {
      Connection probe = Connection::open(path, true);
      reason = damage_reason(probe);
    } catch (const DbError& e) {
      if (!damaged(e)) throw;
      reason = e.what();
    }
    if (reason) {
      // Idle connections of the old file must not be reused for the new one.
      use_agent_home(context.agenthome().value_or(get_agent_home()));
      const std::string aside = move_aside(path);
      loggers::error().error("{} cannot be used ({}); it was moved to {} and is created anew",
                             path, *reason, aside);
      make_private(path);
    }
  }
  Connection connection = Connection::open(path, true);
  // One transaction: a table renamed aside is never left without its new one.
  connection.exec("BEGIN IMMEDIATE");
  try {
    set_mismatched_tables_aside(connection, path);
    const std::set<std::string> existing = table_names(connection);
    for (const auto& table : model::AgentSchema::tables())
      if (!existing.count(lower(table.name))) connection.prepare(table.create_sql()).run();
    connection.exec("COMMIT");
  } catch (...) {
    if (connection.in_transaction()) connection.exec("ROLLBACK");
    throw;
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
