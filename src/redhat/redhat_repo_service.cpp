// The repository sync command, the cache repository file, the sync itself and the key watcher.
#include "redhat/redhat_repo_service.hpp"

#include <fmt/format.h>

#include <fstream>
#include <stdexcept>

#include "discovery/discovery_utils.hpp"
#include "foundation/ascii.hpp"
#include "foundation/config.hpp"
#include "foundation/db_helper/db_service.hpp"
#include "foundation/loggers.hpp"
#include "foundation/numbers.hpp"
#include "foundation/paths.hpp"
#include "foundation/rest_client.hpp"
#include "foundation/files.hpp"

namespace agent::redhat {
namespace {

namespace loggers = foundation::loggers;
namespace rest_client = foundation::rest_client;
namespace db_service = foundation::db_service;

// The watcher's memory for the life of the process.
struct WatcherState {
  std::optional<std::string> path;
  std::optional<std::string> last_digest;
};
WatcherState& watcher_state() {
  static WatcherState state;
  return state;
}

bool single_line(const std::optional<std::string>& text) {
  return !text || text->find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

long long command_id_of(const json& command) {
  if (auto id = foundation::json_whole_number(command.at("id"))) return *id;
  throw std::invalid_argument("command id is not a whole number");
}

}  // namespace

std::optional<std::string> get_value_from_repo(std::string_view key) {
  const std::string path = foundation::system_path(kSubscriptionRepoFile);
  std::ifstream in(path);
  if (!in) throw std::runtime_error(fmt::format("cannot read {}", path));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(key)) continue;
    const size_t first = line.find('=');
    if (first == std::string::npos) return std::string();
    const size_t second = line.find('=', first + 1);
    return foundation::ascii::trim(std::string_view(line).substr(
        first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
  }
  return std::nullopt;
}

SubscriptionValues read_subscription_values() {
  auto value = [](const char* key) {
    auto found = get_value_from_repo(key);
    if (!found) throw std::runtime_error(fmt::format("{} not found in redhat.repo", key));
    return *found;
  };
  SubscriptionValues values;
  values.gpgkey = value("gpgkey");
  values.sslcacert = value("sslcacert");
  values.sslclientkey = value("sslclientkey");
  values.sslclientcert = value("sslclientcert");
  values.metadata_expire = value("metadata_expire");
  return values;
}

std::string cache_repo_text(const std::vector<model::RedHatRepo>& blocks,
                            const SubscriptionValues& values) {
  std::string text;
  for (const auto& block : blocks) {
    if (!single_line(block.reponame) || !single_line(block.displayname) ||
        !single_line(block.baseurl)) {
      loggers::error().error("Refused repo block {}: a value holds a line break",
                             fmt::format("{:?}", block.reponame.value_or("")));
      continue;
    }
    // Lines with a fixed value end with a blank, and "enabled = 0 " stands twice.
    text += block.reponame.value_or("") + "\n";
    text += "name = " + block.displayname.value_or("") + "\n";
    text += "baseurl = " + block.baseurl.value_or("") + "\n";
    text += "enabled = 0 \n";
    text += "gpgcheck = 1 \n";
    text += "gpgkey = " + values.gpgkey + "\n";
    text += "sslverify = 1 \n";
    text += "sslcacert = " + values.sslcacert + "\n";
    text += "sslclientkey = " + values.sslclientkey + "\n";
    text += "sslclientcert = " + values.sslclientcert + "\n";
    text += "metadata_expire = " + values.metadata_expire + "\n";
    text += "enabled = 0 \n";
    text += "mddownloadpolicy = xml \n";
    text += "\n";
  }
  return text;
}

void create_repo_in_system() {
  const std::string path = foundation::system_path(kCacheRepoFile);
  // Emptied first: a sync command replaces every block, also when a later step fails.
  foundation::write_file_atomically(path, "", 0644);
  loggers::patch().info("Yum cache file create if not exists");
  const SubscriptionValues values = read_subscription_values();
  auto blocks = db_service::get_all_repo_blocks();
  if (!blocks || blocks->empty()) {
    loggers::patch().info("No repo blocks found in database");
    return;
  }
  foundation::write_file_atomically(path, cache_repo_text(*blocks, values), 0644);
}

void process_repo_sync_command(model::Agent& context, const json& command) {
  const long long command_id = command_id_of(command);
  loggers::patch().info("Deleting all previous repo blocks");
  db_service::delete_repo_blocks();
  const json& target = command.at("commandTarget");
  loggers::patch().info("Found command target : {}", foundation::to_json_text(target));
  for (const json& entry : target.at("repoBlocks")) {
    for (const json& block : entry.at("blocks")) {
      db_service::create_update_repo_block_in_db(block);
      loggers::patch().info("Processed repo block {}", foundation::to_json_text(block));
    }
  }
  create_repo_in_system();
  const bool synced = repo_sync_scheduler(context, "-cache");
  rhel_command_result(context, synced, command_id);
  send_crts(context);
}

bool sync_all_repo(const std::string& reponame) {
  const std::string shown = "yum --disablerepo=* --enablerepo=*" + reponame + " makecache";
  loggers::patch().info("Running repo command : {}", shown);
  foundation::ProcessOptions options;
  options.timeout_seconds = kMakecacheTimeoutSeconds;
  // An argument list, so no shell expands the two patterns against the working folder.
  auto result = discovery::run_command_from_terminal_as_list(
      {"yum", "--disablerepo=*", "--enablerepo=*" + reponame, "makecache"}, options);
  return result && !result->timed_out && result->status == 0;
}

bool repo_sync_scheduler(model::Agent& context, const std::string& sync_arg) {
  if (!sync_all_repo(sync_arg)) {
    loggers::patch().info("Failed to sync the repo");
    return false;
  }
  loggers::patch().info("Synced all repo, now pushing to server");
  zip_push_repodata_to_server(context);
  send_crts(context);
  rhel_send_sync_completed(context);
  return true;
}

void repo_cycle_job(model::Agent& context) {
  try {
    repo_sync_scheduler(context, "-cache");
  } catch (const std::exception& e) {
    loggers::error().error("Error while syncing the repo as : {}", e.what());
  }
}

void rhel_command_result(model::Agent& context, bool success, long long command_id) {
  try {
    loggers::api().info("Sending the command result of command id = {}, status = {}", command_id,
                        loggers::true_false(success));
    const json body = rest_client::short_command_result_body(context, command_id, success);
    loggers::api().info("Built the payload to send command result as {}",
                        foundation::to_json_text(body));
    // The call logs its own failure.
    rest_client::send_command_result(context, body);
  } catch (const std::exception& e) {
    loggers::error().error("Error while send the command result of command id = {} as {}",
                           command_id, e.what());
  }
}

void rhel_send_sync_completed(model::Agent& context) {
  try {
    json body = json::object();
    auto agent_id = foundation::parse_whole_number(context.agentid().value_or(""));
    if (!agent_id) throw std::invalid_argument("agent id is not a whole number");
    body["agentId"] = *agent_id;
    body["hostName"] = discovery::get_host_name();
    body["ipAddress"] = foundation::text_or_null(discovery::get_ip_addr(context));
    body["agentVersion"] = foundation::text_or_null(context.agentversion());
    body["agentActivationCode"] = foundation::text_or_null(context.activationcode());
    loggers::api().info("Built the payload for repo sync completed as {}",
                        foundation::to_json_text(body));
    // The call logs its own failure.
    rest_client::send_sync_completed(context, body);
  } catch (const std::exception& e) {
    loggers::error().error("Error while send the repo sync completed. as {}", e.what());
  }
}

void file_watcher(model::Agent& context) {
  try {
    WatcherState& state = watcher_state();
    // Read again on every run: a subscription renewal may write the key under a new name.
    const auto key_path = get_value_from_repo("sslclientkey");
    if (key_path && key_path != state.path) {
      const bool first = !state.path;
      state.path = key_path;
      loggers::patch().info("set file \"{}\" to watch", *key_path);
      if (first) return;
    }
    if (!state.path) return;
    const std::string full = state.path->starts_with("/") ? foundation::system_path(*state.path)
                                                          : *state.path;
    auto digest = compute_file_hash(full);
    if (!digest || digest == state.last_digest) return;
    loggers::patch().info("Repo sync started.");
    // Recorded whatever the sync's outcome, so a failing sync is not repeated every minute.
    state.last_digest = digest;
    repo_sync_scheduler(context, "-cache");
    loggers::patch().info("Repo sync completed.");
  } catch (const std::exception& e) {
    loggers::error().error("Error while watching the repo file as : {}", e.what());
  }
}

void reset_file_watcher() {
  watcher_state() = {};
}

}  // namespace agent::redhat
