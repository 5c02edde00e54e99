// Cost of one deployment cycle: with no rows (it runs 8,640 times a day), and with 50 patch
// rows waiting for their window (one cancellation query per row and pass, over the kept TLS
// connection to a server on 127.0.0.1).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "foundation/config.hpp"
#include "foundation/db_helper/db_service.hpp"
#include "foundation/db_helper/db_store.hpp"
#include "foundation/rest_client.hpp"
#include "patchService/Deployment.hpp"
#include "support/fake_server.hpp"
#include "support/test_env.hpp"

namespace agent {
namespace {

using foundation::json;
using testing::Reply;

// A home with config.ini, agent.db and a server that answers every command state.
struct World {
  World() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    server.grant_token();
    server.set_default([](const testing::Request& request) {
      // rfind with position 0 is a prefix test. Every command status query answers IN_PROGRESS, so
      // no row looks cancelled.
      if (request.path.rfind("/api/agent/command/status/", 0) == 0)
        return Reply::text(200, "\"IN_PROGRESS\"");
      return Reply::text(404, "no route");
    });
    programs.add("who", "         system boot  2026-12-15 06:00\n");
    // The config file is written with mode 0600 and then read into the context. The platform is
    // set and the database created afterwards, in that order.
    testing::write_file(home.file("config.ini"),
                        "[General]\nserver_url = " + server.api_url() +
                            "\nagent_version = 3.1.0\nauthorization = Basic c2VjcmV0\n"
                            "activation_code = ACT-1\nsecure_auth = Basic c2VjdXJl\n"
                            "agent_id = 57\nca_bundle = " +
                            server.ca_pem_path() +
                            "\nprobe_address = 127.0.0.1\n\n[Configuration]\n"
                            "refresh_cycle = 15\ndiscovery_cycle = 60\nmetermonitor_cycle = 5\n"
                            "meterdata_cycle = 60\npatch_cycle = 60\nrepo_cycle = 0\n"
                            "allow_direct_download = False\nconnected = 1\n",
                        0600);
    foundation::setup_context_from_config(home.agent());
    home.agent().set_osplatform("unix_ubuntu");
    foundation::db_store::create_db_if_required(home.agent());
  }

  // Patch rows in DOWNLOAD_SUCCESS whose days never match.
  void add_waiting_rows(int count) {
    for (int id = 1; id <= count; ++id) {
      // The window runs from 22:00 to 23:00.
      json props = {{"remotedeployment.type", "patch"},
                    {"policy.id", 7},
                    {"policy.name", "Nightly"},
                    {"policy.initiatePolicy", "ON_NEXT_CYCLE"},
                    {"policy.rebootPolicy", "DO_NOTHING"},
                    {"remotedeployment.retryCount", 0},
                    {"command.timeout", 30},
                    {"policy.startHour", 22},
                    {"policy.startMin", 0},
                    {"policy.endHour", 23},
                    {"policy.endMin", 0},
                    {"policy.deploymentDays", nullptr},
                    {"patch.name", "openssl"},
                    {"command.action", "INSTALL"},
                    {"patch.installable.fileset", json::array()}};
      json command = {{"id", id},
                      {"workType", "CONFIGURATION_COMMAND"},
                      {"createdTime", 1700000000000},
                      {"configType", "PATCH"},
                      {"commandTarget", {{"commandProps", props}}}};
      foundation::db_service::save_patch_command(command);
    }
    // The saved rows are read back and each is given DOWNLOAD_SUCCESS and one file result, so a
    // cycle treats it as ready to install and meets the closed window.
    auto rows = foundation::db_service::get_pending_deployments("patch");
    for (auto& row : *rows) {
      row.status = model::CommandStatus::DOWNLOAD_SUCCESS;
      row.file_install_result = json::array({{"/f.deb", 0}});
      foundation::db_service::update_deployment(row.command_id, row, "patch");
    }
  }

  // Members are built in this order, before the constructor body runs.
  testing::FakeTime time;
  testing::TempHome home;
  testing::FakePrograms programs;
  testing::FakeServer server;
};

void BM_EmptyCycle(benchmark::State& state) {
  // The world is built before the timed loop. The empty hook and step arguments mean no install or
  // download is wired in.
  World world;
  for (auto _ : state) patchService::deployment_service(world.home.agent(), {}, {});
}
BENCHMARK(BM_EmptyCycle)->Unit(benchmark::kMicrosecond);

void BM_FiftyRowsWaitingForTheirWindow(benchmark::State& state) {
  World world;
  world.add_waiting_rows(50);
  // The closed window prints one line per row and cycle; keep it out of the report.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  for (auto _ : state) patchService::deployment_service(world.home.agent(), {}, {});
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(null);
  // Each call of this function builds its own world, so the requests counted belong only to this
  // call's iterations. With 50 rows the figure shows how many status queries each pass makes.
  std::size_t queries = 0;
  for (const auto& request : world.server.requests())
    if (request.path.rfind("/api/agent/command/status/", 0) == 0) ++queries;
  state.counters["status_queries_per_cycle"] =
      static_cast<double>(queries) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FiftyRowsWaitingForTheirWindow)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace agent

BENCHMARK_MAIN();
