#pragma once
// RHEL repository sync: the server's repo blocks become local "-cache" repositories that the
// package manager fills with the machine's own subscription; their metadata and the
// subscription certificates are then uploaded so the server can serve machines without one.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json_text.hpp"
#include "model/agent.hpp"
#include "model/db_schema.hpp"

namespace agent::redhat {

using foundation::json;

// Absolute system paths (built through foundation::system_path).
inline constexpr char kSubscriptionRepoFile[] = "/etc/yum.repos.d/redhat.repo";
inline constexpr char kCacheRepoFile[] = "/etc/yum.repos.d/zn-yum-cache.repo";

// REDHAT_REPO_UPDATE: replaces the stored blocks, rewrites the cache repository file, syncs,
// reports the outcome as the command result and uploads the certificates. A failure (no
// subscription file or value, no cache root, an unreadable certificate) ends the command and
// reaches the caller as an exception; what was done before stays done.
void process_repo_sync_command(model::Agent& context, const json& command);

// Runs "yum --disablerepo=* --enablerepo=*<sync_arg> makecache"; when it exits with status 0,
// uploads the metadata and the certificates and posts sync-completed. True only then.
// Failures after the command ran reach the caller as exceptions.
bool repo_sync_scheduler(model::Agent& context, const std::string& sync_arg);

// The repo_cycle job: repo_sync_scheduler(.., "-cache") with its failures logged.
void repo_cycle_job(model::Agent& context);

// The repo_file_watcher job: watches the subscription client key named in redhat.repo (read
// again on every run, so a renewal under a new name is followed) and syncs when its content
// changes. The first run only records the path. Failures are logged.
void file_watcher(model::Agent& context);
// Forgets the watched path and digest (tests; a restart does the same).
void reset_file_watcher();

// The value of the first line of redhat.repo that begins with key: the text between its first
// and second "=", trimmed; nothing without such a line. Throws when the file cannot be read.
std::optional<std::string> get_value_from_repo(std::string_view key);

// The five subscription values the cache repository file needs.
struct SubscriptionValues {
  std::string gpgkey, sslcacert, sslclientkey, sslclientcert, metadata_expire;
};
// Throws when the file or a value is missing.
SubscriptionValues read_subscription_values();

// The cache repository file's text: 14 lines per block (see the .cpp), in the given order.
// Blocks whose texts hold a line break or NUL are refused (logged), so no server text can add
// lines of its own to a system repository file.
std::string cache_repo_text(const std::vector<model::RedHatRepo>& blocks,
                            const SubscriptionValues& values);

// Rewrites "/etc/yum.repos.d/zn-yum-cache.repo" from the stored blocks.
void create_repo_in_system();

// Runs the makecache command for the repositories matching "*" + reponame; true on status 0.
bool sync_all_repo(const std::string& reponame);

// Zips each wanted repository's cache folder into its "repodata.zip" and uploads it.
void zip_push_repodata_to_server(model::Agent& context);

// The cache folders of the package manager for this OS version, and whether it is version 7.
struct CacheRoot {
  std::string path;
  bool version7 = false;
};
CacheRoot cache_root(model::Agent& context);

// Writes folder's files into folder/repodata.zip (deflate), leaving out sub-folders named
// "gen" or "packages", files named "repodata.zip*" or "*other.xml.gz", and anything that is
// not a regular file. Replaces an earlier archive atomically.
void zip_repodata_folder(const std::string& folder);

// Copies the three subscription PEM files into <home>certs/ (mode 0600), zips them into
// <home>certs.zip (mode 0600) and uploads it.
void send_crts(model::Agent& context);
void zipcertfile(model::Agent& context);

void rhel_command_result(model::Agent& context, bool success, long long command_id);
void rhel_send_sync_completed(model::Agent& context);

// Lowercase hexadecimal SHA-256 of the file's content; nothing (logged) when it cannot be read.
std::optional<std::string> compute_file_hash(const std::string& filepath);

// Longest wait for the makecache command (it downloads every repository's metadata).
inline constexpr double kMakecacheTimeoutSeconds = 3600;

}  // namespace agent::redhat
