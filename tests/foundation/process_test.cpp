#include "foundation/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/clock.hpp"
#include "support/test_env.hpp"

namespace agent::foundation {
namespace {

using testing::live_members;

using agent::testing::FakePrograms;
using agent::testing::TempDir;

ProcessOptions timeout(double seconds) {
  ProcessOptions options;
  options.timeout_seconds = seconds;
  return options;
}

ProcessOptions in_folder(const std::string& folder) {
  ProcessOptions options;
  options.cwd = folder;
  return options;
}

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
  auto r = run_shell("pwd -P", in_folder(dir.path()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, std::filesystem::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(std::filesystem::current_path(), before);
}

TEST(RunShell, MissingWorkingFolderGivesNothing) {
  TempDir dir;
  EXPECT_FALSE(run_shell("true", in_folder(dir.path() + "absent")));
  auto r = run_shell_result("true", in_folder(dir.path() + "absent"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.reason().find("absent"), std::string::npos);
}

// The grandchild "sleep" holds the pipes open; only killing the whole group ends the wait.
TEST(RunShell, TimeOutKillsTheProcessGroup) {
  auto r = run_shell("echo started; sleep 30; echo never", timeout(0.3));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->out, "started\n");
  EXPECT_EQ(r->status, 128 + 9);
}

TEST(RunShell, TimeOutHoldsAfterTheChildClosesItsPipes) {
  auto r = run_shell("exec >/dev/null 2>&1; sleep 30", timeout(0.3));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
}

TEST(RunShell, CommandFinishingBeforeTimeOutIsNotMarked) {
  auto r = run_shell("echo quick", timeout(30));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->out, "quick\n");
}

// A background grandchild keeps the output pipes open; the runner stops once the child it
// started has exited and its output is drained, instead of waiting for the grandchild.
TEST(RunShell, BackgroundChildDoesNotHoldTheRunner) {
  struct Case {
    const char* name;
    std::string command;
    std::string out;
  } cases[] = {
      {"sleep in background", "sleep 25 & echo started", "started\n"},
      {"daemon with its own session", "setsid sleep 25 & echo forked", "forked\n"},
      {"output after the exit within the grace", "(sleep 0.2; echo late) & echo early",
       "early\nlate\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto r = run_shell(c.command, timeout(60));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->status, 0);
    EXPECT_FALSE(r->timed_out);
    EXPECT_LT(took, std::chrono::seconds(10));
  }
}

// The time-out kills the whole group, background children included.
TEST(RunShell, TimeOutKillsBackgroundChildrenToo) {
  TempDir dir;
  const std::string marker = dir / "survived";
  auto r = run_shell("(sleep 1; touch " + marker + ") & sleep 30",
                     timeout(0.3));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  ::usleep(1500 * 1000);
  EXPECT_FALSE(std::filesystem::exists(marker));
}


// Waits up to two seconds for a group to empty (a killed process disappears asynchronously).
bool group_gone(pid_t group) {
  for (int i = 0; i < 200; ++i) {
    if (live_members(group) == 0) return true;
    ::usleep(10000);
  }
  return false;
}

// Requests a stop after a delay, and clears it again when the test is done. With a ready
// file, the delay starts once the child has created it: on a loaded machine the shell may not
// have run its first line within a fixed delay.
class StopLater {
 public:
  explicit StopLater(double seconds, std::string ready_file = {})
      : thread_([seconds, ready_file] {
          for (int i = 0; !ready_file.empty() && i < 2000; ++i) {
            if (::access(ready_file.c_str(), F_OK) == 0) break;
            ::usleep(10000);
          }
          std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
          request_stop();
        }) {}
  ~StopLater() {
    thread_.join();
    clear_stop_request();
  }

 private:
  std::thread thread_;
};

pid_t first_number(const std::string& text) {
  return static_cast<pid_t>(std::stol(text));
}

// A stop request ends the wait: SIGTERM to the child's group, SIGKILL to what ignores it.
// The shell prints its pid, which is the group's id.
TEST(RunShell, StopRequestEndsTheChildsWholeGroup) {
  struct Case {
    const char* name;
    std::string command;
    int status;
  } cases[] = {
      {"plain sleep", "echo $$; : >\"$READY\"; sleep 30", 128 + SIGTERM},
      {"ignores SIGTERM, with a grandchild that does too",
       "trap '' TERM; echo $$; (sleep 40; echo never) & : >\"$READY\"; sleep 30; echo not-either",
       128 + SIGKILL},
      {"grandchild outlives the shell's exit on SIGTERM",
       "echo $$; (trap '' TERM; : >\"$READY\"; sleep 40) & wait", 128 + SIGTERM},
      {"closed its pipes", "echo $$; exec >/dev/null 2>&1; : >\"$READY\"; sleep 30",
       128 + SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ready =
        (std::filesystem::temp_directory_path() / ("stop-ready-" + std::to_string(::getpid())))
            .string();
    std::filesystem::remove(ready);
    ProcessOptions options = timeout(60);
    options.environment.emplace_back("READY", ready);
    std::optional<ProcessResult> r;
    const auto start = std::chrono::steady_clock::now();
    {
      StopLater stop(0.1, ready);
      r = run_shell(c.command, options);
    }
    std::filesystem::remove(ready);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->stopped);
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->out.find("never"), std::string::npos);
    EXPECT_EQ(r->out.find("not-either"), std::string::npos);
    // A hang guard, not a speed goal: the grace is two seconds.
    EXPECT_LT(took, std::chrono::seconds(20));
    ASSERT_FALSE(r->out.empty());
    EXPECT_TRUE(group_gone(first_number(r->out)));
  }
}

// A child that ends within its finish grace gives its own, true result.
TEST(RunShell, StopWaitsForTheFinishGrace) {
  ProcessOptions options = timeout(60);
  options.finish_on_stop_seconds = 30;
  const std::string ready =
      (std::filesystem::temp_directory_path() / ("grace-ready-" + std::to_string(::getpid())))
          .string();
  std::filesystem::remove(ready);
  options.environment.emplace_back("READY", ready);
  std::optional<ProcessResult> r;
  {
    StopLater stop(0, ready);
    r = run_shell(": >\"$READY\"; sleep 0.3; echo finished", options);
  }
  std::filesystem::remove(ready);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->stopped);
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->out, "finished\n");
}

