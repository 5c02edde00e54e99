// Repository blocks of the RHEL sync and CMDB records waiting for upload.
#include "foundation/db_helper/db_service.hpp"
#include "foundation/db_helper/db_service_internal.hpp"
#include "foundation/db_helper/row_codec.hpp"
#include "foundation/loggers.hpp"

namespace agent::foundation::db_service {
namespace {

using db_store::Session;
using db_store::session_scope;
using model::CMDBData;
using model::RedHatRepo;

model::Text block_value(const json& blockdata, const char* key) {
  const json& value = blockdata.at(key);
  if (value.is_null()) return std::nullopt;
  return detail::text_of(value);
}

// Returns the first row with this reponame in id order, or nullopt when there is none. The SQL
// text is built once, on the first call, and reused by every later call.
std::optional<RedHatRepo> find_block(Session& session, const model::Text& reponame) {
  const auto& table = model::redhatrepo_table();
  static const std::string sql =
      db_store::select_sql(table) + " WHERE reponame = ? ORDER BY id ASC LIMIT 1";
  auto query = session.prepare(sql);
  query.bind_all(reponame);
  if (!query.step()) return std::nullopt;
  return db_store::read_row(query, table);
}

}  // namespace

// Reads one key of the block; at() throws when the key is absent, which makes
// create_update_repo_block_in_db return false, while a JSON null becomes an empty Text rather than
// the text null.
void delete_repo_blocks() {
  detail::guarded_void(
      "delete_repo_blocks",
      [] {
        // The second info line is written only if the delete returned without throwing, so the log
        // shows whether the clearing finished.
        loggers::agent().info("Deleting previous repo blocks");
        session_scope([](Session& session) { session.prepare("DELETE FROM redhatrepo").run(); });
        loggers::agent().info("Successfully deleted previous repo blocks");
      },
      [](const std::exception& e) {
        loggers::error().error("Error while deleting repo blocks as {}", e.what());
      });
}

// Has three results: nullopt when a stored block already holds the same displayname, baseurl and
// folderpath; true when the stored block was changed; false when a new row was inserted, and also
// when any step threw.
std::optional<bool> create_update_repo_block_in_db(const json& blockdata) {
  try {
    RedHatRepo block;
    block.reponame = block_value(blockdata, "reponame");
    block.displayname = block_value(blockdata, "displayname");
    block.baseurl = block_value(blockdata, "baseurl");
    block.folderpath = block_value(blockdata, "folderpath");
    // Look-up and change in one transaction, so a failed change is never reported as done.
    return session_scope([&](Session& session) -> std::optional<bool> {
      auto stored = find_block(session, block.reponame);
      if (stored) {
        // A block counts as unchanged only when all three fields match. An empty value equals only
        // another empty value, so a field going from text to empty is written.
        if (stored->displayname == block.displayname && stored->baseurl == block.baseurl &&
            stored->folderpath == block.folderpath)
          return std::nullopt;
        // The update matches every row with this reponame, although find_block compared the new
        // values against only the lowest-id one.
        session
            .prepare(
                "UPDATE redhatrepo SET displayname = ?, baseurl = ?, folderpath = ? "
                "WHERE reponame = ?")
            .bind_all(block.displayname, block.baseurl, block.folderpath, block.reponame)
            .run();
        return true;
      }
      const auto& table = model::redhatrepo_table();
      static const std::string sql = db_store::insert_sql(table);
      auto insert = session.prepare(sql);
      db_store::bind_insert(insert, table, block);
      insert.run();
      // A new row is reported as false, the same value the catch below returns on failure.
      return false;
    });
  } catch (const std::exception& e) {
    // Reached on a missing key in blockdata as well as on a store error.
    loggers::error().error("{}", e.what());
    loggers::error().error("Failed to add redhat repo block to database");
    loggers::error().error("Something went wrong while adding redhat repo block to database");
    return false;
  }
}

// Writes the three fields with no prior look-up. When no row has this reponame, nothing changes,
// and nothing is logged as an error.
void update_repo_block(const std::string& reponame, const std::string& displayname,
                       const std::string& baseurl, const std::string& folderpath) {
  detail::guarded_void(
      "update_repo_block",
      [&] {
        session_scope([&](Session& session) {
          session
              .prepare(
                  "UPDATE redhatrepo SET displayname = ?, baseurl = ?, folderpath = ? "
                  "WHERE reponame = ?")
              .bind_all(displayname, baseurl, folderpath, reponame)
              .run();
        });
      },
      [&](const std::exception& e) {
        loggers::error().error("Error while updating repo {} as {}", reponame, e.what());
      });
}

// Only db_store::DbError is caught here, so any other exception leaves this function and reaches
// the caller.
std::optional<RedHatRepo> get_repo_block_by_name(const std::string& reponame) {
  try {
    return session_scope(
        [&](Session& session) { return find_block(session, model::Text(reponame)); });
  } catch (const db_store::DbError& e) {
    detail::log_db_error("get_repo_block_by_name", e);
    return std::nullopt;
  }
}

// An empty table gives an empty vector. A failure gives nullopt, so the caller can tell the two
// apart.
std::optional<std::vector<RedHatRepo>> get_all_repo_blocks() {
  using Rows = std::optional<std::vector<RedHatRepo>>;
  return detail::guarded<Rows>(
      "get_all_repo_blocks", std::nullopt,
      [] {
        return session_scope([](Session& session) -> Rows {
          const auto& table = model::redhatrepo_table();
          static const std::string sql = db_store::select_sql(table) + " ORDER BY id ASC";
          auto query = session.prepare(sql);
          std::vector<RedHatRepo> rows;
          while (query.step()) rows.push_back(db_store::read_row(query, table));
          return rows;
        });
      },
      [](const std::exception& e) {
        loggers::error().error("Error while getting repo blocks app as {}", e.what());
      });
}

// The record stores the JSON text of cmdb_data with the caller's timestamp. The success line is
// logged only after the insert has run.
void add_cmdb_data(const json& cmdb_data, long long time_stamp) {
  detail::guarded_void(
      "add_cmdb_data",
      [&] {
        CMDBData row;
        row.data = to_json_text(cmdb_data);
        row.timeStamp = time_stamp;
        session_scope([&](Session& session) {
          const auto& table = model::cmdbdata_table();
          static const std::string sql = db_store::insert_sql(table);
          auto insert = session.prepare(sql);
          db_store::bind_insert(insert, table, row);
          insert.run();
        });
        loggers::agent().info("CMDB data stored in database successfully.");
      },
      [](const std::exception& e) {
        loggers::error().error("Error while adding CMDB data as {}", e.what());
      });
}

// Oldest timestamp first; rows with equal timestamps come out in id order.
std::optional<std::vector<CMDBData>> get_cmdb_data() {
  using Rows = std::optional<std::vector<CMDBData>>;
  return detail::guarded<Rows>(
      "get_cmdb_data", std::nullopt,
      [] {
        return session_scope([](Session& session) -> Rows {
          const auto& table = model::cmdbdata_table();
          static const std::string sql =
              db_store::select_sql(table) + " ORDER BY timeStamp ASC, id ASC";
          auto query = session.prepare(sql);
          std::vector<CMDBData> rows;
          while (query.step()) rows.push_back(db_store::read_row(query, table));
          return rows;
        });
      },
      [](const std::exception& e) {
        loggers::error().error("Error while getting CMDB data as {}", e.what());
      });
}

// An id that matches no row deletes nothing, yet the success line is still logged.
void delete_cmdb_data(long long id) {
  detail::guarded_void(
      "delete_cmdb_data",
      [&] {
        loggers::agent().info("Deleting CMDB data of id {}", id);
        session_scope([&](Session& session) {
          session.prepare("DELETE FROM cmdbdata WHERE id = ?").bind_all(id).run();
        });
        loggers::agent().info("Successfully deleted CMDB data");
      },
      [](const std::exception& e) {
        loggers::error().error("Error while deleting CMDB data as {}", e.what());
      });
}

}  // namespace agent::foundation::db_service
