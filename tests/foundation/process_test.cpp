#include "foundation/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/test_env.hpp"

namespace agent::foundation {
namespace {

using agent::testing::FakePrograms;
using agent::testing::TempDir;

TEST(RunShell, CapturesBothStreamsAndExitStatus) {
  auto r = run_shell("echo out; echo err >&2; exit 3");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->status, 3);
  EXPECT_FALSE(r->timed_out);
}

TEST(RunShell, FailingCommandWithNoOutputIsStillAResult) {
  auto r = run_shell("exit 1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->status, 1);
}

TEST(RunShell, SignalDeathIs128PlusSignal) {
  auto r = run_shell("kill -TERM $$");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 128 + 15);
}

// Each stream gets far more than a pipe buffer at the same time, so a runner that reads one
// stream to its end before the other deadlocks here.
TEST(RunShell, LargeOutputOnBothStreamsAtOnce) {
  auto r = run_shell("yes o | head -c 1000000 & yes e | head -c 1000000 >&2; wait");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 1000000u);
  EXPECT_EQ(r->err.size(), 1000000u);
  EXPECT_EQ(r->out.find('e'), std::string::npos);
  EXPECT_EQ(r->err.find('o'), std::string::npos);
  EXPECT_EQ(r->status, 0);
}

TEST(RunShell, BinaryOutputIsKeptByteForByte) {
  auto r = run_shell("printf 'a\\000b\\377'");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, std::string("a\0b\xff", 4));
}

TEST(RunShell, StdinIsEmpty) {
  auto r = run_shell("cat; echo done");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "done\n");
}

TEST(RunShell, WorkingFolderIsTheChildsOnly) {
  TempDir dir;
  auto before = std::filesystem::current_path();
  auto r = run_shell("pwd -P", {.cwd = dir.path(), .timeout_seconds = {}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, std::filesystem::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(std::filesystem::current_path(), before);
}

TEST(RunShell, MissingWorkingFolderGivesNothing) {
  TempDir dir;
  EXPECT_FALSE(run_shell("true", {.cwd = dir.path() + "absent", .timeout_seconds = {}}));
  EXPECT_NE(last_process_error().find("absent"), std::string::npos);
}

// The grandchild "sleep" holds the pipes open; only killing the whole group ends the wait.
TEST(RunShell, TimeOutKillsTheProcessGroup) {
  auto r = run_shell("echo started; sleep 30; echo never", {.cwd = {}, .timeout_seconds = 0.3});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->out, "started\n");
  EXPECT_EQ(r->status, 128 + 9);
}

TEST(RunShell, TimeOutHoldsAfterTheChildClosesItsPipes) {
  auto r = run_shell("exec >/dev/null 2>&1; sleep 30", {.cwd = {}, .timeout_seconds = 0.3});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
}

TEST(RunShell, CommandFinishingBeforeTimeOutIsNotMarked) {
  auto r = run_shell("echo quick", {.cwd = {}, .timeout_seconds = 30});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->out, "quick\n");
}

TEST(RunShell, ChildSeesNoInheritedDescriptors) {
  int null_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null_fd, 0);
  int fd = ::fcntl(null_fd, F_DUPFD, 57);  // a descriptor without close-on-exec
  ::close(null_fd);
  ASSERT_GE(fd, 57);
  auto r = run_shell("if [ -e /proc/$$/fd/" + std::to_string(fd) +
                     " ]; then echo leaked; else echo none; fi");
  ::close(fd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "none\n");
}

TEST(RunArgv, PassesArgumentsWithoutAShell) {
  auto r = run_argv({"printf", "%s|", "a b", "$(echo x)", "*"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "a b|$(echo x)|*|");
}

TEST(RunArgv, FindsProgramsOnPath) {
  FakePrograms fakes;
  fakes.add("fake-tool", "from fake\n", 4, "warned\n");
  auto r = run_argv({"fake-tool", "--flag"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "from fake\n");
  EXPECT_EQ(r->err, "warned\n");
  EXPECT_EQ(r->status, 4);
  EXPECT_EQ(fakes.calls("fake-tool"), (std::vector<std::vector<std::string>>{{"--flag"}}));
}

TEST(RunArgv, ProgramThatCannotStartGivesNothing) {
  TempDir dir;
  agent::testing::write_file(dir / "not-executable", "#!/bin/sh\necho hi\n", 0644);
  struct Case {
    std::vector<std::string> argv;
  } cases[] = {
      {{"no-such-program-anywhere"}},
      {{dir / "no-such-file"}},
      {{dir / "not-executable"}},
      {{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.empty() ? "<empty>" : c.argv[0]);
    EXPECT_FALSE(run_argv(c.argv));
    EXPECT_FALSE(last_process_error().empty());
  }
  // A successful start clears the reason.
  ASSERT_TRUE(run_argv({"true"}));
  EXPECT_EQ(last_process_error(), "");
}

TEST(ShellQuote, SafeTextStaysBare) {
  EXPECT_EQ(shell_quote("/opt/agent/swresource/42/pkg-1.0_amd64.deb"),
            "/opt/agent/swresource/42/pkg-1.0_amd64.deb");
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
}

// Every name must come back from the shell exactly as it went in, and never run anything.
TEST(ShellQuote, RoundTripsNastyNamesThroughTheShell) {
  TempDir dir;
  const std::string marker = dir / "ran";
  const std::string names[] = {
      "plain",
      "two words",
      "it's",
      "\"double\"",
      "$(touch " + marker + ")",
      "`touch " + marker + "`",
      "a;touch " + marker,
      "line\nbreak",
      "tab\there",
      "back\\slash",
      "$HOME ${PATH} $1",
      "-n",
      "*?[a]",
      "'",
      "''",
      "~user",
      "caf\xc3\xa9",
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto r = run_shell("printf '%s' " + shell_quote(name));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, name);
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace agent::foundation
