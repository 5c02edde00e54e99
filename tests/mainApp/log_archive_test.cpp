/*
 * Tests that copy a logs folder and a config file into a private copy folder, and then pack that
 * copy into a zip. SetUp builds a logs tree for each test: a 20000-byte log, a rotated log, a
 * subfolder, and a symlink to a file outside the tree. Each test passes that tree to
 * copy_logs_for_upload, create_log_archive, or both. The tests check permissions, replacement of
 * earlier output, skipped links, cleanup after failure, and the names and compression of the zip
 * entries.
 */
#include "mainApp/log_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_env.hpp"
#include "support/zip_reader.hpp"

namespace agent::mainApp {
namespace {

namespace fs = std::filesystem;
using testing::read_zip_file;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

int mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Masking with 0777 keeps only the permission bits, so the result compares directly with 0700 or
  // 0600 whatever the file type.
  return st.st_mode & 0777;
}

class LogArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 20000 repeated bytes are later used to show that the archive is deflated.
    write_file(dir / "logs/agent.log", std::string(20000, 'a'));
    write_file(dir / "logs/agent.log.1", "older\n");
    write_file(dir / "logs/old/error.log", "error\n");
    write_file(dir / "elsewhere.log", "linked\n");
    fs::create_symlink(dir / "elsewhere.log", dir / "logs/link.log");
    // The config starts at 0644, so the 0600 expected on its copy shows the copy narrows
    // permissions rather than keeping them.
    write_file(dir / "config.ini", "[General]\nauthorization = secret\n", 0644);
  }
  testing::TempHome home;  // its logs receive the copy's lines
  TempDir dir;
  // The copy lies inside the temporary folder and beside the logs folder, not within it.
  std::string copy = dir / "agent_57_logs";
};

TEST_F(LogArchive, CopyIsPrivateAndReplacesAnEarlierCopy) {
  // A file left in the destination beforehand shows that the copy replaces the folder instead of
  // merging into it.
  write_file(copy + "/stale.log", "from an earlier upload\n");
  copy_logs_for_upload(dir / "logs", dir / "config.ini", copy);

  EXPECT_FALSE(fs::exists(copy + "/stale.log"));
  EXPECT_EQ(read_file(copy + "/config.ini"), read_file(dir / "config.ini"));
  EXPECT_EQ(mode_of(copy), 0700);
  EXPECT_EQ(mode_of(copy + "/old"), 0700);
  for (const char* file : {"/agent.log", "/old/error.log", "/config.ini"})
    EXPECT_EQ(mode_of(copy + file), 0600) << file;
}

// The upload carries only what really lies in the logs folder: a link there to a private file
// or to a big folder elsewhere is left out and named in the agent log.
TEST_F(LogArchive, LinksAreSkippedWithALogLine) {
  // The target is made readable only by its owner, as a private file would be.
  write_file(dir / "private/shadow", "root-only secret\n", 0600);
  write_file(dir / "big/a.bin", std::string(100000, 'z'));
  fs::create_symlink(dir / "private/shadow", dir / "logs/shadow.log");
  fs::create_symlink(dir / "big", dir / "logs/big");
  fs::create_symlink(dir / "logs/agent.log", dir / "logs/old/inside.log");  // inside, still a link
  fs::create_symlink(dir / "nowhere", dir / "logs/dangling.log");

  copy_logs_for_upload(dir / "logs", dir / "config.ini", copy);

  // Paths are made relative and sorted because recursive directory iteration has no fixed order.
  std::vector<std::string> copied;
  for (const auto& e : fs::recursive_directory_iterator(copy))
    copied.push_back(fs::relative(e.path(), copy).string());
  std::sort(copied.begin(), copied.end());
  EXPECT_EQ(copied, (std::vector<std::string>{"agent.log", "agent.log.1", "config.ini", "old",
                                              "old/error.log"}));
  // The skipped links are expected in main.log under the test home, one line per link name.
  const std::string log = home.log("main.log");
  for (const char* name : {"link.log", "shadow.log", "big", "inside.log", "dangling.log"})
    EXPECT_NE(log.find(name + std::string(": it is a symbolic link")), std::string::npos) << name;
}

// A copy that fails half-way is removed, not left to fill the disk.
TEST_F(LogArchive, FailedCopyIsRemoved) {
  // With a missing config file the copy throws after the logs may already be copied.
  EXPECT_ANY_THROW(copy_logs_for_upload(dir / "logs", dir / "no-config.ini", copy));
  EXPECT_FALSE(fs::exists(copy));
}

TEST_F(LogArchive, EntriesNamedFromTheFolder) {
  copy_logs_for_upload(dir / "logs", dir / "config.ini", copy);
  const std::string zip = dir / "agent_57.zip";
  // Placing a file at the archive path first shows that create_log_archive overwrites it.
  write_file(zip, "an older archive");
  create_log_archive(copy, zip);

  EXPECT_EQ(mode_of(zip), 0600);
  const auto entries = read_zip_file(zip);
  ASSERT_FALSE(entries.empty());
  // The first entry is the copy folder's full path without its leading slash, for example
  // "/tmp/t/agent_57_logs" becomes "tmp/t/agent_57_logs/", while the later entries are relative
  // names.
  std::string top = copy.substr(1) + "/";
  EXPECT_EQ(entries[0].name, top);

  std::map<std::string, std::string> by_name;
  for (const auto& e : entries) by_name[e.name] = e.content;
  const std::map<std::string, std::string> expected = {
      {top, ""},
      {"agent.log", std::string(20000, 'a')},
      {"agent.log.1", "older\n"},
      {"config.ini", "[General]\nauthorization = secret\n"},
      {"old/", ""},
      {"old/error.log", "error\n"},
  };
  EXPECT_EQ(by_name, expected);
  // Deflated: 20000 equal bytes take far less room than stored.
  EXPECT_LT(fs::file_size(zip), 5000u);
  // No temporary file is left beside the archive.
  int files = 0;
  // Folders such as logs, big and the copy are not regular files, so only the three files at the
  // top level are counted.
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
