#include "mainApp/log_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_env.hpp"

namespace agent::mainApp {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

struct ZipEntry {
  std::string name;
  std::string content;
};

std::vector<ZipEntry> read_zip(const std::string& path) {
  std::vector<ZipEntry> entries;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK);
  archive_entry* entry;
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    ZipEntry e{archive_entry_pathname(entry), ""};
    char buf[4096];
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) e.content.append(buf, n);
    entries.push_back(e);
  }
  archive_read_free(a);
  return entries;
}

int mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

class LogArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir / "logs/agent.log", std::string(20000, 'a'));
    write_file(dir / "logs/agent.log.1", "older\n");
    write_file(dir / "logs/old/error.log", "error\n");
    write_file(dir / "elsewhere.log", "linked\n");
    fs::create_symlink(dir / "elsewhere.log", dir / "logs/link.log");
    write_file(dir / "config.ini", "[General]\nauthorization = secret\n", 0644);
  }
  TempDir dir;
  std::string copy = dir / "agent_57_logs";
};

TEST_F(LogArchive, CopyIsPrivateAndReplacesAnEarlierCopy) {
  write_file(copy + "/stale.log", "from an earlier upload\n");
  copy_logs_for_upload(dir / "logs", dir / "config.ini", copy);

  EXPECT_FALSE(fs::exists(copy + "/stale.log"));
  EXPECT_EQ(read_file(copy + "/link.log"), "linked\n");
  EXPECT_FALSE(fs::is_symlink(copy + "/link.log"));
  EXPECT_EQ(read_file(copy + "/config.ini"), read_file(dir / "config.ini"));
  EXPECT_EQ(mode_of(copy), 0700);
  EXPECT_EQ(mode_of(copy + "/old"), 0700);
  for (const char* file : {"/agent.log", "/old/error.log", "/link.log", "/config.ini"})
    EXPECT_EQ(mode_of(copy + file), 0600) << file;
}

TEST_F(LogArchive, EntriesNamedFromTheFolder) {
  copy_logs_for_upload(dir / "logs", dir / "config.ini", copy);
  const std::string zip = dir / "agent_57.zip";
  write_file(zip, "an older archive");
  create_log_archive(copy, zip);

  EXPECT_EQ(mode_of(zip), 0600);
  const auto entries = read_zip(zip);
  ASSERT_FALSE(entries.empty());
  std::string top = copy.substr(1) + "/";
  EXPECT_EQ(entries[0].name, top);

  std::map<std::string, std::string> by_name;
  for (const auto& e : entries) by_name[e.name] = e.content;
  const std::map<std::string, std::string> expected = {
      {top, ""},
      {"agent.log", std::string(20000, 'a')},
      {"agent.log.1", "older\n"},
      {"config.ini", "[General]\nauthorization = secret\n"},
      {"link.log", "linked\n"},
      {"old/", ""},
      {"old/error.log", "error\n"},
  };
  EXPECT_EQ(by_name, expected);
  // Deflated: 20000 equal bytes take far less room than stored.
  EXPECT_LT(fs::file_size(zip), 5000u);
  // No temporary file is left beside the archive.
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 3);  // elsewhere.log, config.ini, agent_57.zip
}

TEST_F(LogArchive, MissingLogsFolderFailsWithoutArchive) {
  EXPECT_ANY_THROW(copy_logs_for_upload(dir / "nologs", dir / "config.ini", copy));
  EXPECT_ANY_THROW(create_log_archive(dir / "nothing", dir / "agent_57.zip"));
  EXPECT_FALSE(fs::exists(dir / "agent_57.zip"));
}

}  // namespace
}  // namespace agent::mainApp
