// What a Debian patch scan costs the agent's process: 4,000 installed packages against a
// 200,000-row latest package list (40,000 names, five rows each). Runs the whole scan command
// (query through the shell, reports, the list downloaded over HTTPS from a server in a child
// process, so its memory is not counted here) a few times and prints, per scan, its wall time,
// the peak RSS during it and the RSS after it against the idle RSS before the first. Then
// times the decision alone (installed.csv and packageInfo.csv to missing ids) and checks that
// it gives what the scans reported.
//
//   scan_memory_bench RUN_FOLDER [SCANS]
//
// Writes RUN_FOLDER/listing.txt (the installed listing), RUN_FOLDER/packageInfo.csv and
// RUN_FOLDER/reported_ids.txt (one line of ids per discovered-patches body received), so a
// script can check the ids against another implementation of the version ordering.
#include <fmt/format.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/files.hpp"
#include "foundation/json_text.hpp"
#include "foundation/rest_client.hpp"
#include "patchService/patch_scan.hpp"
#include "patchService/patch_service.hpp"
#include "support/fake_server.hpp"
#include "support/test_env.hpp"

namespace {

using namespace agent::patchService;
using agent::foundation::json;
using agent::testing::FakeServer;
using agent::testing::Reply;

constexpr int kNames = 40000;
constexpr int kRowsPerName = 5;
constexpr int kInstalled = 4000;

// A small deterministic generator, so every run scans the same lists.
struct Lcg {
  std::uint64_t state;
  std::uint32_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33);
  }
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint32_t>(n)); }
};

std::string name_of(int n) {
  return fmt::format("lib{}-pkg{:05d}", "abcdefgh"[n % 8], n);
}

// Versions in the shapes the archives use: epochs, "~" pre-releases, "+" suffixes, Debian
// revisions with distribution tags.
std::string version_of(Lcg& r) {
  std::string v;
  if (r.below(4) == 0) v += fmt::format("{}:", 1 + r.below(3));
  v += fmt::format("{}.{}", r.below(5), r.below(20));
  if (r.below(2)) v += fmt::format(".{}", r.below(12));
  switch (r.below(6)) {
    case 0: v += fmt::format("~rc{}", 1 + r.below(3)); break;
    case 1: v += "+dfsg"; break;
    case 2: v += fmt::format("+git2023{:02d}{:02d}", 1 + r.below(12), 1 + r.below(28)); break;
    default: break;
  }
  switch (r.below(4)) {
    case 0: break;
    case 1: v += fmt::format("-{}", 1 + r.below(4)); break;
    case 2: v += fmt::format("-{}ubuntu{}", r.below(3), r.below(5)); break;
    default: v += fmt::format("-{}+deb12u{}", 1 + r.below(3), r.below(3)); break;
  }
  return v;
}

// An offered version near `base`: the same, a little older or a little newer.
std::string near_version(Lcg& r, const std::string& base, bool may_be_newer) {
  switch (may_be_newer ? r.below(6) : r.below(3)) {
    case 0: return base;
    case 1: return base + "~beta1";
    case 2: return base + "~~";
    case 3: return base + "+b1";
    case 4: return base + ".1";
    default: return "9:" + base;
  }
}

struct Lists {
  std::string listing;
  std::string package_info;
};

// Every tenth name is installed; for about one installed name in ten some offered row is newer.
Lists make_lists() {
  Lcg r{20261217};
  Lists lists;
  lists.listing = "Listing...\n";
  lists.package_info = "patchId,name,version,distribution,arch\n";
  long long id = 100000;
  for (int n = 0; n < kNames; ++n) {
    const std::string name = name_of(n);
    const bool installed = n % (kNames / kInstalled) == 0;
    const std::string base = version_of(r);
    if (installed)
      lists.listing += fmt::format("{}/bookworm,bookworm-security,now {} amd64 [installed]\n",
                                   name, base);
    const bool newer_offered = installed && r.below(10) == 0;
    for (int k = 0; k < kRowsPerName; ++k) {
      const std::string v = installed ? near_version(r, base, newer_offered) : version_of(r);
      lists.package_info +=
          fmt::format("{},{},{},bookworm-security,amd64,extra\n", id++, name, v);
    }
  }
  return lists;
}

