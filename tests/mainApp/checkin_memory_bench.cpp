// Memory over many check-ins: the push channel's thread, nudged by a publisher after every
// answer, runs the agent's refresh job (with the re-read of config.ini every tenth time, as
// the periodic pair does), the stored-command executor after each and the deployment cycle
// after every second, against a server in a child process. Its answers carry an
// UPDATE_CONFIG every tenth check-in and an EXECUTE_COMMAND every tenth. Prints the RSS and
// the heap in use every 500 check-ins, the RSS slope per 1,000 check-ins past the warm-up,
// threads and descriptors, and the log bytes each kind of check-in writes.
//
//   checkin_memory_bench [CHECKINS [LOG_COPY]]   (default 10000; LOG_COPY: a folder the logs
//                                               are copied into at the end)
#include <dirent.h>
#include <fmt/format.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "agent_service/jobs/jobs.hpp"
#include "agent_service/wiring.hpp"
#include "foundation/config.hpp"
#include "foundation/db_helper/db_store.hpp"
#include "foundation/job_catalogue.hpp"
#include "foundation/rest_client.hpp"
#include "foundation/scheduler.hpp"
#include "mq/zmq.hpp"
#include "support/fake_server.hpp"
#include "support/test_env.hpp"

namespace {

using agent::foundation::json;
using agent::testing::FakeServer;
using agent::testing::Reply;

// Forks a child that runs serve, a fake server that answers refresh check-ins and pushes one
// REFRESH message per answer, and drives the agent's real jobs in the parent through the push
// channel's callback. The child reports its HTTPS port, publisher port and CA file through a pipe.
// The parent writes a config.ini pointing at them, looks up four jobs in the wiring's catalogue
// and starts start_zmq with the checkin lambda. Server and agent count check-ins separately and
// map each count through kind_of, so they agree on a kind as long as each check-in posts exactly
// one refresh. The main thread waits until done reaches total, prints slopes and per-kind log
// bytes, then ends the child with SIGTERM.
enum Kind { kPlain, kUpdateConfig, kExecute };

// Both sides pass a count that starts at 1: 3, 13, 23… give UPDATE_CONFIG and 7, 17, 27… give
// EXECUTE_COMMAND. Every other count is plain, so each block of ten holds eight plain check-ins.
Kind kind_of(long long checkin) {
  if (checkin % 10 == 3) return kUpdateConfig;
  if (checkin % 10 == 7) return kExecute;
  return kPlain;
}

// Nudges the agent once per answered check-in, a moment after the answer, until `total`.
struct Nudger {
  // Guards due: the refresh handler's thread writes it and the publisher thread reads it.
  std::mutex mutex;
  std::condition_variable wake;
  long long due = 1;  // nudges asked for so far
};

// Runs only in the forked child and never returns. It sets up the server, starts the publisher
// thread, registers the routes and reports its ports through the pipe end ready, then sleeps until
// the parent's SIGTERM ends it.
[[noreturn]] void serve(const std::string& pem_dir, int ready, long long total) {
  FakeServer::Options options;
  options.pem_dir = pem_dir;
  FakeServer server(options);
  server.grant_token();
  auto& publisher = server.publisher(0);
  Nudger nudger;
  std::thread([&publisher, &nudger, total] {
    // The topic goes through the same Enczntvstr(get_topic(57)) call that main passes to start_zmq
    // as its subscription, so the pushes match what the agent subscribes to.
    const std::string topic = agent::mq::Enczntvstr(agent::mq::get_topic(57));
    const std::string body = agent::mq::Enczntvstr(R"({"id": 57, "command": "REFRESH"})");
    // Spins until the agent's subscriber is connected, so the first nudge is not published before
    // anyone can receive it.
    while (!publisher.wait_for_subscriber(topic)) {
    }
    // A nudge lost on the way is sent again when no check-in follows within a second.
    long long sent = 0;
    for (;;) {
      std::unique_lock lock(nudger.mutex);
      // wait_for returns true when a new answer raised due within the second, and sent catches up
      // to it. On a timeout sent stays where it was, and the same nudge is published again below.
      if (nudger.wake.wait_for(lock, std::chrono::seconds(1), [&] { return nudger.due > sent; }))
        sent = nudger.due;
      // After the answer to check-in number total, due is total + 1, so the thread stops
      // publishing and only keeps waiting; with the default 10000 that happens after the 10000th
      // answer.
      const bool finished = nudger.due > total;
      lock.unlock();
      if (finished) continue;
      // The handler wakes this thread before it returns its reply, so the short wait lets the
      // answer leave before the next nudge arrives.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      publisher.publish(topic, body);
    }
  }).detach();
  std::atomic<long long> checkins{0};
  server.on("POST", "/api/agent/refresh", [&checkins, &nudger](const agent::testing::Request&) {
    // n counts refresh posts from 1; setting due to n + 1 tells the publisher thread that one more
    // nudge is owed.
    const long long n = ++checkins;
    {
      std::lock_guard lock(nudger.mutex);
      nudger.due = n + 1;
    }
    nudger.wake.notify_one();
    json commands = json::array();
    // Ids grow with n, so each command the agent stores is new: check-in 13 carries command 1013.
    const long long id = 1000 + n;
    switch (kind_of(n)) {
      case kUpdateConfig:
        // refreshCycle alternates with n / 10: check-in 3 sends 15 (the value config.ini starts
        // with), 13 sends 16, 23 sends 15 again. Every second update therefore changes the stored
        // cycle.
        commands.push_back({{"id", id},
                            {"workType", "UPDATE_CONFIG"},
                            {"createdTime", 1765951200000LL + n},
                            {"commandTarget",
                             {{"refreshCycle", 15 + (n / 10) % 2},
                              {"discoveryCycle", 1440},
                              {"meterCycle", 5},
                              {"meterDataCycle", 60},
                              {"patchCycle", 0}}}});
        break;
      case kExecute:
        commands.push_back(
            {{"id", id},
             {"workType", "EXECUTE_COMMAND"},
             {"createdTime", 1765951200000LL + n},
             {"commandTarget",
              {{"systemActionDetails",
                {{"name", "uptime check"}, {"ssh", json::array({{{"query", "echo ok"}}})}}}}}});
        break;
      case kPlain:
        break;
    }
    return Reply::json(200, {{"agentId", 57},
                             {"skipServiceDiscovery", true},
                             {"commandList", commands}});
  });
  server.set_default([](const agent::testing::Request& request) {
    // Version lookups get an empty object and every command acknowledgement or result gets ok with
    // status 200; any other unregistered path gets a 404.
    if (request.path.rfind("/api/agentbuild/version/", 0) == 0) return Reply::json(200, json::object());
    if (request.path.rfind("/api/agent/command/", 0) == 0) return Reply::json(200, {{"status", "ok"}});
    return Reply::json(404, {{"error", "no route"}});
  });
  // Three space-separated fields, which the parent reads back in this order.
  const std::string hello =
      fmt::format("{} {} {}\n", server.port(), publisher.port(), server.ca_pem_path());
  // If the write fails the child exits at once; the parent then reads end of file with nothing in
  // it, keeps port 0 and stops.
  if (write(ready, hello.data(), hello.size()) < 0) _exit(1);
  // Closing the only remaining write end gives the parent's read loop its end of file.
  close(ready);
  for (;;) pause();
}

// Reads /proc/self/status word by word and returns the number after field; for VmRSS: that number
// is in kB. Returns 0 when the field is absent.
long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key)
    if (key == field && status >> value) return value;
  return 0;
}

