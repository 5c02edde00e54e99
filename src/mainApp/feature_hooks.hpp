#pragma once
// What the refresh cycle hands to modules of other features (self-upgrade, patch scan,
// repository sync, CMDB discovery, metering, remote access), and the job catalogue a
// configuration update re-registers jobs from. The entry module builds one at start-up and
// passes it to every cycle; an empty hook does nothing (a feature that is not wired in).
#include <functional>
#include <string>

#include "foundation/job_catalogue.hpp"
#include "foundation/json_text.hpp"

namespace agent::model {
class Agent;
}

namespace agent::mainApp {

struct RefreshHooks {
  // Before the payload is built: the self-upgrade check. Failures that escape it end the
  // cycle with "Error while initiating command manager as : {}".
  std::function<void(model::Agent&)> check_and_upgade;
  // REFRESH and SCAN_PATCH commands: handle the command completely.
  std::function<void(model::Agent&, const foundation::json&)> refresh_command;
  std::function<void(model::Agent&, const foundation::json&)> scan_patch;
  // REDHAT_REPO_UPDATE commands: handle the command completely.
  std::function<void(model::Agent&, const foundation::json&)> process_repo_sync_command;
  // CMDB discovery (SCAN_NOW and the start-up discovery); its success flag.
  std::function<bool(model::Agent&)> cmdb_discovery;
  // METERING stop: one application name.
  std::function<void(model::Agent&, const std::string&)> stop_metering;
  // At the end of the cycle: the remote-access configuration check.
  std::function<void(model::Agent&)> check_and_update_rdp_data;
  // UPDATE_CONFIG: the jobs a changed cycle registers anew; none, nothing is re-registered.
  foundation::Jobs jobs{};
};

}  // namespace agent::mainApp
