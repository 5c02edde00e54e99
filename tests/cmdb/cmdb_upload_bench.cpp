// Uploading 1,000 stored CMDB records of 200 KB each (200 MB in agent.db) over loopback HTTPS.
// Counters: peak resident memory above the level before the upload (VmHWM, reset first), for
// the upload (records read and sent one at a time) and, as the baseline it replaces, for
// reading every record at once.
//
// The fake server keeps every request it receives, so it runs in a child process: its memory
// is not counted.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <filesystem>
#include <string>

#include "cmdb/cmdb.hpp"
#include "foundation/db_helper/db_service.hpp"
#include "foundation/db_helper/db_store.hpp"
#include "foundation/rest_client.hpp"
#include "model/agent.hpp"
#include "support/fake_server.hpp"
#include "support/test_env.hpp"

namespace {

using agent::foundation::json;

constexpr int kRecords = 1000;
constexpr size_t kRecordBytes = 200 * 1024;

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// A record of about kRecordBytes: a configuration item with many small child items.
std::string record_text(int n) {
  // Each item is about 110 bytes of JSON text.
  json items = json::array();
  for (size_t i = 0; i < kRecordBytes / 110; ++i)
    items.push_back({{"name", "item-" + std::to_string(i)},
                     {"value", std::string(80, static_cast<char>('a' + i % 26))}});
  return agent::foundation::to_json_text(json{{"ci", "host-" + std::to_string(n)}, {"items", items}});
}

struct ServerProcess {
  explicit ServerProcess(const std::string& pem_dir) {
    std::filesystem::create_directories(pem_dir);
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      agent::testing::FakeServer::Options options;
      options.pem_dir = pem_dir;
      agent::testing::FakeServer server(options);
      server.grant_token();
      server.on("POST", "/api/agent/discovery/data",
                [&server](const agent::testing::Request&) {
                  server.clear_requests();
                  return agent::testing::Reply::json(200, {{"status", "ok"}});
                });
      const int port = server.port();
      if (::write(fds[1], &port, sizeof port) != sizeof port) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    if (::read(fds[0], &port, sizeof port) != sizeof port) throw std::runtime_error("no server");
    ::close(fds[0]);
  }
  ~ServerProcess() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  pid_t pid = -1;
  int port = 0;
};

void fill_store(agent::model::Agent& context, const std::string& db_path) {
  agent::foundation::db_store::create_db_if_required(context);
  auto connection = agent::foundation::db_store::Connection::open(db_path);
  connection.exec("BEGIN");
  auto insert = connection.prepare("INSERT INTO cmdbdata (data, timeStamp) VALUES (?, ?)");
  for (int i = 0; i < kRecords; ++i) {
    insert.bind_blob(1, record_text(i)).bind_int(2, 1000 + i).run();
    insert.reset();
  }
  connection.exec("COMMIT");
}

void BM_UploadStoredRecords(benchmark::State& state) {
  agent::testing::TempHome home;
  ServerProcess server(home.path() + "pem/");
  auto& context = home.agent();
  context.set_serverurl("https://127.0.0.1:" + std::to_string(server.port) + "/api");
  context.set_ca_bundle(home.path() + "pem/ca.pem");
  context.set_authorization("Basic c2VjcmV0");
  context.set_agentid("57");
  for (auto _ : state) {
    state.PauseTiming();
    fill_store(context, home.file("agent.db"));
    reset_peak();
    const long before = status_kib("VmRSS:");
    state.ResumeTiming();
    agent::cmdb::send_data_from_db(context);
    state.PauseTiming();
    state.counters["peak_above_start_MiB"] = (status_kib("VmHWM:") - before) / 1024.0;
    state.counters["records_left"] =
        static_cast<double>(agent::foundation::db_service::get_cmdb_data_ids()->size());
    state.ResumeTiming();
  }
  state.counters["records"] = kRecords;
}
BENCHMARK(BM_UploadStoredRecords)->Unit(benchmark::kSecond)->Iterations(1);

void BM_ReadAllRecordsAtOnce(benchmark::State& state) {
  agent::testing::TempHome home;
  fill_store(home.agent(), home.file("agent.db"));
  for (auto _ : state) {
    reset_peak();
    const long before = status_kib("VmRSS:");
    auto rows = agent::foundation::db_service::get_cmdb_data();
    benchmark::DoNotOptimize(rows);
    state.counters["peak_above_start_MiB"] = (status_kib("VmHWM:") - before) / 1024.0;
  }
}
BENCHMARK(BM_ReadAllRecordsAtOnce)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
