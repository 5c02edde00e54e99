// Version comparison per call, and the missing-patch decision at a realistic size: 4,000
// installed packages against a 200,000-row packageInfo.csv (40,000 names, five versions each),
// beside a scan of the whole list for every installed package as the baseline.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <malloc.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/loggers.hpp"
#include "foundation/versions/deb_version.hpp"
#include "patchService/patch_service.hpp"
#include "foundation/versions/rpm_version.hpp"
#include "support/test_env.hpp"

namespace {

using agent::model::linux_patch;
using namespace agent::patchService;
using namespace agent::foundation::versions;
namespace loggers = agent::foundation::loggers;

// Forty thousand names with five rows each gives the 200,000 rows of packageInfo.csv.
constexpr int kNames = 40000;
constexpr int kRowsPerName = 5;
// Forty thousand names divided by 4,000 installed packages puts one installed package at every
// tenth name (0, 10, 20, …).
constexpr int kInstalled = 4000;

const std::vector<std::pair<std::string, std::string>>& rpm_pairs() {
  // The list is built once, on the first call, and shared by every iteration. It mixes an
  // identical pair with tilde, caret and release-only differences, so the comparer meets more than
  // one kind of input.
  static const std::vector<std::pair<std::string, std::string>> pairs = {
      {"1.2.3-4.el8", "1.2.3-10.el8"},
      {"3.0.7~rc1-1.el9", "3.0.7-1.el9"},
      {"5.14.0-70.22.1.el9_0", "5.14.0-70.13.1.el9_0"},
      {"2.28-225.el8_8.6", "2.28-225.el8_8.6"},
      {"1.1.1k-7.el8_6", "1.1.1k-9.el8_7"},
      {"4.18.0-477.10.1.el8_8", "4.18.0-477.13.1.el8_8"},
      {"9.11.4-26.P2.el7", "9.11.4-26.P2.el7_9.13"},
      {"0.9.8^20230101git1a2b3c", "0.9.8"},
  };
  return pairs;
}

const std::vector<std::pair<std::string, std::string>>& deb_pairs() {
  // The Debian pairs add epochs (1:, 2:), tilde pre-releases and plus-suffixed revisions, with one
  // identical pair.
  static const std::vector<std::pair<std::string, std::string>> pairs = {
      {"1:1.2.11.dfsg-2ubuntu9.2", "1:1.2.11.dfsg-2ubuntu9"},
      {"2.35-0ubuntu3.1", "2.35-0ubuntu3.4"},
      {"5.15.0-91.101", "5.15.0-88.98"},
      {"3.0.2-0ubuntu1.10", "3.0.2-0ubuntu1.10"},
      {"1.0~rc1-1", "1.0-1"},
      {"2:8.2.3995-1ubuntu2.15", "2:8.2.3995-1ubuntu2.13"},
      {"252.5-2ubuntu3", "249.11-0ubuntu3.12"},
      {"0.9.8+dfsg1-2+deb12u1", "0.9.8+dfsg1-2"},
  };
  return pairs;
}

void BM_RpmCompareVersions(benchmark::State& state) {
  const auto& pairs = rpm_pairs();
  size_t i = 0;
  for (auto _ : state) {
    // The index wraps with a modulo, so the eight pairs are taken in turn; DoNotOptimize keeps the
    // comparison from being dropped as unused.
    const auto& [a, b] = pairs[i++ % pairs.size()];
    benchmark::DoNotOptimize(compare_versions(a, b));
  }
}
BENCHMARK(BM_RpmCompareVersions);

void BM_DebCompareVersions(benchmark::State& state) {
  const auto& pairs = deb_pairs();
  size_t i = 0;
  for (auto _ : state) {
    // This cycles the Debian pairs the same way, through the Debian comparer.
    const auto& [a, b] = pairs[i++ % pairs.size()];
    benchmark::DoNotOptimize(compare_deb_versions(a, b));
  }
}
BENCHMARK(BM_DebCompareVersions);

// One agent home holding the list; the installed packages sit at every tenth name, each a
// little behind some of the offered rows.
struct Fixture {
  Fixture() {
    home.agent().set_osplatform("unix_ubuntu");
    std::string csv = "patchId,name,version,distribution,arch\n";
    // About 60 bytes per row is reserved up front, so the 200,000 appends do not keep regrowing
    // the string.
    csv.reserve(static_cast<size_t>(kNames) * kRowsPerName * 60);
    int id = 1;
    // For example, with n = 10 and r = 0..4 the rows read 1:2.3.0-0ubuntu1.0, 1:2.3.1-0ubuntu2.1,
    // 1:2.3.2-0ubuntu3.2, 1:2.3.3-0ubuntu1.3 and 1:2.3.4-0ubuntu2.4. Against the installed
    // 1:2.3.2-0ubuntu2.1, the last three are newer. Ids run from 1 to 200,000.
    for (int n = 0; n < kNames; ++n)
      for (int r = 0; r < kRowsPerName; ++r)
        csv += fmt::format("{},lib{:05d}-common,1:2.{}.{}-0ubuntu{}.{},jammy-updates,amd64\n", id++,
                           n, n % 7, r, 1 + r % 3, r);
    agent::testing::write_file(home.file("packageInfo.csv"), csv);
    for (int k = 0; k < kInstalled; ++k) {
      // With k = 3, n is 30, so the package is lib00030-common at 1:2.2.2-0ubuntu2.1.
      int n = k * (kNames / kInstalled);
      installed.emplace_back(std::nullopt, fmt::format("lib{:05d}-common", n),
                             fmt::format("1:2.{}.2-0ubuntu2.1", n % 7), "jammy", "amd64");
    }
    // The rows are read once here, so the check-only benchmarks time the decision and not the CSV
    // read.
    rows = get_package_info(home.agent());
  }
  agent::testing::TempHome home;
  std::vector<linux_patch> installed;
  std::vector<linux_patch> rows;
};

Fixture& fixture() {
  // The fixture is never deleted. It is built on the first use and shared by every benchmark
  // below, so the 200,000-row file is written only once.
  static auto* f = new Fixture();
  return *f;
}

double heap_in_use_mib() {
  // This is glibc heap use: bytes handed out from the arenas plus bytes in mmap'd blocks, in MiB.
  struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

void BM_ReadPackageInfo(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(get_package_info(f.home.agent()));
  // Both counters are set outside the timed loop. held_MiB is the heap growth while one read
  // result is still alive in held.
  state.counters["rows"] = static_cast<double>(f.rows.size());
  // What the list holds on to once read.
  const double before = heap_in_use_mib();
  auto held = get_package_info(f.home.agent());
  state.counters["held_MiB"] = heap_in_use_mib() - before;
}
BENCHMARK(BM_ReadPackageInfo)->Unit(benchmark::kMillisecond);

void BM_CheckVersion(benchmark::State& state) {
  auto& f = fixture();
  // The copies into optionals happen before the loop, so copying 200,000 rows is not timed.
  std::optional<std::vector<linux_patch>> installed = f.installed, rows = f.rows;
  size_t missing = 0;
  // The count kept is the one from the last iteration.
  for (auto _ : state) missing = check_version(f.home.agent(), installed, rows).size();
  state.counters["missing"] = static_cast<double>(missing);
}
BENCHMARK(BM_CheckVersion)->Unit(benchmark::kMillisecond);

// The same decision with the log files closed: what the log lines cost.
void BM_CheckVersionWithoutLogFiles(benchmark::State& state) {
  auto& f = fixture();
  std::optional<std::vector<linux_patch>> installed = f.installed, rows = f.rows;
  // The loggers are shut down only around the loop and set up again afterwards, so the benchmarks
  // that follow still log.
  loggers::shutdown_loggers();
  for (auto _ : state) benchmark::DoNotOptimize(check_version(f.home.agent(), installed, rows));
  loggers::setuploggers(f.home.agent());
}
BENCHMARK(BM_CheckVersionWithoutLogFiles)->Unit(benchmark::kMillisecond);

// The goal figure: read packageInfo.csv and decide.
void BM_ReadAndCheckVersion(benchmark::State& state) {
  auto& f = fixture();
  std::optional<std::vector<linux_patch>> installed = f.installed;
  for (auto _ : state) {
    // Reading inside the loop charges the CSV parse to every iteration.
    std::optional<std::vector<linux_patch>> rows = get_package_info(f.home.agent());
    benchmark::DoNotOptimize(check_version(f.home.agent(), installed, rows));
  }
}
BENCHMARK(BM_ReadAndCheckVersion)->Unit(benchmark::kMillisecond);

// Baseline: the walk without the index, scanning every row for every installed package.
std::vector<std::int64_t> naive_matches(agent::model::Agent& ctx,
                                        const std::vector<linux_patch>& installed,
                                        const std::vector<linux_patch>& rows) {
  std::vector<std::int64_t> ids;
  for (const auto& package : installed) {
    for (const auto& row : rows) {
      if (row.name() != package.name()) continue;
      // This logs on every name match, so the baseline also pays for its log lines.
      loggers::patch().info("Pkg Name:{} Installed Version :{} Availble Version {}",
                            *package.name(), *package.version(), *row.version());
      // A positive result means the offered row is newer than the installed one. Both versions are
      // dereferenced as given.
      if (*version_compare(ctx, row.version(), package.version()) > 0) {
        // The patch id text is parsed as a 64-bit integer.
        ids.push_back(std::stoll(std::string(*row.patchid())));
        loggers::patch().info("missing package : {} installed version {} update version {}.",
                              *package.name(), *package.version(), *row.version());
      }
    }
  }
  return ids;
}

void BM_NaiveScanBaseline(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(naive_matches(f.home.agent(), f.installed, f.rows));
}
// Each run compares 4,000 × 200,000 = 800 million names, so it is limited to two iterations.
BENCHMARK(BM_NaiveScanBaseline)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
