#pragma once
// What the macOS code takes from the deployment module: the result list, the uninstall
// command, the console user and the disk-image script. The entry module fills these in at
// start-up (tests set them directly). A step whose hook is unset fails, it never counts as
// done.
#include <functional>
#include <optional>
#include <string>

#include "model/db_schema.hpp"

namespace agent::model {
class Agent;
}

namespace agent::mac {

struct MacHooks {
  // Appends an outcome text to the row's result list.
  std::function<void(model::Deployment& row, const std::string& text)> add_result;
  // The uninstall command line for the file (its path already quoted), or nothing.
  std::function<std::optional<std::string>(const model::Agent&, const std::string& file_path)>
      uninstall_command;
  // The owner of the console; empty when nobody is logged in.
  std::function<std::string()> console_user;
  // Writes the disk-image script unless an identical one is in place; gives its path.
  std::function<std::string(const model::Agent&)> prepare_dmg_installer;
};
MacHooks& mac_hooks();

}  // namespace agent::mac