// Past the finish grace, a child that may outlive the agent is left running: the result says
// stopped and never reads as a success.
TEST(RunShell, StopLeavesAChildThatOutlivesTheAgentRunning) {
  ProcessOptions options = timeout(60);
  options.finish_on_stop_seconds = 0.2;
  options.ends_with_agent = false;
  const std::string ready =
      (std::filesystem::temp_directory_path() / ("stop-ready-" + std::to_string(::getpid())))
          .string();
  std::filesystem::remove(ready);
  options.environment.emplace_back("READY", ready);
  std::optional<ProcessResult> r;
  {
    StopLater stop(0.1, ready);
    r = run_shell("echo $$; : >\"$READY\"; sleep 30", options);
  }
  std::filesystem::remove(ready);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->stopped);
  EXPECT_NE(r->status, 0);
  const pid_t group = first_number(r->out);
  EXPECT_GT(live_members(group), 0);
  ::kill(-group, SIGKILL);
  EXPECT_TRUE(group_gone(group));
}

// A child started without a stop request does not carry one into later runs.
TEST(RunShell, NoStopRequestNoStop) {
  auto r = run_shell("sleep 0.1; echo ok", timeout(30));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->stopped);
  EXPECT_EQ(r->out, "ok\n");
}

// Captured output keeps the tail within the bound and counts what was dropped; a cut inside a
// UTF-8 sequence drops its stray continuation bytes too.
TEST(RunShell, OutputIsBoundedToItsTail) {
  struct Case {
    const char* name;
    std::string command;
    std::size_t bound;
    std::string out;
    std::size_t out_dropped;
    std::string err;
    std::size_t err_dropped;
  } cases[] = {
      {"within the bound", "printf abc; printf de >&2", 5, "abc", 0, "de", 0},
      {"exactly the bound", "printf abcde", 5, "abcde", 0, "", 0},
      {"tail of each stream", "printf 0123456789; printf abcdefgh >&2", 4, "6789", 6, "efgh", 4},
      {"many small writes", "for i in 1 2 3 4 5 6 7 8 9; do printf $i; done", 3, "789", 6, "", 0},
      {"cut inside a character", "printf 'aaaa\\303\\251bb'", 3, "bb", 6, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options;
    options.max_captured_bytes = c.bound;
    auto r = run_shell(c.command, options);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->out_truncated_bytes, c.out_dropped);
    EXPECT_EQ(r->err, c.err);
    EXPECT_EQ(r->err_truncated_bytes, c.err_dropped);
    EXPECT_EQ(r->status, 0);
  }
}

