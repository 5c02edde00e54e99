// The deployment queue: configuration commands become patch, package or asset-configuration
// rows, which the deployment cycle lists, updates and deletes.
#include <atomic>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "foundation/constants.hpp"
#include "foundation/db_helper/db_service.hpp"
#include "foundation/db_helper/db_service_internal.hpp"
#include "foundation/db_helper/row_codec.hpp"
#include "foundation/loggers.hpp"
#include "foundation/numbers.hpp"

namespace agent::foundation::db_service {
namespace {

using db_store::Session;
using db_store::session_scope;
using model::Deployment;
using model::DeploymentKind;

// What a missing key does to the command.
enum class Absent {
  refuse,     // the command is not stored
  sql_null,   // the column is SQL NULL
  json_null,  // the column holds the JSON text null
};

// Maps one server key to the record columns it fills, and says what to do when that key is
// missing.
struct KeySpec {
  // Looked up as one literal key, dots included, not as a path of nested objects.
  std::string_view key;
  std::string_view column;  // empty: read for presence only
  Absent absent;
  bool top_level = false;          // a key of the command itself, not of commandProps
  std::string_view also_column{};  // a second column receiving the same value
};

// Applied to every kind before the kind's own keys. A missing refuse key throws, and the command
// is not stored.
constexpr KeySpec kCommonKeys[] = {
    {"policy.id", "policy_id", Absent::refuse},
    {"policy.name", "policy_name", Absent::refuse},
    {"policy.initiatePolicy", "initiate_policy", Absent::refuse},
    {"policy.rebootPolicy", "reboot_policy", Absent::refuse},
    {"remotedeployment.retryCount", "retry_count", Absent::refuse},
    {"command.timeout", "timeout", Absent::refuse},
    {"policy.startHour", "startHour", Absent::sql_null},
    {"policy.startMin", "startMin", Absent::sql_null},
    {"policy.endHour", "endHour", Absent::sql_null},
    {"policy.endMin", "endMin", Absent::sql_null},
    {"policy.deploymentDays", "deploymentDays", Absent::json_null},
    {"policy.shownotification", "showNotification", Absent::sql_null},
    {"policy.notificationTitle", "notification_title", Absent::sql_null},
    {"policy.notificationMessage", "notification_message", Absent::sql_null},
    {"policy.allowToSkipDeployment", "allowToSkipDeployment", Absent::sql_null},
    {"policy.forceDeploymentDays", "forceDeploymentDays", Absent::sql_null},
    {"policy.skipRebootPolicyIfNotRequired", "skipRebootPolicyIfNotRequired", Absent::sql_null},
    {"policy.enableRebootNotification", "enableRebootNotification", Absent::sql_null},
    {"policy.rebootNotificationTitle", "rebootNotificationTitle", Absent::sql_null},
    {"policy.rebootNotificationMessage", "rebootNotificationMessage", Absent::sql_null},
    {"policy.allowUserToPostpone", "allowUserToPostpone", Absent::sql_null},
    {"policy.timeFrameSet", "timeFrameSet", Absent::json_null},
};

constexpr KeySpec kPackageKeys[] = {
    {"packages.name", "package_name", Absent::refuse},
    {"command.action", "deploymentAction", Absent::refuse},
    {"packages.installable.fileset", "installable_fileset", Absent::refuse},
    {"package.installation.commandWithArguments", "installation_arguments", Absent::sql_null},
    {"package.uninstallation.commandWithArguments", "uninstallation_arguments", Absent::sql_null},
    {"userType", "user_type", Absent::refuse, true},
};

constexpr KeySpec kPatchKeys[] = {
    {"patch.name", "patch_name", Absent::refuse},
    {"command.action", "deploymentAction", Absent::refuse},
    {"patch.installable.fileset", "installable_fileset", Absent::refuse},
    {"patch.dependency", "dependency", Absent::sql_null},
    {"patch.fileServerUrl", "file_server_url", Absent::sql_null},
    {"patch.dependencymap", "dependency_map", Absent::sql_null},
    {"patch.urlpkginfo", "urlpkginfo", Absent::sql_null},
    {"patch.pkgurlmap", "pkgurlmap", Absent::sql_null},
    {"patch.installable.downloadurl", "installable_download_url", Absent::json_null},
    {"patch.productType", "productType", Absent::sql_null},
    // Must be present; its value is not used.
    {"configType", "", Absent::refuse, true},
};

// Every key is optional here. config.userType fills both configUserType and user_type.
constexpr KeySpec kAssetConfigKeys[] = {
    {"config.name", "name", Absent::sql_null},
    {"config.userType", "configUserType", Absent::sql_null, false, "user_type"},
    {"config.type", "configType", Absent::sql_null},
    {"config.action", "configAction", Absent::sql_null},
    {"config.cmd", "configCmdItems", Absent::json_null},
    {"config.ps", "configPSItems", Absent::json_null},
};

// PATCH and any value outside the three named kinds both fall through to kPatchKeys.
std::span<const KeySpec> kind_keys(DeploymentKind kind) {
  switch (kind) {
    case DeploymentKind::PACKAGE:
      return kPackageKeys;
    case DeploymentKind::ASSET_CONFIG:
      return kAssetConfigKeys;
    case DeploymentKind::PATCH:
      break;
  }
  return kPatchKeys;
}

// Builds a message such as "value 2 of policy.shownotification is not a boolean", then throws
// std::invalid_argument, which save_deployment reports as not_stored.
[[noreturn]] void refuse(std::string_view key, std::string_view expected, const json& value) {
  throw std::invalid_argument(std::string("value ") + to_json_text(value) + " of " +
                              std::string(key) + " is not " + std::string(expected));
}

// INTEGER columns take JSON integers only (the one whole-number rule); BOOLEAN columns take
// true/false, or the integers 0 and 1.
std::optional<long long> whole_number(const json& value) {
  return json_whole_number(value);
}

// Puts a server value into the record field of a column, checking that it fits.
void assign(Deployment& row, const model::Column<Deployment>& column, std::string_view key,
            const json& value) {
  // The column's field is a variant of member pointers. The lambda picks the conversion at compile
  // time from the member's type.
  std::visit(
      [&](auto member) {
        auto& field = row.*member;
        using V = std::decay_t<decltype(field)>;
        // Plain long long members cannot be set from a server key.
        if constexpr (std::is_same_v<V, long long>) {
          refuse(key, "settable", value);
        } else if constexpr (std::is_same_v<V, model::JsonText>) {
          // A JsonText field takes the value as it is, including null.
          field = value;
        } else {
          using Inner = typename V::value_type;
          // Null empties any optional field before any type check, so null passes even for enum
          // and boolean fields.
          if (value.is_null()) {
            field = std::nullopt;
          } else if constexpr (std::is_enum_v<Inner>) {
            // Only member names are stored, so every stored row stays readable.
            if (!value.is_string()) refuse(key, "a member name", value);
            // from_name gives nullopt for any string that is not a member name of the enum.
            auto member_value = constants::from_name<Inner>(value.get_ref<const std::string&>());
            if (!member_value)
              refuse(key, "a " + std::string(constants::EnumTable<Inner>::type) + " member name",
                     value);
            field = *member_value;
          } else if constexpr (std::is_same_v<Inner, std::string>) {
            field = detail::text_of(value);
          } else if constexpr (std::is_same_v<Inner, bool>) {
            // Examples: true stores true, 1 stores true, 0 stores false, while 2 and "1" are
            // refused.
            auto n = whole_number(value);
            if (!value.is_boolean() && !(n && (*n == 0 || *n == 1)))
              refuse(key, "a boolean", value);
            field = value.is_boolean() ? value.get<bool>() : *n == 1;
          } else {
            auto n = whole_number(value);
            // Any other optional field takes only what json_whole_number accepts.
            if (!n) refuse(key, "a whole number", value);
            field = *n;
          }
        }
      },
      column.field);
}

// Fills row from each spec in order. A missing refuse key throws std::invalid_argument, and a
// column name the table lacks throws std::logic_error.
void apply_keys(Deployment& row, const model::Table<Deployment>& table, const json& command,
                const json& props, std::span<const KeySpec> keys) {
  for (const auto& spec : keys) {
    const json& source = spec.top_level ? command : props;
    std::string key(spec.key);
    // A source that is not an object makes every key absent.
    bool present = source.is_object() && source.contains(key);
    if (!present) {
      if (spec.absent == Absent::refuse)
        throw std::invalid_argument("required key " + key + " is missing");
    }
    // Covers the main column and the optional second one; an empty name is skipped, so a
    // presence-only spec writes nothing.
    for (std::string_view name : {spec.column, spec.also_column}) {
      if (name.empty()) continue;
      const auto* column = table.find(name);
      if (!column) throw std::logic_error("no column " + std::string(name));
      if (present)
        assign(row, *column, spec.key, source.at(key));
      else if (spec.absent == Absent::json_null)
        assign(row, *column, spec.key, json(nullptr));
      // sql_null: the record's field is already empty
    }
  }
}

// at() throws when commandTarget or commandProps is missing. Common keys go first, so a kind key
// writing the same column would overwrite the common value.
Deployment build_row(DeploymentKind kind, long long id, const json& command) {
  const auto& table = model::deployment_table(kind);
  const json& props = command.at("commandTarget").at("commandProps");
  Deployment row;
  row.kind = kind;
  row.command_id = id;
  // Asset-configuration rows get an empty file_install_result whatever the record's default is.
  if (kind == DeploymentKind::ASSET_CONFIG) row.file_install_result = std::nullopt;
  apply_keys(row, table, command, props, kCommonKeys);
  apply_keys(row, table, command, props, kind_keys(kind));
  return row;
}

// Raised by every save, update and delete of a deployment, whether it succeeded or not.
std::atomic<std::uint64_t> deployment_write_count{0};

// Counted once the write is over, however it ended: a reader that takes the count before it
// reads the tables never misses a row written after its read.
struct CountedWrite {
  // The destructor runs on a normal return and during unwinding alike.
  ~CountedWrite() { deployment_write_count.fetch_add(1); }
};

// Outcomes: stored on success; already_stored for a duplicate key, meaning the command is already
// queued; failed for other store errors; not_stored when building the row throws.
StoreOutcome save_deployment(DeploymentKind kind, const json& command) {
  const CountedWrite counted;
  // This read is outside the try, so a missing or unreadable id propagates to the caller, though
  // the write is still counted.
  long long id = detail::command_id_of(command.at("id"));
  auto failed = [&](const std::exception& e) {
    loggers::error().info("{}", e.what());
    loggers::error().error("Failed to add command id {} to database", id);
    loggers::error().error("Something went wrong while adding server response to database");
  };
  try {
    Deployment row = build_row(kind, id, command);
    const auto& table = model::deployment_table(kind);
    session_scope([&](Session& session) {
      // The insert SQL for the kind is built again on every call.
      auto insert = session.prepare(db_store::insert_sql(table));
      db_store::bind_insert(insert, table, row);
      insert.run();
    });
    return StoreOutcome::stored;
  } catch (const db_store::DbError& e) {
    failed(e);
    return e.duplicate_key() ? StoreOutcome::already_stored : StoreOutcome::failed;
  } catch (const std::exception& e) {
    failed(e);
    return StoreOutcome::not_stored;
  }
}

// Indexed by the enum's numeric value, so the array order must match PATCH, PACKAGE, ASSET_CONFIG
// as 0, 1, 2.
const std::string& select_all_sql(DeploymentKind kind) {
  static const std::string sql[] = {
      db_store::select_sql(model::deployment_table(DeploymentKind::PATCH)) +
          " ORDER BY command_id ASC",
      db_store::select_sql(model::deployment_table(DeploymentKind::PACKAGE)) +
          " ORDER BY command_id ASC",
      db_store::select_sql(model::deployment_table(DeploymentKind::ASSET_CONFIG)) +
          " ORDER BY command_id ASC",
  };
  return sql[static_cast<int>(kind)];
}

// The three result columns: text stays as it is, any other value becomes its JSON text.
void bind_result(db_store::Statement& statement, int index, const model::JsonText& value) {
  // Examples: empty binds NULL, the string "done" binds done, and the object {"a":1} binds the
  // text {"a":1}.
  if (!value)
    statement.bind_null(index);
  else if (value->is_string())
    statement.bind_text(index, value->get_ref<const std::string&>());
  else
    statement.bind_text(index, to_json_text(*value));
}

}  // namespace

// Chooses the kind from remotedeployment.type, compared in lower case, so "Packages" matches. A
// missing key or any other type leaves not_stored, and the summary line is logged either way.
StoreOutcome store_configuration_command(const json& command) {
  loggers::command().info("configuration command received.");
  const json& id = command.at("id");
  const json& props = command.at("commandTarget").at("commandProps");
  std::string text = "Command id " + detail::text_of(id) + ",";
  StoreOutcome outcome = StoreOutcome::not_stored;
  if (props.is_object() && props.contains("remotedeployment.type")) {
    const json& type = props.at("remotedeployment.type");
    text += " remote deployment type : " + detail::text_of(type);
    std::string kind = detail::lower(detail::text_of(type));
    if (kind == "patch") {
      outcome = save_deployment(DeploymentKind::PATCH, command);
      text += " patch saved.";
    } else if (kind == "packages") {
      outcome = save_deployment(DeploymentKind::PACKAGE, command);
      text += " package saved.";
    } else if (kind == "asset_configuration") {
      outcome = save_deployment(DeploymentKind::ASSET_CONFIG, command);
      text += " asset configuration saved.";
    }
  }
  loggers::command().info("{}", text);
  return outcome;
}

// The outcome is dropped here, so the caller cannot tell a stored command from a refused one.
void add_command_to_dbs(const json& command) {
  store_configuration_command(command);
}

// An already-stored command also yields false here, like every outcome other than stored.
bool save_patch_command(const json& command) {
  return save_deployment(DeploymentKind::PATCH, command) == StoreOutcome::stored;
}

bool save_package_command(const json& command) {
  return save_deployment(DeploymentKind::PACKAGE, command) == StoreOutcome::stored;
}

bool save_asset_config_command(const json& command) {
  return save_deployment(DeploymentKind::ASSET_CONFIG, command) == StoreOutcome::stored;
}

// An rd_type that names no kind returns nullopt without opening a session. With no rows the result
// is an empty vector.
std::optional<std::vector<Deployment>> get_pending_deployments(std::string_view rd_type) {
  auto kind = model::deployment_kind(rd_type);
  if (!kind) return std::nullopt;
  using Rows = std::optional<std::vector<Deployment>>;
  return detail::guarded(
      "get_pending_deployments", Rows{},
      [&] {
        return session_scope([&](Session& session) -> Rows {
          const auto& table = model::deployment_table(*kind);
          auto query = session.prepare(select_all_sql(*kind));
          std::vector<Deployment> rows;
          while (query.step()) {
            Deployment row;
            row.kind = *kind;
            try {
              // The row comes in with its kind already set, and read_row fills the rest of it.
              rows.push_back(db_store::read_row(query, table, std::move(row)));
            } catch (const db_store::RowError& e) {
              // One unreadable row must not stop every other deployment.
              loggers::error().error("Skipping {} row of command id {} as {}", rd_type,
                                     query.column_int(0), e.what());
            }
          }
          return rows;
        });
      },
      [](const std::exception& e) {
        loggers::error().error("Error while fetching pending deployments as {}", e.what());
      });
}

// A reader takes this count before reading the tables and compares it later. A changed count means
// a save, update or delete ran in between.
std::uint64_t deployment_writes() {
  return deployment_write_count.load();
}

// Builds the UPDATE from the columns the kind's table has, and binds with the same conditions so
// the indexes line up. With both optional columns, status through command_id take indexes 1 to 7;
// without them, 1 to 5.
bool update_deployment(long long command_id, const Deployment& deploy, std::string_view rd_type) {
  const CountedWrite counted;
  auto kind = model::deployment_kind(rd_type);
  if (!kind) return false;
  return detail::guarded(
      "update_deployment", false,
      [&] {
        const auto& table = model::deployment_table(*kind);
        bool has_file_result = table.find("file_install_result") != nullptr;
        bool has_urlpkginfo = table.find("urlpkginfo") != nullptr;
        std::string sql = "UPDATE " + std::string(table.name) + " SET status = ?";
        if (has_file_result) sql += ", file_install_result = ?";
        sql += ", multiple_result = ?";
        if (has_urlpkginfo) sql += ", urlpkginfo = ?";
        sql += ", attempt = ?, attempt_counter = ? WHERE command_id = ?";
        session_scope([&](Session& session) {
          auto update = session.prepare(sql);
          int index = 1;
          if (deploy.status)
            update.bind_text(index++, constants::name(*deploy.status));
          else
            update.bind_null(index++);
          if (has_file_result) bind_result(update, index++, deploy.file_install_result);
          bind_result(update, index++, deploy.multiple_result);
          if (has_urlpkginfo) bind_result(update, index++, deploy.urlpkginfo);
          update.bind(index++, deploy.attempt);
          update.bind(index++, deploy.attempt_counter);
          update.bind(index++, command_id);
          update.run();
          // No row with this command_id, or more than one, counts as a failure: the throw sends
          // the call down its error path instead of returning true.
          if (session.connection().changes() != 1)
            throw db_store::DbError("no " + std::string(rd_type) + " row with command id " +
                                    std::to_string(command_id));
        });
        return true;
      },
      [](const std::exception& e) {
        loggers::error().error("Error while updating deployment as {}", e.what());
      });
}

// An unknown rd_type returns false. A command_id that matches no row still returns true, since the
// deleted-row count is not checked.
bool delete_deployment(long long command_id, std::string_view rd_type) {
  const CountedWrite counted;
  auto kind = model::deployment_kind(rd_type);
  if (!kind) return false;
  return detail::guarded(
      "delete_deployment", false,
      [&] {
        const auto& table = model::deployment_table(*kind);
        std::string sql = "DELETE FROM " + std::string(table.name) + " WHERE command_id = ?";
        session_scope([&](Session& session) { session.prepare(sql).bind_all(command_id).run(); });
        return true;
      },
      [&](const std::exception& e) {
        loggers::error().error("Error while deleting command id ={} as {}", command_id, e.what());
      });
}

}  // namespace agent::foundation::db_service
