#pragma once
// The server's answer to a refresh, read and checked before anything acts on it.
#include <optional>
#include <string>

#include "foundation/json_text.hpp"

namespace agent::mainApp {

struct RefreshAnswer {
  // "agentId" as decimal text.
  std::string agent_id;
  // "skipServiceDiscovery" when it is a boolean or null.
  std::optional<std::optional<bool>> skip_service_discovery;
  // "commandIdsState" when present, not null and not empty (checked per key later).
  std::optional<foundation::json> command_ids_state;
  // "commandList" when present: always an array.
  std::optional<foundation::json> command_list;
};

// Throws (json or std exceptions) when the body is not a JSON object (or nests deeper than
// foundation::kMaxJsonDepth), "agentId" is missing or
// no whole number, or "commandList" is present but not an array. Other keys are ignored.
RefreshAnswer read_refresh_answer(const std::string& body);

// True when the command's id is above 0 and its work type's row needs a target, or no row has
// its work type. Throws when "id" or "workType" is missing or of the wrong type.
bool command_target_required(const foundation::json& command);

}  // namespace agent::mainApp