// What the program holds of the heap: RSS growing while this stays flat is memory malloc keeps,
// not memory the program keeps.
long long heap_in_use_kb() {
  // uordblks counts bytes handed out from malloc's arenas and hblkhd the bytes in its separately
  // mapped blocks; their sum divided by 1024 is the live heap in kB.
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long long>((info.uordblks + info.hblkhd) / 1024);
}

// The count of /proc/self/task is the number of threads, and the count of /proc/self/fd is the
// number of open descriptors, including the one opendir holds while it reads.
int count_entries(const char* folder) {
  // Stays -2 when the folder cannot be opened.
  int n = -2;  // "." and ".."
  if (DIR* dir = opendir(folder)) {
    while (readdir(dir)) ++n;
    closedir(dir);
  }
  return n;
}

// Sums the sizes of the regular files directly inside folder, without descending into subfolders.
// folder must end in '/', because entry names are appended to it as they are.
long long folder_bytes(const std::string& folder) {
  long long total = 0;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      struct stat st{};
      if (stat((folder + entry->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        total += st.st_size;
    }
    closedir(dir);
  }
  return total;
}

// The server URL, agent id 57 and CA bundle point the agent at the child's server. The
// Configuration cycles equal what the UPDATE_CONFIG targets send, except for the alternating
// refreshCycle.
void write_config(const std::string& path, const std::string& url, const std::string& ca) {
  std::ofstream(path) << "[General]\n"
                      << "server_url = " << url << "\n"
                      << "agent_version = 1.0.0\n"
                      << "authorization = Basic c2VjcmV0\n"
                      << "activation_code = ACT-1\n"
                      << "secure_auth = Basic c2VjdXJl\n"
                      << "agent_id = 57\n"
                      << "ca_bundle = " << ca << "\n"
                      << "probe_address = 127.0.0.1\n"
                      << "\n[Configuration]\n"
                      << "refresh_cycle = 15\n"
                      << "discovery_cycle = 1440\n"
                      << "metermonitor_cycle = 5\n"
                      << "meterdata_cycle = 60\n"
                      << "patch_cycle = 0\n"
                      << "repo_cycle = 0\n"
                      << "allow_direct_download = False\n"
                      << "connected = 1\n";
  chmod(path.c_str(), 0600);
}

// Least-squares slope of y over x.
double slope(const std::vector<double>& x, const std::vector<double>& y) {
  double mx = 0, my = 0;
  for (size_t i = 0; i < x.size(); ++i) mx += x[i], my += y[i];
  mx /= static_cast<double>(x.size());
  my /= static_cast<double>(y.size());
  double num = 0, den = 0;
  for (size_t i = 0; i < x.size(); ++i) num += (x[i] - mx) * (y[i] - my), den += (x[i] - mx) * (x[i] - mx);
  // den is 0 when all x are equal, as with a single sample, and the slope is then 0. Example: x
  // {3000, 4000} and y {100000, 100016} give 0.016 kB per check-in, which the caller prints as
  // +16.0 per 1,000.
  return den > 0 ? num / den : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A count below 1,000, or an argument atoll cannot read (it gives 0), becomes 1,000, so "500"
  // runs 1,000 check-ins.
  const long long total = argc > 1 ? std::max(1000LL, std::atoll(argv[1])) : 10000;
  agent::testing::TempDir pem_dir;

  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return 1;
  // serve never returns and the child ends by signal, so only the parent's pem_dir ever removes
  // the folder.
  const pid_t server_pid = fork();
  if (server_pid < 0) return 1;
  if (server_pid == 0) {
    close(pipe_fds[0]);
    serve(pem_dir.path(), pipe_fds[1], total);
  }
  // The parent must drop its own write end, or the read below would never see end of file.
  close(pipe_fds[1]);
  std::string hello;
  char buffer[512];
  for (ssize_t got; (got = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    hello.append(buffer, static_cast<size_t>(got));
  close(pipe_fds[0]);
  int port = 0, zmq_port = 0;
  std::string ca;
  std::istringstream(hello) >> port >> zmq_port >> ca;
  // port stays 0 when the child closed the pipe without writing.
  if (port == 0) {
    std::cerr << "checkin_memory_bench: the server did not start\n";
    return 1;
  }

  {
    agent::testing::TempHome home;
    auto& ctx = home.agent();
    write_config(home.file("config.ini"), fmt::format("https://127.0.0.1:{}/api", port), ca);
    agent::foundation::setup_context_from_config(ctx);
    ctx.set_osplatform("unix_debian");
    ctx.set_arch("x86_64");
    ctx.set_uuid("UUID-1");
    agent::foundation::db_store::create_db_if_required(ctx);

    agent::agent_service::AgentWiring wiring;
    const auto* setup = agent::foundation::find_job(wiring.jobs, "setup_context");
    const auto* refresh = agent::foundation::find_job(wiring.jobs, "refresh_cycle");
    const auto* executor = agent::foundation::find_job(wiring.jobs, "command_executor");
    const auto* deployment = agent::foundation::find_job(wiring.jobs, "deployment_cycle");
    // find_job gives null for a tag the catalogue lacks; any missing job ends the run with status
    // 1.
    if (!setup || !refresh || !executor || !deployment) return 1;
    const std::string logs = home.path() + "logs/";

    // Indexed by Kind: the bytes the log folder grew during check-ins of each kind, and how many
    // such check-ins there were.
    long long log_bytes[3] = {0, 0, 0}, kind_count[3] = {0, 0, 0};
    // at, rss and heap hold the samples taken past check-in 2,000; warm_at and warm_rss hold the
    // ones up to it.
    std::vector<double> at, rss, heap, warm_at, warm_rss;
    // done is the last finished check-in, read by both the callback and the main thread.
    std::atomic<long long> done{0};
    std::mutex finished_mutex;
    std::condition_variable finished;
    fmt::print("check-ins  RSS (MiB)  heap in use (kB)  threads  fds\n");
    fmt::print("{:9}  {:9.2f}  {:16}  {:7}  {:3}\n", 0, status_kib("VmRSS:") / 1024.0,
               heap_in_use_kb(), count_entries("/proc/self/task"), count_entries("/proc/self/fd"));
    std::fflush(stdout);
    const auto t0 = std::chrono::steady_clock::now();
    // Runs on the channel's thread, under the job lock, for every pushed refresh.
    auto checkin = [&](agent::model::Agent& c) {
      // Nudges that arrive after the last check-in make n equal to total + 1 and return at once.
      const long long n = done + 1;
      if (n > total) return;
      // Growth is measured around all jobs of this check-in, so lines that setup or deployment
      // write are counted under this check-in's kind.
      const long long before = folder_bytes(logs);
      // Check-in 1 takes this branch, so the context is re-read before the first refresh.
      if (n % 10 == 1) setup->run(c);
      refresh->run(c);
      executor->run(c);
      if (n % 2 == 0) deployment->run(c);
      const Kind kind = kind_of(n);
      log_bytes[kind] += folder_bytes(logs) - before;
      ++kind_count[kind];
      if (n % 500 == 0) {
        const long kib = status_kib("VmRSS:");
        fmt::print("{:9}  {:9.2f}  {:16}  {:7}  {:3}\n", n, kib / 1024.0, heap_in_use_kb(),
                   count_entries("/proc/self/task"), count_entries("/proc/self/fd"));
        std::fflush(stdout);
        // The first 2,000 are the warm-up: caches, the store's pages, the TLS session.
        auto& xs = n > 2000 ? at : warm_at;
        // Check-in 2,000 still counts as warm-up, so warm_at gets 500, 1,000, 1,500 and 2,000, and
        // the main series starts at 2,500.
        auto& ys = n > 2000 ? rss : warm_rss;
        xs.push_back(static_cast<double>(n));
        ys.push_back(static_cast<double>(kib));
        // heap is filled only past the warm-up, which keeps it the same length as at for slope.
        if (n > 2000) heap.push_back(static_cast<double>(heap_in_use_kb()));
      }
      // done is set last, so the main thread sees total only after the final sample is stored.
      done = n;
      if (n == total) finished.notify_one();
    };
    {
      // Leaving this block destroys the jthread, which requests stop through the token start_zmq
      // receives and joins once start_zmq returns; the results below are printed after that join.
      std::jthread channel([&](std::stop_token stop) {
        agent::mq::start_zmq(ctx, "127.0.0.1", std::to_string(zmq_port),
                             agent::mq::Enczntvstr(agent::mq::get_topic(57)), stop, checkin,
                             std::chrono::milliseconds(0));
      });
      // done is written without this mutex, so a notify can come before the wait starts; the
      // one-second timeout re-checks done and bounds that delay.
      std::unique_lock lock(finished_mutex);
      while (done < total) finished.wait_for(lock, std::chrono::seconds(1));
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    fmt::print("{} check-ins in {:.0f} s\n", total, seconds);
    // A slope needs two samples: a total of 1,000 gives only the warm-up samples 500 and 1,000 and
    // no slope past 2,000.
    if (warm_at.size() >= 2)
      fmt::print("RSS slope over check-ins 500 to 2,000 (warm-up): {:+.1f} kB per 1,000\n",
                 slope(warm_at, warm_rss) * 1000);
    if (at.size() >= 2)
      fmt::print(
          "RSS slope past 2,000: {:+.1f} kB per 1,000 check-ins (goal < 16): {}; heap in use "
          "{:+.1f} kB per 1,000\n",
          slope(at, rss) * 1000, slope(at, rss) * 1000 < 16 ? "met" : "NOT met",
          slope(at, heap) * 1000);
    const char* names[3] = {"plain", "UPDATE_CONFIG", "EXECUTE_COMMAND"};
    for (int k = 0; k < 3; ++k)
      if (kind_count[k])
        fmt::print("log bytes per {} check-in: {:.0f}\n", names[k],
                   static_cast<double>(log_bytes[k]) / static_cast<double>(kind_count[k]));
    agent::foundation::job_scheduler().clear_all();
    agent::agent_service::jobs::finish_deployment_cycle();
    if (argc > 2) std::filesystem::copy(logs, argv[2], std::filesystem::copy_options::recursive);
  }
  // The child sleeps in pause until this signal arrives; waitpid then reaps it.
  kill(server_pid, SIGTERM);
  waitpid(server_pid, nullptr, 0);
  return 0;
}
