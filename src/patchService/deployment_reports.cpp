// Result list, file set, deployment window, cancellation check, clean-up and the reports,
// each written once: the Deployment and Helper forms differ only in their profile.
#include "patchService/Deployment.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "foundation/ascii.hpp"
#include "foundation/clock.hpp"
#include "foundation/constants.hpp"
#include "foundation/db_helper/db_service.hpp"
#include "foundation/loggers.hpp"
#include "foundation/rest_client.hpp"
#include "model/agent.hpp"
#include "patchService/deployment_core.hpp"
#include "patchService/deployment_hooks.hpp"
#include "patchService/installers.hpp"

namespace agent::patchService {
namespace {

namespace c = foundation::constants;
namespace fs = std::filesystem;
namespace log = foundation::loggers;
using foundation::json;

using foundation::ascii::upper;

using foundation::ascii::lower;

// String entries are taken as their raw text and anything else as its JSON text, so a list ["ok",
// 3] later joins as ok,3 rather than "ok",3.
std::string entry_text(const json& entry) {
  return entry.is_string() ? entry.get<std::string>() : foundation::to_json_text(entry);
}

// The result list as a JSON list, or nothing when the row's list is unusable.
std::optional<json> result_list(const Deployment& row) {
  // The column may hold the list itself or a string carrying its JSON text; both give the same
  // array.
  const auto& value = row.multiple_result;
  if (!value) return std::nullopt;
  if (value->is_array()) return *value;
  if (!value->is_string()) return std::nullopt;
  // A string that fails to parse, or parses to something other than an array, gives nothing.
  // add_result then leaves the row untouched, and get_multi_result sends an empty text.
  try {
    json parsed = foundation::parse_json(value->get_ref<const std::string&>());
    if (parsed.is_array()) return parsed;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The days text the window matches against: the stored JSON text ("null" when the server
// sent none), or the text itself when the column held plain text.
std::string days_text(const model::JsonText& days) {
  // A missing column gives an empty text, which lists no day, so check_deployment_window stays
  // closed for every time-based row.
  if (!days) return {};
  if (days->is_string()) return days->get<std::string>();
  return foundation::to_json_text(*days);
}

// Bounds from the server can be any whole number; keep the minute arithmetic in range.
long long window_bound(const model::Int& value, const char* name) {
  // A missing bound throws out of check_deployment_window instead of being read as zero. The clamp
  // keeps hour * 60 + minute far inside long long, since 1e9 * 60 is about 6e10.
  if (!value) throw std::runtime_error(fmt::format("deployment window bound {} is missing", name));
  return std::clamp<long long>(*value, -1'000'000'000LL, 1'000'000'000LL);
}

// Indexed by tm_wday, where 0 is Sunday; each name is looked for as a substring of the upper-cased
// days text.
constexpr std::array<const char*, 7> kDayNames{"SUNDAY",   "MONDAY", "TUESDAY", "WEDNESDAY",
                                               "THURSDAY", "FRIDAY", "SATURDAY"};

// Unset numbers print as None in the report log lines.
std::string number_text(const model::Int& value) {
  return value ? std::to_string(*value) : std::string("None");
}

// An unset flag prints as false.
std::string flag_text(const model::Bool& value) {
  return log::true_false(value.value_or(false));
}

std::string policy_text(const std::optional<c::RebootPolicy>& policy) {
  return policy ? c::qualified(*policy) : std::string("None");
}

// The server's text answers may quote the agent's own credentials back; keep them out of logs.
std::string redacted(const model::Agent& context, std::string text) {
  return foundation::rest_client::redact(context, std::move(text));
}

}  // namespace

// ---- Result list and file set ---------------------------------------------------------------

void add_result(Deployment& row, const std::string& text) {
  // When the list is unusable the text is dropped and the column kept as it was. Otherwise the
  // column is replaced by the array value, even when it held JSON text before.
  auto list = result_list(row);
  if (!list) return;
  list->push_back(text);
  row.multiple_result = std::move(*list);
}

// A row without an action is named as INSTALL.
std::string action_text(const Deployment& row) {
  return c::qualified(row.deploymentAction.value_or(c::DeployAction::INSTALL));
}

// Always returns false, after logging the action and appending the text to the result list.
bool failed(Deployment& row, const std::string& text) {
  log::deployment().error("{} Failed", action_text(row));
  add_result(row, text);
  return false;
}

// Entries are joined with bare commas and no spaces; an unusable list gives an empty text.
std::string get_multi_result(const Deployment& row) {
  const auto list = result_list(row);
  if (!list) return {};
  std::string joined;
  bool first = true;
  for (const json& entry : *list) {
    if (!first) joined += ',';
    first = false;
    joined += entry_text(entry);
  }
  return joined;
}

// Every element of the list gives one entry, malformed ones included, so positions are kept. For
// example [["/a.rpm",1],[5]] gives ("/a.rpm",1) and (no path, 0). Unparsable text or a non-array
// gives an empty set.
std::vector<FileEntry> get_file_set(const Deployment& row) {
  std::vector<FileEntry> files;
  const auto& value = row.file_install_result;
  if (!value) return files;
  json list;
  try {
    list = value->is_string() ? foundation::parse_json(value->get_ref<const std::string&>())
                              : *value;
  } catch (const std::exception&) {
    return files;
  }
  if (!list.is_array()) return files;
  for (const json& entry : list) {
    std::optional<std::string> path;
    json mark = 0;
    if (entry.is_array() && !entry.empty()) {
      if (entry[0].is_string()) path = entry[0].get<std::string>();
      if (entry.size() > 1) mark = entry[1];
    }
    files.emplace_back(std::move(path), std::move(mark));
  }
  return files;
}

// Entries without a path or with an empty path are skipped.
std::optional<std::string> first_installable(const std::vector<FileEntry>& files) {
  for (const auto& [path, mark] : files)
    if (path && !path->empty()) return path;
  return std::nullopt;
}

// The server's timeout is in minutes; missing, zero or negative values use the default. For
// example 30 gives 1800 seconds, and anything above 525600 is capped there.
double install_timeout_seconds(const Deployment& row) {
  constexpr double kDefault = c::INSTALL_TIMEOUT_SECONDS;
  if (!row.timeout || *row.timeout <= 0) return kDefault;
  // Minutes from the server; a year is more than any installer needs.
  return static_cast<double>(std::min<long long>(*row.timeout, 525'600)) * 60.0;
}

// ---- Window ---------------------------------------------------------------------------------

bool check_deployment_window(const Deployment& row, bool startup) {
  // Start-up rows ignore hours and days: their window is open exactly in a start-up cycle.
  if (row.initiate_policy == c::DeployPolicy::SYSTEM_STARTUP) return startup;
  const long long start =
      window_bound(row.startHour, "startHour") * 60 + window_bound(row.startMin, "startMin");
  const long long end =
      window_bound(row.endHour, "endHour") * 60 + window_bound(row.endMin, "endMin");
  const std::time_t now = foundation::SystemClock::to_time_t(foundation::now());
  std::tm local{};
  if (!::localtime_r(&now, &local)) throw std::runtime_error("cannot read the local time");
  // Minute of the local day, 0 to 1439.
  const long long minute = local.tm_hour * 60LL + local.tm_min;
  const std::string days = upper(days_text(row.deploymentDays));
  auto listed = [&](int weekday) { return days.find(kDayNames[weekday]) != std::string::npos; };
  // Both bounds are exclusive: a 9:00 to 17:00 window (540 to 1020) opens at 9:01 and is closed at
  // 17:00.
  if (start < end) return listed(local.tm_wday) && minute > start && minute < end;
  if (start > end) {
    // Spans midnight: the evening of a listed day, or the early hours of the day after one.
    return (listed(local.tm_wday) && minute > start) ||
           (listed((local.tm_wday + 6) % 7) && minute < end);
  }
  // Equal start and end give a window that never opens.
  return false;
}

// ---- Profiles and pass helpers --------------------------------------------------------------

namespace detail {

// Progress and errors go to separate loggers, kernel post-processing runs, and reboots are
// immediate.
Profile deployment_profile() {
  return {&log::deployment(), &log::error(), true, false};
}

// Both streams go to the one logger given; there is no kernel post-processing and the reboot is
// delayed.
Profile helper_profile(log::Logger& logger) {
  return {&logger, &logger, false, true};
}

std::string status_text(const std::optional<CommandStatus>& status) {
  return status ? c::qualified(*status) : std::string("None");
}

// Only these five are reported by the report pass; ACKNOWLEDGED, the in-progress statuses and a
// missing status are not final.
bool is_final(const std::optional<CommandStatus>& status) {
  if (!status) return false;
  switch (*status) {
    case CommandStatus::EXECUTE_SUCCESS:
    case CommandStatus::EXECUTE_FAILED:
    case CommandStatus::DOWNLOAD_FAILED:
    case CommandStatus::NOT_APPLICABLE:
    case CommandStatus::PACKAGE_NOT_FOUND:
      return true;
    default:
      return false;
  }
}

// Rows with any other policy, or none, never take part.
bool takes_part(const Deployment& row, bool startup) {
  if (row.initiate_policy == c::DeployPolicy::ON_NEXT_CYCLE) return true;
  return row.initiate_policy == c::DeployPolicy::SYSTEM_STARTUP && startup;
}

// The row is keyed by its command id; the kind picks what the store updates.
bool store(const Deployment& row, std::string_view kind) {
  return foundation::db_service::update_deployment(row.command_id, row, kind);
}

// Flushed so the line is out at once even when standard output goes to a pipe.
void window_not_match() {
  std::fputs("execute task window not match.\n", stdout);
  std::fflush(stdout);
}

// ---- Cancellation and clean-up --------------------------------------------------------------

bool check_if_not_cancelled(const Profile& p, model::Agent& context, long long command_id) {
  // No answer, or any exception, counts as not cancelled, so the work goes on.
  try {
    const auto answer = foundation::rest_client::get_command_status(context, command_id);
    if (!answer) return true;
    std::string state = answer->body;
    // Quotes are removed because the body may be a JSON string. The comparison ignores case, so a
    // body "CANCELLED" with its quotes reads as cancelled.
    state.erase(std::remove(state.begin(), state.end(), '"'), state.end());
    p.info->info("status of command {} is {}.", command_id, redacted(context, state));
    return lower(state) != "cancelled";
  } catch (const std::exception& e) {
    p.errors->error("Error while checking status of command {} as {}", command_id, e.what());
    return true;
  }
}

// Failures, including a missing folder, are logged on the error stream and never thrown.
void clean_up(const Profile& p, model::Agent& context, const Deployment& row) {
  try {
    // The folder name is the command id, a number, so it stays inside swresource.
    const fs::path folder = c::get_patch_dir(context, row.command_id);
    // symlink_status makes a dangling link at that path count as present; remove_all then removes
    // the link, not what it points to.
    if (!fs::exists(fs::symlink_status(folder))) {
      throw std::runtime_error(
          fmt::format("No such file or directory: '{}'", folder.string()));
    }
    fs::remove_all(folder);
  } catch (const std::exception& e) {
    p.errors->error("Failed to delete folder as {}", e.what());
  }
}

// ---- Reports --------------------------------------------------------------------------------

void execute_success(const Profile& p, model::Agent& context, Deployment& row,
                     std::string_view kind) {
  // Without an answer the row keeps its status and is reported again in a later cycle.
  const auto answer = foundation::rest_client::acknowledge_command(context, row.command_id, true,
                                                                   get_multi_result(row));
  if (!answer) return;
  row.status = CommandStatus::ACKNOWLEDGED;
  const bool stored = store(row, kind);
  p.info->info("Deployment reboot_policy {} skip reboot {}.", policy_text(row.reboot_policy),
               flag_text(row.skipRebootPolicyIfNotRequired));
  // Post-processing runs even when storing the acknowledgement failed; only the reboot waits for
  // the store.
  if (p.kernel_post_processing && kind == "patch") {
    try {
      post_process_for_kernel_patches(context, row);
    } catch (const std::exception& e) {
      p.errors->error("Error while post processing kernel patch of command {} as {}",
                      row.command_id, e.what());
    }
  }
  if (!stored) {
    // Rebooting now would report and reboot again after every boot: the store still says
    // EXECUTE_SUCCESS, so the next cycle reports once more and reboots then.
    p.errors->error("Command {} could not be stored as acknowledged; its reboot policy waits",
                    row.command_id);
    return;
  }
  reboot_shutdown_policy(p, row);
}

void execute_failed(const Profile& p, model::Agent& context, Deployment& row,
                    std::string_view kind) {
  p.info->info("Deployment retry_count {} attempt {}.", number_text(row.retry_count),
               number_text(row.attempt));
  const long long retries = row.retry_count.value_or(0);
  const long long attempt = row.attempt.value_or(0);
  // A row without retries, or one whose attempts have reached the retry count, is acknowledged as
  // failed. If that store fails, nothing is raised.
  if (retries == 0 || attempt >= retries) {
    const auto answer = foundation::rest_client::acknowledge_command(
        context, row.command_id, false, get_multi_result(row));
    if (answer) {
      row.status = CommandStatus::ACKNOWLEDGED;
      store(row, kind);
    }
    return;
  }
  // With retry_count 3 and attempt 1 the row stores attempt 2, then asks the server to retry with
  // 2; at attempt 3 it is acknowledged instead.
  row.attempt = attempt + 1;
  if (!store(row, kind)) {
    // The server must never see an attempt number the store does not hold.
    row.attempt = attempt;
    throw std::runtime_error(fmt::format("attempt {} could not be stored", attempt + 1));
  }
  // A refused retry throws after the new attempt is already stored.
  if (!foundation::rest_client::retry_command(context, row.command_id, *row.attempt))
    throw std::runtime_error(fmt::format("retry count {} was not accepted", *row.attempt));
}

void execute_not_applicable(const Profile& p, model::Agent& context, Deployment& row,
                            std::string_view kind) {
  // The mark is appended only when it is not already the last entry.
  static const std::string kMark = "PATCH IS NOT APPLICABLE DUE TO DEPENDENCY NOT RESOLVED.";
  // An unanswered report is sent again in the same cycle: the text goes in once.
  const auto list = result_list(row);
  if (!list || list->empty() || list->back() != kMark) add_result(row, kMark);
  // The trailing true is the only difference from the package-not-found acknowledgement.
  const auto answer = foundation::rest_client::acknowledge_command(
      context, row.command_id, false, get_multi_result(row), true);
  if (!answer) return;
  row.status = CommandStatus::ACKNOWLEDGED;
  store(row, kind);
  p.info->info("NotApplicable command {} acknowledge", row.command_id);
}

void execute_package_not_found(const Profile& p, model::Agent& context, Deployment& row,
                               std::string_view kind) {
  // A failure acknowledgement with no retry; without an answer the row keeps its status for a
  // later cycle.
  const auto answer = foundation::rest_client::acknowledge_command(context, row.command_id, false,
                                                                   get_multi_result(row));
  if (!answer) return;
  row.status = CommandStatus::ACKNOWLEDGED;
  store(row, kind);
}

}  // namespace detail

// ---- The Deployment forms -------------------------------------------------------------------

bool check_if_not_cancelled(model::Agent& context, long long command_id) {
  // Each Deployment form binds the deployment profile and passes its arguments through unchanged.
  return detail::check_if_not_cancelled(detail::deployment_profile(), context, command_id);
}

void clean_up(model::Agent& context, const Deployment& row) {
  detail::clean_up(detail::deployment_profile(), context, row);
}

void execute_success(model::Agent& context, Deployment& row, std::string_view kind) {
  detail::execute_success(detail::deployment_profile(), context, row, kind);
}

void execute_failed(model::Agent& context, Deployment& row, std::string_view kind) {
  detail::execute_failed(detail::deployment_profile(), context, row, kind);
}

// A failed download follows the same retry-or-acknowledge rule as a failed execution.
void execute_download_failed(model::Agent& context, Deployment& row, std::string_view kind) {
  detail::execute_failed(detail::deployment_profile(), context, row, kind);
}

void execute_not_applicable(model::Agent& context, Deployment& row, std::string_view kind) {
  detail::execute_not_applicable(detail::deployment_profile(), context, row, kind);
}

void execute_package_not_found(model::Agent& context, Deployment& row, std::string_view kind) {
  detail::execute_package_not_found(detail::deployment_profile(), context, row, kind);
}


}  // namespace agent::patchService
