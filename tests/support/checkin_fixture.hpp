/*
 * Builds the shared world for refresh-cycle tests. The constructor registers the fake server's
 * token, acknowledgement and result routes, installs fake host programs and an os-release file,
 * writes config.ini, loads it into the agent context and creates the database. The destructor
 * clears the job scheduler and resets the REST time-outs. Tests set the refresh answer with
 * answer_refresh and then inspect the traffic through bodies and api_calls.
 */
#pragma once
// A refresh-cycle world: a temporary agent home with config.ini and agent.db, the fake server
// (token granted, acknowledgements and results accepted), fake host programs and a fake clock.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/config.hpp"
#include "foundation/db_helper/db_service.hpp"
#include "foundation/db_helper/db_store.hpp"
#include "foundation/rest_client.hpp"
#include "foundation/scheduler.hpp"
#include "mainApp/feature_hooks.hpp"
#include "support/fake_server.hpp"
#include "support/test_env.hpp"
#include "support/text.hpp"

namespace agent::testing {

using foundation::json;

// Each test gets a fresh fixture. Derived fixtures add their own routes and programs in their
// constructors, which run after this one.
class CheckinFixture : public ::testing::Test {
 protected:
  CheckinFixture() {
    using namespace std::chrono_literals;
    // Five-second time-outs make a hung call fail the test quickly. The destructor restores the
    // defaults.
    foundation::rest_client::set_timeouts({5s, 5s, 5s});
    server.grant_token();
    server.on("POST", "/api/agent/command/ack", Reply::json(200, {{"status", "ok"}}));
    server.on("POST", "/api/agent/command/result", Reply::json(200, {{"status", "ok"}}));
    // Host facts the payload asks the system for.
    programs.add("dmidecode", "SER-1\n");
    programs.add("who", "         system boot  2026-12-15 06:00\n");
    programs.add("uptime", "2026-12-15 06:00:00\n");
    programs.add("loginctl", "");
    programs.add("lshw", "");
    write_file(home.root() + "etc/os-release",
               "NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n"
               "VERSION=\"22.04.3 LTS (Jammy Jellyfish)\"\n");
    // config.ini must exist before setup_context_from_config reads it. The platform, architecture,
    // uuid and startup flag are set after loading, so they keep these values whatever the file
    // held.
    write_config(server.api_url(), "57");
    foundation::setup_context_from_config(ctx());
    ctx().set_osplatform("unix_ubuntu");
    ctx().set_arch("x86_64");
    ctx().set_uuid("UUID-1");
    ctx().set_startupcall(true);
    // Runs after the context is set up, because it is handed that context.
    foundation::db_store::create_db_if_required(ctx());
    // Drops any jobs left by an earlier test so each test starts with an empty scheduler. The
    // destructor clears it again.
    foundation::job_scheduler().clear_all();
  }
  ~CheckinFixture() override {
    foundation::job_scheduler().clear_all();
    foundation::rest_client::set_timeouts({});
  }

  model::Agent& ctx() { return home.agent(); }

  // What the refresh cycles of a test hand to other features: nothing unless the test says.
  mainApp::RefreshHooks refresh_hooks;

  // Writes a complete config.ini with owner-only mode 0600. ca_bundle points at the fake server's
  // CA file, and the cycle values can be changed by calling this again with another URL, agent id
  // or patch cycle.
  void write_config(const std::string& server_url, const std::string& agent_id,
                    const std::string& patch_cycle = "60") {
    write_file(home.file("config.ini"),
               "[General]\n"
               "server_url = " +
                   server_url +
                   "\n"
                   "agent_version = 3.1.0\n"
                   "authorization = Basic c2VjcmV0\n"
                   "activation_code = ACT-1\n"
                   "secure_auth = Basic c2VjdXJl\n"
                   "agent_id = " +
                   agent_id +
                   "\n"
                   "ca_bundle = " +
                   server.ca_pem_path() +
                   "\n"
                   "probe_address = 127.0.0.1\n"
                   "\n[Configuration]\n"
                   "refresh_cycle = 15\n"
                   "discovery_cycle = 60\n"
                   "metermonitor_cycle = 5\n"
                   "meterdata_cycle = 60\n"
                   "patch_cycle = " +
                   patch_cycle +
                   "\n"
                   "repo_cycle = 0\n"
                   "allow_direct_download = False\n"
                   "connected = 1\n",
               0600);
  }

  // The refresh answers this (and repeats it).
  void answer_refresh(const json& answer) {
    // Replaces any earlier refresh route. A single-reply route serves that reply to every later
    // call.
    server.on("POST", "/api/agent/refresh", Reply::json(200, answer));
  }

  // Parses each recorded body for that method and path as JSON, in arrival order.
  std::vector<json> bodies(const std::string& method, const std::string& path) const {
    std::vector<json> out;
    for (const auto& r : server.requests(method, path)) out.push_back(r.json_body());
    return out;
  }

  // Paths of the API calls in arrival order, token calls left out.
  std::vector<std::string> api_calls() const {
    std::vector<std::string> out;
    // Entries look like "POST /api/agent/refresh". Query strings are not included.
    for (const auto& r : server.requests())
      if (r.path != "/api/oauth/token") out.push_back(r.method + " " + r.path);
    return out;
  }

  std::string command_log() const { return home.log("command.log"); }
  std::string error_log() const { return home.log("error.log"); }

  FakeTime time;
  TempHome home;
  FakePrograms programs;
  // Declared last, so it is built after the home and fake programs and destroyed before them.
  FakeServer server;
};

// A configuration-update target with every required cycle.
inline json update_target(long long refresh, long long discovery = 60, long long meter = 5,
                          long long meter_data = 60, long long patch = 60) {
  // For example, update_target(30) gives refreshCycle 30, discoveryCycle 60, meterCycle 5,
  // meterDataCycle 60 and patchCycle 60.
  return {{"refreshCycle", refresh},
          {"discoveryCycle", discovery},
          {"meterCycle", meter},
          {"meterDataCycle", meter_data},
          {"patchCycle", patch}};
}

}  // namespace agent::testing
