#pragma once
// Reads a ZIP archive the agent wrote, for assertions on its members.
#include <string>
#include <vector>

namespace agent::testing {

struct ZipEntry {
  std::string name;
  std::string content;
};

// The members of the archive at path, in archive order (a failed open is a test failure).
std::vector<ZipEntry> read_zip_file(const std::string& path);
// The same for an archive held in memory (an uploaded body).
std::vector<ZipEntry> read_zip_bytes(const std::string& bytes);

}  // namespace agent::testing
