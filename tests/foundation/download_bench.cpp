// A 2 GiB download over loopback HTTPS: download_to_file against `curl -o` on the same server.
// The agent's download ends with the file on disk (write-behind, a flush before the rename),
// so the peer is `curl -o` followed by a flush of its file (`sync FILE`): equal work. Counters:
// peak resident memory above idle while the body streams (VmHWM, reset before the download),
// curl's time to the last byte and its flush apart, the throughput of both, and the ratio
// agent time / (curl + flush) time.
//
// The fake server of the tests keeps bodies whole, so the body comes from a streaming server
// on the same library and test CA, run in a child process so that its memory is not counted.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/process.hpp"
#include "foundation/rest_client.hpp"
#include "model/agent.hpp"
#include "support/test_ca.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace rc = agent::foundation::rest_client;
using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 1 << 20;

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct StreamServer {
  StreamServer(const std::string& dir, size_t size) {
    agent::testing::TestCa ca;
    auto pair = ca.issue_server_certificate();
    ca_path = dir + "ca.pem";
    agent::testing::write_pem(ca_path, ca.cert_pem());
    agent::testing::write_pem(dir + "cert.pem", pair.cert_pem);
    agent::testing::write_pem(dir + "key.pem", pair.key_pem, 0600);
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      httplib::SSLServer server((dir + "cert.pem").c_str(), (dir + "key.pem").c_str());
      static std::vector<char> block(kChunk, 'b');
      auto stream = [](size_t size) {
        return [size](const httplib::Request&, httplib::Response& out) {
          out.set_content_provider(size, "application/octet-stream",
                                   [size](size_t offset, size_t, httplib::DataSink& sink) {
                                     return sink.write(block.data(), std::min(kChunk, size - offset));
                                   });
        };
      };
      server.Get("/api/big", stream(size));
      server.Get("/api/small", stream(kChunk));
      int port = server.bind_to_any_port("127.0.0.1");
      (void)!::write(fds[1], &port, sizeof port);
      ::close(fds[1]);
      server.listen_after_bind();
      ::_exit(0);
    }
    ::close(fds[1]);
    if (::read(fds[0], &port, sizeof port) != sizeof port) throw std::runtime_error("no port");
    ::close(fds[0]);
  }
  ~StreamServer() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::string url(const char* name = "big") const {
    return "https://127.0.0.1:" + std::to_string(port) + "/api/" + name;
  }
  pid_t pid = -1;
  int port = 0;
  std::string ca_path;
};

void BM_Download(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0)) << 30;
  agent::testing::TempDir dir;
  StreamServer server(dir.path(), size);
  agent::model::Agent context;
  context.set_serverurl("https://127.0.0.1:" + std::to_string(server.port) + "/api");
  context.set_ca_bundle(server.ca_path);
  context.set_token("Bearer bench");

  double agent_seconds = 0, curl_seconds = 0, idle_kib = 0, peak_kib = 0;
  double curl_last_byte_seconds = 0, curl_flush_seconds = 0;
  for (auto _ : state) {
    // Warm-up: libraries loaded, the handle and the TLS session made.
    if (!rc::download_to_file(context, server.url("small"), dir.path(), "small.bin", true, 1))
      state.SkipWithError("warm-up failed");
    reset_peak();
    idle_kib = static_cast<double>(status_kib("VmHWM:"));
    auto start = Clock::now();
    auto got = rc::download_to_file(context, server.url(), dir.path(), "big.bin", true, 1);
    agent_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    peak_kib = static_cast<double>(status_kib("VmHWM:"));
    if (!got || got->size != size) state.SkipWithError("download failed");
    fs::remove(dir.path() + "big.bin");

    start = Clock::now();
    agent::foundation::ProcessOptions options;
    options.timeout_seconds = 3600;
    auto curl = agent::foundation::run_argv(
        {"curl", "-s", "-o", dir.path() + "curl.bin", "--cacert", server.ca_path, server.url()},
        options);
    const auto last_byte = Clock::now();
    curl_last_byte_seconds = std::chrono::duration<double>(last_byte - start).count();
    if (!curl || curl->status != 0) state.SkipWithError("curl failed");
    auto flush = agent::foundation::run_argv({"sync", dir.path() + "curl.bin"}, options);
    curl_flush_seconds = std::chrono::duration<double>(Clock::now() - last_byte).count();
    if (!flush || flush->status != 0) state.SkipWithError("sync failed");
    curl_seconds = curl_last_byte_seconds + curl_flush_seconds;
    fs::remove(dir.path() + "curl.bin");
    state.SetIterationTime(agent_seconds);
  }
  const double mib = static_cast<double>(size) / (1 << 20);
  state.counters["agent_MiB_per_s"] = mib / agent_seconds;
  state.counters["curl_MiB_per_s"] = mib / curl_seconds;
  state.counters["agent_s"] = agent_seconds;
  state.counters["curl_last_byte_s"] = curl_last_byte_seconds;
  state.counters["curl_flush_s"] = curl_flush_seconds;
  state.counters["time_ratio_agent_to_curl_and_flush"] = agent_seconds / curl_seconds;
  state.counters["time_ratio_agent_to_curl_last_byte"] = agent_seconds / curl_last_byte_seconds;
  state.counters["idle_rss_MiB"] = idle_kib / 1024;
  state.counters["peak_rss_above_idle_MiB"] = (peak_kib - idle_kib) / 1024;
}

BENCHMARK(BM_Download)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