// An executor printing 500 MB before its result: the runner keeps draining (the child ends
// normally), holds the last 16 MiB, and the result after the marker is in what is kept.
TEST(RunShell, FloodKeepsTheTailWithTheResult) {
  auto r = run_shell(
      "yes 'noise noise noise' | head -c 500000000; printf '\\nResponse => {\"ok\": true}\\n'; "
      "yes e | head -c 20000000 >&2",
      timeout(300));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0);
  EXPECT_FALSE(r->timed_out);
  const std::string tail = "\nResponse => {\"ok\": true}\n";
  EXPECT_EQ(r->out.size(), kMaxCapturedBytes);
  EXPECT_EQ(r->out_truncated_bytes, 500000000 + tail.size() - kMaxCapturedBytes);
  EXPECT_TRUE(r->out.ends_with(tail));
  EXPECT_EQ(r->err.size(), kMaxCapturedBytes);
  EXPECT_EQ(r->err_truncated_bytes, 20000000 - kMaxCapturedBytes);
}

TEST(RunShell, EnvironmentIsSetOnTopOfTheAgents) {
  ::setenv("AGENT_TEST_INHERITED", "kept", 1);
  ::setenv("AGENT_TEST_REPLACED", "old", 1);
  ProcessOptions options;
  options.environment = {{"AGENT_TEST_REPLACED", "new value"}, {"AGENT_TEST_ADDED", "a=b"}};
  auto r = run_shell(
      "printf '%s|%s|%s|' \"$AGENT_TEST_INHERITED\" \"$AGENT_TEST_REPLACED\" "
      "\"$AGENT_TEST_ADDED\"; env | grep -c '^AGENT_TEST_REPLACED='",
      options);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "kept|new value|a=b|1\n");
  // The agent's own environment is untouched.
  EXPECT_STREQ(::getenv("AGENT_TEST_REPLACED"), "old");
  EXPECT_EQ(::getenv("AGENT_TEST_ADDED"), nullptr);
  ::unsetenv("AGENT_TEST_INHERITED");
  ::unsetenv("AGENT_TEST_REPLACED");
}

// PATH set through the options is the one the program is looked up on.
TEST(RunArgv, EnvironmentPathIsSearched) {
  TempDir dir;
  agent::testing::write_file(dir / "only-here", "#!/bin/sh\necho found\n", 0755);
  ProcessOptions options;
  options.environment = {{"PATH", dir.path() + ":/usr/bin:/bin"}};
  auto r = run_argv({"only-here"}, options);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "found\n");
}

TEST(RunShell, InputIsWrittenToStdinThenClosed) {
  const std::string big(1 << 20, 'x');  // far more than a pipe buffer
  struct Case {
    const char* name;
    std::string command;
    std::optional<std::string> input;
    std::string out;
  } cases[] = {
      {"text", "cat", std::string("line one\nline two"), "line one\nline two"},
      {"empty input is an empty stdin", "cat; echo end", std::string(), "end\n"},
      {"large input while output flows", "wc -c", big, std::to_string(big.size()) + "\n"},
      {"large input echoed back", "cat | wc -c", big, std::to_string(big.size()) + "\n"},
      {"child ignores its input", "echo ignored", big, "ignored\n"},
      {"child closes stdin at once", "exec 0<&-; sleep 0.1; echo closed", big, "closed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options;
    options.input = c.input;
    options.timeout_seconds = 30;
    auto r = run_shell(c.command, options);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, c.out);
    EXPECT_FALSE(r->timed_out);
  }
}

