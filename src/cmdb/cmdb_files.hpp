#pragma once
// The CMDB store's files: a private folder, whole-file writes, file names from download
// answers, digests and the executor's result marker.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/loggers.hpp"
#include "foundation/rest_client.hpp"

namespace agent::cmdb::files {

// Creates the store when missing; either way it ends up mode 0700 (its files can hold
// credentials of the machines being discovered).
void ensure_store(const std::string& store);

// Replaces path whole with bytes, mode 0600.
void write_private_file(const std::string& path, std::string_view bytes);

// The Content-Disposition file name reduced to its last path component (the header is
// logged); nothing when the answer names none.
std::optional<std::string> response_file_name(const foundation::rest_client::Headers& headers,
                                              foundation::loggers::Logger& log);

// True for names of the store's own entries (executor, go/, context files, temporary names),
// which a downloaded archive must not replace.
bool is_reserved_name(std::string_view name);

// Lowercase hexadecimal SHA-256 of the file; nothing (logged) when it cannot be read.
std::optional<std::string> sha256_file(const std::string& path, foundation::loggers::Logger& log);

// Hexadecimal digests compared without regard to letter case.
bool same_digest(std::string_view a, std::string_view b);

std::string trim(std::string_view text);

// The text after the last "Response =>", trimmed; std::runtime_error without the marker.
std::string result_after_marker(const std::string& output);

// Task ids become file names: letters, digits, "_" and "-" only.
bool valid_task_id(std::string_view id);

// ['a', 'b'] for log lines.
std::string list_text(const std::vector<std::string>& items);

// The last path component.
std::string base_name(const std::string& path);

}  // namespace agent::cmdb::files
