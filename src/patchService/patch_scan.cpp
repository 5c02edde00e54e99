// The patch scan cycle, the scan and refresh commands, and the installed-list parsers.
#include "patchService/patch_scan.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "discovery/discovery_utils.hpp"
#include "discovery/platform_groups.hpp"
#include "foundation/ascii.hpp"
#include "foundation/config.hpp"
#include "foundation/constants.hpp"
#include "foundation/loggers.hpp"
#include "foundation/numbers.hpp"
#include "discovery/payload_builder.hpp"
#include "foundation/rest_client.hpp"
#include "foundation/files.hpp"
#include "foundation/utf8.hpp"
#include "foundation/work_types.hpp"
#include "patchService/patch_service.hpp"
#include "patchService/repo_files.hpp"

namespace agent::patchService {
namespace {

namespace constants = foundation::constants;
namespace loggers = foundation::loggers;
namespace rest_client = foundation::rest_client;
namespace keys = foundation::constants;
namespace work_types = foundation::work_types;
using constants::OsPlatform;

// The installed list of the last scan is kept under this name in the agent home. scan_patch writes
// it, and the installed-list readers parse it back as CSV.
constexpr char kInstalledFile[] = "installed.csv";

// This value is read afresh by every query, so a value given to set_query_timeout_seconds applies
// from the next query on. It is atomic, so a store and a concurrent load need no lock.
std::atomic<double> query_timeout_seconds{kQueryTimeoutSeconds};

// Keys that may carry the installed list, in the order they are looked for; the Red Hat and
// SUSE lists come with "^^---^^" for line breaks and "###" for commas.
struct InstalledListKey {
  // The key looked up in the query results.
  const char* key;
  // Whether the markers named above must be turned back into line breaks and commas before the
  // text is returned.
  bool rewritten;
};
// Only the first key present with a text value is used, so when the results carry both an Ubuntu
// and a macOS list, the Ubuntu one wins. A key whose value is not text is passed over.
constexpr InstalledListKey kInstalledListKeys[] = {
    {"ubuntu_installed_list", false},       {"debian_installed_list", false},
    {"pardus_installed_list", false},       {"centos_installed_list", true},
    {"redhat_installed_list", true},        {"opensuse_installed_list", true},
    {"oracle_linux_installed_list", true},  {"alma_linux_installed_list", true},
    {"rocky_linux_installed_list", true},   {"mac_installed_list", false},
};

// This is empty when the agent has no platform recorded; otherwise it is the stored value
// converted to the enum.
std::optional<OsPlatform> platform_of(const model::Agent& context) {
  if (!context.osplatform()) return std::nullopt;
  return constants::from_value<OsPlatform>(*context.osplatform());
}

// An agent with no platform recorded matches no list, so platform-only branches are skipped for
// it.
bool is_one_of(const model::Agent& context, std::initializer_list<OsPlatform> platforms) {
  auto platform = platform_of(context);
  if (!platform) return false;
  for (OsPlatform p : platforms)
    if (p == *platform) return true;
  return false;
}

// Red Hat and SUSE families: the server's repository file is fetched before the queries, and
// the agent reports no missing patches of its own.
bool is_rpm_family(const model::Agent& context) {
  return discovery::in_group(context, discovery::PlatformGroup::red_hat_or_suse);
}

// This is log text only: an agent without a platform shows as None.
std::string platform_text(const model::Agent& context) {
  return context.osplatform().value_or("None");
}

// The home path and the file name are joined as plain text; no separator is added here.
std::string installed_path(const model::Agent& context) {
  return foundation::agent_home(context) + kInstalledFile;
}

// Builds a new text in one pass rather than replacing in place, which moves the tail at every
// match.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // This guard is needed because an empty pattern is found at every position and start would never
  // advance, so the loop below would not end.
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  // Matches are taken left to right without overlap. For text "a###b###", "###" and ",", the match
  // at 1 gives "a," and start 4, and the match at 5 gives "a,b," and start 8. Then nothing more is
  // found and the empty tail is appended.
  for (size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
    out.append(text.substr(start, at - start)).append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

long long agent_number(const model::Agent& context) {
  // An unset id is parsed as empty text and fails like any non-numeric id. The exception leaves
  // body_head, and each sender that builds a body catches it and reports false, with no request
  // made.
  auto number = foundation::parse_whole_number(context.agentid().value_or(""));
  if (!number) throw std::invalid_argument("agent id is not a whole number");
  return *number;
}

// agentId, agentVersion, agentActivationCode, ipAddress, hostName: the head of every scan body.
json body_head(model::Agent& context) {
  json body = json::object();
  body[keys::AGENT_ID] = agent_number(context);
  body[keys::AGENT_VERSION] = foundation::text_or_null(context.agentversion());
  body[keys::AGENT_ACTIVATION_CODE] = foundation::text_or_null(context.activationcode());
  body[keys::IP_ADDRESS] = foundation::text_or_null(discovery::get_ip_addr(context));
  body[keys::HOSTNAME] = discovery::get_host_name();
  return body;
}

std::string result_text(const foundation::ProcessResult& result) {
  return fmt::format("(out='{}', err='{}', status={})", result.out, result.err, result.status);
}

// Runs one query; the output to store, or nothing (logged) when there is none to store.
std::optional<std::string> run_query(const std::string& query_class, const std::string& query,
                                     bool through_bash_too) {
  // The timeout is read once here and used for both runs of the query.
  foundation::ProcessOptions options;
  options.timeout_seconds = query_timeout_seconds.load();
  options.always_log_errors = true;  // the server's query
  auto result = discovery::run_command_from_terminal(query, options);
  if (result)
    loggers::patch().info("class : {} query : {} result : {}", query_class, query,
                          result_text(*result));
  // A query stuck behind the package manager's lock would only stall again through bash.
  if (through_bash_too && !(result && result->timed_out))
    result = discovery::run_command_from_terminal_as_list({"bash", "-c", query}, options);
  // When bash ran, its result has replaced the first one, which was therefore only logged, never
  // stored. The bash run also happens when the first call gave no result at all.
  if (!result) return std::nullopt;
  // A timeout is an error, not an empty result, so the partial output of a stuck query is never
  // stored. The caller logs the message for this class and goes on with the next query.
  if (result->timed_out)
    throw std::runtime_error(fmt::format("timed out after {} seconds, nothing stored",
                                         options.timeout_seconds.value_or(0)));
  // The output is stored as a JSON string in the results, so text that is not valid UTF-8 is
  // rejected here as an error for this class.
  if (!foundation::utf8::valid(result->out)) throw std::runtime_error("output is not UTF-8 text");
  return std::move(result->out);
}

void write_installed_file(model::Agent& context, const std::string& text) {
  // This replaces the list of the previous scan; mode 0600 gives read and write access to the
  // owner alone.
  foundation::write_file_atomically(installed_path(context), text, 0600);
}

void send_scan_status(model::Agent& context, std::string_view status) {
  rest_client::send_patch_scan_status(context, status);
}

// An id is yielded only for an object with an "id" field, and only when that value reads as a
// whole number. Anything else is left unacknowledged by the patch cycle.
std::optional<long long> command_id(const json& command) {
  if (!command.is_object() || !command.contains("id")) return std::nullopt;
  return foundation::json_whole_number(command.at("id"));
}

// Calls on_row for every row of installed.csv; false when the file is missing.
template <typename OnRow>
bool for_each_installed_row(model::Agent& context, OnRow&& on_row) {
  const std::string path = installed_path(context);
  std::error_code ec;
  // The error_code form does not throw, so a path whose status cannot be read counts as missing,
  // like an absent file.
  if (!std::filesystem::exists(path, ec)) return false;
  const std::string text = foundation::read_whole_file(path);
  // Reading or parsing errors are not caught here and reach the caller; only the per-row handler
  // is guarded below.
  for (auto& row : parse_csv(text)) {
    if (row.empty()) continue;  // a blank line names no package
    // A failing row is logged with its cells and skipped, and the remaining rows are still read.
    try {
      on_row(row);
    } catch (const std::exception& e) {
      loggers::error().error("Error while processing row as : {} row data : '{}'", e.what(),
                             fmt::join(row, ","));
    }
  }
  return true;
}

// This splits at every single blank, so two blanks in a row give an empty piece. A cell "now 1.2-3
// amd64 [installed]" gives now, 1.2-3, amd64 and [installed]; text without a blank gives one
// piece.
std::vector<std::string> split_at_blank(std::string_view text) {
  std::vector<std::string> pieces;
  for (;;) {
    const size_t blank = text.find(' ');
    pieces.emplace_back(text.substr(0, blank));
    if (blank == std::string_view::npos) return pieces;
    text.remove_prefix(blank + 1);
  }
}

// The out_of_range thrown for a short row is caught per row by for_each_installed_row, so that row
// is skipped.
const std::string& cell(const std::vector<std::string>& row, size_t index) {
  if (index >= row.size()) throw std::out_of_range(fmt::format("no cell {} in the row", index));
  return row[index];
}

}  // namespace

// The new value takes effect from the next query run; a query already running keeps its timeout.
void set_query_timeout_seconds(double seconds) {
  query_timeout_seconds = seconds;
}

// ---- Patch cycle ----------------------------------------------------------------------------

void execute_patch_cycle(model::Agent& context, const ScanHooks& hooks) {
  try {
    loggers::patch().info("Patch Cycle started");
    std::optional<rest_client::Response> response;
    try {
      json payload = discovery::build_payload(context).to_json();
      loggers::api().info("Successfully created payload to send to main server");
      response = rest_client::do_patch_scan_request(context, payload);
    } catch (const std::exception& e) {
      loggers::error().error("Error while building the payload as : {}", e.what());
      // A failure to build or send the payload ends the cycle with nothing run or acknowledged.
      return;
    }
    if (!response) return;

    // A body that is not JSON throws to the outer handler, which logs it and ends the cycle.
    const json answer = foundation::parse_json(response->body);
    if (!answer.is_object() || !answer.contains("commandList")) {
      loggers::error().info("No commandList found from server");
      return;
    }
    const json& commands = answer.at("commandList");
    // A commandList that is not a list ends the cycle through the outer handler, with no command
    // run or acknowledged.
    if (!commands.is_array()) throw std::invalid_argument("commandList is not a list");
    loggers::command().info("Found command list : ");
    loggers::command().info("{}", foundation::to_json_text(commands));
    // Each command is guarded on its own, so one malformed command does not stop the rest.
    for (const json& command : commands) {
      try {
        if (!command.is_object() || !command.contains("workType") ||
            !command.at("workType").is_string())
          throw std::invalid_argument("command has no workType text");
        const auto* row = work_types::find(command.at("workType").get<std::string>());
        // Only work types whose handler is scan_patch run here. Unknown or other work types are
        // passed over silently but are still acknowledged below.
        if (row && row->handler == work_types::Handler::scan_patch)
          scan_patch(context, command, hooks);
      } catch (const std::exception& e) {
        loggers::error().error("Error while processing command as : {} ", e.what());
      }
    }
    // An empty list sends no acknowledgement.
    if (commands.empty()) return;
    loggers::command().info("------------------- Command Response --------------------");
    loggers::command().info("{}", response->status);
    loggers::command().info("---------------------------------------------------------");
    // Every command with a whole-number id is acknowledged, including those that failed or were
    // not run here.
    std::vector<long long> ids;
    for (const json& command : commands) {
      if (auto id = command_id(command))
        ids.push_back(*id);
      else
        loggers::error().error("Error while processing command as : {} ",
                               "command id is not a whole number, not acknowledged");
    }
    // The acknowledgement goes out even when every id was missing, with an empty list.
    rest_client::ack_command(context, ids);
  } catch (const std::exception& e) {
    loggers::error().error("Error while initiating Patch Cycle as : {}", e.what());
  }
}

// ---- Scan -----------------------------------------------------------------------------------

std::optional<std::string> select_installed_list(const QueryResults& results) {
  if (!results.is_object()) return std::nullopt;
  for (const auto& [key, rewritten] : kInstalledListKeys) {
    auto found = results.find(key);
    if (found == results.end() || !found->is_string()) continue;
    std::string text = found->get<std::string>();
    // For example, "bash###5.1^^---^^zsh###5.8" becomes "bash,5.1", a line break, then "zsh,5.8".
    if (rewritten) text = replace_all(replace_all(text, "^^---^^", "\n"), "###", ",");
    return text;
  }
  return std::nullopt;
}

void scan_patch(model::Agent& context, const json& command, const ScanHooks& hooks) {
  // The scan sends IN_PROGRESS first and SUCCESS after the try block, so the server gets SUCCESS
  // even when the scan failed; only the error log tells otherwise.
  send_scan_status(context, "IN_PROGRESS");
  try {
    loggers::patch().info("Scanning patch for OS : {}", platform_text(context));
    if (is_rpm_family(context)) {
      loggers::patch().info("Downloading repo file from server.");
      get_server_repo_file(context);
    }
    // A command without commandTarget gives a null target. exec_scan_patch_commands then logs and
    // returns nothing, and the scan stops at the check below.
    const json target =
        command.is_object() && command.contains("commandTarget") ? command.at("commandTarget")
                                                                 : json();
    auto results = exec_scan_patch_commands(context, target);
    if (!results) throw std::runtime_error("the queries gave no result");
    loggers::patch().info("Installed patches ==> {}", foundation::to_json_text(*results));
    const std::optional<std::string> installed_list = select_installed_list(*results);
    // The installed data is sent on every platform before the branch, but its outcome matters only
    // to the last branch.
    const bool accepted = send_installed_patch_data(context, *results);
    // This throws only where a branch calls it, so a macOS scan can go on without an installed
    // list, while the other branches stop with a logged error.
    auto require_list = [&]() -> const std::string& {
      if (!installed_list) throw std::runtime_error("no installed-list key in the query results");
      return *installed_list;
    };

    if (is_rpm_family(context)) {
      write_installed_file(context, require_list());
      loggers::patch().info("Sending missing patch data for {} ", platform_text(context));
      send_discovered_patches(context, std::nullopt, std::nullopt, results);
    } else if (discovery::is_mac(context)) {
      loggers::patch().info("Patch data scanning for Mac OS.");
      if (installed_list) {
        loggers::patch().info("Writing file for Mac OS.");
        write_installed_file(context, *installed_list);
        loggers::patch().info("Written file for Mac OS.");
      }
      const auto& mac = hooks.mac_missing_updates;
      if (!mac) throw std::runtime_error("the macOS scanner is not available");
      // When the hook gives no list, no discovered-patches report is sent for the Mac.
      if (auto missing = mac(context, *results))
        send_discovered_patches(context, std::nullopt, std::nullopt, results, missing);
    } else {
      // Without the installed data accepted the earlier packageInfo.csv stands in.
      if (accepted) get_latest_package_info(context);
      // This must come before get_installed, which parses this file back; writing it later would
      // read the previous scan's list.
      write_installed_file(context, require_list());
      auto installed = get_installed(context);
      // The installed list is passed in here, and check_version inside send_discovered_patches
      // then compares it with the packages offered.
      auto offered = get_package_info(context, installed);
      send_discovered_patches(context, std::move(installed), std::move(offered), std::nullopt);
    }
  } catch (const std::exception& e) {
    loggers::error().error("Error while scanning patch as {}", e.what());
  }
  send_scan_status(context, "SUCCESS");
  // A scan is rare and its lists large: hand the freed heap back rather than keep it resident
  // until the next one.
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

std::optional<QueryResults> exec_scan_patch_commands(model::Agent& context,
                                                     const json& commanTarget) {
  try {
    // A malformed target is logged by the outer handler and gives nothing, which differs from the
    // empty result object returned when every query fails.
    if (!commanTarget.is_object() || !commanTarget.contains("queries"))
      throw std::invalid_argument("the command target has no queries");
    const json& groups = commanTarget.at("queries");
    if (!groups.is_array()) throw std::invalid_argument("queries is not a list");
    // Only on Ubuntu, Mint and Zorin are the queries of a group named software (case ignored) run
    // a second time through bash -c. Everywhere else the first run is the only one.
    const bool bash_for_software =
        is_one_of(context, {OsPlatform::UNIX_UBUNTU, OsPlatform::UNIX_MINT,
                                 OsPlatform::UNIX_ZORIN});
    QueryResults results = json::object();
    for (const json& group : groups) {
      if (!group.is_object() || !group.contains("ssh")) {
        loggers::patch().info("ssh not found in : {}", foundation::to_json_text(group));
        continue;
      }
      const json& queries = group.at("ssh");
      // A group whose ssh value is not a non-empty list is logged and skipped.
      if (queries.empty() || !queries.is_array()) {
        loggers::patch().info("ssh commands not found : {}", foundation::to_json_text(queries));
        continue;
      }
      const bool software = bash_for_software && group.contains("name") &&
                            group.at("name").is_string() &&
                            foundation::ascii::lower(group.at("name").get<std::string>()) == "software";
      for (const json& query : queries) {
        // These stay None for the log when the query lacks a class or query text.
        std::string query_class = "None", query_text = "None";
        try {
          if (!query.is_object()) throw std::invalid_argument("query is not an object");
          // at and get throw when the field is missing or not text; the query is then logged and
          // skipped.
          query_class = query.at("class").get<std::string>();
          query_text = query.at("query").get<std::string>();
          // A later query with the same class overwrites an earlier one's output, and a query with
          // nothing to store leaves its class out.
          if (auto output = run_query(query_class, query_text, software))
            results[query_class] = std::move(*output);
        } catch (const std::exception& e) {
          loggers::error().error("Error while executing query for class : {} query : {} Err : {}",
                                 query_class, query_text, e.what());
        }
      }
    }
    return results;
  } catch (const std::exception& e) {
    loggers::error().error("Error while executing {} commands as {}", platform_text(context),
                           e.what());
    return std::nullopt;
  }
}

// ---- Reports --------------------------------------------------------------------------------

bool send_installed_patch_data(model::Agent& context,
                               const QueryResults& installed_patch_data) {
  try {
    // A failure to build the head, such as a non-numeric agent id, is caught below and reported as
    // false with nothing sent.
    json body = body_head(context);
    body[keys::PATCHDATA] = installed_patch_data;
    if (!rest_client::common_execute(context, "post", "/agent/linux/installedPatches", body))
      return false;  // the call logged its failure
    loggers::api().info("Sent installedPatches data to server data : {}",
                        foundation::to_json_text(body));
    return true;
  } catch (const std::exception& e) {
    loggers::error().error("Error while sending installedPatches data to main server as : {}",
                           e.what());
    return false;
  }
}

json discovered_patches_body(model::Agent& context,
                             const std::vector<std::int64_t>& missing_patch_ids,
                             const std::optional<QueryResults>& patchData,
                             const std::optional<std::vector<std::string>>& mac_patches) {
  // The missing ids are always an array, possibly empty, while an absent patchData or macOS list
  // becomes JSON null rather than being left out.
  json body = body_head(context);
  body[keys::LINUX_MISSING_PATCHES] = missing_patch_ids;
  body[keys::PATCHDATA] = patchData ? *patchData : json(nullptr);
  body[keys::MAC_MISSING_PATCHES] = mac_patches ? json(*mac_patches) : json(nullptr);
  return body;
}

bool send_discovered_patches(model::Agent& context,
                             const std::optional<std::vector<linux_patch>>& installed_packages,
                             const std::optional<std::vector<linux_patch>>& available_packages,
                             const std::optional<QueryResults>& patchData,
                             const std::optional<std::vector<std::string>>& mac_patches) {
  try {
    // check_version receives the optionals as given. On the Red Hat, SUSE and macOS paths of
    // scan_patch, both are nullopt.
    const auto missing = check_version(context, installed_packages, available_packages);
    const json body = discovered_patches_body(context, missing, patchData, mac_patches);
    if (!rest_client::common_execute(context, "post", "/agent/discoveredPatches", body))
      return false;  // the call logged its failure
    loggers::api().info("Sent discoveredPatches data to server");
    return true;
  } catch (const std::exception& e) {
    loggers::error().error("Error while sending discoveredPatches data to main server as : {}",
                           e.what());
    return false;
  }
}

// ---- Installed list -------------------------------------------------------------------------

std::vector<linux_patch> get_installed(model::Agent& context) {
  // The Debian family is tried first, then Red Hat; any other platform yields an empty list
  // without reading the file.
  if (discovery::is_debian_family(context)) return get_installed_ubuntu(context);
  if (discovery::is_red_hat_family(context)) return get_installed_centos(context);
  return {};
}

std::vector<linux_patch> get_installed_ubuntu(model::Agent& context) {
  std::vector<linux_patch> packages;
  try {
    const bool found = for_each_installed_row(context, [&](const std::vector<std::string>& row) {
      const std::string& first = cell(row, 0);
      // A row whose first cell contains Listing... is a header, not a package.
      if (first.find("Listing...") != std::string::npos) return;
      // The first cell has the form name/distribution, so "bash/focal-updates/x" gives name bash
      // and distribution focal-updates; text after a second slash is dropped.
      const size_t slash = first.find('/');
      if (slash == std::string::npos) throw std::invalid_argument("no '/' after the name");
      const std::string_view name = std::string_view(first).substr(0, slash);
      const std::string_view rest = std::string_view(first).substr(slash + 1);
      const std::string_view distribution = rest.substr(0, rest.find('/'));
      size_t at = 0;
      while (cell(row, at).find("now ") == std::string::npos) ++at;
      const auto pieces = split_at_blank(row[at]);
      if (pieces.size() < 3) throw std::invalid_argument("no version and architecture");
      // The second and third pieces of that cell are taken as version and architecture, for
      // example 5.0-6 and amd64 from "now 5.0-6 amd64".
      packages.emplace_back(std::nullopt, name, pieces[1], distribution, pieces[2]);
    });
    if (!found) loggers::patch().info("installed.csv file not exist.");
  } catch (const std::exception& e) {
    // Only reading or parsing the whole file can fail here, and that happens before any row is
    // taken, so the list returned is then empty.
    loggers::error().error("Error while reading installed.csv as : {}", e.what());
  }
  return packages;
}

std::vector<linux_patch> get_installed_centos(model::Agent& context) {
  std::vector<linux_patch> packages;
  try {
    const bool found = for_each_installed_row(context, [&](const std::vector<std::string>& row) {
      // A row with any cell exactly equal to Listing... is skipped, unlike the Debian reader,
      // which searches the first cell for that text.
      for (const auto& text : row)
        if (text == "Listing...") return;
      // Name, version and architecture are the first three cells, with no distribution; a shorter
      // row throws and is skipped.
      packages.emplace_back(std::nullopt, cell(row, 0), cell(row, 1), std::nullopt, cell(row, 2));
    });
    // On Red Hat proper, a missing file is not reported.
    if (!found && !is_one_of(context, {OsPlatform::UNIX_RED_HAT}))
      loggers::patch().info("installed.csv file not exist.");
  } catch (const std::exception& e) {
    loggers::error().error("Error while reading installed.csv as : {}", e.what());
  }
  return packages;
}

// ---- REFRESH ----------------------------------------------------------------------------------

void refresh_command(model::Agent& context, const json& command) {
  try {
    loggers::patch().info("refresh command received for os : {}", platform_text(context));
    // Refresh applies to Red Hat alone; every other platform only logs receipt.
    if (!is_one_of(context, {OsPlatform::UNIX_RED_HAT})) return;
    const json target =
        command.is_object() && command.contains("commandTarget") ? command.at("commandTarget")
                                                                 : json();
    // Nothing is sent when the target is malformed, but an empty result object is still sent.
    if (auto results = exec_scan_patch_commands(context, target))
      send_refresh_call_data(context, *results);
  } catch (const std::exception& e) {
    loggers::error().error("Error while processing command as : {} ", e.what());
  }
}

bool send_refresh_call_data(model::Agent& context, const QueryResults& refresh_call_data) {
  try {
    json body = body_head(context);
    body[keys::PATCHDATA] = refresh_call_data;
    if (!rest_client::common_execute(context, "post", "/agent/refreshinfo", body))
      return false;  // the call logged its failure
    loggers::api().info("Sent refresh call data to server");
    return true;
  } catch (const std::exception& e) {
    loggers::error().error("Error while sending refresh call data to main server as : {}",
                           e.what());
    return false;
  }
}

}  // namespace agent::patchService
