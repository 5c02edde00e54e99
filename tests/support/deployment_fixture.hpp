#pragma once
// A deployment world: the check-in world (temporary home with config.ini and agent.db, the
// fake server, fake host programs, fake clock), local time in UTC, a boot record, a status
// route that answers every command's state (cancelled for the ids a test names), fake power
// programs, rows stored through the real intake, and installers a test replaces.
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/constants.hpp"
#include "foundation/db_helper/db_service.hpp"
#include "support/checkin_fixture.hpp"
#include "support/time_zone.hpp"
#include "support/utmp_file.hpp"
#include "patchService/Deployment.hpp"
#include "patchService/deployment_hooks.hpp"

// Rows are written as designated initializers naming only what a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace agent::testing {

using foundation::constants::CommandStatus;
using foundation::constants::RebootPolicy;

// One deployment row as a test wants it stored.
struct RowSpec {
  std::string kind = "patch";  // "patch", "package", "assetConfig"
  long long id = 0;
  CommandStatus status = CommandStatus::DOWNLOAD_SUCCESS;
  long long retry_count = 0;
  long long attempt = 0;
  std::string initiate = "ON_NEXT_CYCLE";
  std::string reboot = "DO_NOTHING";
  json skip_reboot = nullptr;  // policy.skipRebootPolicyIfNotRequired; null leaves it out
  json days = json::array({"FRIDAY"});
  int start_hour = 0, start_min = 0, end_hour = 23, end_min = 59;
  json files = json::array();    // file_install_result
  json results = json::array();  // multiple_result
  json commands = nullptr;       // config.cmd (asset configurations)
  long long timeout = 30;
  std::string product_type;  // patch.productType; empty leaves it out
};

inline json deployment_command(const RowSpec& spec) {
  const std::string type = spec.kind == "patch"     ? "patch"
                           : spec.kind == "package" ? "packages"
                                                    : "asset_configuration";
  json props = {{"remotedeployment.type", type},
                {"policy.id", 7},
                {"policy.name", "Nightly"},
                {"policy.initiatePolicy", spec.initiate},
                {"policy.rebootPolicy", spec.reboot},
                {"remotedeployment.retryCount", spec.retry_count},
                {"command.timeout", spec.timeout},
                {"policy.startHour", spec.start_hour},
                {"policy.startMin", spec.start_min},
                {"policy.endHour", spec.end_hour},
                {"policy.endMin", spec.end_min},
                {"policy.deploymentDays", spec.days}};
  if (!spec.skip_reboot.is_null()) props["policy.skipRebootPolicyIfNotRequired"] = spec.skip_reboot;
  json command = {{"id", spec.id},
                  {"workType", "CONFIGURATION_COMMAND"},
                  {"createdTime", 1700000000000}};
  if (spec.kind == "patch") {
    props["patch.name"] = "openssl";
    props["command.action"] = "INSTALL";
    props["patch.installable.fileset"] = json::array({{{"name", "openssl.deb"}}});
    if (!spec.product_type.empty()) props["patch.productType"] = spec.product_type;
    command["configType"] = "PATCH";
  } else if (spec.kind == "package") {
    props["packages.name"] = "vlc";
    props["command.action"] = "INSTALL";
    props["packages.installable.fileset"] = json::array({"vlc.deb"});
    command["userType"] = "ADMIN";
  } else {
    props["config.name"] = "hosts";
    props["config.cmd"] = spec.commands;
  }
  command["commandTarget"] = {{"commandProps", props}};
  return command;
}

class DeploymentFixture : public CheckinFixture {
 protected:
  DeploymentFixture() {
    server.on("POST", "/api/agent/command/retrycount", Reply::json(200, {{"status", "ok"}}));
    server.set_default([this](const Request& request) { return route(request); });
    programs.add("shutdown", "");
    programs.add("poweroff", "");
    booted_at("2026-12-15 06:00");
    set_local("2027-01-15 08:00");  // a Friday
  }

  static std::time_t utc_time(const std::string& when) {
    std::tm tm{};
    if (!::strptime(when.c_str(), "%Y-%m-%d %H:%M", &tm)) ADD_FAILURE() << "bad time " << when;
    return ::timegm(&tm);
  }

