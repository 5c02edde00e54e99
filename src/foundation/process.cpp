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
#include <cstring>
#include <string_view>

#ifdef __linux__
#include <sys/prctl.h>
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
  // Dispositions and the mask are inherited; the child starts clean.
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
  int keep = report_fd;
  int limit = static_cast<int>(::sysconf(_SC_OPEN_MAX));
  if (limit < 0 || limit > 65536) limit = 65536;
#if defined(__linux__) && defined(SYS_close_range)
  bool closed =
      (keep == 3 || ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u) == 0) &&
      ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) == 0;
  if (!closed)
#endif
    for (int fd = 3; fd < limit; ++fd)
      if (fd != keep) ::close(fd);

  if (cwd && ::chdir(cwd) != 0) fail(1);
  // execvp searches PATH in environ, so an overridden PATH is the one searched.
  if (envp) environ = const_cast<char**>(envp);
  ::execvp(argv[0], argv);
  fail(2);
  ::_exit(127);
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

ProcessRun run(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty() || argv[0].empty()) return ProcessRun::failure("empty command");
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

  Fd out_r, out_w, err_r, err_w, rep_r, rep_w, in_r, in_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w) || !make_pipe(rep_r, rep_w) ||
      (options.input && !make_pipe(in_r, in_w))) {
    return ProcessRun::failure(std::string("pipe: ") + std::strerror(errno));
  }

  PipeSignalGuard pipe_guard;
  const pid_t parent = options.ends_with_agent ? ::getpid() : 0;
  pid_t pid = ::fork();
  if (pid < 0) {
    return ProcessRun::failure(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0)
    exec_child(table.data(), env_table.empty() ? nullptr : env_table.data(), cwd,
               options.input ? in_r.get() : -1, out_w.get(), err_w.get(), rep_w.get(), parent);

  // Also from the parent, so a kill right after fork already reaches the group.
  ::setpgid(pid, pid);
  out_w.reset();
  err_w.reset();
  rep_w.reset();
  in_r.reset();

  int report[2] = {0, 0};
  ssize_t got;
  do {
    got = ::read(rep_r.get(), report, sizeof report);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof report)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    static const char* stages[] = {"set up", "working folder", "start"};
    int stage = report[0] >= 0 && report[0] <= 2 ? report[0] : 0;
    return ProcessRun::failure(std::string(stages[stage]) + " failed: " +
                               std::strerror(report[1]) + ": " +
                               (stage == 1 ? options.cwd.value_or("") : argv[0]));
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
    pid_t done;
    do {
      done = ::waitpid(pid, &status, flags);
    } while (done < 0 && errno == EINTR);
    if (done == pid || done < 0) {
      reaped = true;
      if (done < 0) status = 0;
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
