// Cost of the deployment cycle's store work: the read of all three queues (every ten seconds,
// usually empty) and one update_deployment.
#include <benchmark/benchmark.h>

#include <memory>

#include "foundation/db_helper/db_service.hpp"
#include "foundation/db_helper/db_store.hpp"
#include "foundation/db_helper/row_codec.hpp"
#include "support/test_env.hpp"

namespace agent {
namespace {

namespace db_service = foundation::db_service;
namespace db_store = foundation::db_store;
using foundation::json;
using model::Deployment;
using model::DeploymentKind;

// A home whose queues each hold `rows` rows, filled in one transaction.
std::unique_ptr<testing::TempHome> filled_home(long long rows) {
  // The home lives on the heap behind a unique_ptr, so TempHome is never copied or moved on
  // return, and its files last until the benchmark ends.
  auto home = std::make_unique<testing::TempHome>();
  db_store::create_db_if_required(home->agent());
  // The same prepared insert is reused for every row of a table; reset() clears the previous step
  // before the next row is bound.
  db_store::session_scope([&](db_store::Session& session) {
    for (auto kind :
         {DeploymentKind::PATCH, DeploymentKind::PACKAGE, DeploymentKind::ASSET_CONFIG}) {
      const auto& table = model::deployment_table(kind);
      auto insert = session.prepare(db_store::insert_sql(table));
      for (long long id = 1; id <= rows; ++id) {
        Deployment row;
        row.kind = kind;
        row.command_id = id;
        // All three name fields get the same string, so the row fits whichever of the three table
        // kinds is being filled.
        row.patch_name = row.package_name = row.name = "name-" + std::to_string(id);
        row.policy_id = 3;
        row.policy_name = "Nightly";
        row.initiate_policy = model::DeployPolicy::ON_NEXT_CYCLE;
        row.reboot_policy = model::RebootPolicy::DO_NOTHING;
        row.deploymentAction = model::DeployAction::INSTALL;
        row.deploymentDays = json::array({"MONDAY", "TUESDAY"});
        row.timeFrameSet = nullptr;
        row.installable_fileset = json::array({{{"name", "a.rpm"}, {"url", "https://x/a.rpm"}}});
        row.retry_count = 2;
        row.timeout = 30;
        insert.reset();
        db_store::bind_insert(insert, table, row);
        insert.run();
      }
    }
  });
  return home;
}

// One iteration is one cycle's reads, a get_pending_deployments call per queue kind. Arg(0) is the
// usual empty case, and 1000 a heavily loaded store.
void BM_DeploymentCycleRead(benchmark::State& state) {
  auto home = filled_home(state.range(0));
  for (auto _ : state) {
    for (const char* kind : {"patch", "package", "assetConfig"}) {
      auto rows = db_service::get_pending_deployments(kind);
      // DoNotOptimize keeps the returned rows from being discarded, which would let the read go
      // unmeasured.
      benchmark::DoNotOptimize(rows);
    }
  }
  state.SetLabel(std::to_string(state.range(0)) + " rows per queue, 3 queues");
}
BENCHMARK(BM_DeploymentCycleRead)->Arg(0)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Rewrites the same patch row on each iteration. attempt rises every time, so each update stores a
// value that differs from the one already there.
void BM_UpdateDeployment(benchmark::State& state) {
  auto home = filled_home(10);
  auto rows = db_service::get_pending_deployments("patch");
  Deployment row = rows->front();
  long long attempt = 0;
  for (auto _ : state) {
    row.attempt = ++attempt;
    row.multiple_result = json::array({"Downloaded", "Installed"});
    benchmark::DoNotOptimize(db_service::update_deployment(row.command_id, row, "patch"));
  }
}
BENCHMARK(BM_UpdateDeployment)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace agent

// BENCHMARK_MAIN supplies main, which parses the benchmark flags and runs every registered
// benchmark.
BENCHMARK_MAIN();
