#include "foundation/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#ifdef __linux__
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#endif

#include "foundation/clock.hpp"
#include "foundation/loggers.hpp"

extern char** environ;

namespace agent::foundation {
namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
#ifdef __linux__
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
#else
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

// Between fork and exec (and in the watcher): only async-signal-safe calls from here on.

// Closes every descriptor from 3 up except those in keep (count of them, reordered here).
void close_descriptors_except(int* keep, int count) {
  for (int i = 1; i < count; ++i)
    for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j) std::swap(keep[j - 1], keep[j]);
  int limit = static_cast<int>(::sysconf(_SC_OPEN_MAX));
  if (limit < 0 || limit > 65536) limit = 65536;
#if defined(__linux__) && defined(SYS_close_range)
  bool closed = true;
  unsigned from = 3;
  for (int i = 0; i < count && closed; ++i) {
    if (keep[i] < static_cast<int>(from)) continue;
    const unsigned at = static_cast<unsigned>(keep[i]);
    if (at > from) closed = ::syscall(SYS_close_range, from, at - 1, 0u) == 0;
    from = at + 1;
  }
  if (closed && ::syscall(SYS_close_range, from, ~0u, 0u) == 0) return;
#endif
  for (int fd = 3; fd < limit; ++fd) {
    bool kept = false;
    for (int i = 0; i < count; ++i) kept = kept || keep[i] == fd;
    if (!kept) ::close(fd);
  }
}

// Child side, between fork and exec: only async-signal-safe calls. envp is the complete
// environment of the child, built before the fork (nullptr keeps the agent's).
[[noreturn]] void exec_child(char* const* argv, char* const* envp, const char* cwd, int in_fd,
                             int out_fd, int err_fd, int report_fd, pid_t die_with) {
  auto fail = [&report_fd](int stage) {
    int payload[2] = {stage, errno};
    ssize_t ignored = ::write(report_fd, payload, sizeof payload);
    (void)ignored;
    ::_exit(127);
  };
  ::setpgid(0, 0);
#ifdef __linux__
  // Dies with the agent's thread that started it, even when the agent is killed; an agent
  // that died before this line is caught by the parent check.
  if (die_with > 0 && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != die_with))
    ::_exit(127);
#else
  (void)die_with;
#endif
  // Dispositions and the mask are inherited (a watcher ignores some); the child starts clean.
  for (int sig : {SIGINT, SIGHUP, SIGQUIT, SIGTERM, SIGCHLD}) ::signal(sig, SIG_DFL);
  sigset_t all;
  sigemptyset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  // A child that may outlive the agent loses its output pipes when the agent goes: it must
  // see a failed write there, not die of SIGPIPE halfway through its work.
  ::signal(SIGPIPE, die_with > 0 ? SIG_DFL : SIG_IGN);

  if (in_fd < 0) {
    in_fd = ::open("/dev/null", O_RDONLY);
    if (in_fd < 0) fail(0);
  }
  // Move the report pipe above 2 first so the dup2 calls below cannot clobber it.
  if (report_fd <= 2) {
    int moved = ::fcntl(report_fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) fail(0);
    report_fd = moved;
  }
  if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) fail(0);
  // Keep only 0, 1, 2 and the report pipe (which closes itself on exec).
  int keep[] = {report_fd};
  close_descriptors_except(keep, 1);

  if (cwd && ::chdir(cwd) != 0) fail(1);
  // execvp searches PATH in environ, so an overridden PATH is the one searched.
  if (envp) environ = const_cast<char**>(envp);
  ::execvp(argv[0], argv);
  fail(2);
  ::_exit(127);
}

// What a watcher tells its runner, three ints at a time (atomic on a pipe).
enum : int { kStarted = 1, kStartFailed = 2, kExited = 3 };

void write_report(int fd, int kind, int a, int b) {
  const int payload[3] = {kind, a, b};
  while (::write(fd, payload, sizeof payload) < 0 && errno == EINTR) {
  }
}

// Writes the decimal digits of number at out; the end of what was written.
char* put_number(char* out, long number) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number > 0 && n < 24);
  while (n > 0) *out++ = digits[--n];
  return out;
}

