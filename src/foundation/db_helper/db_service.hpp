#pragma once
// The store operations: command intake, the command queue, the deployment queue, scan-now
// rows, RHEL repository blocks and CMDB records.
//
// Each operation is one transaction on a connection of its own. Failures are caught inside,
// rolled back and logged to the error log (database errors as "Database error in <operation>
// as <text>"), and come back as false or nothing; the exceptions are stated per operation.
// Rows handed out are detached: changing them changes nothing until they are passed back to an
// update operation.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json_text.hpp"
#include "model/db_schema.hpp"

namespace agent::model {
class Agent;
}

namespace agent::foundation::db_service {

// ---- Command intake ----------------------------------------------------------------------------

// UPDATE_CONFIG: replaces the stored target of that id (retry count back to 0) or inserts a new
// row; METERING: registers every name of a "start" (add_app_meter); both give true. Any other
// work type, or a failure, gives false.
bool save(model::Agent& context, const json& command);

// A CONFIGURATION_COMMAND: stores a patch, package or asset-configuration row by
// `remotedeployment.type` and logs what it did. A missing id, commandTarget or commandProps
// throws to the caller.
void add_command_to_dbs(const json& command);

// True when the row was stored. A missing id throws to the caller; any other failure (missing
// required key, enumeration value that is no member name, duplicate id) stores nothing, logs
// and gives false.
bool save_patch_command(const json& command);
bool save_package_command(const json& command);
bool save_asset_config_command(const json& command);

// What storing one command came to; the intake acknowledges a command only when it is not
// `failed`, so nothing the server was told arrived is lost with a full disk or a broken file.
enum class StoreOutcome {
  stored,          // written (an UPDATE_CONFIG of a stored id: its target replaced)
  already_stored,  // a row with this id was there already and is left as it is
  not_stored,      // nothing to store for this command, or the command itself is unfit
  failed,          // the database could not take it (disk full, unreadable file, lock)
};

// save() with its outcome. Same rows and log lines as save().
StoreOutcome store_command(model::Agent& context, const json& command);

// add_command_to_dbs() with its outcome: the deployment row is written before the command is
// acknowledged. Same rows and log lines; a missing id, commandTarget or commandProps throws.
StoreOutcome store_configuration_command(const json& command);

// save_scan_now() with its outcome (a stored id is already_stored).
StoreOutcome store_scan_now(const json& command);

// ---- Command queue -----------------------------------------------------------------------------

// The next PENDING/PENDING command with retry_count <= 3: fewest retries first, then oldest
// created_time (compared as text).
std::optional<model::Command> get_pending_command_from_db(model::Agent& context);

// One more failed pass of the command: retry_count + 1, or deleted once it is 3 or more.
bool change_command_retry_count(const model::Command& command);

// True also when no row had this id.
bool delete_command_db(long long command_id);

// ---- Deployment queue (rd_type: "patch", "package" or "assetConfig") ------------------------

// Every row of the kind's table, any status, ascending command id. Another kind gives nothing
// and logs nothing.
std::optional<std::vector<model::Deployment>> get_pending_deployments(std::string_view rd_type);

// Writes to the deployment tables through this module since start (saves, updates and
// deletions, whether they changed a row or not): a reader that found the tables empty at one
// count need not read them again at the same count.
std::uint64_t deployment_writes();

// Writes back status, file_install_result, multiple_result, urlpkginfo (where the table has
// them), attempt and attempt_counter; no other column. A result value that is a json string is
// stored as that text unchanged, any other value as its JSON text. No such row gives false.
bool update_deployment(long long command_id, const model::Deployment& deploy,
                       std::string_view rd_type);

// True also when no row matched; another kind gives false.
bool delete_deployment(long long command_id, std::string_view rd_type);

// ---- Immediate actions (EXECUTE_COMMAND, WAKE_ON_LAN_COMMAND, UPLOAD_LOG) -------------------
// Each is stored before it is acknowledged, marked started before it runs and finished when it
// ends, so a kill loses none and repeats none: after a restart what never started is run and
// what was cut short is only logged. Finished rows are kept for a week and then deleted, so
// the same command sent again is recognised.

inline constexpr char kActionReceived[] = "received";
inline constexpr char kActionStarted[] = "started";
inline constexpr char kActionFinished[] = "finished";

struct ImmediateAction {
  long long id = 0;
  std::string work_type;
  std::string command_text;  // the command as received (with its target), as JSON text
  bool started = false;      // marked started, never finished: cut short by a stop or kill
};

// Stores the command (its id by the whole-number rule) as received; already_stored when a row
// of that id is there, in any state.
StoreOutcome store_immediate_action(const json& command, std::string_view work_type);
// True when the row was received and is now started (false: gone, started or finished
// already, or the store failed: the action must not run).
bool mark_immediate_action_started(long long id);
// Finished actions remembered, the newest first (besides the week they are kept at most).
inline constexpr std::size_t kMaxFinishedImmediateActions = 256;
// True when the row was started and is now finished (also how a row cut short is settled).
bool mark_immediate_action_finished(long long id);
// The rows not finished, ascending id; nothing when the store failed.
std::optional<std::vector<ImmediateAction>> get_unfinished_immediate_actions();

// ---- Scan-now rows -----------------------------------------------------------------------------

// Stores a SCAN_NOW command in the command table; false when its id is already stored.
bool save_scan_now(const json& command);

// ---- RHEL repository blocks --------------------------------------------------------------------

void delete_repo_blocks();

// blockdata: {"reponame", "displayname", "baseurl", "folderpath"}. True when a stored block of
// that name was changed, false when a new block was inserted (or on failure), nothing when an
// identical block is stored.
std::optional<bool> create_update_repo_block_in_db(const json& blockdata);

void update_repo_block(const std::string& reponame, const std::string& displayname,
                       const std::string& baseurl, const std::string& folderpath);

// The first block with exactly this name (stored names carry their brackets: "[name]").
// Only database errors are caught.
std::optional<model::RedHatRepo> get_repo_block_by_name(const std::string& reponame);

std::optional<std::vector<model::RedHatRepo>> get_all_repo_blocks();

// ---- CMDB records ------------------------------------------------------------------------------

// Stores the UTF-8 bytes of the record's JSON text with its discovery time (ms since epoch).
void add_cmdb_data(const json& cmdb_data, long long time_stamp);

// Every record, oldest timeStamp first.
std::optional<std::vector<model::CMDBData>> get_cmdb_data();

void delete_cmdb_data(long long id);

// One record at a time, for uploads that must not hold every record in memory: the ids of
// every record, oldest timeStamp first, and one record by id (nothing when it is gone).
std::optional<std::vector<long long>> get_cmdb_data_ids();
std::optional<model::CMDBData> get_cmdb_data_by_id(long long id);

// ---- Metering: metered applications and usage tracks -------------------------------------------
// Informational lines go to the agent log, failures to the error log; the failure value is
// nothing (or false).

// Lower-cases the name and inserts it unless a row with that name exists.
void add_app_meter(const std::string& app);
std::optional<long long> get_count_of_metering();
std::optional<std::vector<std::string>> get_apps_for_metering();
// The id of the one row with exactly this name; none or several rows is a database error.
std::optional<long long> get_appid_from_name(const std::string& appname);
// The open track of the application with this date ("%d%m%Y") that has the largest id.
std::optional<long long> get_todays_track_id(long long app_id, const std::string& current_date);
// One more pass that saw the application: count + 1, last use now, usage advanced by the time
// since the track's start (at most metermonitor minutes; a start in the future adds nothing).
// A track an hour old or more is closed and a new one opened, dated the local day of
// current_millis.
bool update_track_duration(long long track_id, long long current_millis, long long metermonitor);
// Inserts a track; its id.
std::optional<long long> add_track(long long app_id, long long last_used_time,
                                   long long usage_duration, long long usage_count,
                                   const std::string& date, long long start_time,
                                   long long end_time, bool archived);
// Open tracks of the application, any date, in id order.
std::optional<std::vector<model::Track>> get_tracks_by_app(long long app_id);
// The open track of the application with the largest id.
std::optional<model::Track> get_last_track(long long app_id);
bool update_track_with_duration(long long track_id, long long duration);
// Archives each track in its own transaction; false when any of them failed.
bool archive_tracks(const std::vector<long long>& track_ids);
bool check_and_archive_tracks(const std::string& app_name);
bool remove_app_from_meter(const std::string& app_name);
// Deletes archived tracks whose date is not today's (local).
bool delete_archived_tracks();

// The local calendar date of a time in milliseconds since the epoch, as "%d%m%Y".
std::string local_date_text(long long millis);

}  // namespace agent::foundation::db_service
