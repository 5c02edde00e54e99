/*
 * Checks the enumeration tables in the constants headers and two helpers built on them. A typed
 * suite runs every enum in AllEnums through name, value and qualified-name lookups in both
 * directions, and checks that names and values are unique. Plain tests then pin single values: the
 * integer form of two enums, case-insensitive work-type lookup, joining the patch directory, and
 * filling command templates. The typed suite uses members<E>() and EnumTable<E>::type, so any enum
 * added to AllEnums must supply both or it will not compile.
 */
#include "foundation/constants.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "foundation/command_constants.hpp"
#include "model/agent.hpp"

namespace c = agent::foundation::constants;
namespace cc = agent::foundation::command_constants;

namespace {

// Empty fixture. It exists only so TYPED_TEST_SUITE can stamp out one copy of each typed test for
// every type in AllEnums.
template <typename E>
class EnumRoundTrip : public ::testing::Test {};

using AllEnums =
    ::testing::Types<c::OsPlatform, c::OsFlavours, c::Architecture, c::CommandType,
                     c::CommandStatus, c::ActionStatus, c::AckStatus, c::DeployAction,
                     c::DeployPolicy, c::RebootPolicy, c::DependencyResult, c::Schedules>;
TYPED_TEST_SUITE(EnumRoundTrip, AllEnums);

// Every member reads back from its name and its value, and no two members share either one
// (a copy-paste slip in a table would make a stored row read back as the wrong member).
TYPED_TEST(EnumRoundTrip, NameAndValueIdentifyEachMember) {
  using E = TypeParam;
  std::set<std::string_view> names, values;
  for (const auto& m : c::members<E>()) {
    EXPECT_EQ(c::name(m.member), m.name);
    EXPECT_EQ(c::value(m.member), m.value);
    EXPECT_EQ(c::from_name<E>(m.name), m.member) << m.name;
    EXPECT_EQ(c::from_value<E>(m.value), m.member) << m.value;
    // The qualified form is the table's type name, a dot, then the member name, e.g.
    // CommandStatus.RECEIVED, as SpotValues pins below.
    EXPECT_EQ(c::qualified(m.member),
              std::string(c::EnumTable<E>::type) + "." + std::string(m.name));
    // insert().second is false when the key was already in the set, so a repeated name or value
    // fails here with that name or value in the message.
    EXPECT_TRUE(names.insert(m.name).second) << "duplicate name " << m.name;
    EXPECT_TRUE(values.insert(m.value).second) << "duplicate value " << m.value;
  }
  // Unknown names and values come back as nullopt rather than throwing.
  EXPECT_EQ(c::from_name<E>("NO_SUCH_MEMBER"), std::nullopt);
  EXPECT_EQ(c::from_value<E>("no such value"), std::nullopt);
}

// For these two integer-backed enums the stored value string is the member's decimal number, so
// number() and value() must agree. For example, DOWNLOAD_FAILED has number 130, so its value is
// "130".
TEST(Enumerations, IntegerValuesMatchTheirNumbers) {
  for (const auto& m : c::members<c::CommandStatus>())
    EXPECT_EQ(std::to_string(c::number(m.member)), m.value);
  for (const auto& m : c::members<c::CommandType>())
    EXPECT_EQ(std::to_string(c::number(m.member)), m.value);
}

TEST(Enumerations, SpotValues) {
  EXPECT_EQ(c::from_name<c::CommandStatus>("DOWNLOAD_FAILED"), c::CommandStatus::DOWNLOAD_FAILED);
  EXPECT_EQ(c::number(c::CommandStatus::DOWNLOAD_FAILED), 130);
  // 7 is a gap in the CommandType numbering, so from_number gives nullopt there, while 8 resolves
  // to a member.
  EXPECT_EQ(c::from_number<c::CommandType>(7), std::nullopt);
  EXPECT_EQ(c::from_number<c::CommandType>(8), c::CommandType::REDHAT_REPO_UPDATE);
  // Values are free text with their own spelling and letter case, as these lines pin, so they
  // cannot be derived from member names.
  EXPECT_EQ(c::value(c::OsPlatform::UNIX_OPENSUSE), "unix_open_suse");
  EXPECT_EQ(c::value(c::OsFlavours::WINDOWS_64_BIT), "Windows 64 bits");
  EXPECT_EQ(c::value(c::Schedules::PATCH_CYCLE), "Patch cycle");
  EXPECT_EQ(c::value(c::Schedules::REPO_CYCLE), "Repo Cycle");
  EXPECT_EQ(c::qualified(c::CommandStatus::RECEIVED), "CommandStatus.RECEIVED");
  EXPECT_EQ(c::qualified(c::DependencyResult::PackageNotFound), "DependencyResult.PackageNotFound");
}

// from_name_upper matches member names whatever the letter case of the input. Strings that name no
// CommandType member, and the empty string, give nullopt.
TEST(Enumerations, WorkTypeLookupIgnoresCase) {
  struct Case {
    const char* work_type;
    std::optional<c::CommandType> expected;
  } cases[] = {
      {"update_config", c::CommandType::UPDATE_CONFIG},
      {"Update_Config", c::CommandType::UPDATE_CONFIG},
      {"CONFIGURATION_COMMAND", c::CommandType::CONFIGURATION_COMMAND},
      {"WAKE_ON_LAN_COMMAND", std::nullopt},
      {"UPLOAD_LOG", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(c::from_name_upper<c::CommandType>(tc.work_type), tc.expected) << tc.work_type;
}

// get_patch_dir appends swresource/<id> to the agent home, inserting a slash only when the home
// lacks a trailing one. The integer and string overloads of the id give the same path.
TEST(PatchDir, JoinsHomeSwresourceAndIdWithoutDoubledSlash) {
  struct Case {
    const char* home;
    const char* expected;
  } cases[] = {
      {"/opt/Zentrova/agent_service/", "/opt/Zentrova/agent_service/swresource/42"},
      {"/tmp/home", "/tmp/home/swresource/42"},
  };
  for (const auto& tc : cases) {
    agent::model::Agent ctx;
    ctx.set_agenthome(tc.home);
    EXPECT_EQ(c::get_patch_dir(ctx, 42), tc.expected);
    EXPECT_EQ(c::get_patch_dir(ctx, std::string_view("42")), tc.expected);
  }
}

TEST(CommandTemplates, BothPlacesReceiveTheFolder) {
  EXPECT_EQ(cc::fill_command_template(cc::CMD_YUM_DOWNLOAD_FROM_NET, "'/h/swresource/7'"),
            "sudo yum install --downloadonly --downloaddir='/h/swresource/7'  "
            "'/h/swresource/7'/*.rpm");
  EXPECT_EQ(cc::fill_command_template(cc::CMD_BEFORE_PATCH_YUM_DEPENDENCY_RESOLVER, "/d"),
            "sudo yum install --assumeno --downloadonly --downloaddir=/d --disablerepo=* "
            "--enablerepo=*-zntv /d/*.rpm");
}

}  // namespace
