#pragma once
// The layout of agent.db and the records the store hands out.
//
// Every table is described once, as a list of columns in declared order; each column names
// its SQL type and the record field it maps to. Table creation, reads, inserts and the
// column-name view of a record are all derived from these lists, so the file layout and the
// records cannot drift apart.
//
// Encodings: enumerations are stored by member name; JSON-text columns hold the agent's JSON
// text (a field of nullopt is SQL NULL, a field holding json(nullptr) is the text "null");
// BLOB columns hold raw bytes.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/constants.hpp"
#include "foundation/json_text.hpp"

namespace agent::model {

using foundation::json;
using Int = std::optional<long long>;
using Bool = std::optional<bool>;
using Text = std::optional<std::string>;
// nullopt is SQL NULL; json(nullptr) is stored as the text null.
using JsonText = std::optional<json>;

using foundation::constants::AckStatus;
using foundation::constants::ActionStatus;
using foundation::constants::CommandStatus;
using foundation::constants::CommandType;
using foundation::constants::DependencyResult;
using foundation::constants::DeployAction;
using foundation::constants::DeployPolicy;
using foundation::constants::RebootPolicy;

// ---- Records -----------------------------------------------------------------------------------

// Table `command`: commands kept for the stored-command executor.
struct Command {
  long long id = 0;
  std::optional<CommandType> command_type;
  Int retry_count = 0;
  Text created_time;
  std::optional<ActionStatus> action_status = ActionStatus::PENDING;
  std::optional<AckStatus> ack_status = AckStatus::PENDING;
  JsonText command_target;
};

// Table `appmeter`: the metered applications.
struct AppMeter {
  long long id = 0;
  Text app_name;
};

// Table `track`: one usage interval of one metered application.
struct Track {
  long long id = 0;
  Int app_id;
  Int last_used_time;
  Int usage_duration;
  Int usage_count;
  Text date;
  Int start_time;
  Int end_time;
  Bool archived;
};

// Tables `discoverydata` and `lastdata`: created for the full layout, used by nothing.
struct DiscoveryData {
  long long id = 0;
  Text data;  // BLOB
};
struct LastData {
  long long id = 0;
  Text data;  // BLOB
};

// Table `policy`: created for the full layout, used by nothing.
struct Policy {
  long long command_id = 0;
  Text before_deploy_notification_message;
  Text before_deploy_notification_title;
  Bool allow_skip_deployment;
  std::optional<DeployPolicy> initiate_policy;
  std::optional<RebootPolicy> reboot_policy;
  Bool notify_before_deploy;
  Int reboot_after_seconds;
};

// The three deployment tables, named by the texts the queue calls take.
enum class DeploymentKind { PATCH, PACKAGE, ASSET_CONFIG };

// "patch", "package", "assetConfig"; anything else (including other letter cases) is no kind.
std::optional<DeploymentKind> deployment_kind(std::string_view rd_type);
std::string_view kind_text(DeploymentKind kind);

// One row of `patch`, `package` or `assetConfig`. The record carries the columns of all three
// tables; a column the row's table lacks is simply never read or written.
struct Deployment {
  DeploymentKind kind = DeploymentKind::PATCH;

  long long command_id = 0;
  Text package_name;  // package
  Text patch_name;    // patch
  Text name;          // assetConfig
  Int policy_id;
  Text policy_name;
  std::optional<DeployPolicy> initiate_policy;
  std::optional<RebootPolicy> reboot_policy;
  Bool showNotification;
  Text notification_title;
  Text notification_message;
  Bool allowToSkipDeployment;
  Bool skipRebootPolicyIfNotRequired;
  Int forceDeploymentDays;
  Bool enableRebootNotification;
  Text rebootNotificationTitle;
  Text rebootNotificationMessage;
  Bool allowUserToPostpone;
  JsonText timeFrameSet;
  Int startHour;
  Int startMin;
  Int endHour;
  Int endMin;
  std::optional<DeployAction> deploymentAction;  // patch, package
  JsonText deploymentDays;
  JsonText installable_fileset;  // patch, package
  JsonText pkgurlmap;            // patch
  JsonText dependency;           // patch
  JsonText dependency_map;       // patch
  Text configType;               // assetConfig
  Text configUserType;           // assetConfig
  Text configAction;             // assetConfig
  JsonText configCmdItems;       // assetConfig
  JsonText configPSItems;        // assetConfig
  Int retry_count;
  Int timeout;
  Int attempt = 0;
  std::optional<CommandStatus> status = CommandStatus::RECEIVED;
  JsonText file_install_result = json::array();  // patch, package
  JsonText multiple_result = json::array();
  JsonText urlpkginfo;  // patch
  // JSON text in `patch`; plain text in `package` and `assetConfig` (held as a json string).
  JsonText installable_download_url;
  JsonText file_server_url;  // patch
  Int attempt_counter = 5;
  Text installation_arguments;    // package
  Text uninstallation_arguments;  // package
  Text productType;               // patch
  Text user_type;                 // package, assetConfig

