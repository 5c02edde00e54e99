#pragma once
// The refresh cycle: check in with the server, take the commands of its answer in, store and
// acknowledge them, and hand each to its handler. Also the immediate remote actions
// (wake-on-LAN, execute command, log upload).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json_text.hpp"
#include "foundation/rest_client.hpp"
#include "mainApp/feature_hooks.hpp"
#include "mainApp/refresh_answer.hpp"

namespace agent::model {
class Agent;
}

namespace agent::mainApp {

using foundation::json;

// One refresh cycle, handing commands of other features to hooks, then the immediate actions
// left unfinished (by a restart, or a start that could not be marked). Handles its own
// failures; never throws.
void start_command_manager(model::Agent& context, const RefreshHooks& hooks);

// Intake of one command: true/false as stored by the command store (an immediate action:
// true when stored now, false when it was stored before), nothing when the command is not
// taken in (SCAN_NOW, a work type no row of foundation/work_types has, a malformed command).
std::optional<bool> add_command_to_db(model::Agent& context, const json& command,
                                      const RefreshHooks& hooks = {});

// Posts the acknowledgement of the given ids (nothing is posted for an empty list); shared with
// the patch cycle.
using foundation::rest_client::ack_command;

// Posts {"commandId", "success", "agentId", ...} for a stored or scan-now command; the answer,
// or nothing when none came or the body could not be built.
std::optional<foundation::rest_client::Response> build_send_command_result(model::Agent& context,
                                                                           bool success,
                                                                           long long command_id);

// Deletes the deployments of every id whose state is "cancelled" (any case) and reports them
// as COMMAND_CANCELLED.
void check_command_cancelled(model::Agent& context, const json& command_ids_state);

// command_target_required: mainApp/refresh_answer.hpp.

// Bytes as they may go into a log line: backslash, line breaks, tabs and other control
// characters (C1 and the Unicode line separators included) and bytes that are not UTF-8 are
// written as escapes (\\, \n, \r, \t, \xNN, \uNNNN), so nothing a command prints can end
// a log line or start one that looks like the agent's own.
std::string log_safe_text(std::string_view bytes);

// Remote actions; each handles the command completely and catches its own failures.
void process_wake_on_lan_command(model::Agent& context, const json& command);
void process_execute_command(model::Agent& context, const json& command);
void process_log_upload_command(model::Agent& context, const json& command);

}  // namespace agent::mainApp