// SIGKILL to every child the kernel lists for the watcher; whether it listed any.
bool kill_listed_children(const char* children_file) {
  const int fd = ::open(children_file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[512];
  bool any = false, in_number = false;
  long pid = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i <= got; ++i) {
      const bool digit = i < got && buffer[i] >= '0' && buffer[i] <= '9';
      if (digit) {
        pid = pid * 10 + (buffer[i] - '0');
        in_number = true;
      } else if (i < got && in_number) {
        if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
        any = true;
        pid = 0;
        in_number = false;
      }
    }
  }
  if (in_number && pid > 0) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    any = true;
  }
  ::close(fd);
  return any;
}

// Kills and reaps everything left below the watcher. A killed process's own children are
// re-parented to the watcher (a subreaper) and found in the next round. Bounded: what does
// not die within about five seconds (a process stuck in the kernel) is left to the agent.
void end_descendants(pid_t self) {
  char children_file[64] = "/proc/self/task/";
  char* end = put_number(children_file + std::strlen(children_file), self);
  std::memcpy(end, "/children", sizeof "/children");
  for (int round = 0; round < 500; ++round) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (!kill_listed_children(children_file) && ::waitpid(-1, nullptr, WNOHANG) < 0 &&
        errno == ECHILD)
      return;
    ::poll(nullptr, 0, 10);
  }
}

// The watcher of one command (a forked copy of the agent that never execs). It starts the
// command, tells the runner its pid and later its wait status, and once life_fd closes (the
// runner's wait is over, or the agent is gone) kills the command's group and every process
// the command left behind, then exits.
[[noreturn]] void watch_command(char* const* argv, char* const* envp, const char* cwd, int in_fd,
                                int out_fd, int err_fd, int life_fd, int report_fd) {
  const pid_t self = ::getpid();
  // Its own group: a signal to the agent's group or to the command's passes it by.
  ::setpgid(0, 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int sig : {SIGPIPE, SIGINT, SIGHUP, SIGQUIT, SIGTERM}) ::sigaction(sig, &ignore, nullptr);
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  sigemptyset(&by_default.sa_mask);
  ::sigaction(SIGCHLD, &by_default, nullptr);  // ignored, children would not stay waitable
  sigset_t child_ended;
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  ::sigprocmask(SIG_SETMASK, &child_ended, nullptr);
  int keep[] = {in_fd, out_fd, err_fd, life_fd, report_fd};
  close_descriptors_except(keep, 5);
#ifdef __linux__
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    write_report(report_fd, kStartFailed, 0, errno);
    ::_exit(127);
  }
  const int child_signal = ::signalfd(-1, &child_ended, SFD_CLOEXEC | SFD_NONBLOCK);
#else
  const int child_signal = -1;
#endif
  int exec_report[2];
  if (::pipe2(exec_report, O_CLOEXEC) != 0) {
    write_report(report_fd, kStartFailed, 0, errno);
    ::_exit(127);
  }
  const pid_t child = ::fork();
  if (child < 0) {
    write_report(report_fd, kStartFailed, 0, errno);
    ::_exit(127);
  }
  if (child == 0) exec_child(argv, envp, cwd, in_fd, out_fd, err_fd, exec_report[1], self);
  ::setpgid(child, child);
  ::close(exec_report[1]);
  // The command holds the only write ends of its output pipes now.
  if (in_fd >= 0) ::close(in_fd);
  ::close(out_fd);
  ::close(err_fd);
  int failure[2] = {0, 0};
  ssize_t got;
  do {
    got = ::read(exec_report[0], failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  ::close(exec_report[0]);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    write_report(report_fd, kStartFailed, failure[0], failure[1]);
    ::_exit(127);
  }
  write_report(report_fd, kStarted, child, 0);
  bool child_done = false;
  for (;;) {
    pollfd fds[2] = {{life_fd, POLLIN, 0}, {child_signal, POLLIN, 0}};
    const int ready = ::poll(fds, child_signal >= 0 ? 2 : 1, child_signal >= 0 ? 1000 : 50);
    if (child_signal >= 0 && ready > 0 && fds[1].revents) {
      char drained[128];
      while (::read(child_signal, drained, sizeof drained) > 0) {
      }
    }
    int status = 0;
    pid_t done;
    while ((done = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (done == child && !child_done) {
        child_done = true;
        write_report(report_fd, kExited, status, 0);
      }
    }
    if (ready > 0 && fds[0].revents) break;
  }
  if (!child_done) {
    ::kill(-child, SIGKILL);
    ::kill(child, SIGKILL);
  }
  end_descendants(self);
  ::_exit(0);
}

// Children of the agent a runner waits for: the reaper leaves them alone. Held across the
// fork, so a child that ends at once is never reaped before its runner knows it.
struct OwnedChildren {
  std::mutex mutex;
  std::set<pid_t> pids;
  // Counts the forks, so the reaper can sleep while the agent has no child at all.
  std::uint64_t forks = 0;
  std::condition_variable forked;
};
OwnedChildren& owned_children() {
  static auto* instance = new OwnedChildren;  // never destroyed: the reaper runs until exit
  return *instance;
}

// The agent's environment with the given variables set on top (a later entry wins).
std::vector<std::string> merged_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  for (const auto& [name, value] : extra) {
    const std::string prefix = name + "=";
    std::erase_if(entries, [&](const std::string& e) { return e.starts_with(prefix); });
    entries.push_back(prefix + value);
  }
  return entries;
}

