/*
 * These are the agent's database tables, each a name and an ordered column list binding a column
 * name and SQL type to a member of its row struct, with some columns marked as JSON text or blob.
 * The package, patch and assetConfig tables share one Deployment row type and are built by joining
 * their own columns around a common policy block. spec_of reduces a typed table to plain name and
 * type pairs, taking the first column as primary key. AgentSchema gathers these specs in a fixed
 * order for lookup and CREATE TABLE text. Every table is a function-local static, built once on
 * first use.
 */
#include "model/db_schema.hpp"

namespace agent::model {
namespace {

// Enumeration columns are as wide as the enumeration's longest member name.
constexpr std::string_view kCommandTypeSql = "VARCHAR(21)";
constexpr std::string_view kActionStatusSql = "VARCHAR(7)";
constexpr std::string_view kAckStatusSql = "VARCHAR(7)";
constexpr std::string_view kDeployPolicySql = "VARCHAR(14)";
constexpr std::string_view kRebootPolicySql = "VARCHAR(10)";
constexpr std::string_view kDeployActionSql = "VARCHAR(9)";
// Deployment status columns use the command status width, while the command table's own statuses
// use the action and ack widths.
constexpr std::string_view kCommandStatusSql = "VARCHAR(19)";

using D = Deployment;
using DCol = Column<Deployment>;

// Parts are appended in the given order, and a table's first column becomes its primary key in
// spec_of. Here that is command_id, so reordering the parts would change the key.
std::vector<DCol> concat(std::initializer_list<std::vector<DCol>> parts) {
  std::vector<DCol> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Columns 3 to 21, the same in all three deployment tables.
std::vector<DCol> policy_columns() {
  // A new vector is built on each call and copied into each deployment table. Inserting a column
  // here shifts the position of every later column in all three tables.
  return {
      {"policy_id", "INTEGER", &D::policy_id},
      {"policy_name", "VARCHAR", &D::policy_name},
      {"initiate_policy", kDeployPolicySql, &D::initiate_policy},
      {"reboot_policy", kRebootPolicySql, &D::reboot_policy},
      {"showNotification", "BOOLEAN", &D::showNotification},
      {"notification_title", "VARCHAR", &D::notification_title},
      {"notification_message", "VARCHAR", &D::notification_message},
      {"allowToSkipDeployment", "BOOLEAN", &D::allowToSkipDeployment},
      {"skipRebootPolicyIfNotRequired", "BOOLEAN", &D::skipRebootPolicyIfNotRequired},
      {"forceDeploymentDays", "INTEGER", &D::forceDeploymentDays},
      {"enableRebootNotification", "BOOLEAN", &D::enableRebootNotification},
      {"rebootNotificationTitle", "VARCHAR", &D::rebootNotificationTitle},
      {"rebootNotificationMessage", "VARCHAR", &D::rebootNotificationMessage},
      {"allowUserToPostpone", "BOOLEAN", &D::allowUserToPostpone},
      {"timeFrameSet", "VARCHAR", &D::timeFrameSet, Encoding::json_text},
      {"startHour", "INTEGER", &D::startHour},
      {"startMin", "INTEGER", &D::startMin},
      {"endHour", "INTEGER", &D::endHour},
      {"endMin", "INTEGER", &D::endMin},
  };
}

// These shared columns are used by several deployment tables, so changing one changes every table
// that lists it. The json_text columns keep JSON values as text in a VARCHAR.
constexpr DCol kCommandId{"command_id", "INTEGER", &D::command_id};
constexpr DCol kDeploymentAction{"deploymentAction", kDeployActionSql, &D::deploymentAction};
constexpr DCol kDeploymentDays{"deploymentDays", "VARCHAR", &D::deploymentDays,
                               Encoding::json_text};
constexpr DCol kInstallableFileset{"installable_fileset", "VARCHAR", &D::installable_fileset,
                                   Encoding::json_text};
constexpr DCol kRetryCount{"retry_count", "INTEGER", &D::retry_count};
constexpr DCol kTimeout{"timeout", "INTEGER", &D::timeout};
constexpr DCol kAttempt{"attempt", "INTEGER", &D::attempt};
constexpr DCol kStatus{"status", kCommandStatusSql, &D::status};
constexpr DCol kFileInstallResult{"file_install_result", "VARCHAR", &D::file_install_result,
                                  Encoding::json_text};
constexpr DCol kMultipleResult{"multiple_result", "VARCHAR", &D::multiple_result,
                               Encoding::json_text};
constexpr DCol kAttemptCounter{"attempt_counter", "INTEGER", &D::attempt_counter};
constexpr DCol kUserType{"user_type", "VARCHAR", &D::user_type};

// In the package table, installable_download_url is a plain VARCHAR, whereas the patch table
// stores the same member as JSON text.
Table<Deployment> make_package() {
  return {"package", concat({{kCommandId, {"package_name", "VARCHAR", &D::package_name}},
                             policy_columns(),
                             {kDeploymentAction,
                              kDeploymentDays,
                              kInstallableFileset,
                              kRetryCount,
                              kTimeout,
                              kAttempt,
                              kStatus,
                              kFileInstallResult,
                              kMultipleResult,
                              {"installable_download_url", "VARCHAR", &D::installable_download_url},
                              kAttemptCounter,
                              {"installation_arguments", "VARCHAR", &D::installation_arguments},
                              {"uninstallation_arguments", "VARCHAR", &D::uninstallation_arguments},
                              kUserType}})};
}

// The patch table adds JSON-encoded URL and dependency maps and productType. It has no user_type
// column and no installation or uninstallation arguments.
Table<Deployment> make_patch() {
  return {"patch",
          concat({{kCommandId, {"patch_name", "VARCHAR", &D::patch_name}},
                  policy_columns(),
                  {kDeploymentAction,
                   kDeploymentDays,
                   kInstallableFileset,
                   {"pkgurlmap", "VARCHAR", &D::pkgurlmap, Encoding::json_text},
                   {"dependency", "VARCHAR", &D::dependency, Encoding::json_text},
                   {"dependency_map", "VARCHAR", &D::dependency_map, Encoding::json_text},
                   kRetryCount,
                   kTimeout,
                   kAttempt,
                   kStatus,
                   kFileInstallResult,
                   kMultipleResult,
                   {"urlpkginfo", "VARCHAR", &D::urlpkginfo, Encoding::json_text},
                   {"installable_download_url", "VARCHAR", &D::installable_download_url,
                    Encoding::json_text},
                   {"file_server_url", "VARCHAR", &D::file_server_url, Encoding::json_text},
                   kAttemptCounter,
                   {"productType", "VARCHAR", &D::productType}}})};
}

// The assetConfig table has no deploymentAction, installable_fileset or file_install_result
// columns. Members of the shared Deployment struct that it does not list have no column here.
Table<Deployment> make_asset_config() {
  return {"assetConfig",
          concat({{kCommandId, {"name", "VARCHAR", &D::name}},
                  policy_columns(),
                  {kDeploymentDays,
                   {"configType", "VARCHAR", &D::configType},
                   {"configUserType", "VARCHAR", &D::configUserType},
                   {"configAction", "VARCHAR", &D::configAction},
                   {"configCmdItems", "VARCHAR", &D::configCmdItems, Encoding::json_text},
                   {"configPSItems", "VARCHAR", &D::configPSItems, Encoding::json_text},
                   kRetryCount,
                   kTimeout,
                   kAttempt,
                   kStatus,
                   kMultipleResult,
                   {"installable_download_url", "VARCHAR", &D::installable_download_url},
                   kAttemptCounter,
                   kUserType}})};
}

// The table must have at least one column, because front() names the primary key. Member pointers
// and encodings are dropped, and only names and SQL types are kept.
template <typename Row>
TableSpec spec_of(const Table<Row>& table) {
  TableSpec spec{table.name, {}, table.columns.front().name};
  for (const auto& c : table.columns) spec.columns.push_back({c.name, c.sql_type});
  return spec;
}

}  // namespace

// The match is exact and case-sensitive, so "Patch" gives nothing. kind_text maps each kind back
// to the same text.
std::optional<DeploymentKind> deployment_kind(std::string_view rd_type) {
  if (rd_type == "patch") return DeploymentKind::PATCH;
  if (rd_type == "package") return DeploymentKind::PACKAGE;
  if (rd_type == "assetConfig") return DeploymentKind::ASSET_CONFIG;
  return std::nullopt;
}

std::string_view kind_text(DeploymentKind kind) {
  switch (kind) {
    case DeploymentKind::PATCH:
      return "patch";
    case DeploymentKind::PACKAGE:
      return "package";
    case DeploymentKind::ASSET_CONFIG:
      return "assetConfig";
  }
  // This is reached only by a value outside the three enumerators, which maps to an empty view.
  return "";
}

// id comes first, so it is the primary key in the command table's spec.
const Table<Command>& command_table() {
  static const Table<Command> table{
      "command",
      {
          {"id", "INTEGER", &Command::id},
          {"command_type", kCommandTypeSql, &Command::command_type},
          {"retry_count", "INTEGER", &Command::retry_count},
          {"created_time", "VARCHAR", &Command::created_time},
          {"action_status", kActionStatusSql, &Command::action_status},
          {"ack_status", kAckStatusSql, &Command::ack_status},
          {"command_target", "VARCHAR", &Command::command_target, Encoding::json_text},
      }};
  return table;
}

const Table<AppMeter>& appmeter_table() {
  static const Table<AppMeter> table{"appmeter",
                                     {
                                         {"id", "INTEGER", &AppMeter::id},
                                         {"app_name", "VARCHAR", &AppMeter::app_name},
                                     },
                                     true};
  return table;
}

const Table<Track>& track_table() {
  static const Table<Track> table{"track",
                                  {
                                      {"id", "INTEGER", &Track::id},
                                      {"app_id", "INTEGER", &Track::app_id},
                                      {"last_used_time", "BIGINT", &Track::last_used_time},
                                      {"usage_duration", "INTEGER", &Track::usage_duration},
                                      {"usage_count", "INTEGER", &Track::usage_count},
                                      {"date", "VARCHAR", &Track::date},
                                      {"start_time", "BIGINT", &Track::start_time},
                                      {"end_time", "BIGINT", &Track::end_time},
                                      {"archived", "BOOLEAN", &Track::archived},
                                  },
                                  true};
  return table;
}

const Table<DiscoveryData>& discoverydata_table() {
  static const Table<DiscoveryData> table{
      "discoverydata",
      {
          {"id", "INTEGER", &DiscoveryData::id},
          {"data", "BLOB", &DiscoveryData::data, Encoding::blob},
      },
      true};
  return table;
}

const Table<LastData>& lastdata_table() {
  static const Table<LastData> table{"lastdata",
                                     {
                                         {"id", "INTEGER", &LastData::id},
                                         {"data", "BLOB", &LastData::data, Encoding::blob},
                                     },
                                     true};
  return table;
}

// command_id is first, so it is the policy table's primary key, one row per command.
const Table<Policy>& policy_table() {
  static const Table<Policy> table{
      "policy",
      {
          {"command_id", "INTEGER", &Policy::command_id},
          {"before_deploy_notification_message", "VARCHAR",
           &Policy::before_deploy_notification_message},
          {"before_deploy_notification_title", "VARCHAR",
           &Policy::before_deploy_notification_title},
          {"allow_skip_deployment", "BOOLEAN", &Policy::allow_skip_deployment},
          {"initiate_policy", kDeployPolicySql, &Policy::initiate_policy},
          {"reboot_policy", kRebootPolicySql, &Policy::reboot_policy},
          {"notify_before_deploy", "BOOLEAN", &Policy::notify_before_deploy},
          {"reboot_after_seconds", "INTEGER", &Policy::reboot_after_seconds},
      }};
  return table;
}

// All three tables are built on the first call, whatever kind is asked for. PATCH falls through to
// the patch table, and so does any value outside the enumeration.
const Table<Deployment>& deployment_table(DeploymentKind kind) {
  static const Table<Deployment> package = make_package();
  static const Table<Deployment> patch = make_patch();
  static const Table<Deployment> asset_config = make_asset_config();
  switch (kind) {
    case DeploymentKind::PACKAGE:
      return package;
    case DeploymentKind::ASSET_CONFIG:
      return asset_config;
    case DeploymentKind::PATCH:
      break;
  }
  return patch;
}

const Table<RedHatRepo>& redhatrepo_table() {
  static const Table<RedHatRepo> table{"redhatrepo",
                                       {
                                           {"id", "INTEGER", &RedHatRepo::id},
                                           {"reponame", "VARCHAR", &RedHatRepo::reponame},
                                           {"displayname", "VARCHAR", &RedHatRepo::displayname},
                                           {"baseurl", "VARCHAR", &RedHatRepo::baseurl},
                                           {"folderpath", "VARCHAR", &RedHatRepo::folderpath},
                                       },
                                       true};
  return table;
}

const Table<CMDBData>& cmdbdata_table() {
  static const Table<CMDBData> table{"cmdbdata",
                                     {
                                         {"id", "INTEGER", &CMDBData::id},
                                         {"data", "BLOB", &CMDBData::data, Encoding::blob},
                                         {"timeStamp", "BIGINT", &CMDBData::timeStamp},
                                     },
                                     true};
  return table;
}

// The primary key column alone gets NOT NULL. Every column line ends in a comma, which is valid
// because the PRIMARY KEY clause always follows. For appmeter this gives "CREATE TABLE appmeter
// (\n\tid INTEGER NOT NULL,\n\tapp_name VARCHAR,\n\tPRIMARY KEY (id)\n)".
std::string TableSpec::create_sql() const {
  std::string sql = "CREATE TABLE ";
  sql.append(name).append(" (\n");
  for (const auto& column : columns) {
    sql.append("\t").append(column.name).append(" ").append(column.sql_type);
    if (column.name == primary_key) sql.append(" NOT NULL");
    sql.append(",\n");
  }
  sql.append("\tPRIMARY KEY (").append(primary_key).append(")\n)");
  return sql;
}

// The specs are built once, in this order. The pointers that find hands out point into this static
// vector and stay valid for the rest of the run.
const std::vector<TableSpec>& AgentSchema::tables() {
  static const std::vector<TableSpec> tables{
      spec_of(command_table()),
      spec_of(appmeter_table()),
      spec_of(track_table()),
      spec_of(discoverydata_table()),
      spec_of(lastdata_table()),
      spec_of(policy_table()),
      spec_of(deployment_table(DeploymentKind::PACKAGE)),
      spec_of(deployment_table(DeploymentKind::PATCH)),
      spec_of(deployment_table(DeploymentKind::ASSET_CONFIG)),
      spec_of(redhatrepo_table()),
      spec_of(cmdbdata_table()),
  };
  return tables;
}

// The search is linear and returns the first spec with that name, or null for an unknown name.
const TableSpec* AgentSchema::find(std::string_view table) {
  for (const auto& spec : tables())
    if (spec.name == table) return &spec;
  return nullptr;
}

}  // namespace agent::model
