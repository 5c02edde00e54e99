#pragma once
// What the development server hands out: the agent id it assigns, the refresh answers check-in
// by check-in, the command targets it serves on request, and the pushes it sends.
#include <optional>
#include <string>
#include <vector>

#include "foundation/json_text.hpp"

namespace devserver {

using agent::foundation::json;

struct Push {
  double after_seconds = 2.0;  // counted from the answer to the check-in
  std::string command = "REFRESH";
  std::optional<long long> id;  // the agent addressed; the assigned id when absent
};

struct Checkin {
  // The refresh answer without "agentId" (the server puts the assigned id first).
  json answer = json::object();
  std::optional<Push> push;
};

struct Scenario {
  long long agent_id = 57;
  std::string token = "dev-token";
  // Answer n (1-based) goes to the n-th refresh; later refreshes get idle.
  std::vector<Checkin> checkins;
  Checkin idle;
  // Targets served by POST /api/agent/command/target/{id}, by command id text.
  json targets = json::object();
  // The answer to GET /api/agentbuild/version/...: {} offers no build; {"version": V} names one.
  json build_details = json::object();
  // The answer to the service-discovery poll; none: the poll is not routed (404).
  std::optional<json> service_discovery_info;

  // The answer to the n-th refresh (1-based), "agentId" first.
  json refresh_answer(std::size_t n) const;
  const Checkin& checkin(std::size_t n) const;
};

// Reads a scenario file; std::runtime_error naming the file and the fault when it is not a
// scenario.
Scenario load_scenario(const std::string& path);
// The same from JSON text (source names it in errors).
Scenario parse_scenario(const std::string& text, const std::string& source);

}  // namespace devserver
