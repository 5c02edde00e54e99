// The macOS upgrade on Linux: "/Applications", the users' containers and the password
// application live under the test's system root; the upgrade program and the password
// application are small scripts there that record what they were given.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/constants.hpp"
#include "foundation/paths.hpp"
#include "foundation/process.hpp"
#include "patchService/os_upgrade.hpp"
#include "patchService/Deployment.hpp"
#include "support/test_env.hpp"

namespace agent::patchService {
namespace {

namespace fs = std::filesystem;
namespace c = foundation::constants;
using agent::testing::FakePrograms;
using agent::testing::read_file;
using agent::testing::TempHome;
using agent::testing::write_file;
using foundation::shell_quote;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The password and the file the password application leaves for it: 6 framing characters,
// the base64 text of the UTF-8 bytes, 2 closing characters.
const std::string kPassword = "s3cr3t p\xc3\xa4ss";
// This must stay the base64 of kPassword's bytes, because the tests compare the upgrade's standard
// input with kPassword.
const std::string kPasswordBase64 = "czYagyS6SKRMpXHv";
// RootsContainerIsTheSecondPlace frames the same text with other characters, so only the framing's
// length matters.
const std::string kPasswordFileText = "{\"p\":\"" + kPasswordBase64 + "\"}";

// What startosinstall prints when it starts (macOS 13).
constexpr char kStartOutput[] =
    "By using the agreetolicense option, you are agreeing that you have run this tool with the "
    "license only option and have read and agreed to the terms.\n"
    "If you do not agree, press CTRL-C and cancel this process immediately.\n"
    "Preparing to run macOS Installer...\n";

// Each test starts with the platform set to mac and a fake stat that prints one user name. The row
// is command 61, install. user_file is the password file in that user's container and root_file is
// the one in root's container.
class OsUpgrade : public ::testing::Test {
 protected:
  OsUpgrade() {
    home.agent().set_osplatform("mac");
    fakes.add("stat", "alice\n");
    row.command_id = 61;
    row.deploymentAction = c::DeployAction::INSTALL;
    row.timeout = 30;
    // The path holds the user name the fake stat prints, so the lookup depends on that fake.
    user_file = foundation::system_path(
        "/Users/alice/Library/Containers/com.zentrova.VadoduvoZer.VadoduvoZer/Data/Documents/"
        "pass.log");
    root_file = foundation::system_path(
        "/var/root/Library/Containers/com.zentrova.VadoduvoZer.VadoduvoZer/Data/Documents/"
        "pass.log");
  }
  // Whatever wait a test set, it is put back to 0 when the test ends so it does not reach the next
  // test.
  ~OsUpgrade() override {
    set_password_wait_seconds(0);
  }

  // An "Install macOS" application whose upgrade program records argv and standard input
  // and exits with code.
  std::string add_installer(const std::string& name, int code = 0) {
    const std::string app = foundation::system_path("/Applications/" + name);
    const std::string program = app + "/Contents/Resources/startosinstall";
    // Quoted for the shell. The program writes its arguments, one per line, to <app>/ran.argv and
    // all of its standard input to <app>/ran.stdin.
    const std::string record = shell_quote(app + "/ran");
    // After recording, it prints what the real program prints at start and exits with the given
    // code.
    write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + record + ".argv\ncat > " +
                            record + ".stdin\nprintf '%s' " + shell_quote(kStartOutput) +
                            "\nexit " + std::to_string(code) + "\n",
               0755);
    return app;
  }
  // The password application: prints what it was given (as a careless one would) and leaves
  // the file at where, after body.
  void add_password_app(const std::string& where, const std::string& text,
                        const std::string& body = "") {
    // The program prints the password on stdout and its base64 on stderr, so the tests can check
    // that neither reaches the logs. It then creates the folder of where, writes text there, and
    // runs body last.
    write_file(foundation::system_path(kPasswordProgram),
               "#!/bin/sh\necho typed " + shell_quote(kPassword) + "\necho " +
                   shell_quote(kPasswordBase64) + " >&2\nmkdir -p " +
                   shell_quote(fs::path(where).parent_path().string()) + "\nprintf '%s' " +
                   shell_quote(text) + " > " + shell_quote(where) + "\n" + body + "\n",
               0755);
  }
  std::string results() const { return patchService::get_multi_result(row); }

