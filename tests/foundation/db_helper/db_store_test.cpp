// The file layout of agent.db, table creation, and the transaction scope under two threads.
#include "foundation/db_helper/db_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "foundation/db_helper/db_service.hpp"
#include "support/test_env.hpp"

namespace agent {
namespace {

namespace db_store = foundation::db_store;
using db_store::Connection;
using db_store::Session;
using foundation::json;

// The layout as declared: "name TYPE" per column, in order. The first column is the key.
const std::map<std::string, std::string> kDeclaredLayout = {
    {"command",
     "id INTEGER|command_type VARCHAR(21)|retry_count INTEGER|created_time VARCHAR|"
     "action_status VARCHAR(7)|ack_status VARCHAR(7)|command_target VARCHAR"},
    {"appmeter", "id INTEGER|app_name VARCHAR"},
    {"track",
     "id INTEGER|app_id INTEGER|last_used_time BIGINT|usage_duration INTEGER|usage_count INTEGER|"
     "date VARCHAR|start_time BIGINT|end_time BIGINT|archived BOOLEAN"},
    {"discoverydata", "id INTEGER|data BLOB"},
    {"lastdata", "id INTEGER|data BLOB"},
    {"policy",
     "command_id INTEGER|before_deploy_notification_message VARCHAR|"
     "before_deploy_notification_title VARCHAR|allow_skip_deployment BOOLEAN|"
     "initiate_policy VARCHAR(14)|reboot_policy VARCHAR(10)|notify_before_deploy BOOLEAN|"
     "reboot_after_seconds INTEGER"},
    {"package",
     "command_id INTEGER|package_name VARCHAR|policy_id INTEGER|policy_name VARCHAR|"
     "initiate_policy VARCHAR(14)|reboot_policy VARCHAR(10)|showNotification BOOLEAN|"
     "notification_title VARCHAR|notification_message VARCHAR|allowToSkipDeployment BOOLEAN|"
     "skipRebootPolicyIfNotRequired BOOLEAN|forceDeploymentDays INTEGER|"
     "enableRebootNotification BOOLEAN|rebootNotificationTitle VARCHAR|"
     "rebootNotificationMessage VARCHAR|allowUserToPostpone BOOLEAN|timeFrameSet VARCHAR|"
     "startHour INTEGER|startMin INTEGER|endHour INTEGER|endMin INTEGER|"
     "deploymentAction VARCHAR(9)|deploymentDays VARCHAR|installable_fileset VARCHAR|"
     "retry_count INTEGER|timeout INTEGER|attempt INTEGER|status VARCHAR(19)|"
     "file_install_result VARCHAR|multiple_result VARCHAR|installable_download_url VARCHAR|"
     "attempt_counter INTEGER|installation_arguments VARCHAR|uninstallation_arguments VARCHAR|"
     "user_type VARCHAR"},
    {"patch",
     "command_id INTEGER|patch_name VARCHAR|policy_id INTEGER|policy_name VARCHAR|"
     "initiate_policy VARCHAR(14)|reboot_policy VARCHAR(10)|showNotification BOOLEAN|"
     "notification_title VARCHAR|notification_message VARCHAR|allowToSkipDeployment BOOLEAN|"
     "skipRebootPolicyIfNotRequired BOOLEAN|forceDeploymentDays INTEGER|"
     "enableRebootNotification BOOLEAN|rebootNotificationTitle VARCHAR|"
     "rebootNotificationMessage VARCHAR|allowUserToPostpone BOOLEAN|timeFrameSet VARCHAR|"
     "startHour INTEGER|startMin INTEGER|endHour INTEGER|endMin INTEGER|"
     "deploymentAction VARCHAR(9)|deploymentDays VARCHAR|installable_fileset VARCHAR|"
     "pkgurlmap VARCHAR|dependency VARCHAR|dependency_map VARCHAR|retry_count INTEGER|"
     "timeout INTEGER|attempt INTEGER|status VARCHAR(19)|file_install_result VARCHAR|"
     "multiple_result VARCHAR|urlpkginfo VARCHAR|installable_download_url VARCHAR|"
     "file_server_url VARCHAR|attempt_counter INTEGER|productType VARCHAR"},
    {"assetConfig",
     "command_id INTEGER|name VARCHAR|policy_id INTEGER|policy_name VARCHAR|"
     "initiate_policy VARCHAR(14)|reboot_policy VARCHAR(10)|showNotification BOOLEAN|"
     "notification_title VARCHAR|notification_message VARCHAR|allowToSkipDeployment BOOLEAN|"
     "skipRebootPolicyIfNotRequired BOOLEAN|forceDeploymentDays INTEGER|"
     "enableRebootNotification BOOLEAN|rebootNotificationTitle VARCHAR|"
     "rebootNotificationMessage VARCHAR|allowUserToPostpone BOOLEAN|timeFrameSet VARCHAR|"
     "startHour INTEGER|startMin INTEGER|endHour INTEGER|endMin INTEGER|"
     "deploymentDays VARCHAR|configType VARCHAR|configUserType VARCHAR|configAction VARCHAR|"
     "configCmdItems VARCHAR|configPSItems VARCHAR|retry_count INTEGER|timeout INTEGER|"
     "attempt INTEGER|status VARCHAR(19)|multiple_result VARCHAR|installable_download_url VARCHAR|"
     "attempt_counter INTEGER|user_type VARCHAR"},
    {"redhatrepo",
     "id INTEGER|reponame VARCHAR|displayname VARCHAR|baseurl VARCHAR|"
     "folderpath VARCHAR"},
    {"cmdbdata", "id INTEGER|data BLOB|timeStamp BIGINT"},
};

// Splits on every separator with getline, so "a|b" gives two parts and "a||b" gives an empty
// middle part; the layout strings have no trailing '|', so no empty last part is expected.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, sep);) out.push_back(part);
  return out;
}

// Opens its own connection for each count, so the result reflects only what is committed to the
// file; the table name is double-quoted so names like assetConfig or a "_broken_" aside table are
// used exactly as given.
long long rows_in(const std::string& path, const std::string& table) {
  auto connection = Connection::open(path);
  auto query = connection.prepare("SELECT count(*) FROM \"" + table + "\"");
  query.step();
  return query.column_int(0);
}

// Each test gets a fresh TempHome, so agent.db starts absent unless the test writes it.
class DbStoreTest : public ::testing::Test {
 protected:
  std::string db_path() const { return home_.file("agent.db"); }
  testing::TempHome home_;
};

TEST_F(DbStoreTest, FreshHomeGetsEveryTableWithTheDeclaredColumnsInOrder) {
  db_store::create_db_if_required(home_.agent());
  auto connection = Connection::open(db_path());

  std::vector<std::string> tables;
  // In SQLite, sqlite_master lists sqlite_sequence as a table once AUTOINCREMENT is used, so the
  // size check also shows that the key columns do not use it.
  auto names = connection.prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
  while (names.step()) tables.push_back(names.column_text(0));
  EXPECT_EQ(tables.size(), kDeclaredLayout.size());

  for (const auto& [table, layout] : kDeclaredLayout) {
    SCOPED_TRACE(table);
    auto info = connection.prepare(
        "SELECT name, type, \"notnull\", dflt_value, pk FROM "
        "pragma_table_info(?)");
    info.bind_all(table);
    std::vector<std::string> declared = split(layout, '|');
    size_t i = 0;
    for (; info.step(); ++i) {
      // Stops the loop before indexing past the declared list when the table has more columns than
      // declared.
      ASSERT_LT(i, declared.size());
      // The type is compared as declared text, so VARCHAR(21) and VARCHAR do not match, and
      // neither do TEXT and BLOB.
      EXPECT_EQ(info.column_text(0) + " " + info.column_text(1), declared[i]);
      bool key = i == 0;
      EXPECT_EQ(info.column_int(2), key ? 1 : 0) << "only the key is NOT NULL";
      EXPECT_TRUE(info.is_null(3)) << "no column defaults";
      // The pk column gives a column's 1-based position in the primary key; only the first column
      // having 1 means the key is that single column.
      EXPECT_EQ(info.column_int(4), key ? 1 : 0) << "the key is the whole primary key";
    }
    // Catches a table with fewer columns than declared, which the loop alone would not notice.
    EXPECT_EQ(i, declared.size());
  }

  // No indexes, triggers or views beside the tables.
  auto others = connection.prepare("SELECT count(*) FROM sqlite_master WHERE type <> 'table'");
  // A non-INTEGER single-column key or a UNIQUE constraint would add an sqlite_autoindex entry
  // here and make the count nonzero.
  others.step();
  EXPECT_EQ(others.column_int(0), 0);
}

// Without AUTOINCREMENT, SQLite gives a new row the largest rowid plus one: the first row is moved
// to 41, so the next insert must get 42.
TEST_F(DbStoreTest, KeyGivenByTheDatabaseIsOneMoreThanTheLargestInUse) {
  db_store::create_db_if_required(home_.agent());
  foundation::db_service::add_cmdb_data(json{{"a", 1}}, 10);
  {
    auto connection = Connection::open(db_path());
    // The connection is closed at the end of the block, before db_service writes again.
    connection.prepare("UPDATE cmdbdata SET id = 41").run();
  }
  foundation::db_service::add_cmdb_data(json{{"a", 2}}, 20);
  auto rows = foundation::db_service::get_cmdb_data();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].id, 42);
}