using Clock = std::chrono::steady_clock;

// How long output is still read once the child itself has exited: a background grandchild
// may hold the pipes open for ever, but what the child wrote is already in them.
constexpr auto kDrainGrace = std::chrono::seconds(1);
// Poll slice while the child runs, so its exit is seen even when the pipes stay open.
constexpr int kSliceMs = 50;

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 0;
}

// Writing to a child that closed its standard input must not raise SIGPIPE in the agent:
// the signal is blocked on this thread while the child runs, and one raised by our write is
// consumed before the mask is restored.
class PipeSignalGuard {
 public:
  PipeSignalGuard() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
  }
  ~PipeSignalGuard() {
    if (raised_ && !was_pending_) {
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      const timespec zero{0, 0};
      while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void raised() { raised_ = true; }

 private:
  sigset_t old_{};
  bool was_pending_ = false;
  bool raised_ = false;
};

// Keeps the last `bound` bytes of a stream. The head is dropped in large steps (when twice
// the bound is held), so a flood costs one move per bound's worth of input.
class TailBuffer {
 public:
  void append(const char* data, std::size_t size, std::size_t bound) {
    if (size >= bound) {
      dropped_ += text_.size() + size - bound;
      text_.assign(data + size - bound, bound);
      return;
    }
    if (text_.size() + size > bound && text_.capacity() < 2 * bound + size)
      text_.reserve(2 * bound + size);
    text_.append(data, size);
    if (text_.size() > 2 * bound) cut_to(bound);
  }
  std::string finish(std::size_t bound, std::size_t& dropped) {
    if (text_.size() > bound) cut_to(bound);
    // A cut inside a UTF-8 sequence leaves no stray continuation bytes in front.
    if (dropped_ > 0) {
      std::size_t skip = 0;
      while (skip < 3 && skip < text_.size() &&
             (static_cast<unsigned char>(text_[skip]) & 0xC0) == 0x80)
        ++skip;
      if (skip) cut_to(text_.size() - skip);
    }
    dropped = dropped_;
    return std::move(text_);
  }

 private:
  void cut_to(std::size_t keep) {
    const std::size_t cut = text_.size() - keep;
    dropped_ += cut;
    text_.erase(0, cut);
  }
  std::string text_;
  std::size_t dropped_ = 0;
};

// Where a stop request has got to for one child.
struct StopSteps {
  bool seen = false;
  Clock::time_point act_at{};  // end of the finish grace
  bool term_sent = false;
  std::optional<Clock::time_point> kill_at;
  bool killed = false;
};

Clock::duration to_duration(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::clamp(seconds, 0.0, 1e9)));
}

// The program named in a log line: argv[0], or a shell command line's first word.
std::string shown_name(const std::vector<std::string>& argv) {
  std::string_view name = argv[0];
  if (argv.size() >= 3 && argv[0] == "/bin/sh" && argv[1] == "-c") {
    name = argv[2];
    name.remove_prefix(std::min(name.find_first_not_of(" \t"), name.size()));
    name = name.substr(0, name.find_first_of(" \t\n;|&"));
  }
  return std::string(name.substr(0, 200));
}

// Reads one whole report of a watcher; false at its end (the watcher is gone).
bool read_report(int fd, int (&report)[3]) {
  ssize_t got;
  do {
    got = ::read(fd, report, sizeof report);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof report);
}

thread_local std::uint64_t children_started_here = 0;

