#pragma once
// Running the built agent_service in the build's own home (compiled into the binary): the
// process with its exit status, standard error and peak memory, and the config.ini it reads.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_server.hpp"
#include "support/test_env.hpp"
#include "support/text.hpp"

namespace agent::testing::e2e {

inline const std::string kHome = AGENT_TEST_HOME;
inline const std::string kBinary = AGENT_SERVICE_BINARY;
// A limit on how long a run may take before the test gives up on it (not a speed check).
inline constexpr auto kPatience = std::chrono::seconds(90);

// A package deployment the server hands out: every day, all day, installed at the next cycle.
inline foundation::json package_deployment(long long id, const std::string& url,
                                           const std::string& name) {
  foundation::json props = {
      {"remotedeployment.type", "packages"},
      {"policy.id", 7},
      {"policy.name", "Now"},
      {"policy.initiatePolicy", "ON_NEXT_CYCLE"},
      {"policy.rebootPolicy", "DO_NOTHING"},
      {"remotedeployment.retryCount", 0},
      {"command.timeout", 5},
      {"policy.startHour", 0},
      {"policy.startMin", 0},
      {"policy.endHour", 23},
      {"policy.endMin", 59},
      {"policy.deploymentDays",
       {"SUNDAY", "MONDAY", "TUESDAY", "WEDNESDAY", "THURSDAY", "FRIDAY", "SATURDAY"}},
      {"packages.name", name},
      {"command.action", "INSTALL"},
      {"packages.installable.fileset", foundation::json::array({url})}};
  return {{"id", id},
          {"workType", "CONFIGURATION_COMMAND"},
          {"createdTime", 1765800000000},
          {"userType", "ADMIN"},
          {"commandTarget", {{"commandProps", props}}}};
}


inline const char* const kLogFiles[] = {"main.log",       "schedule.log", "discovery.log",
                                        "deployment.log", "api.log",      "command.log",
                                        "error.log",      "patch.log",    "cmdb.log"};

using agent::testing::contains;

// Empties the home, making it first where it is missing; true when it is there and empty. The
// folder itself stays: each test process may have its own folder bound over it.
inline bool clear_home(const std::string& home = kHome) {
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  for (const auto& entry : std::filesystem::directory_iterator(home, ec))
    std::filesystem::remove_all(entry.path(), ec);
  return std::filesystem::is_directory(home) && std::filesystem::is_empty(home, ec);
}

// Polls done until it holds or limit has passed; true when it held.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

inline std::string config_text(const std::string& api_url, const std::string& ca_pem,
                               const std::string& refresh_cycle) {
  return "[General]\n"
         "server_url = " +
         api_url +
         "\n"
         "ca_bundle = " +
         ca_pem +
         "\n"
         "agent_version = 1.0.0\n"
         "authorization = Basic ZTJlOmUyZQ==\n"
         "activation_code = E2E\n"
         "secure_auth = Basic ZTJlOnNlY3VyZQ==\n"
         "agent_id = 0\n"
         "probe_address = 127.0.0.1\n"
         "\n"
         "[Configuration]\n"
         "refresh_cycle = " +
         refresh_cycle +
         "\n"
         "discovery_cycle = 60\n"
         "metermonitor_cycle = 5\n"
         "meterdata_cycle = 60\n"
         "patch_cycle = 0\n"
         "repo_cycle = 0\n"
         "allow_direct_download = False\n"
         "connected = 1\n"
         "\n";
}

inline std::string config_text(const FakeServer& server, const std::string& refresh_cycle) {
  return config_text(server.api_url(), server.ca_pem_path(), refresh_cycle);
}

// The agent (or a program that ends up exec'ing it, such as unshare) as a child process whose
// standard output and error go to files in out_dir.
class AgentProcess {
 public:
  explicit AgentProcess(const std::string& out_dir, std::vector<std::string> argv = {kBinary})
      : out_path_(out_dir + "stdout"), err_path_(out_dir + "stderr") {
    pid_ = ::fork();
    if (pid_ == 0) {
      int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~AgentProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // The wait status once the process has ended within the limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = kPatience) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      if (!poll()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }
  // True once file contains part (the process still running or not).
  bool wait_for_text(const std::string& file, const std::string& part,
                     std::chrono::milliseconds limit = kPatience) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (contains(read_file(file), part)) return true;
      if (poll()) return contains(read_file(file), part);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool running() { return !poll(); }
  void signal(int sig) { ::kill(pid_, sig); }
  std::string err() const { return read_file(err_path_); }
  pid_t pid() const { return pid_; }

  // Sends SIGTERM and waits for the end: the seconds it took, or nothing past the limit.
  std::optional<double> stop(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto start = std::chrono::steady_clock::now();
    signal(SIGTERM);
    if (!wait_exit(limit)) return std::nullopt;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  bool exited_with(int code) const {
    return status_ && WIFEXITED(*status_) && WEXITSTATUS(*status_) == code;
  }
  std::optional<int> status() const { return status_; }

  // The process's peak resident memory so far (VmHWM), in KiB; 0 once it has gone.
  long peak_rss_kib() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
  }

 private:
  // True when the process has ended.
  bool poll() {
    if (status_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_.has_value();
  }
  std::string out_path_, err_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace agent::testing::e2e
