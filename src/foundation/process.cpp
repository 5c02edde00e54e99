#include "foundation/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#ifdef __linux__
#include <sys/syscall.h>
#endif

namespace agent::foundation {
namespace {

thread_local std::string g_last_error;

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

// Child side, between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(char* const* argv, const char* cwd, int out_fd, int err_fd,
                             int report_fd) {
  auto fail = [&report_fd](int stage) {
    int payload[2] = {stage, errno};
    ssize_t ignored = ::write(report_fd, payload, sizeof payload);
    (void)ignored;
    ::_exit(127);
  };
  ::setpgid(0, 0);
  // Dispositions and the mask are inherited; the child starts clean.
  sigset_t all;
  sigemptyset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  ::signal(SIGPIPE, SIG_DFL);

  int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd < 0) fail(0);
  // Move the report pipe above 2 first so the dup2 calls below cannot clobber it.
  if (report_fd <= 2) {
    int moved = ::fcntl(report_fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) fail(0);
    report_fd = moved;
  }
  if (::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) fail(0);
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
  ::execvp(argv[0], argv);
  fail(2);
  ::_exit(127);
}

std::optional<ProcessResult> run(const std::vector<std::string>& argv,
                                 const ProcessOptions& options) {
  g_last_error.clear();
  if (argv.empty() || argv[0].empty()) {
    g_last_error = "empty command";
    return std::nullopt;
  }
  std::vector<std::string> args = argv;  // stable storage for the char* table
  std::vector<char*> table;
  for (auto& a : args) table.push_back(a.data());
  table.push_back(nullptr);
  const char* cwd = options.cwd ? options.cwd->c_str() : nullptr;

  Fd out_r, out_w, err_r, err_w, rep_r, rep_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w) || !make_pipe(rep_r, rep_w)) {
    g_last_error = std::string("pipe: ") + std::strerror(errno);
    return std::nullopt;
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    g_last_error = std::string("fork: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (pid == 0) exec_child(table.data(), cwd, out_w.get(), err_w.get(), rep_w.get());

  // Also from the parent, so a kill right after fork already reaches the group.
  ::setpgid(pid, pid);
  out_w.reset();
  err_w.reset();
  rep_w.reset();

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
    g_last_error = std::string(stages[stage]) + " failed: " + std::strerror(report[1]) + ": " +
                   (stage == 1 ? options.cwd.value_or("") : argv[0]);
    return std::nullopt;
  }

  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (options.timeout_seconds)
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(*options.timeout_seconds));

  ProcessResult result;
  char buffer[65536];
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        ::kill(-pid, SIGKILL);
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (out_open) fds[n++] = {out_r.get(), POLLIN, 0};
    if (err_open) fds[n++] = {err_r.get(), POLLIN, 0};
    int ready = ::poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      ::kill(-pid, SIGKILL);
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      bool is_out = fds[i].fd == out_r.get();
      ssize_t count = ::read(fds[i].fd, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        (is_out ? out_open : err_open) = false;
      } else {
        (is_out ? result.out : result.err).append(buffer, static_cast<size_t>(count));
      }
    }
  }

  // The child may close its pipes and keep running; the time-out still holds.
  int status = 0;
  for (;;) {
    bool watch = deadline && !result.timed_out;
    pid_t done = ::waitpid(pid, &status, watch ? WNOHANG : 0);
    if (done == pid) break;
    if (done < 0) {
      if (errno == EINTR) continue;
      status = 0;
      break;
    }
    if (Clock::now() >= *deadline) {
      ::kill(-pid, SIGKILL);
      result.timed_out = true;
      continue;
    }
    ::usleep(10000);
  }
  if (WIFEXITED(status))
    result.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.status = 128 + WTERMSIG(status);
  return result;
}

bool is_safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("@%+=:,./-_", c) != nullptr;
}

}  // namespace

std::optional<ProcessResult> run_shell(const std::string& command_line,
                                       const ProcessOptions& options) {
  return run({"/bin/sh", "-c", command_line}, options);
}

std::optional<ProcessResult> run_argv(const std::vector<std::string>& argv,
                                      const ProcessOptions& options) {
  return run(argv, options);
}

const std::string& last_process_error() {
  return g_last_error;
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