ProcessRun run(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty() || argv[0].empty()) return ProcessRun::failure("empty command");
  // The agent is on its way out: whatever is started now would only be cut off or left behind.
  if (stop_requested()) return ProcessRun::failure(kNotStartedOnStop);
  std::vector<std::string> args = argv;  // stable storage for the char* table
  std::vector<char*> table;
  for (auto& a : args) table.push_back(a.data());
  table.push_back(nullptr);
  const char* cwd = options.cwd ? options.cwd->c_str() : nullptr;

  // Built before the fork: the child of a threaded process may not allocate.
  std::vector<std::string> env_entries;
  std::vector<char*> env_table;
  if (!options.environment.empty()) {
    env_entries = merged_environment(options.environment);
    for (auto& e : env_entries) env_table.push_back(e.data());
    env_table.push_back(nullptr);
  }

  // A child that ends with the agent runs under its watcher; the life pipe's write end is
  // held by this runner only, and its closing tells the watcher to end what is left.
  const bool watched = options.ends_with_agent;
  Fd out_r, out_w, err_r, err_w, rep_r, rep_w, in_r, in_w, life_r, life_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w) || !make_pipe(rep_r, rep_w) ||
      (options.input && !make_pipe(in_r, in_w)) || (watched && !make_pipe(life_r, life_w))) {
    return ProcessRun::failure(std::string("pipe: ") + std::strerror(errno));
  }

  PipeSignalGuard pipe_guard;
  pid_t forked;
  {
    auto& owned = owned_children();
    std::lock_guard lock(owned.mutex);
    forked = ::fork();
    if (forked == 0) {
      char* const* envp = env_table.empty() ? nullptr : env_table.data();
      const int in_fd = options.input ? in_r.get() : -1;
      if (watched)
        watch_command(table.data(), envp, cwd, in_fd, out_w.get(), err_w.get(), life_r.get(),
                      rep_w.get());
      exec_child(table.data(), envp, cwd, in_fd, out_w.get(), err_w.get(), rep_w.get(), 0);
    }
    if (forked > 0) {
      owned.pids.insert(forked);
      ++children_started_here;
      ++owned.forks;
      owned.forked.notify_all();
    }
  }
  if (forked < 0) {
    return ProcessRun::failure(std::string("fork: ") + std::strerror(errno));
  }
  // Once the runner is done with the child (or its watcher), the reaper may have it.
  struct Disowned {
    pid_t pid;
    ~Disowned() {
      auto& owned = owned_children();
      std::lock_guard lock(owned.mutex);
      owned.pids.erase(pid);
    }
  } disowned{forked};
  const pid_t watcher = watched ? forked : 0;
  pid_t pid = forked;

  // Also from the parent, so a kill right after fork already reaches the group.
  if (!watched) ::setpgid(pid, pid);
  out_w.reset();
  err_w.reset();
  rep_w.reset();
  in_r.reset();
  life_r.reset();

  static const char* stages[] = {"set up", "working folder", "start"};
  auto start_failure = [&](int stage_number, int error) {
    const int stage = stage_number >= 0 && stage_number <= 2 ? stage_number : 0;
    return ProcessRun::failure(std::string(stages[stage]) + " failed: " + std::strerror(error) +
                               ": " + (stage == 1 ? options.cwd.value_or("") : argv[0]));
  };
  if (watched) {
    int report[3] = {0, 0, 0};
    if (!read_report(rep_r.get(), report) || report[0] != kStarted) {
      life_w.reset();
      while (::waitpid(watcher, nullptr, 0) < 0 && errno == EINTR) {
      }
      if (report[0] == kStartFailed) return start_failure(report[1], report[2]);
      return ProcessRun::failure("set up failed: the command's watcher ended");
    }
    pid = report[1];
  } else {
    int report[2] = {0, 0};
    ssize_t got;
    do {
      got = ::read(rep_r.get(), report, sizeof report);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof report)) {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return start_failure(report[0], report[1]);
    }
  }

  std::optional<Clock::time_point> deadline;
  if (options.timeout_seconds) {
    deadline = Clock::now() + to_duration(*options.timeout_seconds);
  }

  std::string_view pending_input;
  if (options.input) {
    pending_input = *options.input;
    ::fcntl(in_w.get(), F_SETFL, ::fcntl(in_w.get(), F_GETFL) | O_NONBLOCK);
    if (pending_input.empty()) in_w.reset();
  }

  ProcessResult result;
  char buffer[65536];
  TailBuffer out_tail, err_tail;
  const std::size_t bound = options.max_captured_bytes;
  bool out_open = true, err_open = true;
  bool reaped = false;
  int status = 0;
  std::optional<Clock::time_point> drain_until;
  StopSteps stop;
  auto reap = [&](int flags) {
    if (reaped) return;
    bool ended = false;
    if (watched) {
      // The watcher reports the command's wait status; its own end means the command got
      // the parent-death signal.
      pollfd ready{rep_r.get(), POLLIN, 0};
      if ((flags & WNOHANG) && ::poll(&ready, 1, 0) <= 0) return;
      int report[3] = {0, 0, 0};
      status = read_report(rep_r.get(), report) && report[0] == kExited ? report[1] : SIGKILL;
      ended = true;
    } else {
      pid_t done;
      do {
        done = ::waitpid(pid, &status, flags);
      } while (done < 0 && errno == EINTR);
      ended = done == pid || done < 0;
      if (done < 0) status = 0;
    }
    if (ended) {
      reaped = true;
      // The child is gone: what it wrote is in the pipes; holders it left behind get only
      // the grace to finish their output (a stopped group until its SIGKILL).
      drain_until = stop.term_sent && !stop.killed ? *stop.kill_at : Clock::now() + kDrainGrace;
      in_w.reset();
    }
  };
  // Advances the stop steps; true when the wait ends here with the child left running.
  auto follow_stop = [&](Clock::time_point now) {
    if (!stop.seen && stop_requested()) {
      stop.seen = true;
      stop.act_at = now + to_duration(options.finish_on_stop_seconds.value_or(0));
    }
    if (!stop.seen || reaped) return false;
    if (!stop.term_sent && now >= stop.act_at) {
      result.stopped = true;
      if (!options.ends_with_agent) return true;
      ::kill(-pid, SIGTERM);
      stop.term_sent = true;
      stop.kill_at = now + to_duration(kStopGraceSeconds);
    }
    if (stop.term_sent && !stop.killed && now >= *stop.kill_at) {
      ::kill(-pid, SIGKILL);
      stop.killed = true;
    }
    return false;
  };
  bool left_running = false;

  while (out_open || err_open) {
    const auto now = Clock::now();
    if (follow_stop(now)) {
      left_running = true;
      break;
    }
    if (deadline && now >= *deadline && !reaped && !result.stopped) {
      ::kill(-pid, SIGKILL);
      result.timed_out = true;
      break;
    }
    if (drain_until && now >= *drain_until) {
      // A stopped group's last members (grandchildren that ignored SIGTERM) get SIGKILL.
      if (stop.term_sent && !stop.killed) {
        ::kill(-pid, SIGKILL);
        stop.killed = true;
        drain_until = now + kDrainGrace;
        continue;
      }
      break;
    }
    // A child that has ended gives up the drain at a stop request.
    if (reaped && stop.seen && !stop.term_sent) break;
    std::optional<Clock::time_point> wake = reaped ? drain_until : deadline;
    if (stop.seen && !stop.term_sent) wake = wake ? std::min(*wake, stop.act_at) : stop.act_at;
    if (stop.kill_at && !stop.killed) wake = wake ? std::min(*wake, *stop.kill_at) : stop.kill_at;
    // Sliced, so a stop request is seen within a slice.
    int wait_ms = kSliceMs;
    if (wake) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*wake - now).count() + 1;
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, kSliceMs));
    }
    pollfd fds[3];
    nfds_t n = 0;
    if (out_open) fds[n++] = {out_r.get(), POLLIN, 0};
    if (err_open) fds[n++] = {err_r.get(), POLLIN, 0};
    if (in_w.get() >= 0) fds[n++] = {in_w.get(), POLLOUT, 0};
    int ready = ::poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      ::kill(-pid, SIGKILL);
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_w.get()) {
        ssize_t written = ::write(in_w.get(), pending_input.data(), pending_input.size());
        if (written > 0) pending_input.remove_prefix(static_cast<size_t>(written));
        if (written < 0 && errno == EPIPE) pipe_guard.raised();
        if (pending_input.empty() ||
            (written < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
          in_w.reset();
        continue;
      }
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      bool is_out = fds[i].fd == out_r.get();
      ssize_t count = ::read(fds[i].fd, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        (is_out ? out_open : err_open) = false;
      } else {
        (is_out ? out_tail : err_tail).append(buffer, static_cast<size_t>(count), bound);
      }
    }
    if (!reaped) reap(WNOHANG);
  }
  in_w.reset();

  // The child may close its pipes and keep running; the time-out and a stop still hold.
  while (!reaped && !left_running) {
    // Blocking only once the group has had its SIGKILL.
    const bool watch = !result.timed_out && !stop.killed;
    reap(watch ? WNOHANG : 0);
    if (reaped) break;
    const auto now = Clock::now();
    if (follow_stop(now)) {
      left_running = true;
      break;
    }
    if (deadline && now >= *deadline && !result.timed_out && !result.stopped) {
      ::kill(-pid, SIGKILL);
      result.timed_out = true;
      continue;
    }
    ::usleep(20000);
  }
  if (watched) {
    // The wait is over: the watcher ends what the command left behind, then itself.
    life_w.reset();
    while (::waitpid(watcher, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  result.out = out_tail.finish(bound, result.out_truncated_bytes);
  result.err = err_tail.finish(bound, result.err_truncated_bytes);
  if (result.out_truncated_bytes || result.err_truncated_bytes)
    loggers::agent().warning(
        "Output of {} cut to its last {} bytes: {} bytes of standard output and {} of standard "
        "error left out",
        shown_name(argv), bound, result.out_truncated_bytes, result.err_truncated_bytes);
  // A child left running has no exit status yet: never 0, so it never reads as a success.
  result.status = left_running ? -1 : decode_status(status);
  return result;
}

bool is_safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("@%+=:,./-_", c) != nullptr;
}

}  // namespace

