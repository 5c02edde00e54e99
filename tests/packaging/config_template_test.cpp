// The packaged config.ini template, filled in as an installation does, must be a file the
// agent reads completely and can rewrite without losing a setting.
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/config.hpp"
#include "foundation/config_ini.hpp"
#include "model/agent.hpp"
#include "support/test_env.hpp"

namespace agent::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Optional;

// The values an installation substitutes for the template's placeholders.
// expect_installed_settings repeats them, so a change here must be made there too.
const std::map<std::string, std::string> kInstallValues = {
    {"@SERVER_URL@", "https://manage.example.org/api"}, {"@AGENT_VERSION@", "1.0.0"},
    {"@AUTHORIZATION@", "Basic aWQ6c2VjcmV0"},          {"@ACTIVATION_CODE@", "ACT-123"},
    {"@SECURE_AUTH@", "Basic aWQ6c2VjcmV0Mg=="},
};

// Reads the packaged template and replaces the first occurrence of each placeholder. A placeholder
// the template lacks throws, so a renamed placeholder fails the test instead of staying in the
// file. With with_optional_keys, the leading "# " of ca_bundle and probe_address is erased, which
// uncomments those two keys.
std::string filled_template(bool with_optional_keys) {
  std::string text = read_file(std::string(AGENT_SOURCE_DIR) + "/packaging/config.ini.template");
  for (const auto& [placeholder, value] : kInstallValues) {
    const auto at = text.find(placeholder);
    if (at == std::string::npos) throw std::runtime_error("template lacks " + placeholder);
    text.replace(at, placeholder.size(), value);
  }
  if (with_optional_keys) {
    for (const std::string key : {"# ca_bundle = ", "# probe_address = "})
      text.erase(text.find(key), 2);
  }
  return text;
}

// Checks the installed values, then the defaults the template itself carries for the cycles,
// direct download and the connected flag.
void expect_installed_settings(const model::Agent& ctx) {
  EXPECT_EQ(ctx.serverurl(), "https://manage.example.org/api");
  EXPECT_EQ(ctx.agentversion(), "1.0.0");
  EXPECT_EQ(ctx.authorization(), "Basic aWQ6c2VjcmV0");
  EXPECT_EQ(ctx.activationcode(), "ACT-123");
  EXPECT_EQ(ctx.secure_auth(), "Basic aWQ6c2VjcmV0Mg==");
  EXPECT_EQ(ctx.refreshcycle(), "15");
  EXPECT_EQ(ctx.discoverycycle(), "1440");
  EXPECT_EQ(ctx.metermonitor(), "5");
  EXPECT_EQ(ctx.metercycle(), "60");
  EXPECT_EQ(ctx.patch_cycle(), "360");
  EXPECT_EQ(ctx.repo_cycle(), "0");
  EXPECT_THAT(ctx.allow_direct_download(), Optional(false));
  EXPECT_EQ(ctx.connected(), "0");
}

TEST(ConfigTemplate, FilledInItSetsEveryFieldAndLeavesTheOptionalKeysOut) {
  TempHome home;
  write_file(home.file("config.ini"), filled_template(false), 0600);
  model::Agent& ctx = home.agent();
  foundation::setup_context_from_config(ctx);

  expect_installed_settings(ctx);
  // The template leaves the agent id at "0" until enrolment sets one.
  EXPECT_EQ(ctx.agentid(), "0");
  EXPECT_EQ(ctx.ca_bundle(), std::nullopt);
  EXPECT_EQ(ctx.probe_address(), std::nullopt);
  EXPECT_THAT(home.log("error.log"), Not(HasSubstr("Error while filling the context")));
}

TEST(ConfigTemplate, OptionalKeysUncommentedAreRead) {
  TempHome home;
  write_file(home.file("config.ini"), filled_template(true), 0600);
  model::Agent& ctx = home.agent();
  foundation::setup_context_from_config(ctx);

  EXPECT_EQ(ctx.ca_bundle(), "/opt/Zentrova/agent_service/server-ca.pem");
  EXPECT_EQ(ctx.probe_address(), "10.0.0.5");
  expect_installed_settings(ctx);
}

TEST(ConfigTemplate, EnrolmentRewriteKeepsEverySetting) {
  TempHome home;
  write_file(home.file("config.ini"), filled_template(false), 0600);
  model::Agent& ctx = home.agent();
  foundation::setup_context_from_config(ctx);
  ctx.set_agentid("57");
  foundation::update_config_file(ctx);

  const std::string rewritten = read_file(home.file("config.ini"));
  // The rewrite keeps no comment lines at all, the commented optional keys included. Reading the
  // rewritten file must still give back every installed setting together with the new id.
  EXPECT_THAT(rewritten, Not(HasSubstr("#")));
  EXPECT_THAT(rewritten, HasSubstr("agent_id = 57\n"));
  model::Agent& reread = foundation::setup_context_from_config(ctx);
  expect_installed_settings(reread);
  EXPECT_EQ(reread.agentid(), "57");
}

}  // namespace
}  // namespace agent::testing