// Neither a child that ends with the agent nor one that may outlive it (an installer).
TEST(RunShell, ChildSeesNoInheritedDescriptors) {
  int null_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null_fd, 0);
  int fd = ::fcntl(null_fd, F_DUPFD, 57);  // a descriptor without close-on-exec
  ::close(null_fd);
  ASSERT_GE(fd, 57);
  for (const bool ends_with_agent : {true, false}) {
    SCOPED_TRACE(ends_with_agent ? "ends with the agent" : "may outlive the agent");
    ProcessOptions options;
    options.ends_with_agent = ends_with_agent;
    auto r = run_shell("if [ -e /proc/$$/fd/" + std::to_string(fd) +
                           " ]; then echo leaked; else echo none; fi",
                       options);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "none\n");
  }
  ::close(fd);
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
    auto r = run_argv_result(c.argv);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.reason().empty());
  }
  // A successful start has no reason.
  auto started = run_argv_result({"true"});
  ASSERT_TRUE(started);
  EXPECT_EQ(started.reason(), "");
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

// ---- What a command leaves behind ------------------------------------------------------------

// A process that exists and is not a zombie.
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool becomes(const std::function<bool()>& condition, std::chrono::milliseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    ::usleep(10000);
  }
  return true;
}

// The pids a command wrote into its file, one a line.
std::vector<pid_t> pids_in(const std::string& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

// No child is started once a stop is requested, whatever kind of child: the caller gets the
// reason, never a result.
TEST(RunShell, NothingIsStartedOnceAStopIsRequested) {
  TempDir dir;
  const std::string marker = dir / "ran";
  request_stop();
  const ProcessRun runs[] = {
      run_shell_result("touch " + marker),
      run_argv_result({"touch", marker}),
      run_shell_result("touch " + marker, installer_options(dir.path(), 60)),
  };
  clear_stop_request();
  for (const auto& r : runs) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.reason(), kNotStartedOnStop);
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(run_shell_result("true"));
}

// Whatever way the wait ends, what the command started is ended with it: a background job, a
// daemon in a session of its own (it left the process group), a double fork. Each writes its
// pid once it runs; the command waits for them so that all are running when its wait ends.
TEST(RunShell, WhatTheCommandLeftBehindEndsWithTheWait) {
  const std::string started =
      "setsid sh -c 'echo $$ >>\"$PIDS\"; exec sleep 40' & "
      "sleep 40 & echo $! >>\"$PIDS\"; "
      "(sh -c 'echo $$ >>\"$PIDS\"; exec sleep 40' &) ; "
      "while [ \"$(wc -l <\"$PIDS\")\" -lt 3 ]; do sleep 0.01; done; : >\"$READY\"; ";
  struct Case {
    const char* name;
    std::string rest;
    double timeout;
    bool stop;
  } cases[] = {
      {"the shell ends", "echo done", 60, false},
      {"time-out", "sleep 40", 3, false},
      {"stop request", "sleep 40", 60, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ProcessOptions options = timeout(c.timeout);
    options.environment = {{"PIDS", dir / "pids"}, {"READY", dir / "ready"}};
    std::optional<ProcessResult> r;
    if (c.stop) {
      StopLater stop(0, dir / "ready");
      r = run_shell(started + c.rest, options);
    } else {
      r = run_shell(started + c.rest, options);
    }
    ASSERT_TRUE(r);
    const auto pids = pids_in(dir / "pids");
    // A time-out may come before all three have written theirs on a busy machine.
    if (c.timeout < 60)
      ASSERT_FALSE(pids.empty());
    else
      ASSERT_EQ(pids.size(), 3u);
    for (const pid_t pid : pids) {
      EXPECT_TRUE(becomes([pid] { return !running(pid); }, std::chrono::seconds(3))) << pid;
      ::kill(pid, SIGKILL);
    }
  }
}

// An installer may outlive the agent, and so may what it started.
TEST(RunShell, WhatAnInstallerStartedIsLeftRunning) {
  TempDir dir;
  ProcessOptions options = installer_options(dir.path(), 60);
  options.environment = {{"PIDS", dir / "pids"}};
  auto r = run_shell(
      "setsid sh -c 'echo $$ >>\"$PIDS\"; exec sleep 40' & "
      "while [ ! -s \"$PIDS\" ]; do sleep 0.01; done",
      options);
  ASSERT_TRUE(r);
  const auto pids = pids_in(dir / "pids");
  ASSERT_EQ(pids.size(), 1u);
  ::usleep(300 * 1000);
  EXPECT_TRUE(running(pids[0]));
  ::kill(pids[0], SIGKILL);
}

// The command's own parent is its watcher: should the watcher be killed, the kernel's
// parent-death signal still ends the command.
TEST(RunShell, CommandDiesWithItsWatcher) {
  TempDir dir;
  const std::string file = dir / "parent";
  ProcessOptions options = timeout(60);
  options.environment = {{"OUT", file}};
  std::optional<ProcessResult> r;
  std::thread runner([&] { r = run_shell("echo $PPID $$ >\"$OUT.tmp\"; mv \"$OUT.tmp\" \"$OUT\"; exec sleep 40", options); });
  ASSERT_TRUE(becomes([&] { return pids_in(file).size() == 2; }, std::chrono::seconds(20)));
  const auto pids = pids_in(file);
  ::kill(pids[0], SIGKILL);
  const bool ended = becomes([&] { return !running(pids[1]); }, std::chrono::seconds(3));
  if (!ended) ::kill(pids[1], SIGKILL);
  runner.join();
  EXPECT_TRUE(ended);
  // A watcher killed before it reported the start gives no result at all; never a success.
  if (r) {
    EXPECT_EQ(r->status, 128 + SIGKILL);
  }
}

// A child that may outlive the agent (an installer) loses its output pipes when the wait is
// left: it must see a failed write and go on with its work, not die of SIGPIPE.
TEST(RunShell, ChildLeftRunningGoesOnWhenItsOutputIsGone) {
  TempDir dir;
  ProcessOptions options = installer_options(dir.path(), 60);
  options.finish_on_stop_seconds = 0;
  options.environment = {{"READY", dir / "ready"}, {"DONE", dir / "done"}};
  std::optional<ProcessResult> r;
  {
    StopLater stop(0, dir / "ready");
    r = run_shell(": >\"$READY\"; sleep 0.5; echo more; echo more >&2; : >\"$DONE\"", options);
  }
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->stopped);
  EXPECT_TRUE(becomes([&] { return std::filesystem::exists(dir / "done"); },
                      std::chrono::seconds(10)));
}