std::uint64_t children_started_by_this_thread() { return children_started_here; }

ProcessRun run_shell_result(const std::string& command_line, const ProcessOptions& options) {
  return run({"/bin/sh", "-c", command_line}, options);
}

ProcessRun run_argv_result(const std::vector<std::string>& argv, const ProcessOptions& options) {
  return run(argv, options);
}

std::optional<ProcessResult> run_shell(const std::string& command_line,
                                       const ProcessOptions& options) {
  return run_shell_result(command_line, options).value();
}

std::optional<ProcessResult> run_argv(const std::vector<std::string>& argv,
                                      const ProcessOptions& options) {
  return run_argv_result(argv, options).value();
}

int reap_unowned_children() {
  int reaped = 0;
#ifdef __linux__
  // Each thread lists the children it forked; re-parented orphans are listed under one of them.
  std::error_code ec;
  std::set<pid_t> children;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream in(it->path() / "children");
    for (long pid; in >> pid;) children.insert(static_cast<pid_t>(pid));
  }
  auto& owned = owned_children();
  for (const pid_t pid : children) {
    std::lock_guard lock(owned.mutex);
    if (owned.pids.count(pid)) continue;
    int status;
    if (::waitpid(pid, &status, WNOHANG) == pid) ++reaped;
  }
