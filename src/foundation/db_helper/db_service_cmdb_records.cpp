// CMDB records read one at a time, so an upload of many large records holds one in memory.
#include "foundation/db_helper/db_service.hpp"
#include "foundation/db_helper/db_service_internal.hpp"
#include "foundation/db_helper/row_codec.hpp"
#include "foundation/loggers.hpp"

namespace agent::foundation::db_service {

using db_store::Session;
using db_store::session_scope;

// Lists ids in the same order as get_cmdb_data, so a caller can fetch each record by id and hold
// only one at a time. No records gives an empty vector; a failure gives nullopt.
std::optional<std::vector<long long>> get_cmdb_data_ids() {
  using Ids = std::optional<std::vector<long long>>;
  return detail::guarded(
      "get_cmdb_data_ids", Ids{},
      [] {
        return session_scope([](Session& session) -> Ids {
          auto query = session.prepare("SELECT id FROM cmdbdata ORDER BY timeStamp ASC, id ASC");
          std::vector<long long> ids;
          while (query.step()) ids.push_back(query.column_int(0));
          return ids;
        });
      },
      [](const std::exception& e) {
        loggers::error().error("Error while getting CMDB data as {}", e.what());
      });
}

// Returns nullopt both when no row has this id, for instance after it was deleted between the
// listing and this read, and when the read fails.
std::optional<model::CMDBData> get_cmdb_data_by_id(long long id) {
  using Row = std::optional<model::CMDBData>;
  return detail::guarded(
      "get_cmdb_data_by_id", Row{},
      [&] {
        return session_scope([&](Session& session) -> Row {
          const auto& table = model::cmdbdata_table();
          static const std::string sql = db_store::select_sql(table) + " WHERE id = ?";
          auto query = session.prepare(sql);
          query.bind_all(id);
          if (!query.step()) return std::nullopt;
          return db_store::read_row(query, table);
        });
      },
      [](const std::exception& e) {
        loggers::error().error("Error while getting CMDB data as {}", e.what());
      });
}

}  // namespace agent::foundation::db_service