// Resident memory of this process in KiB.
long resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// A command flooding its output: the captured tail stays within its bound while the command
// runs, not only once it has ended (memory sampled all along).
TEST(RunShell, FloodingChildKeepsMemoryFlatWhileItRuns) {
  ProcessOptions options = timeout(300);
  options.max_captured_bytes = 1 << 20;
  const long before = resident_kib();
  std::atomic<long> peak{before};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), resident_kib());
      ::usleep(5000);
    }
  });
  auto r = run_shell("head -c 300000000 /dev/zero; head -c 100000000 /dev/zero >&2", options);
  done = true;
  sampler.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 1u << 20);
  EXPECT_EQ(r->err.size(), 1u << 20);
  EXPECT_LT(peak - before, 64 * 1024) << "KiB grown while the command ran";
}

// Orphans re-parented to a subreaper agent (what an installer left behind) and installers
// left running are reaped once they end; a runner's own child is never taken from it.
TEST(Subreaper, ReapsWhatNoRunnerWaitsForAndNothingElse) {
  ASSERT_TRUE(become_child_subreaper());
  TempDir dir;
  ProcessOptions options = installer_options(dir.path(), 60);
  options.environment = {{"PIDS", dir / "pids"}};
  auto r = run_shell("(sh -c 'echo $$ >>\"$PIDS\"; exec sleep 0.2' &); "
                     "while [ ! -s \"$PIDS\" ]; do sleep 0.01; done",
                     options);
  ASSERT_TRUE(r);
  const auto pids = pids_in(dir / "pids");
  ASSERT_EQ(pids.size(), 1u);
  // Gone altogether, not a zombie of this process.
  EXPECT_TRUE(becomes([&] { return !std::filesystem::exists("/proc/" + std::to_string(pids[0])); },
                      std::chrono::seconds(5)));

  std::atomic<bool> done{false};
  std::thread reaper([&] {
    while (!done) reap_unowned_children();
  });
  std::vector<std::thread> runners;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    runners.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        ProcessOptions each;
        each.ends_with_agent = t % 2 == 0;
        auto run = run_shell("exit 3", each);
        if (!run || run->status != 3) ++wrong;
      }
    });
  for (auto& t : runners) t.join();
  done = true;
  reaper.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace agent::foundation
