#pragma once
// Dependency resolution before a patch deployment on the Red Hat family: the package manager
// either downloads the dependencies itself (CentOS with direct download allowed) or names them
// without installing anything, and each missing file is fetched from the server. Also whether a
// package file's package is installed, and in which version.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/agent.hpp"
#include "model/db_schema.hpp"

namespace agent::centos {

// True when the deployment's folder can be considered complete. Never throws: a failure (the
// package manager's answer unreadable, a fetch that failed) is logged and gives false, so the
// deployment cycle counts the attempt down.
bool resolve_dependency(model::Agent& context, model::Patch& deploy);

// 1 when the installed package is newer than the file, 0 for the same version, -1 when the file
// is newer, -2 when it is not installed or the check failed. file_name: name-version-release.
// arch.rpm without a folder.
int check_patch_version_installed(const std::string& file_name);

// The yum download with internet access; true in every case (the installation that follows
// shows whether the files are there).
bool with_internet(model::Agent& context, const model::Patch& deploy);
// Asks yum which files the transaction needs and fetches each missing one; true when none is
// missing afterwards.
bool without_internet(model::Agent& context, const model::Patch& deploy);

// POSTs {"agentId", "osPlatform", "fileName"} to the deployment's file URL and saves the answer
// in its folder; true only when the file was written. The Authorization and Host headers go to
// the management server's own host only, and never to a "public/" URL. 429 answers are tried at
// most 3 times in all, with the rate-limit wait between.
bool get_file_from_server_and_save(model::Agent& context, const std::string& filename,
                                   const model::Patch& deploy);
// Writes filedata as <patch folder>/file_name; false (logged) when the name is unsafe or the
// write fails.
bool save_patch_dependency_file(model::Agent& context, std::string_view filedata,
                                const model::Patch& deploy, const std::string& file_name);

// Parsers of the package manager's answer; each gives package file names. The section parsers
// throw std::runtime_error when the header is there but no "Transaction Summary" line follows.
std::vector<std::string> get_parsed_will_be_an_update(std::string_view data);
std::string get_parsed_file_name(std::string_view line);
std::vector<std::string> get_parsed_installing_dependencies(std::string_view data);
std::vector<std::string> get_parsed_upgrading(std::string_view data);
// The parser chosen by what the output holds.
std::vector<std::string> get_parsed_file_list(std::string_view data);

// A file name for the patch folder: not empty, not "." or "..", no "/" and no NUL.
bool is_safe_file_name(std::string_view name);

// Longest wait for one yum or rpm run.
inline constexpr double kPackageManagerTimeoutSeconds = 600;
// One dependency request: the whole exchange, and the largest file taken in (held in memory
// until it is written whole).
inline constexpr double kFetchOverallTimeoutSeconds = 3600;
inline constexpr std::size_t kMaxDependencyFileBytes = std::size_t{1} << 30;
inline constexpr int kFetchAttempts = 3;

}  // namespace agent::centos
