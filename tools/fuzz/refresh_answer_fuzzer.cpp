// Arbitrary bytes through the whole intake: as a refresh answer (the answer read, each
// command record's fields as the intake and the store read them, the JSON text written to the
// logs), as a command target, and as a pushed message. Reading them may fail, never crash,
// hang or exhaust the stack; inputs run up to 1 MB (-max_len=1048576).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "foundation/ascii.hpp"
#include "foundation/json_text.hpp"
#include "foundation/numbers.hpp"
#include "mainApp/json_values.hpp"
#include "mainApp/refresh_answer.hpp"
#include "mq/zmq.hpp"

namespace {

using agent::foundation::json;
namespace main_app = agent::mainApp;

// Every read the intake makes of one command record, each failing on its own.
void read_command(const json& command) {
  auto guarded = [](auto&& step) {
    try {
      step();
    } catch (const std::exception&) {
    }
  };
  guarded([&] { (void)agent::foundation::to_json_text(command); });  // "Found command {}" lines
  if (!command.is_object()) return;
  guarded([&] { (void)main_app::command_target_required(command); });
  guarded([&] { (void)main_app::whole_number(command.at("id")); });
  guarded([&] { (void)agent::foundation::ascii::upper(command.at("workType").get<std::string>()); });
  guarded([&] { (void)main_app::text_of(command.at("createdTime")); });
  guarded([&] {
    const json& target = command.at("commandTarget");
    // A target may come as JSON text (fetched separately) or as an object.
    const json parsed =
        target.is_string() ? agent::foundation::parse_json(target.get<std::string>()) : target;
    (void)agent::foundation::to_json_text(parsed);
    const json& props = parsed.at("commandProps");
    (void)main_app::text_of(props.at("remotedeployment.type"));
    (void)agent::foundation::json_whole_number(props.value("retryCount", json()));
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    const auto answer = main_app::read_refresh_answer(bytes);
    if (answer.command_ids_state && answer.command_ids_state->is_object()) {
      for (const auto& [key, state] : answer.command_ids_state->items()) {
        (void)agent::foundation::parse_whole_number(key);
        (void)main_app::text_of(state);
      }
    }
    if (answer.command_list)
      for (const auto& command : *answer.command_list) read_command(command);
  } catch (const std::exception&) {
  }
  // The same bytes as a command target fetched on its own.
  try {
    read_command(json{{"id", 1}, {"workType", "UPDATE_CONFIG"},
                      {"commandTarget", agent::foundation::parse_json(bytes)}});
  } catch (const std::exception&) {
  }
  // And as the body of a pushed message.
  try {
    const json message = agent::foundation::parse_json(agent::mq::Deczntvstr(bytes));
    if (message.is_object() && message.contains("id"))
      (void)main_app::whole_number_or_text(message.at("id"));
  } catch (const std::exception&) {
  }
  return 0;
}
