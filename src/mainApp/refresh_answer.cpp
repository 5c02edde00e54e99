#include "mainApp/refresh_answer.hpp"

#include <stdexcept>

#include "foundation/work_types.hpp"
#include "mainApp/json_values.hpp"

namespace agent::mainApp {

using foundation::json;

RefreshAnswer read_refresh_answer(const std::string& body) {
  // Bounded nesting: a hostile answer is a malformed answer, not a stack overflow.
  const json answer = foundation::parse_json(body);
  if (!answer.is_object()) throw std::invalid_argument("refresh answer is not a JSON object");

  RefreshAnswer out;
  if (!answer.contains("agentId")) throw std::out_of_range("answer has no 'agentId'");
  out.agent_id = std::to_string(whole_number_or_text(answer.at("agentId")));

  if (answer.contains("skipServiceDiscovery")) {
    const json& skip = answer.at("skipServiceDiscovery");
    if (skip.is_boolean())
      out.skip_service_discovery = std::optional<bool>(skip.get<bool>());
    else if (skip.is_null())
      out.skip_service_discovery = std::optional<bool>();
  }
  if (answer.contains("commandIdsState")) {
    const json& states = answer.at("commandIdsState");
    if (!states.is_null() && !states.empty()) out.command_ids_state = states;
  }
  if (answer.contains("commandList")) {
    const json& commands = answer.at("commandList");
    if (!commands.is_array()) throw std::invalid_argument("'commandList' is not an array");
    out.command_list = commands;
  }
  return out;
}

bool command_target_required(const json& command) {
  if (whole_number(command.at("id")) <= 0) return false;
  const auto* row = foundation::work_types::find(command.at("workType").get<std::string>());
  // A work type no row has is fetched a target too: intake then refuses it with its name.
  return row == nullptr || row->needs_target;
}

}  // namespace agent::mainApp
