// The record an installer leaves for an agent started after a stop or a kill: its exit status
// written once it ends, and its process id, which counts only while that process is the
// installer writing this record.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/process.hpp"
#include "patchService/installer_run.hpp"
#include "support/test_env.hpp"
#include "support/text.hpp"

namespace agent::testing {
namespace {

namespace fs = std::filesystem;
namespace ps = patchService;

// The wrapper runs the line as it stands and records its exit status where the record says;
// the record's paths reach the shell as data, even with quotes and substitutions in them.
TEST(InstallerRecord, TheWrapperRecordsTheExitStatusAndPassesTheOutputOn) {
  TempDir dir;
  const std::string folder = dir / "a\"$(touch pwned)\"`touch pwned`'b";
  fs::create_directories(folder);
  const ps::InstallerRecord record{.status_file = folder + "/status", .pid_file = folder + "/pid"};
  const ps::ScopedInstallerRecord scope(record);
  foundation::ProcessOptions options;
  options.cwd = dir.path();
  const std::string line = ps::recorded_line("echo out; echo err >&2; exit 5", options);
  const auto result = foundation::run_shell_result(line, options);
  ASSERT_TRUE(result) << result.reason();
  EXPECT_EQ(result->status, 5);
  EXPECT_EQ(result->out, "out\n");
  EXPECT_EQ(result->err, "err\n");
  EXPECT_EQ(ps::recorded_exit_status(record), 5);
  EXPECT_FALSE(read_file(record.pid_file).empty());
  EXPECT_FALSE(fs::exists(dir / "pwned")) << "a path of the record ran as shell code";
  EXPECT_FALSE(fs::exists(record.status_file + ".tmp"));
}

TEST(InstallerRecord, WithoutARecordTheLineRunsAsItStands) {
  foundation::ProcessOptions options;
  EXPECT_EQ(ps::recorded_line("dpkg -i x.deb", options), "dpkg -i x.deb");
  EXPECT_TRUE(options.environment.empty());
}

// Only the installer that writes this record counts as running: not a process whose id was
// used again, not a file that names no process.
TEST(InstallerRecord, AnInstallerCountsAsRunningOnlyWhileItIsThatInstaller) {
  TempDir dir;
  const ps::InstallerRecord record{.status_file = dir / "status", .pid_file = dir / "pid"};
  EXPECT_FALSE(ps::recorded_installer_running(record)) << "no pid file";
  for (const std::string text : {"", "12abc\n", "1\n", "-5\n", "99999999999\n"}) {
    write_file(record.pid_file, text);
    EXPECT_FALSE(ps::recorded_installer_running(record)) << text;
  }
  write_file(record.pid_file, std::to_string(::getpid()) + "\n");
  EXPECT_FALSE(ps::recorded_installer_running(record)) << "another live process counted";

  // A process carrying this record's status file in its environment.
  const std::string pid_file = dir / "sleeper";
  ASSERT_EQ(std::system(("AGENT_INSTALLER_STATUS='" + record.status_file +
                         "' sleep 30 >/dev/null 2>&1 & echo $! > '" + pid_file + "'")
                            .c_str()),
            0);
  const pid_t sleeper = std::stoi(read_file(pid_file));
  write_file(record.pid_file, std::to_string(sleeper) + "\n");
  // Until the shell has started sleep, the process holds the shell's environment.
  for (int n = 0; n < 200 && !ps::recorded_installer_running(record); ++n)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ps::recorded_installer_running(record));
  const ps::InstallerRecord other{.status_file = dir / "other", .pid_file = record.pid_file};
  EXPECT_FALSE(ps::recorded_installer_running(other)) << "the installer of another record";
  ::kill(sleeper, SIGKILL);
  for (int n = 0; n < 200 && ps::recorded_installer_running(record); ++n)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(ps::recorded_installer_running(record)) << "an ended installer still counted";
}

}  // namespace
}  // namespace agent::testing
