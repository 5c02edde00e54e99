#include "foundation/work_types.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace agent::foundation::work_types {
namespace {

namespace c = constants;
using namespace std::string_view_literals;

// A CommandType member without a row would be refused at intake as an unknown work type.
TEST(WorkTypes, EveryCommandTypeHasOneRowUnderItsName) {
  for (const auto& member : c::members<c::CommandType>()) {
    const WorkType* row = find(member.name);
    ASSERT_NE(row, nullptr) << member.name;
    EXPECT_EQ(row->command_type, member.member) << member.name;
  }
  std::set<std::string_view> names;
  for (const WorkType& row : kWorkTypes)
    EXPECT_TRUE(names.insert(row.name).second) << row.name << " listed twice";
}

TEST(WorkTypes, LookupFoldsAsciiCaseOnly) {
  struct Case {
    std::string_view name;
    const char* expected;  // the row's name, or nullptr for no row
  } cases[] = {
      {"update_config", "UPDATE_CONFIG"},
      {"Wake_On_Lan_Command", "WAKE_ON_LAN_COMMAND"},
      {"UPLOAD_LOG", "UPLOAD_LOG"},
      {"UPLOAD_LOG ", nullptr},
      {"", nullptr},
      // Only ASCII letters fold: a dotless i is no I.
      {"ldap_user_discovery", "LDAP_USER_DISCOVERY"},
      {"ldap_user_d\xc4\xb1scovery", nullptr},
      {"REDHAT_REPO_UPDATE\0"sv, nullptr},
  };
  for (const auto& tc : cases) {
    const WorkType* row = find(tc.name);
    if (tc.expected == nullptr)
      EXPECT_EQ(row, nullptr) << tc.name;
    else
      EXPECT_TRUE(row && row->name == tc.expected) << tc.name;
  }
}

}  // namespace
}  // namespace agent::foundation::work_types