  // Moves the fake clock to a local time ("YYYY-MM-DD HH:MM"; local time is UTC here).
  void set_local(const std::string& when) {
    const auto target = foundation::SystemClock::from_time_t(utc_time(when));
    time.advance(target - time.now());
  }

  // The boot record of the utmp file ("YYYY-MM-DD HH:MM", local time).
  void booted_at(const std::string& when) {
    write_utmp({boot_record(foundation::SystemClock::from_time_t(utc_time(when)))});
  }

  void cancel(long long id) {
    std::lock_guard lock(mutex_);
    cancelled_.insert(id);
  }

  // Runs before the answer to a command state update (POST .../update/status/...).
  std::function<void(const Request&)> on_status_update;

  Reply route(const Request& request) {
    static const std::string kState = "/api/agent/command/status/";
    static const std::string kUpdate = "/api/agent/command/update/status/";
    if (request.method == "GET" && request.path.rfind(kState, 0) == 0) {
      const long long id = std::stoll(request.path.substr(kState.size()));
      std::lock_guard lock(mutex_);
      return Reply::text(200, cancelled_.count(id) ? "\"CANCELLED\"" : "\"IN_PROGRESS\"");
    }
    if (request.method == "POST" && request.path.rfind(kUpdate, 0) == 0) {
      if (on_status_update) on_status_update(request);
      return Reply::json(200, {{"status", "ok"}});
    }
    return Reply::text(404, "no route");
  }

  // Stores the row through the intake, then sets what the cycle left in it.
  void store_row(const RowSpec& spec) {
    namespace db = foundation::db_service;
    const json command = deployment_command(spec);
    const bool saved = spec.kind == "patch"     ? db::save_patch_command(command)
                       : spec.kind == "package" ? db::save_package_command(command)
                                                : db::save_asset_config_command(command);
    ASSERT_TRUE(saved) << spec.id;
    auto row = stored(spec.kind, spec.id);
    ASSERT_TRUE(row) << spec.id;
    row->status = spec.status;
    row->attempt = spec.attempt;
    row->file_install_result = spec.files;
    row->multiple_result = spec.results;
    ASSERT_TRUE(db::update_deployment(spec.id, *row, spec.kind));
  }

  std::optional<model::Deployment> stored(const std::string& kind, long long id) const {
    const auto rows = foundation::db_service::get_pending_deployments(kind);
    if (rows)
      for (const auto& row : *rows)
        if (row.command_id == id) return row;
    return std::nullopt;
  }

  // The stored status, or nothing once the row is deleted.
  std::optional<CommandStatus> status_of(const std::string& kind, long long id) const {
    auto row = stored(kind, id);
    if (!row) return std::nullopt;
    return row->status;
  }

  // The folder of a command, made with one file in it.
  std::string make_folder(long long id) {
    const std::string folder = home.path() + "swresource/" + std::to_string(id);
    write_file(folder + "/file.deb", "x");
    return folder;
  }

  bool folder_exists(long long id) const {
    return std::filesystem::exists(home.path() + "swresource/" + std::to_string(id));
  }

  // API calls other than the token, with the query of state updates.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      if (r.path == "/api/oauth/token") continue;
      out.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
    }
    return out;
  }

  // Installers that succeed (or fail) and append text; the paths they were given.
  void install_with(bool ok, const std::string& text = "SUCCESS") {
    auto install = [this, ok, text](model::Agent&, model::Deployment& row,
                                    const std::string& path, auto&&...) {
      installed.push_back(std::to_string(row.command_id) + " " + path);
      patchService::add_result(row, text);
      return ok;
    };
    steps.deploy_linux_patch = install;
    steps.deploy_package = install;
  }

  std::string deployment_log() const { return home.log("deployment.log"); }

  // What the cycles of a test hand to other features: nothing unless the test says.
  patchService::DeploymentHooks deployment_hooks;
  // The cycle's own downloads and installers: none unless the test sets them.
  patchService::DeploymentSteps steps;

  std::vector<std::string> installed;

 private:
  ZoneGuard utc_{"UTC"};
  IsoTimeLocale iso_;
  std::mutex mutex_;
  std::set<long long> cancelled_;
};

inline std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

}  // namespace agent::testing
