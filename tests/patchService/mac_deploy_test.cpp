// macOS patch deployment on Linux: the platform set to "mac", the system folders under the
// test's root, and installer, hdiutil, sudo, stat and dpkg as fakes first on PATH that record
// their argv and print what the real programs print. The disk-image script is the agent's own,
// run by the real sh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/constants.hpp"
#include "foundation/paths.hpp"
#include "foundation/process.hpp"
#include "patchService/mac_deploy.hpp"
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
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// What "hdiutil attach" prints on macOS 13 for an image with one HFS volume: device,
// content hint and mount point, tab-separated and padded with blanks.
std::string attach_output(const std::string& volume) {
  // Attach prints two tab-separated lines, and only the second carries the mount point; the tests
  // expect the detach of /dev/disk4s1, the device on that second line.
  return "/dev/disk4          \tGUID_partition_scheme          \t\n"
         "/dev/disk4s1        \tApple_HFS                      \t" +
         volume + "\n";
}

// Each test starts with the platform set to mac, a patch folder for command 41, an empty
// /Applications and /Volumes/Tool under the system root, and fakes for sudo, stat, hdiutil and
// installer that all succeed.
class MacDeploy : public ::testing::Test {
 protected:
  MacDeploy() {
    home.agent().set_osplatform("mac");
    row.command_id = 41;
    row.deploymentAction = c::DeployAction::INSTALL;
    // The patch folder depends on the agent and the command id. file() writes into it, and
    // MissingCommandFolderFails deletes it.
    folder = c::get_patch_dir(home.agent(), row.command_id);
    fs::create_directories(folder);
    // The disk-image script copies applications here. One failure case replaces it with a plain
    // file so that the copy fails.
    fs::create_directories(foundation::system_path("/Applications"));
    // The volume is the mount point that attach_output reports, so the script finds the image's
    // contents where the tests write them.
    volume = foundation::system_path("/Volumes/Tool");
    fs::create_directories(volume);
    // The fake sudo runs its arguments itself. Its recorded argv and the effect of the real
    // command can both be checked.
    fakes.add_script("sudo", "exec \"$@\"");
    // The fake stat prints a fixed user name, whatever it is asked.
    fakes.add("stat", "alice\n");
    // Attach answers from two files a test fills; detach always succeeds.
    fakes.add_script("hdiutil", "case \"$1\" in\n"
                                "attach) cat " + fakes.dir() + "attach.out; cat " + fakes.dir() +
                                    "attach.err >&2; exit $(cat " + fakes.dir() + "attach.code);;\n"
                                "esac\nexit 0");
    // By default, attach exits 0 and reports the test's volume.
    attach_answers(attach_output(volume));
    // "installer -pkg ... -target /" on success (macOS 13).
    fakes.add("installer",
              "installer: Package name is Tool\ninstaller: Installing at base path /\n"
              "installer: The install was successful.\n");
  }

  // The fake hdiutil reads these three files on every attach. A call here therefore sets what the
  // next attach prints on standard output and standard error, and the code it exits with.
  void attach_answers(const std::string& out, int code = 0, const std::string& err = "") {
    write_file(fakes.dir() + "attach.out", out);
    write_file(fakes.dir() + "attach.err", err);
    write_file(fakes.dir() + "attach.code", std::to_string(code));
  }
  // Writes placeholder bytes under the given name in the command's folder. Returns the full path,
  // which the tests pass as the patch path.
  std::string file(const std::string& name) {
    write_file(folder + "/" + name, "image bytes");
    return folder + "/" + name;
  }
  // Reads the outcome stored in the row's multiple_result. Tests reset that field to an empty
  // array before each case so that earlier results do not carry over.
  std::string results() const { return patchService::get_multi_result(row); }
  // Keeps only the recorded hdiutil calls whose first argument is "detach", each as its full argv,
  // so attach calls are ignored.
  std::vector<std::vector<std::string>> detaches() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& call : fakes.calls("hdiutil"))
      if (!call.empty() && call[0] == "detach") out.push_back(call);
    return out;
  }

  TempHome home;
  FakePrograms fakes;
  // The patch command given to deploy_mac_patch; its multiple_result collects the outcome that
  // results() reads.
  model::Patch row;
  std::string folder;
  std::string volume;
};

