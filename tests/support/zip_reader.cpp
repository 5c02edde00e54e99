/*
 * Reads ZIP archives through libarchive into name and content pairs, from a file or from a memory
 * buffer. Both entry points open the archive and hand it to read_members, which walks every member
 * and frees the archive.
 */
#include "support/zip_reader.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

namespace agent::testing {
namespace {

std::vector<ZipEntry> read_members(archive* a) {
  std::vector<ZipEntry> entries;
  archive_entry* entry;
  // Stops at the first header that is not ARCHIVE_OK, end of archive and read errors alike, and
  // frees the archive in either case.
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    ZipEntry e{archive_entry_pathname(entry), ""};
    char buf[4096];
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) e.content.append(buf, n);
    entries.push_back(e);
  }
  archive_read_free(a);
  return entries;
}

}  // namespace

std::vector<ZipEntry> read_zip_file(const std::string& path) {
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  // EXPECT rather than ASSERT, so a failed open records a failure yet still reaches read_members,
  // which frees the archive.
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK) << path;
  return read_members(a);
}

std::vector<ZipEntry> read_zip_bytes(const std::string& bytes) {
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  return read_members(a);
}

}  // namespace agent::testing