struct Memory {
  long rss_kib = 0;
  long peak_kib = 0;
};

Memory memory() {
  std::ifstream status("/proc/self/status");
  Memory m;
  std::string key;
  long value;
  while (status >> key) {
    if (key == "VmRSS:" && status >> value) m.rss_kib = value;
    else if (key == "VmHWM:" && status >> value) m.peak_kib = value;
  }
  return m;
}

// The peak RSS starts again from the present RSS.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

double mib(long kib) {
  return static_cast<double>(kib) / 1024.0;
}

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The server, in a child of its own: it writes the lists, serves them, records the ids of
// every discovered-patches body, and tells the parent its port and CA file on `ready`.
[[noreturn]] void serve(const std::string& run, int ready) {
  const Lists lists = make_lists();
  agent::foundation::write_file_atomically(run + "listing.txt", lists.listing, 0644);
  agent::foundation::write_file_atomically(run + "packageInfo.csv", lists.package_info, 0644);
  const std::string ids_file = run + "reported_ids.txt";
  std::remove(ids_file.c_str());
  FakeServer::Options options;
  options.pem_dir = run;
  FakeServer server(options);
  server.grant_token();
  const Reply ok = Reply::json(200, {{"status", "ok"}});
  server.on("POST", "/api/agent/patchScanStatus/57/IN_PROGRESS", ok);
  server.on("POST", "/api/agent/patchScanStatus/57/SUCCESS", ok);
  server.on("POST", "/api/agent/linux/installedPatches", ok);
  server.on("GET", "/api/agent/linux/download/latestPackageInfo/57",
            Reply::file(lists.package_info, "packageInfo.csv"));
  server.on("POST", "/api/agent/discoveredPatches",
            [ids_file, ok](const agent::testing::Request& request) {
              const json body = request.json_body();
              std::string line;
              for (const auto& id : body.at("linuxMissingPatches"))
                line += (line.empty() ? "" : ",") + std::to_string(id.get<long long>());
              std::ofstream(ids_file, std::ios::app) << line << '\n';
              return ok;
            });
  const std::string hello = fmt::format("{} {}\n", server.port(), server.ca_pem_path());
  if (write(ready, hello.data(), hello.size()) < 0) _exit(1);
  close(ready);
  for (;;) pause();
}

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string joined(const std::vector<std::int64_t>& ids) {
  std::string line;
  for (auto id : ids) line += (line.empty() ? "" : ",") + std::to_string(id);
  return line;
}