// The cases show how a package install is judged. A warning with exit 0 succeeds. Stderr
// containing "error" in any letter case fails, even with exit 0. A nonzero exit without that word
// reports only the exit code. The reported error text is the stderr line without its trailing
// newline.
TEST_F(MacDeploy, PackageIsJudgedByItsErrorOutputAndExitStatus) {
  struct Case {
    const char* name;
    std::string err;
    int code;
    bool ok;
    std::string results;
  } cases[] = {
      {"success", "", 0, true, "SUCCESS"},
      {"a warning is no failure", "installer: WARNING: the package is unsigned", 0, true,
       "SUCCESS"},
      {"error on stderr", "installer: Error - the package path specified was invalid.\n", 1,
       false, "installer: Error - the package path specified was invalid."},
      {"error in any case, exit 0", "INSTALLER: ERROR writing receipts", 0, false,
       "INSTALLER: ERROR writing receipts"},
      {"refused without the word", "installer: Cannot install on volume / because it is disabled.",
       1, false, "Process exited with exit code : 1"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    row.multiple_result = foundation::json::array();
    // Adding the fake again replaces its output, exit code and stderr for this case.
    fakes.add("installer", "installer: Package name is Tool\n", k.code, k.err);
    // The name holds a semicolon and a command. The checks below require the path to reach
    // installer as a single argument, and the check after the loop requires that no pwned file
    // appeared.
    const std::string path = file("Security Update;touch pwned.pkg");
    EXPECT_EQ(deploy_mac_patch(home.agent(), row, path), k.ok);
    EXPECT_EQ(results(), k.results);
    EXPECT_THAT(fakes.calls("installer").back(), ElementsAre("-pkg", path, "-target", "/"));
    // Installer is reached through sudo with exactly -pkg PATH -target /.
    EXPECT_THAT(fakes.calls("sudo").back(), ElementsAre("installer", "-pkg", path, "-target", "/"));
  }
  EXPECT_FALSE(fs::exists(folder + "/pwned"));
  // At least one of the failing cases writes this line to deployment.log.
  EXPECT_THAT(home.log("deployment.log"), HasSubstr("DeployAction.INSTALL Failed"));
}

// The script's exit status, 1 to 4, names the stage that failed and is reported as "Process exited
// with exit code : N". A detach is expected exactly when attach printed a device, even if attach
// then exited 1.
TEST_F(MacDeploy, DiskImageFailuresAreReportedWithTheImageDetached) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int status;       // the script's exit status
    bool attached;    // so a detach is expected
  };
  const std::string applications = foundation::system_path("/Applications");
  const Case cases[] = {
      {"attach fails",
       [&] { attach_answers("", 1, "hdiutil: attach failed - image not recognized\n"); }, 1,
       false},
      {"attach fails after mounting",
       [&] { attach_answers(attach_output(volume), 1, "hdiutil: attach: timed out\n"); }, 1, true},
      {"neither app nor pkg", [&] { write_file(volume + "/README.txt", "read me"); }, 2, true},
      {"copy fails",
       [&] {
         // An .app on the volume makes the script take the copy route.
         write_file(volume + "/Tool.app/Contents/Info.plist", "<plist/>");
         fs::remove_all(applications);
         // With a plain file where /Applications should be, the copy fails and the script exits 3.
         write_file(applications, "not a folder");
       },
       3, true},
      {"installer fails",
       [&] {
         // Only the file ending in .pkg may go to installer. The check after the loop shows that
         // this text file was passed over.
         write_file(volume + "/About-pkg.txt", "x");
         write_file(volume + "/Tool.pkg", "pkg");
         // Installer exits 1, which the script reports as status 4.
         fakes.add("installer", "", 1, "installer: The install failed.\n");
       },
       4, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case starts from an empty volume, an empty /Applications and a successful attach,
    // whatever the previous case changed.
    fs::remove_all(volume);
    fs::create_directories(volume);
    fs::remove_all(applications);
    fs::create_directories(applications);
    attach_answers(attach_output(volume));
    // Clears the recorded hdiutil calls so detaches() sees only this case's calls.
    fs::remove(fakes.dir() + "hdiutil.calls");
    row.multiple_result = foundation::json::array();
    // Runs after the resets so the case's setup overrides the defaults.
    k.arrange();
    // A .dmg path sends the deployment through the disk-image script.
    EXPECT_FALSE(deploy_mac_patch(home.agent(), row, file("Tool.dmg")));
    EXPECT_EQ(results(), "Process exited with exit code : " + std::to_string(k.status));
    if (k.attached)
      EXPECT_THAT(detaches(), ElementsAre(ElementsAre("detach", "/dev/disk4s1")));
    else
      EXPECT_THAT(detaches(), IsEmpty());
  }
  // The installer got the package, not the text file whose name merely holds "pkg".
  EXPECT_THAT(fakes.calls("installer").back(),
              ElementsAre("-pkg", volume + "/Tool.pkg", "-target", "/"));
}

