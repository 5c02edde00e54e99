// A Debian scan from query output to report body: 4,000 installed packages in the package
// manager's listing format against a 200,000-row packageInfo.csv (40,000 names, five versions
// each, every installed name among them). Timed: picking the installed list out of the result
// map, writing installed.csv, reading it and the latest list back, the missing-patch decision
// and the discovered-patches body as JSON text. The decision alone is timed beside it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "foundation/json_text.hpp"
#include "foundation/files.hpp"
#include "patchService/patch_scan.hpp"
#include "patchService/patch_service.hpp"
#include "support/test_env.hpp"

namespace {

using agent::model::linux_patch;
using namespace agent::patchService;

constexpr int kNames = 40000;
constexpr int kRowsPerName = 5;
constexpr int kInstalled = 4000;

std::string name_of(int i) {
  return fmt::format("libzn-package{:05d}", i);
}

// "name/suite,now version arch [installed]" lines, as the installed listing prints them.
std::string installed_listing() {
  std::string text = "Listing...\n";
  for (int i = 0; i < kInstalled; ++i)
    text += fmt::format("{}/bookworm,now 1:2.{}.0-1 amd64 [installed,automatic]\n",
                        name_of(i * (kNames / kInstalled)), i % 7);
  return text;
}

std::string latest_list() {
  std::string text = "patchId,name,version,distribution,arch\n";
  long long id = 1;
  for (int n = 0; n < kNames; ++n)
    for (int v = 0; v < kRowsPerName; ++v)
      text += fmt::format("{},{},1:2.{}.{}-1,bookworm-security,amd64\n", id++, name_of(n), v + 1,
                          v);
  return text;
}

struct Setup {
  agent::testing::TempHome home;
  QueryResults results;
  Setup() {
    auto& ctx = home.agent();
    ctx.set_osplatform("unix_debian");
    ctx.set_agentid("57");
    ctx.set_agentversion("3.1.0");
    ctx.set_activationcode("act-1");
    ctx.set_probe_address("127.0.0.1");
    results = {{"debian_installed_list", installed_listing()}, {"kernel", "6.1.0-18-amd64\n"}};
    agent::foundation::write_file_atomically(home.file("packageInfo.csv"), latest_list(), 0600);
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void BM_DebianScanOutputToReportBody(benchmark::State& state) {
  auto& s = setup();
  auto& ctx = s.home.agent();
  size_t missing = 0, bytes = 0;
  for (auto _ : state) {
    auto list = select_installed_list(s.results);
    agent::foundation::write_file_atomically(s.home.file("installed.csv"), *list, 0600);
    const auto installed = get_installed(ctx);
    const auto offered = get_package_info(ctx);
    const auto ids = check_version(ctx, installed, offered);
    const std::string body =
        agent::foundation::to_json_text(discovered_patches_body(ctx, ids, std::nullopt, std::nullopt));
    missing = ids.size();
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["missing_ids"] = static_cast<double>(missing);
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DebianScanOutputToReportBody)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DebianMissingDecisionOnly(benchmark::State& state) {
  auto& s = setup();
  auto& ctx = s.home.agent();
  agent::foundation::write_file_atomically(s.home.file("installed.csv"),
                                      *select_installed_list(s.results), 0600);
  const auto installed = get_installed(ctx);
  const auto offered = get_package_info(ctx);
  for (auto _ : state) benchmark::DoNotOptimize(check_version(ctx, installed, offered));
}
BENCHMARK(BM_DebianMissingDecisionOnly)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