// A stored command makes the file non-trivial, so any rewrite, vacuum or re-creation on the second
// call would change its bytes.
TEST_F(DbStoreTest, ExistingFileIsLeftByteForByteAlone) {
  db_store::create_db_if_required(home_.agent());
  ASSERT_TRUE(foundation::db_service::save_scan_now(
      json{{"id", 3}, {"createdTime", 5}, {"commandTarget", json::object()}}));
  std::string before = testing::read_file(db_path());
  db_store::create_db_if_required(home_.agent());
  EXPECT_EQ(testing::read_file(db_path()), before);
}

// Formats in local time, in the same way the aside name is expected to be built; the 32-byte
// buffer fits "%Y%m%d-%H%M%S" (15 characters plus the terminator).
std::string local_stamp(std::time_t at, const char* format) {
  std::tm local{};
  localtime_r(&at, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, format, &local);
  return stamp;
}

// A file that is no database is kept aside whole under a name with the time, and a new file
// with the full layout takes its place.
TEST_F(DbStoreTest, FileThatIsNoDatabaseIsMovedAsideAndCreatedAnew) {
  testing::FakeTime time;  // 1800000000 s: the time in the name is known
  // The file-level aside name uses a hyphen between date and time, while table asides use
  // underscores.
  const std::string aside = db_path() + ".broken-" + local_stamp(1'800'000'000, "%Y%m%d-%H%M%S");
  std::string bytes;
  // A fixed, repeatable pattern of values 0 to 250: i = 0 gives 13, and i = 1 gives 7932 % 251 =
  // 151. It is not read as a database.
  for (int i = 0; i < 8192; ++i) bytes.push_back(static_cast<char>((i * 7919 + 13) % 251));
  // Written as 0644 so that the later 0600 check shows the new file gets its own mode rather than
  // the old file's.
  testing::write_file(db_path(), bytes, 0644);

  db_store::create_db_if_required(home_.agent());

  EXPECT_EQ(testing::read_file(aside), bytes) << "kept for the operator as it was";
  // The replacement file has the command table but no rows from the old bytes.
  EXPECT_EQ(rows_in(db_path(), "command"), 0);
  {
    auto connection = Connection::open(db_path());
    auto tables = connection.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table'");
    tables.step();
    EXPECT_EQ(static_cast<size_t>(tables.column_int(0)), kDeclaredLayout.size());
  }
  // The log text is matched verbatim, including the full aside path.
  EXPECT_NE(home_.log("error.log").find("it was moved to " + aside + " and is created anew"),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(db_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the new file is root's alone";
  // The store works on the new file at once.
  EXPECT_TRUE(foundation::db_service::save_scan_now(
      json{{"id", 3}, {"createdTime", 5}, {"commandTarget", json::object()}}));
}

// One table of another layout (an older build's) is renamed aside with its rows and made anew;
// the file and every table that matches keep their rows, the stored command among them.
TEST_F(DbStoreTest, TableOfAnotherLayoutIsRenamedAsideAndTheRestKept) {
  // what labels the trace, table is the table dropped and rebuilt, and sql holds several
  // statements run in one exec.
  struct Case {
    const char* what;
    const char* table;
    const char* sql;
  };
  const Case cases[] = {
      {"an older track table lacking columns", "track",
       "CREATE TABLE track (id INTEGER NOT NULL, app_id INTEGER, PRIMARY KEY (id));"
       "INSERT INTO track VALUES (7, 1)"},
      {"a table with a column more than declared", "appmeter",
       "CREATE TABLE appmeter (id INTEGER NOT NULL, app_name VARCHAR, extra VARCHAR, "
       "PRIMARY KEY (id)); INSERT INTO appmeter VALUES (7, 'a', 'b')"},
      {"a column of another type", "cmdbdata",
       "CREATE TABLE cmdbdata (id INTEGER NOT NULL, data TEXT, timeStamp BIGINT, "
       "PRIMARY KEY (id)); INSERT INTO cmdbdata VALUES (7, 'x', 1)"},
      {"columns in another order", "redhatrepo",
       "CREATE TABLE redhatrepo (id INTEGER NOT NULL, displayname VARCHAR, "
       "reponame VARCHAR, baseurl VARCHAR, folderpath VARCHAR, PRIMARY KEY (id));"
       "INSERT INTO redhatrepo VALUES (7, 'd', 'r', 'b', 'f')"},
  };
  testing::FakeTime time;
  // The table aside stamp uses underscores, matching the "_broken_" table name.
  const std::string stamp = local_stamp(1'800'000'000, "%Y%m%d_%H%M%S");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from no file, so aside tables left by an earlier case do not carry over.
    std::filesystem::remove(db_path());
    db_store::create_db_if_required(home_.agent());
    // The command row shows that tables matching the layout keep their rows through the repair.
    ASSERT_TRUE(foundation::db_service::save_scan_now(
        json{{"id", 3}, {"createdTime", 5}, {"commandTarget", json::object()}}));
    {
      auto connection = Connection::open(db_path());
      // Replaces one valid table with a mismatching one holding a single row with id 7.
      connection.exec(("DROP TABLE " + std::string(c.table)).c_str());
      connection.exec(c.sql);
    }

    db_store::create_db_if_required(home_.agent());

    // A table mismatch is repaired inside the file, so no file-level ".broken-" copy may appear.
    for (const auto& entry : std::filesystem::directory_iterator(home_.path()))
      EXPECT_EQ(entry.path().filename().string().find(".broken-"), std::string::npos);
    EXPECT_EQ(rows_in(db_path(), "command"), 1) << "the stored command is still there";
    const std::string aside = std::string(c.table) + "_broken_" + stamp;
    // The aside table keeps the one row with id 7 that was put in the old layout.
    EXPECT_EQ(rows_in(db_path(), aside), 1) << "the old rows are kept aside";
    EXPECT_EQ(rows_in(db_path(), c.table), 0);
    {
      auto connection = Connection::open(db_path());
      auto info = connection.prepare("SELECT name, type FROM pragma_table_info(?)");
      // Bind indexes are 1-based, as in sqlite3_bind.
      info.bind_text(1, c.table);
      std::string layout;
      while (info.step())
        layout += (layout.empty() ? "" : "|") + info.column_text(0) + " " + info.column_text(1);
      EXPECT_EQ(layout, kDeclaredLayout.at(c.table));
    }
    EXPECT_NE(home_.log("error.log")
                  .find("Table " + std::string(c.table) + " of " + db_path() +
                        " is not of the declared layout"),
              std::string::npos)
        << home_.log("error.log");
    EXPECT_NE(home_.log("error.log").find("it was renamed " + aside), std::string::npos);
    // A second start finds every table as declared and leaves the file alone.
    const std::string before = testing::read_file(db_path());
    db_store::create_db_if_required(home_.agent());
    EXPECT_EQ(testing::read_file(db_path()), before);
  }
}

// agent.db holds the server's commands: it is made readable by root alone, and an older file
// readable by others is narrowed.
TEST_F(DbStoreTest, DatabaseFileIsPrivate) {
  // The first call creates the file as 0600; the chmod then simulates an older, wider file whose
  // contents are valid.
  db_store::create_db_if_required(home_.agent());
  struct stat st {};
  ASSERT_EQ(::stat(db_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::chmod(db_path().c_str(), 0644);
  // Even though the layout matches and the contents are left alone, the mode is narrowed back to
  // 0600.
  db_store::create_db_if_required(home_.agent());
  ASSERT_EQ(::stat(db_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DbStoreTest, SecondBreakageInTheSameSecondGetsItsOwnName) {
  // The clock is fixed, so both breakages fall in the same second and the plain stamped name would
  // collide.
  testing::FakeTime time;
  for (int i = 0; i < 2; ++i) {
    testing::write_file(db_path(), std::string(4096, 'x'));
    db_store::create_db_if_required(home_.agent());
  }
  size_t kept = 0;
  for (const auto& entry : std::filesystem::directory_iterator(home_.path()))
    if (entry.path().filename().string().rfind("agent.db.broken-", 0) == 0) ++kept;
  EXPECT_EQ(kept, 2u);
}

// A lock held by someone else is no damage: the file stays where it is, untouched.
TEST_F(DbStoreTest, LockedFileIsNeverSetAside) {
  db_store::create_db_if_required(home_.agent());
  ASSERT_TRUE(foundation::db_service::save_scan_now(
      json{{"id", 3}, {"createdTime", 5}, {"commandTarget", json::object()}}));
  // BEGIN EXCLUSIVE stops other connections from reading or writing until the ROLLBACK.
  auto holder = Connection::open(db_path());
  holder.exec("BEGIN EXCLUSIVE");
  // A busy database must surface as DbError instead of being treated as a broken file.
  EXPECT_THROW(db_store::create_db_if_required(home_.agent()), db_store::DbError);
  // Released before the checks so that rows_in can read the file.
  holder.exec("ROLLBACK");
  for (const auto& entry : std::filesystem::directory_iterator(home_.path()))
    EXPECT_EQ(entry.path().filename().string().find(".broken-"), std::string::npos);
  // The command saved before the lock is still there, so the file was neither moved nor rebuilt.
  EXPECT_EQ(rows_in(db_path(), "command"), 1);
}

TEST_F(DbStoreTest, SetupDatabaseLogsAFailureAndGoesOn) {
  // A folder where the file should be: it cannot be opened as a database.
  std::filesystem::create_directories(db_path());
  // setup_database reports failure through its return value and the log rather than by throwing.
  EXPECT_FALSE(db_store::setup_database(home_.agent()));
  std::string log = home_.log("main.log");
  EXPECT_NE(log.find("Setting up the database"), std::string::npos);
  // Matched verbatim against the logged text, spelling included, so any rewording of the message
  // breaks this check.
  EXPECT_NE(log.find("Error occured while setting up db : "), std::string::npos);
  EXPECT_EQ(log.find("Database setup done"), std::string::npos);
}

TEST_F(DbStoreTest, ScopeCommitsOnReturnAndRollsBackAndRethrowsOnThrow) {
  db_store::create_db_if_required(home_.agent());
  // A normal return from the lambda commits its insert.
  db_store::session_scope([](Session& s) {
    s.prepare("INSERT INTO appmeter (app_name) VALUES (?)").bind_all("kept").run();
  });
  // The exception must leave session_scope unchanged after the insert is rolled back.
  EXPECT_THROW(db_store::session_scope([](Session& s) {
                 s.prepare("INSERT INTO appmeter (app_name) VALUES (?)").bind_all("lost").run();
                 throw std::runtime_error("late failure");
               }),
               std::runtime_error);
  // session_scope passes back the lambda's return value, here the count of "lost" rows.
  int result = db_store::session_scope([](Session& s) {
    auto q = s.prepare("SELECT count(*) FROM appmeter WHERE app_name = ?");
    q.bind_all("lost");
    q.step();
    return static_cast<int>(q.column_int(0));
  });
  EXPECT_EQ(result, 0);
  // Only the "kept" row survives.
  EXPECT_EQ(rows_in(db_path(), "appmeter"), 1);
}

TEST_F(DbStoreTest, ValuesAreBoundNeverSpliced) {
  db_store::create_db_if_required(home_.agent());
  // If this were spliced into the SQL, the quote would close the literal and the DROP would run.
  std::string hostile = "x'); DROP TABLE appmeter; --";
  db_store::session_scope([&](Session& s) {
    s.prepare("INSERT INTO appmeter (app_name) VALUES (?)").bind_all(hostile).run();
  });
  auto connection = Connection::open(db_path());
  auto q = connection.prepare("SELECT app_name FROM appmeter");
  ASSERT_TRUE(q.step());
  // The table still exists and the value comes back verbatim, so the text was bound as data.
  EXPECT_EQ(q.column_text(0), hostile);
}

// Each thread writes pairs of rows in one scope, and sometimes fails after the first row of a
// pair; the other thread, inside its own scopes, must only ever see whole pairs.
TEST_F(DbStoreTest, TwoThreadsEachCommitOrFailWhole) {
  db_store::create_db_if_required(home_.agent());
  std::atomic<int> torn{0}, committed{0}, failed{0};
  // Both threads run the same loop against the same agent.db; names differ per thread and per
  // iteration.
  auto worker = [&](int thread) {
    for (int i = 0; i < 40; ++i) {
      std::string name = "t" + std::to_string(thread) + "-" + std::to_string(i);
      // i = 4, 9, ..., 39 fail: 8 per thread, 16 in all, leaving 32 commits per thread.
      bool fail_halfway = i % 5 == 4;
      try {
        db_store::session_scope([&](Session& s) {
          auto count = s.prepare("SELECT count(*) FROM appmeter");
          count.step();
          // Every committed scope adds two rows and every failed scope rolls back its one row, so
          // an odd count at the start of a scope means it saw another scope's half-written pair.
          if (count.column_int(0) % 2 != 0) ++torn;
          s.prepare("INSERT INTO appmeter (app_name) VALUES (?)").bind_all(name).run();
          // Thrown between the two inserts, so a rollback must remove the first row of the pair.
          if (fail_halfway) throw std::runtime_error("halfway");
          s.prepare("INSERT INTO appmeter (app_name) VALUES (?)").bind_all(name).run();
        });
        ++committed;
      } catch (const std::runtime_error&) {
        ++failed;
      }
    }
  };
  std::thread a(worker, 1), b(worker, 2);
  a.join();
  b.join();
  EXPECT_EQ(torn.load(), 0);
  // 8 failures per thread times 2 threads.
  EXPECT_EQ(failed.load(), 16);
  // With 64 commits there must be 128 rows; rolled-back scopes add none.
  EXPECT_EQ(rows_in(db_path(), "appmeter"), 2 * committed.load());
}

}  // namespace
}  // namespace agent
