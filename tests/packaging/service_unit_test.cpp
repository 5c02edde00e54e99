// The agent's unit and the stop steps of its children must agree: the service manager's stop
// time-out is longer than what a stop may wait for (an installer's finish grace, then the
// SIGTERM-to-SIGKILL grace), and it kills the main process only, so an installer left to
// finish is not cut off by the service manager either.
#include <string>

#include <gtest/gtest.h>

#include "foundation/process.hpp"
#include "support/test_env.hpp"

namespace agent::testing {
namespace {

std::string unit_value(const std::string& text, const std::string& key) {
  const std::string prefix = "\n" + key + "=";
  const auto at = text.find(prefix);
  if (at == std::string::npos) return "";
  const auto start = at + prefix.size();
  return text.substr(start, text.find('\n', start) - start);
}

TEST(ServiceUnit, StopTimeOutCoversTheChildrensStopSteps) {
  const std::string unit = read_file(std::string(AGENT_SOURCE_DIR) + "/packaging/zentrova_tarnwick.service");
  const std::string timeout = unit_value(unit, "TimeoutStopSec");
  ASSERT_FALSE(timeout.empty());
  EXPECT_GT(std::stod(timeout),
            foundation::kInstallerFinishOnStopSeconds + foundation::kStopGraceSeconds + 5);
  EXPECT_EQ(unit_value(unit, "KillMode"), "process");
}

}  // namespace
}  // namespace agent::testing
