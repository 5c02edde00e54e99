#pragma once
// The patch scan: runs the server's package queries, reports their output, keeps the installed
// list in installed.csv and, on the Debian family, works out the missing patches against the
// server's latest package list. Also the REFRESH command, which reruns the queries on Red Hat.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json_text.hpp"
#include "model/agent.hpp"
#include "model/linux_patch.hpp"

namespace agent::patchService {

using foundation::json;
using model::linux_patch;

// The query-result map: each query's class to its standard output, in the order they ran.
using QueryResults = json;

// What the scan needs from other features; the entry module builds it (tests pass their own).
struct ScanHooks {
  // macOS: fetches and unpacks the distribution archive and gives the missing update ids, or
  // nothing when the archive could not be had. Unset: a macOS scan fails.
  std::function<std::optional<std::vector<std::string>>(model::Agent&, const QueryResults&)>
      mac_missing_updates;
};

// The patch-cycle job: asks the server for scan commands, runs every SCAN_PATCH among them,
// then acknowledges all listed ids. Never throws.
void execute_patch_cycle(model::Agent& context, const ScanHooks& hooks = {});

// One scan command. The status pair IN_PROGRESS / SUCCESS is always sent, also when the scan
// fails midway (logged). Never throws.
void scan_patch(model::Agent& context, const json& command, const ScanHooks& hooks = {});

// Runs the target's queries (each with the query time-out). Nothing when the target has no
// readable "queries" list (logged). A query that times out or prints text that is not UTF-8
// stores nothing.
std::optional<QueryResults> exec_scan_patch_commands(model::Agent& context,
                                                     const json& commanTarget);

// POST /agent/linux/installedPatches; true when the server accepted it.
bool send_installed_patch_data(model::Agent& context, const QueryResults& installed_patch_data);

// POST /agent/discoveredPatches with the ids check_version finds in the two lists (empty when
// either is absent); true when the server accepted it.
bool send_discovered_patches(model::Agent& context,
                             const std::optional<std::vector<linux_patch>>& installed_packages,
                             const std::optional<std::vector<linux_patch>>& available_packages,
                             const std::optional<QueryResults>& patchData,
                             const std::optional<std::vector<std::string>>& mac_patches = {});

// The discovered-patches body; the two optional parts are null when absent.
json discovered_patches_body(model::Agent& context,
                             const std::vector<std::int64_t>& missing_patch_ids,
                             const std::optional<QueryResults>& patchData,
                             const std::optional<std::vector<std::string>>& mac_patches);

// The installed packages read from installed.csv by the platform's parser; empty on other
// platforms and when the file is missing. Rows that do not fit are logged and skipped.
std::vector<linux_patch> get_installed(model::Agent& context);
std::vector<linux_patch> get_installed_ubuntu(model::Agent& context);
std::vector<linux_patch> get_installed_centos(model::Agent& context);

// The installed-list text of a result map by the key table (Red Hat and SUSE lists rewritten
// to one name,version,arch line per package); nothing when no key is present.
std::optional<std::string> select_installed_list(const QueryResults& results);

// REFRESH: on Red Hat only, reruns the queries and posts their output to /agent/refreshinfo.
void refresh_command(model::Agent& context, const json& command);
bool send_refresh_call_data(model::Agent& context, const QueryResults& refresh_call_data);


// Longest run of one server query before its process group is killed (600 s). Tests shorten it.
inline constexpr double kQueryTimeoutSeconds = 600;
void set_query_timeout_seconds(double seconds);

}  // namespace agent::patchService