  // In memory only: the verdict of the last file examined by a download. Never stored.
  std::optional<DependencyResult> patch_status;
};

using Patch = Deployment;
using Package = Deployment;
using AssetConfig = Deployment;

// Table `redhatrepo`: the RHEL repository blocks.
struct RedHatRepo {
  long long id = 0;
  Text reponame;
  Text displayname;
  Text baseurl;
  Text folderpath;
};

// Table `cmdbdata`: CMDB discovery records waiting for upload.
struct CMDBData {
  long long id = 0;
  Text data;  // BLOB: UTF-8 bytes of the record's JSON text
  Int timeStamp;
};

// ---- Column descriptions -----------------------------------------------------------------------

enum class Encoding {
  plain,      // the field's natural SQL value
  json_text,  // the agent's JSON text of the field
  blob,       // raw bytes
};

template <typename Row>
using Field = std::variant<long long Row::*, Int Row::*, Bool Row::*, Text Row::*, JsonText Row::*,
                           std::optional<CommandType> Row::*, std::optional<ActionStatus> Row::*,
                           std::optional<AckStatus> Row::*, std::optional<DeployPolicy> Row::*,
                           std::optional<RebootPolicy> Row::*, std::optional<DeployAction> Row::*,
                           std::optional<CommandStatus> Row::*>;

template <typename Row>
struct Column {
  std::string_view name;
  std::string_view sql_type;
  Field<Row> field;
  Encoding encoding = Encoding::plain;
};

template <typename Row>
struct Table {
  std::string_view name;
  std::vector<Column<Row>> columns;  // declared order; the first is the INTEGER key
  bool key_assigned_by_db = false;   // inserts leave the key to SQLite

  const Column<Row>* find(std::string_view column) const {
    for (const auto& c : columns)
      if (c.name == column) return &c;
    return nullptr;
  }
};

const Table<Command>& command_table();
const Table<AppMeter>& appmeter_table();
const Table<Track>& track_table();
const Table<DiscoveryData>& discoverydata_table();
const Table<LastData>& lastdata_table();
const Table<Policy>& policy_table();
const Table<Deployment>& deployment_table(DeploymentKind kind);
const Table<RedHatRepo>& redhatrepo_table();
const Table<CMDBData>& cmdbdata_table();

// ---- The registry ------------------------------------------------------------------------------

struct ColumnSpec {
  std::string_view name;
  std::string_view sql_type;
};

struct TableSpec {
  std::string_view name;
  std::vector<ColumnSpec> columns;
  std::string_view primary_key;

  // CREATE TABLE text: the key NOT NULL, a table-level PRIMARY KEY, nothing else.
  std::string create_sql() const;
};

// Every table of agent.db, in creation order.
struct AgentSchema {
  static const std::vector<TableSpec>& tables();
  static const TableSpec* find(std::string_view table);
};

// ---- Column-name view --------------------------------------------------------------------------

// The row as a mapping from column name to value, in declared column order. Enumerations appear
// by member name, JSON-text columns as their JSON value, SQL NULL as json null.
template <typename Row>
json as_mapping(const Table<Row>& table, const Row& row) {
  json out = json::object();
  for (const auto& column : table.columns) {
    std::visit(
        [&](auto member) {
          const auto& value = row.*member;
          using V = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<V, long long>) {
            out[std::string(column.name)] = value;
          } else if constexpr (std::is_same_v<V, JsonText>) {
            out[std::string(column.name)] = value ? *value : json(nullptr);
          } else {
            using Inner = typename V::value_type;
            if (!value) {
              out[std::string(column.name)] = nullptr;
            } else if constexpr (std::is_enum_v<Inner>) {
              out[std::string(column.name)] = std::string(foundation::constants::name(*value));
            } else {
              out[std::string(column.name)] = *value;
            }
          }
        },
        column.field);
  }
  return out;
}

}  // namespace agent::model