// What the scan decides from the two files it leaves behind.
std::vector<std::int64_t> decide(agent::model::Agent& ctx) {
  const auto installed = get_installed(ctx);
  return check_version(ctx, installed, get_package_info(ctx, installed));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: scan_memory_bench RUN_FOLDER [SCANS]\n";
    return 2;
  }
  std::string run = argv[1];
  if (run.back() != '/') run += '/';
  const int scans = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

  // Before any thread starts: the child serves, the parent scans.
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return 1;
  const pid_t server_pid = fork();
  if (server_pid < 0) return 1;
  if (server_pid == 0) {
    close(pipe_fds[0]);
    serve(run, pipe_fds[1]);
  }
  close(pipe_fds[1]);
  std::string hello;
  char buffer[512];
  for (ssize_t got; (got = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    hello.append(buffer, static_cast<size_t>(got));
  close(pipe_fds[0]);
  int port = 0;
  std::string ca;
  std::istringstream(hello) >> port >> ca;
  if (port == 0) {
    std::cerr << "scan_memory_bench: the server did not start\n";
    return 1;
  }

  int status = 1;
  {
    agent::testing::TempHome home;
    auto& ctx = home.agent();
    ctx.set_osplatform("unix_debian");
    ctx.set_agentid("57");
    ctx.set_agentversion("3.1.0");
    ctx.set_activationcode("act-1");
    ctx.set_probe_address("127.0.0.1");
    ctx.set_serverurl(fmt::format("https://127.0.0.1:{}/api", port));
    ctx.set_ca_bundle(ca);
    ctx.set_authorization("Basic c2VjcmV0");
    ctx.set_secure_auth("Basic c2VjdXJl");
    const json command = {
        {"id", 1},
        {"workType", "SCAN_PATCH"},
        {"commandTarget",
         {{"queries",
           json::array({{{"name", "installed"},
                         {"ssh", json::array({{{"class", "debian_installed_list"},
                                               {"query", "cat " + run + "listing.txt"}}})}}})}}}};

    // The connection and the logs set up, as in an agent that has checked in.
    agent::foundation::rest_client::send_patch_scan_status(ctx, "SUCCESS");
    const long idle_kib = memory().rss_kib;
    fmt::print("idle RSS before the first scan      {:7.1f} MiB\n", mib(idle_kib));

    long worst_peak = 0, last_after = 0;
    for (int i = 1; i <= scans; ++i) {
      reset_peak();
      const auto t0 = std::chrono::steady_clock::now();
      scan_patch(ctx, command);
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      const Memory m = memory();
      worst_peak = std::max(worst_peak, m.peak_kib);
      last_after = m.rss_kib;
      fmt::print("scan {}: {:6.0f} ms wall, peak RSS {:6.1f} MiB, RSS after {:6.1f} MiB ({:+.2f})\n",
                 i, ms, mib(m.peak_kib), mib(m.rss_kib), mib(m.rss_kib - idle_kib));
    }

    // The decision alone, on the files the last scan left.
    std::vector<double> wall, cpu;
    std::vector<std::int64_t> ids;
    long decision_peak = 0;
    for (int i = 0; i < 7; ++i) {
      reset_peak();
      const double c0 = thread_cpu_ms();
      const auto t0 = std::chrono::steady_clock::now();
      ids = decide(ctx);
      wall.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      cpu.push_back(thread_cpu_ms() - c0);
      decision_peak = std::max(decision_peak, memory().peak_kib);
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    const Memory after_decisions = memory();

    // Every scan reported the same ids, and the decision gives them too.
    std::vector<std::string> reported;
    for (int wait = 0; wait < 200; ++wait) {
      reported = read_lines(run + "reported_ids.txt");
      if (static_cast<int>(reported.size()) >= scans) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bool same = static_cast<int>(reported.size()) == scans;
    for (const auto& line : reported) same = same && line == joined(ids);

    fmt::print("decision (installed.csv and packageInfo.csv to ids), 7 runs:\n");
    fmt::print("  wall median {:.1f} ms (min {:.1f}, max {:.1f}); CPU median {:.1f} ms\n",
               wall[wall.size() / 2], wall.front(), wall.back(), cpu[cpu.size() / 2]);
    fmt::print("  peak RSS {:.1f} MiB; RSS after {:.1f} MiB ({:+.2f} from idle)\n",
               mib(decision_peak), mib(after_decisions.rss_kib),
               mib(after_decisions.rss_kib - idle_kib));
    fmt::print("missing ids: {} ({} reported bodies, {})\n", ids.size(), reported.size(),
               same ? "all the same as the decision" : "NOT the same as the decision");
    fmt::print("goal: peak <= 32 MiB: {}; back to idle within 1 MiB: {}\n",
               worst_peak <= 32 * 1024 ? "met" : "NOT met",
               last_after - idle_kib <= 1024 ? "met" : "NOT met");
    std::fflush(stdout);
    status = same ? 0 : 1;
  }
  kill(server_pid, SIGTERM);
  waitpid(server_pid, nullptr, 0);
  return status;
}
