// Atomic file replacement as a power cut would see it, and the sweep of what a kill during such
// a write leaves behind.
#include "foundation/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/config_ini.hpp"
#include "support/test_env.hpp"

namespace agent::testing {
namespace {

namespace fs = std::filesystem;
using foundation::file_system_calls;
using foundation::FileSystemCalls;

// What the disk holds after a power cut: a file's data only once it was flushed, a rename only
// once its folder was flushed. The calls go through to the system and are checked as they come.
struct PowerCutModel {
  std::set<int> unflushed;         // descriptors written since their last flush
  bool renamed_unflushed = false;  // a name was pointed at data not yet on disk
  bool rename_pending = false;     // a rename the folder's flush has not made durable
  std::vector<std::string> steps;
};
PowerCutModel* model = nullptr;
int failing_fsync_errno = 0;

ssize_t model_write(int fd, const void* data, size_t size) {
  model->unflushed.insert(fd);
  model->steps.push_back("write");
  return ::write(fd, data, size);
}
int model_fsync(int fd) {
  if (failing_fsync_errno) {
    errno = failing_fsync_errno;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    model->rename_pending = false;
    model->steps.push_back("flush folder");
  } else {
    model->unflushed.erase(fd);
    model->steps.push_back("flush");
  }
  return ::fsync(fd);
}
int model_rename(const char* from, const char* to) {
  // The descriptor is closed by now, but its data is on disk only if it was flushed.
  if (!model->unflushed.empty()) model->renamed_unflushed = true;
  model->rename_pending = true;
  model->steps.push_back("rename");
  return ::rename(from, to);
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = file_system_calls();
    model = &cut_;
    failing_fsync_errno = 0;
    file_system_calls() = FileSystemCalls{model_write, model_fsync, model_rename};
  }
  void TearDown() override {
    file_system_calls() = saved_;
    model = nullptr;
    failing_fsync_errno = 0;
  }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      if (foundation::is_temporary_name(entry.path().filename().string()))
        names.push_back(entry.path().filename());
    return names;
  }

  FileSystemCalls saved_;
  PowerCutModel cut_;
  TempDir dir;
};

// A power cut at any point leaves the old config.ini or the new one, never an empty one: the
// data is flushed before the rename, and the folder after it.
TEST_F(FilesTest, RewriteOfConfigIniSurvivesAPowerCut) {
  const std::string path = dir / "config.ini";
  write_file(path, "[General]\nagent_id = 0\n", 0600);
  auto ini = foundation::config_ini::IniFile::read(path);
  ini.set("General", "agent_id", "57");
  ini.write(path);

  EXPECT_FALSE(cut_.renamed_unflushed) << "renamed before its data was flushed";
  EXPECT_FALSE(cut_.rename_pending) << "the folder was not flushed after the rename";
  EXPECT_EQ(read_file(path), "[General]\nagent_id = 57\n\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "keeps its mode";
  EXPECT_TRUE(leftovers().empty());
}

// A flush that fails is a failed write: the old file stays whole and the temporary goes.
TEST_F(FilesTest, FailedFlushLeavesTheOldFile) {
  const std::string path = dir / "agent_state.json";
  write_file(path, "old", 0640);
  failing_fsync_errno = EIO;
  EXPECT_THROW(foundation::write_file_atomically(path, "new"), std::runtime_error);
  EXPECT_EQ(read_file(path), "old");
  EXPECT_TRUE(leftovers().empty());
  for (const auto& step : cut_.steps) EXPECT_NE(step, "rename");
}

TEST(TemporaryNames, OnlyTheFormTheAtomicWriterGives) {
  struct Case {
    const char* name;
    bool temporary;
  };
  const Case cases[] = {
      {".agent_state.json.Ab12Cd", true},
      {".config.ini.XXXXXX", true},
      {"..refused_build.json.a1b2c3", true},
      {"agent_state.json", false},
      {".agent_state.json", false},
      {".agent_state.json.Ab12C", false},    // five letters
      {".agent_state.json.Ab12Cde", false},  // seven
      {".agent_state.json.Ab-2Cd", false},   // not a letter or digit
      {"agent_state.json.Ab12Cd", false},    // no leading dot
      {"..Ab12Cd", false},                   // no target name
      {".bashrc", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(foundation::is_temporary_name(c.name), c.temporary) << c.name;
}

// Only regular files of the temporary form directly in the folder go; a link of that form, what
// it points to, a folder of that form and what sub-folders hold all stay.
TEST(SweepTemporaries, RemovesOnlyLeftoverTemporariesOfTheFolder) {
  TempDir home;
  TempDir elsewhere;
  write_file(home / ".agent_state.json.Ab12Cd", "{");
  write_file(home / ".config.ini.q9W8e7", "[General");
  write_file(home / "agent_state.json", "{}");
  write_file(home / ".agent_state.json.Ab-2Cd", "kept");
  write_file(elsewhere / "target", "not ours");
  fs::create_symlink(elsewhere / "target", home / ".link.abcdef");
  fs::create_directories(home / ".folder.abcdef");
  fs::create_directories(home / "sub");
  write_file(home / "sub/.inner.abcdef", "kept");

  EXPECT_EQ(foundation::sweep_temporaries(home.path()),
            (std::vector<std::string>{".agent_state.json.Ab12Cd", ".config.ini.q9W8e7"}));

  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(home.path()))
    left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"agent_state.json", ".agent_state.json.Ab-2Cd",
                                         ".link.abcdef", ".folder.abcdef", "sub"}));
  EXPECT_EQ(read_file(elsewhere / "target"), "not ours");
  EXPECT_TRUE(fs::exists(home / "sub/.inner.abcdef"));
}

// A home that is itself a link is not swept through it.
TEST(SweepTemporaries, FolderThatIsALinkIsLeftAlone) {
  TempDir dir;
  fs::create_directories(dir / "real");
  write_file(dir / "real/.agent_state.json.Ab12Cd", "{");
  fs::create_symlink(dir / "real", dir / "home");
  EXPECT_TRUE(foundation::sweep_temporaries(dir / "home").empty());
  EXPECT_TRUE(fs::exists(dir / "real/.agent_state.json.Ab12Cd"));
}

TEST(ReadWholeFile, RefusesWhatIsNoBoundedRegularFile) {
  TempDir dir;
  write_file(dir / "small", "12345");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    size_t limit;
    const char* why;  // nullptr: read
  };
  const Case cases[] = {
      {dir / "small", 5, nullptr},
      {dir / "small", 4, "larger than 4 bytes"},
      {dir / "fifo", 100, "not a regular file"},
      {dir / "missing", 100, "No such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      EXPECT_EQ(foundation::read_whole_file(c.path, c.limit), "12345");
      EXPECT_EQ(c.why, nullptr);
    } catch (const std::runtime_error& e) {
      ASSERT_NE(c.why, nullptr) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace agent::testing