#endif
  return reaped;
}

bool become_child_subreaper() {
#ifdef __linux__
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return false;
  // Detached: it only ever waits for children, and ends with the process. It sleeps until a
  // child ends (or, with no child at all, until the next fork): an idle agent never wakes it.
  std::thread([] {
    ::pthread_setname_np(::pthread_self(), "reaper");
    auto& owned = owned_children();
    for (;;) {
      std::uint64_t forks;
      {
        std::lock_guard lock(owned.mutex);
        forks = owned.forks;
      }
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
        if (errno == EINTR) continue;
        // No child: nothing can be re-parented to the agent before it forks again.
        std::unique_lock lock(owned.mutex);
        owned.forked.wait(lock, [&] { return owned.forks != forks; });
        continue;
      }
      bool theirs;
      {
        std::lock_guard lock(owned.mutex);
        theirs = owned.pids.count(info.si_pid) != 0;
        int status;
        if (!theirs) (void)::waitpid(info.si_pid, &status, WNOHANG);
      }
      // A runner's child that ended stays until its runner reaps it, in a moment.
      if (theirs) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }).detach();
  return true;
#else
  return false;
#endif
}

std::string shell_quote(std::string_view text) {
  if (text.empty()) return "''";
  bool safe = true;
  for (char c : text)
    if (c == '\0' || !is_safe(c)) safe = false;
  if (safe) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace agent::foundation