// An application found on the mounted image ends up in /Applications, and the image is detached
// once. The image name holds a blank and "$(id)", and it still reaches the script as one argument.
TEST_F(MacDeploy, DiskImageApplicationIsCopiedIntoApplications) {
  write_file(volume + "/My Tool.app/Contents/Info.plist", "<plist/>");
  const std::string image = file("My Tool $(id).dmg");
  EXPECT_TRUE(deploy_mac_patch(home.agent(), row, image));
  EXPECT_EQ(results(), "SUCCESS");
  EXPECT_TRUE(fs::exists(foundation::system_path("/Applications/My Tool.app/Contents/Info.plist")));
  EXPECT_THAT(detaches(), ElementsAre(ElementsAre("detach", "/dev/disk4s1")));
  // The agent writes its disk-image script into the home folder and runs it with sh through sudo,
  // passing the image path.
  const std::string script = home.path() + "dmginstaller.sh";
  EXPECT_THAT(fakes.calls("sudo").back(), ElementsAre("sh", script, image));
  // Masking with perms::all drops the bits outside rwx for user, group and others before comparing
  // with 0755.
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
}

// An existing dmginstaller.sh whose content differs is replaced by the agent's script, recognised
// here by its "hdiutil attach" text.
TEST_F(MacDeploy, ADifferentScriptInPlaceIsRewritten) {
  const std::string script = home.path() + "dmginstaller.sh";
  write_file(script, "#!/bin/sh\nexit 0\n", 0755);
  // Attach fails, so a false result also shows that the old exit-0 script was not the one run.
  attach_answers("", 1, "hdiutil: attach failed - no mountable file systems\n");
  EXPECT_FALSE(deploy_mac_patch(home.agent(), row, file("Tool.dmg")));
  EXPECT_THAT(read_file(script), HasSubstr("hdiutil attach"));
}

// Uninstall runs "dpkg -r PATH", and only dpkg's exit status decides the result. The path contains
// single quotes and still arrives as one argument.
TEST_F(MacDeploy, UninstallRunsTheRemoveCommandAndItsExitStatusDecides) {
  row.deploymentAction = c::DeployAction::UNINSTALL;
  const std::string path = file("Tool 'x'.pkg");
  fakes.add("dpkg", "removed\n");
  EXPECT_TRUE(deploy_mac_patch(home.agent(), row, path));
  EXPECT_THAT(fakes.calls("dpkg").back(), ElementsAre("-r", path));
  EXPECT_EQ(results(), "SUCCESS");
  // The log shows the command template with ${PKGPATH}, not the expanded path.
  EXPECT_THAT(home.log("deployment.log"),
              HasSubstr("Executing command : dpkg -r \"${PKGPATH}\" "));

  row.multiple_result = foundation::json::array();
  // The second run fails with exit 2, which is reported as the exit code and logged to error.log.
  fakes.add("dpkg", "", 2, "dpkg: error: cannot remove\n");
  EXPECT_FALSE(deploy_mac_patch(home.agent(), row, path));
  EXPECT_EQ(results(), "Process exited with exit code : 2");
  EXPECT_THAT(home.log("error.log"),
              HasSubstr("something went wrong while DeployAction.UNINSTALL returncode 2."));
}

// Files that are neither .pkg nor .dmg fail, and so does a missing file, without writing a result.
// A .pkg or .dmg on a platform other than mac fails with "INCOMPATIBLE OS.". Installer never runs
// in any case.
TEST_F(MacDeploy, WhatCannotBeInstalledFails) {
  struct Case {
    const char* name;
    std::string platform;
    std::string file;  // made in the folder unless empty
    std::string path;
    std::string results;
  } cases[] = {
      {"zip", "mac", "tool.zip", "tool.zip", ""},
      {"no extension", "mac", "tool", "tool", ""},
      {"file missing", "mac", "", "gone.pkg", ""},
      {"pkg elsewhere", "unix_ubuntu", "tool.pkg", "tool.pkg", "INCOMPATIBLE OS."},
      {"dmg elsewhere", "unix_ubuntu", "tool.dmg", "tool.dmg", "INCOMPATIBLE OS."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The platform is set per case; the mac cases come first in the table.
    home.agent().set_osplatform(k.platform);
    row.multiple_result = foundation::json::array();
    if (!k.file.empty()) file(k.file);
    EXPECT_FALSE(deploy_mac_patch(home.agent(), row, folder + "/" + k.path));
    EXPECT_EQ(results(), k.results);
  }
  EXPECT_THAT(fakes.calls("installer"), IsEmpty());
  // The expected text has two blanks after "patch", as the log line holds them.
  EXPECT_THAT(home.log("deployment.log"), HasSubstr("Failed to deploy mac patch  as "));
}

// Without the command's folder the deploy fails before installer is called.
TEST_F(MacDeploy, MissingCommandFolderFails) {
  fs::remove_all(folder);
  EXPECT_FALSE(deploy_mac_patch(home.agent(), row, folder + "/tool.pkg"));
  EXPECT_THAT(fakes.calls("installer"), IsEmpty());
}

}  // namespace
}  // namespace agent::patchService