  TempHome home;
  FakePrograms fakes;
  model::Patch row;
  std::string user_file, root_file;
};

// The password reaches the upgrade only on standard input, with no trailing newline. The arguments
// name the user that stat reports. The password file is removed afterwards, and the logs hold
// neither the password nor its base64, though they do record the process start and its exit code.
TEST_F(OsUpgrade, PasswordReachesTheUpgradeOnStandardInputAndNowhereElse) {
  const std::string app = add_installer("Install macOS Sonoma.app");
  add_password_app(user_file, kPasswordFileText);
  EXPECT_TRUE(upgrade_mac_os(row));
  EXPECT_EQ(results(), "SUCCESS");
  EXPECT_EQ(read_file(app + "/ran.stdin"), kPassword);
  EXPECT_EQ(read_file(app + "/ran.argv"),
            "--nointeraction\n--agreetolicense\n--stdinpass\n--user\nalice\n");
  EXPECT_FALSE(fs::exists(user_file));
  const std::string logs = home.all_logs();
  EXPECT_THAT(logs, Not(HasSubstr(kPassword)));
  EXPECT_THAT(logs, Not(HasSubstr(kPasswordBase64)));
  EXPECT_THAT(logs, HasSubstr("Starting process '"));
  EXPECT_THAT(logs, HasSubstr("Exitcode => 0"));
}

// Here the password file exists only in root's container. Its framing is six dots at the front and
// a quote plus newline at the end, which are still cut.
TEST_F(OsUpgrade, RootsContainerIsTheSecondPlace) {
  const std::string app = add_installer("Install macOS Sonoma.app");
  add_password_app(root_file, "......" + kPasswordBase64 + "\"\n");
  EXPECT_TRUE(upgrade_mac_os(row));
  EXPECT_EQ(read_file(app + "/ran.stdin"), kPassword);
  EXPECT_FALSE(fs::exists(root_file));
}

// The installer with the newest last-write time is chosen, whichever name sorts last; the loop
// tries both name orders.
TEST_F(OsUpgrade, TheNewestInstallerIsTaken) {
  for (bool newer_is_last_by_name : {true, false}) {
    SCOPED_TRACE(newer_is_last_by_name ? "newest last by name" : "newest first by name");
    // Starting each round without /Applications leaves exactly the two installers added next.
    fs::remove_all(foundation::system_path("/Applications"));
    const std::string monterey = add_installer("Install macOS Monterey.app");
    const std::string ventura = add_installer("Install macOS Ventura.app");
    const std::string& older = newer_is_last_by_name ? monterey : ventura;
    const std::string& newer = newer_is_last_by_name ? ventura : monterey;
    // Sets the older installer's time 400 days before the newer one's.
    fs::last_write_time(older, fs::last_write_time(newer) - std::chrono::hours(24 * 400));
    add_password_app(user_file, kPasswordFileText);
    EXPECT_TRUE(upgrade_mac_os(row));
    EXPECT_TRUE(fs::exists(newer + "/ran.stdin"));
    EXPECT_FALSE(fs::exists(older + "/ran.stdin"));
  }
}

// Each failure returns false with its result and log line. Only the last case reaches the upgrade
// program, and no case leaves the password file behind.
TEST_F(OsUpgrade, FailuresStopBeforeOrAtTheUpgrade) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string results;
    std::string logged;
    bool ran;  // the upgrade program ran
  };
  const Case cases[] = {
      {"no password file", [] {}, "Password not entered.",
       "OS upgrade must have password.", false},
      {"password file empty",
       [this] { add_password_app(user_file, "{\"p\":\"\"}"); },
       "Password not entered.", "OS upgrade must have password.", false},
      {"no upgrade program",
       [] {
         // The installer application exists but has no startosinstall; the result stays empty.
         fs::remove(foundation::system_path(
             "/Applications/Install macOS Sonoma.app/Contents/Resources/startosinstall"));
       },
       "", "Start OS Installer file not found.", false},
      {"no installer application",
       [] {
         fs::remove_all(foundation::system_path("/Applications"));
         // A file whose name starts with "Install macOS" but is not an application is not taken as
         // an installer.
         write_file(foundation::system_path("/Applications/Install macOS notes.txt"), "x");
       },
       "", "No OS Upgrade file found.", false},
      {"upgrade fails",
       [this] {
         // Writes the program again, now exiting 1, over the one added at the start of the round.
         add_installer("Install macOS Sonoma.app", 1);
         add_password_app(user_file, kPasswordFileText);
       },
       "Process exited with exit code : 1", "Exitcode => 1", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each round removes /Applications and /opt, then adds one working installer, so a case has
    // only that and what its own setup adds.
    fs::remove_all(foundation::system_path("/Applications"));
    fs::remove_all(foundation::system_path("/opt"));
    const std::string app = add_installer("Install macOS Sonoma.app");
    row.multiple_result = foundation::json::array();
    k.arrange();
    EXPECT_FALSE(upgrade_mac_os(row));
    EXPECT_EQ(results(), k.results);
    EXPECT_THAT(home.log("deployment.log"), HasSubstr(k.logged));
    // ran.stdin exists only if the upgrade program ran.
    EXPECT_EQ(fs::exists(app + "/ran.stdin"), k.ran);
    EXPECT_FALSE(fs::exists(user_file));
  }
}

