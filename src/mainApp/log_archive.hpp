#pragma once
// The copy of the logs and config.ini that a log upload sends, and its ZIP archive. Both
// hold credentials (config.ini), so they are readable by the agent's user only.
#include <string>

namespace agent::mainApp {

// Replaces copy_folder with a copy of logs_folder plus config_file. Only regular files and
// folders whose real path lies inside logs_folder are copied; symbolic links are skipped with
// an agent-log line. Folders 0700, files 0600. On failure the partial copy is removed and
// std::filesystem::filesystem_error or std::runtime_error is thrown.
void copy_logs_for_upload(const std::string& logs_folder, const std::string& config_file,
                          const std::string& copy_folder);

// Writes a deflate ZIP of folder to archive_path (mode 0600), replacing it whole. The first
// entry is the folder itself, named by its absolute path without the leading "/"; the rest
// are named by their paths relative to the folder, depth first in name order. Throws
// std::runtime_error on failure.
void create_log_archive(const std::string& folder, const std::string& archive_path);

}  // namespace agent::mainApp
