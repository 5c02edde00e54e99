// One monitoring pass with 500 running processes of which 20 are metered applications.
// Counters: store commits per pass (the database header's change counter, bumped by every
// write transaction; each commit is durable, synchronous=FULL) and the pass time.
//
// The processes are a /proc tree under the system root (500 entries with comm and cmdline),
// so the pass reads what the real walk reads without 500 processes on a shared machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>

#include "foundation/clock.hpp"
#include "foundation/db_helper/db_service.hpp"
#include "foundation/db_helper/db_store.hpp"
#include "metering/metering.hpp"
#include "model/agent.hpp"
#include "support/test_env.hpp"

namespace {

using agent::testing::write_file;

constexpr int kProcesses = 500;
constexpr int kMetered = 20;

// Bytes 24..27 of an SQLite file: the change counter, one more per committed write.
unsigned long change_counter(const std::string& db_path) {
  std::ifstream in(db_path, std::ios::binary);
  unsigned char header[28] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  return (static_cast<unsigned long>(header[24]) << 24) | (header[25] << 16) | (header[26] << 8) |
         header[27];
}

void BM_MeterApplicationsPass(benchmark::State& state) {
  agent::testing::FakeTime time;
  agent::testing::TempHome home;
  auto& context = home.agent();
  context.set_metermonitor("5");
  agent::foundation::db_store::create_db_if_required(context);
  for (int i = 0; i < kProcesses; ++i) {
    const std::string dir = home.root() + "proc/" + std::to_string(1000 + i) + "/";
    const std::string name = i < kMetered ? "app" + std::to_string(i) : "daemon-" + std::to_string(i);
    write_file(dir + "comm", name + "\n");
    write_file(dir + "cmdline", "/usr/bin/" + name + std::string(1, '\0'));
  }
  for (int i = 0; i < kMetered; ++i) agent::foundation::db_service::add_app_meter("app" + std::to_string(i));
  const std::string db_path = home.file("agent.db");
  // The first pass opens the tracks; measured passes advance them.
  agent::metering::meter_applications(context);

  unsigned long commits = 0;
  long passes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    time.advance(agent::foundation::Seconds(300));
    const unsigned long before = change_counter(db_path);
    state.ResumeTiming();
    agent::metering::meter_applications(context);
    state.PauseTiming();
    commits += change_counter(db_path) - before;
    ++passes;
    state.ResumeTiming();
  }
  state.counters["commits_per_pass"] = static_cast<double>(commits) / static_cast<double>(passes);
  state.counters["metered_running"] = kMetered;
  state.counters["processes"] = kProcesses;
}
BENCHMARK(BM_MeterApplicationsPass)->Unit(benchmark::kMillisecond)->Iterations(60);

}  // namespace

BENCHMARK_MAIN();