// A password application that writes its file and then keeps running past the one-second wait
// yields "Password not entered.". The upgrade does not run and the file is removed.
TEST_F(OsUpgrade, UnansweredPasswordApplicationIsStopped) {
  set_password_wait_seconds(1);
  const std::string app = add_installer("Install macOS Sonoma.app");
  // It leaves a file and then keeps waiting for an answer that never comes.
  add_password_app(user_file, kPasswordFileText, "sleep 30");
  EXPECT_FALSE(upgrade_mac_os(row));
  EXPECT_EQ(results(), "Password not entered.");
  EXPECT_FALSE(fs::exists(app + "/ran.stdin"));
  EXPECT_FALSE(fs::exists(user_file));
}

// A file whose value is not base64 makes upgrade_mac_os throw. Neither the message nor the logs
// contain the password, the file is removed, and the upgrade does not run.
TEST_F(OsUpgrade, UnreadablePasswordRaisesWithoutItsText) {
  const std::string app = add_installer("Install macOS Sonoma.app");
  add_password_app(user_file, "{\"p\":\"" + kPassword + "\"}");
  try {
    upgrade_mac_os(row);
    // Reached only when no exception was thrown.
    ADD_FAILURE() << "no error raised";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), Not(HasSubstr(kPassword)));
  }
  EXPECT_FALSE(fs::exists(user_file));
  EXPECT_FALSE(fs::exists(app + "/ran.stdin"));
  EXPECT_THAT(home.all_logs(), Not(HasSubstr(kPassword)));
}

// With decode set, get_pass_text cuts six characters from the front and two from the end, drops
// blanks, and decodes the rest as base64. It throws on characters outside the alphabet, a lone
// last character, fill before the end, or a line too short. Without decode it returns the line
// unchanged.
TEST(PassText, FramingIsCutAndTheRestDecoded) {
  struct Case {
    std::string line;
    bool decode;
    std::optional<std::string> password;  // nothing: throws
  } cases[] = {
      {"{\"p\":\"czNjcjN0\"}", true, "s3cr3t"},
      {"{\"p\":\"czNjcjN0\"\n", true, "s3cr3t"},         // the line break is one of the two
      {"{\"p\":\" czNjcjN0 \"}", true, "s3cr3t"},        // blanks inside the frame
      {"{\"p\":\"cw==\"}", true, "s"},
      {"{\"p\":\"czNj*jN0\"}", true, std::nullopt},      // not the alphabet
      {"{\"p\":\"czNjc\"}", true, std::nullopt},         // a lone last character
      {"{\"p\":\"cw=x\"}", true, std::nullopt},          // fill inside
      {"short", true, std::nullopt},
      {"{\"p\":\"czNjcjN0\"}", false, "{\"p\":\"czNjcjN0\"}"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.line);
    if (k.password)
      EXPECT_EQ(get_pass_text(k.line, k.decode), *k.password);
    else
      EXPECT_ANY_THROW(get_pass_text(k.line, k.decode));
  }
}

}  // namespace
}  // namespace agent::patchService
