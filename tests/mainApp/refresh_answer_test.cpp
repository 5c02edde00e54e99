// The refresh answer read: shapes it accepts and refuses, and a hostile answer through the
// whole refresh cycle.
#include "mainApp/refresh_answer.hpp"

#include <gmock/gmock.h>

#include <stdexcept>
#include <string>

#include "support/checkin_fixture.hpp"
#include "mainApp/command_manager.hpp"
#include "model/agent.hpp"

namespace agent::mainApp {
namespace {

namespace db_service = foundation::db_service;
using foundation::json;
using ::testing::HasSubstr;
using testing::Reply;

// nested(3) gives "[[[]]]", so depth is counted in arrays.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// The object that wraps commandList is one level of its own, so kMaxJsonDepth - 1 arrays inside it
// reach exactly the limit, and kMaxJsonDepth arrays go one past it.
TEST(ReadRefreshAnswer, ShapesAndTheNestingLimit) {
  struct Case {
    const char* name;
    std::string body;
    bool accepted;
  } cases[] = {
      {"plain", R"({"agentId": 57})", true},
      {"agent id as text", R"({"agentId": "57", "commandList": []})", true},
      {"commands nested to the limit",
       R"({"agentId": 57, "commandList": )" + nested(foundation::kMaxJsonDepth - 1) + "}", true},
      {"commands nested one level deeper",
       R"({"agentId": 57, "commandList": )" + nested(foundation::kMaxJsonDepth) + "}", false},
      {"200000 nested arrays", R"({"agentId": 57, "commandList": )" + nested(200000) + "}", false},
      {"deep under another key", R"({"agentId": 57, "x": )" + nested(100000) + "}", false},
      {"not an object", "[57]", false},
      {"no agent id", R"({"commandList": []})", false},
      {"command list not an array", R"({"agentId": 57, "commandList": {}})", false},
  };
  // SCOPED_TRACE adds the case name to any failure, because all cases share one test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.accepted)
      EXPECT_NO_THROW(read_refresh_answer(c.body));
    else
      EXPECT_ANY_THROW(read_refresh_answer(c.body));
  }
}

// The fixture provides the fake server, ctx(), refresh_hooks and error_log() used below.
class HostileAnswer : public testing::CheckinFixture {};

// A refresh answer nested 200,000 levels deep used to overflow the stack at every start. Now
// it is a malformed answer: logged, nothing acknowledged, nothing stored lost.
TEST_F(HostileAnswer, DeeplyNestedAnswerEndsTheCycleAndLosesNothing) {
  // A pending command is stored first, so the test can show that a bad answer does not remove it.
  ASSERT_TRUE(db_service::save(ctx(), {{"id", 21},
                                       {"workType", "UPDATE_CONFIG"},
                                       {"createdTime", 1},
                                       {"commandTarget", testing::update_target(15)}}));
  // The answer names agent 99 while the context holds 57, so any value taken from it would show up
  // in ctx().
  server.on("POST", "/api/agent/refresh",
            Reply::text(200, R"({"agentId": 99, "commandList": )" + nested(200000) + "}",
                        "application/json"));
  start_command_manager(ctx(), refresh_hooks);

  EXPECT_THAT(error_log(), HasSubstr("nests deeper than 64 levels"));
  // No acknowledgement means no command from the answer was treated as received.
  EXPECT_EQ(server.count("POST", "/api/agent/command/ack"), 0u);
  EXPECT_EQ(ctx().agentid(), "57") << "nothing of the answer was taken over";
  const auto pending = db_service::get_pending_command_from_db(ctx());
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->id, 21);
}

}  // namespace
}  // namespace agent::mainApp
