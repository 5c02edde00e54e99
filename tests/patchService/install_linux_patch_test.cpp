// Linux patch installation with the real dpkg and rpm against databases in the test folder;
// dracut and the grub tools are fakes that record their calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/constants.hpp"
#include "patchService/Deployment.hpp"
#include "patchService/downloads.hpp"
#include "patchService/linux_deploy.hpp"
#include "patchService/package_sandbox.hpp"
#include "support/test_env.hpp"

namespace agent::patchService {
namespace {

namespace fs = std::filesystem;
namespace c = foundation::constants;
using agent::testing::PackageSandbox;
using agent::testing::TempHome;
using agent::testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Exercises the Linux patch installer. check_version_installed is run against real dpkg states,
// deploy_linux_patch against Debian, Red Hat and Fedora platforms, and
// post_process_for_kernel_patches with fake dracut and grub tools. DebianInstall prepares a Patch
// row and its command folder under the test home, and FedoraInstall reuses that set-up with an rpm
// platform. RedHatInstall instead replaces the installed-version check with a scripted lambda.
// Results are read back through get_multi_result, and PackageSandbox's fakes record every program
// call the assertions inspect.
std::string results(const model::Deployment& row) {
  return get_multi_result(row);
}

class DebianInstall : public ::testing::Test {
 protected:
  // Platform, command id, action and timeout are set before the folder is derived, because
  // get_patch_dir takes the agent and the command id. The folder must exist before
  // deploy_linux_patch runs; MissingCommandFolderReachesTheCaller shows that it throws otherwise.
  DebianInstall() : sandbox(home.path()) {
    home.agent().set_osplatform("unix_ubuntu");
    row.command_id = 41;
    row.deploymentAction = c::DeployAction::INSTALL;
    row.timeout = 5;
    folder = c::get_patch_dir(home.agent(), row.command_id);
    fs::create_directories(folder);
  }
  // A .deb of the patch placed in the command folder.
  std::string place(const std::string& name, const std::string& version,
                    const std::string& file_name, bool failing_postinst = false) {
    // The package is built in the sandbox and copied in with overwrite, so several cases can reuse
    // one file name. failing_postinst is passed through to the builder.
    std::string built = sandbox.build_deb(name, version, file_name, false, failing_postinst);
    fs::copy_file(built, folder + "/" + file_name, fs::copy_options::overwrite_existing);
    return folder + "/" + file_name;
  }
  size_t install_calls() {
    size_t n = 0;
    // Only calls whose first argument is -i count as installs, unlike the end-to-end helper, which
    // looks at every argument.
    for (const auto& call : sandbox.fakes.calls("dpkg"))
      if (!call.empty() && call[0] == "-i") ++n;
    return n;
  }

  TempHome home;
  PackageSandbox sandbox;
  model::Patch row;
  std::string folder;
};

// The installed check reads the package's state, not just a Version line.
TEST_F(DebianInstall, InstalledCheckTableWithTheRealDpkg) {
  struct Case {
    const char* name;
    const char* installed;  // version installed first, "" for none
    const char* state;      // how it was left: "installed", "config-files", "unpacked"
    const char* file_version;
    int expected;
  };
  // The cases show the codes: 0 means the same version is installed, 1 an installed newer one, -1
  // an installed older one, and -2 nothing usable. An epoch on one side only leaves the result
  // unchanged ("1:2.3-4" against "2.3-4" gives 0). With epochs on both sides, the epoch decides
  // first: 1:2.3 against 2:1.0 gives -1, although 2.3 is greater than 1.0.
  const Case cases[] = {
      {"same", "1.0-1", "installed", "1.0-1", 0},
      {"newer", "1.2-1", "installed", "1.0-1", 1},
      {"older", "0.9-1", "installed", "1.0-1", -1},
      {"absent", "", "", "1.0-1", -2},
      {"config-files", "1.0-1", "config-files", "1.0-1", -2},
      {"unpacked", "1.0-1", "unpacked", "1.0-1", -2},
      {"epoch-installed-only", "1:2.3-4", "installed", "2.3-4", 0},
      {"epoch-file-only", "2.3-4", "installed", "1:2.3-4", 0},
      {"epochs-both", "1:2.3", "installed", "2:1.0", -1},
      {"epochs-both-installed-newer", "3:1.0", "installed", "2:9.0", 1},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    const std::string pkg = std::string("zt-") + t.name;
    // An empty installed version puts nothing into the database before the check.
    if (*t.installed) {
      // The fourth argument is true only for the config-files case. That package is then installed
      // and removed with -r, which leaves only its configuration behind.
      std::string deb = sandbox.build_deb(pkg, t.installed, pkg + "-inst.deb",
                                          std::string(t.state) == "config-files");
      // --unpack leaves the package unpacked but never configured.
      if (std::string(t.state) == "unpacked")
        sandbox.dpkg("--unpack " + PackageSandbox::quote(deb));
      else
        sandbox.dpkg("-i " + PackageSandbox::quote(deb));
      if (std::string(t.state) == "config-files") sandbox.dpkg("-r " + pkg);
      // Confirms that the real dpkg reports the intended state before the check is judged.
      EXPECT_THAT(sandbox.deb_status(pkg), HasSubstr(t.state));
    }
    std::string file = sandbox.build_deb(pkg, t.file_version, pkg + "-file.deb");
    EXPECT_EQ(check_version_installed(file), t.expected);
  }
}

// dpkg's error flag ("reinstreq": the package must be installed again) means the package is not
// in place, whatever its state says; a hold without an error still counts.
TEST_F(DebianInstall, APackageWithAnErrorFlagIsNotInstalled) {
  struct Case {
    const char* package;
    const char* status;
    int expected;
  };
  const Case cases[] = {
      {"zt-req", "install reinstreq installed", -2},
      {"zt-held-req", "hold reinstreq installed", -2},
      {"zt-half", "install reinstreq half-installed", -2},
      {"zt-held", "hold ok installed", 0},
  };
  // The stanzas are written straight into the sandbox's dpkg status file, so the error flags can
  // be set by hand. Each stanza ends with a blank line, which separates it from the next.
  std::string stanzas;
  for (const auto& t : cases)
    stanzas += std::string("Package: ") + t.package + "\nStatus: " + t.status +
               "\nPriority: optional\nVersion: 1.0-1\nArchitecture: all\n"
               "Maintainer: Test <test@example.invalid>\nDescription: test package\n\n";
  write_file(sandbox.dpkg_admin() + "/status", stanzas);
  for (const auto& t : cases) {
    SCOPED_TRACE(t.status);
    ASSERT_EQ(sandbox.deb_status(t.package), t.status) << "dpkg reads the status as written";
    // The offered file carries the same version 1.0-1, so only the status decides: each reinstreq
    // gives -2, while the hold with ok gives 0.
    const std::string file = place(t.package, "1.0-1", std::string(t.package) + "_1.0-1_all.deb");
    EXPECT_EQ(check_version_installed(file), t.expected);
  }
}

TEST_F(DebianInstall, AbsentPackageIsInstalledByTheInstallCommand) {
  std::string path = place("zt-fresh", "1.0-1", "zt-fresh_1.0-1_all.deb");
  EXPECT_TRUE(deploy_linux_patch(home.agent(), row, path, {}));
  EXPECT_EQ(sandbox.deb_status("zt-fresh"), "install ok installed");
  EXPECT_EQ(results(row), "SUCCESS");
  EXPECT_EQ(install_calls(), 1u);
  auto sudo = sandbox.fakes.calls("sudo");
  ASSERT_FALSE(sudo.empty());
  // The last sudo call holds the expanded glob as a bare file name, which shows the install ran
  // with the command folder as its working directory.
  EXPECT_THAT(sudo.back(), ElementsAre("dpkg", "-i", "zt-fresh_1.0-1_all.deb"))
      << "the glob ran in the command folder";
}

TEST_F(DebianInstall, LinkedPackageFilesAreRefusedAndNothingIsInstalled) {
  // "sudo dpkg -i *.deb" would take a link to a package anywhere on the machine.
  std::string outside = sandbox.build_deb("zt-outside", "1.0-1", "outside.deb");
  std::string path = place("zt-inside", "1.0-1", "zt-inside_1.0-1_all.deb");
  // The link lies inside the folder but points outside it. The regular file and the link are given
  // in turn, and both are refused, because the folder as a whole holds a link.
  fs::create_symlink(outside, folder + "/x.deb");
  for (const std::string& given : {path, folder + "/x.deb"}) {
    SCOPED_TRACE(given);
    // A fresh copy of the row per case keeps one case's results out of the other's.
    model::Patch r = row;
    EXPECT_FALSE(deploy_linux_patch(home.agent(), r, given, {}));
    EXPECT_THAT(results(r), HasSubstr("Installer file refused"));
  }
  // No dpkg -i and no sudo ran at all, and the outside package never entered the database.
  EXPECT_EQ(install_calls(), 0u);
  EXPECT_TRUE(sandbox.fakes.calls("sudo").empty());
  EXPECT_EQ(sandbox.deb_status("zt-outside"), "");
}

TEST_F(DebianInstall, SameOrNewerInstalledRunsNoInstaller) {
  sandbox.dpkg("-i " + sandbox.build_deb("zt-have", "2.0-1", "have.deb"));
  const size_t installs_before = install_calls();  // the set-up's own install
  std::string same = place("zt-have", "2.0-1", "zt-have_2.0-1_all.deb");
  EXPECT_TRUE(deploy_linux_patch(home.agent(), row, same, {}));
  EXPECT_EQ(results(row), "SUCCESS - Package already installed.");

  model::Patch older_file = row;
  // The copy's results are cleared, so get_multi_result shows only this run.
  older_file.multiple_result = foundation::json::array();
  std::string older = place("zt-have", "1.5-1", "zt-have_1.5-1_all.deb");
  EXPECT_TRUE(deploy_linux_patch(home.agent(), older_file, older, {}));
  EXPECT_EQ(results(older_file), "SUCCESS - Higher version of package already installed.");
  // Neither run added a dpkg -i call.
  EXPECT_EQ(install_calls(), installs_before);
}

TEST_F(DebianInstall, FailedInstallLeavingThePackageHalfInstalledIsAFailure) {
  // The last argument builds a .deb whose postinst fails. dpkg exits 1 and leaves the package
  // short of "ok installed", so the result carries the exit code and no SUCCESS.
  std::string path = place("zt-broken", "1.0-1", "zt-broken_1.0-1_all.deb", true);
  EXPECT_FALSE(deploy_linux_patch(home.agent(), row, path, {}));
  EXPECT_THAT(sandbox.deb_status("zt-broken"), Not(HasSubstr("ok installed")));
  EXPECT_THAT(results(row), HasSubstr("Process exited with exit code : 1"));
  EXPECT_THAT(results(row), Not(HasSubstr("SUCCESS")));
}

// zt-dep-a 3.0-1 is newer than its offered 2.0-1, and zt-dep-b 3.0-1 equals its offered file. Both
// dependency files leave the folder before the install, so only the patch file remains, and the
// installed zt-dep-a stays in place.
TEST_F(DebianInstall, DependencyFilesAlreadyInstalledNewerAreRemovedBeforeInstalling) {
  sandbox.dpkg("-i " + sandbox.build_deb("zt-dep-a", "3.0-1", "a-inst.deb"));
  sandbox.dpkg("-i " + sandbox.build_deb("zt-dep-b", "3.0-1", "b-inst.deb"));
  std::string patch = place("zt-main", "1.0-1", "zt-main_1.0-1_all.deb");
  place("zt-dep-a", "2.0-1", "zt-dep-a_2.0-1_all.deb");
  place("zt-dep-b", "3.0-1", "zt-dep-b_3.0-1_all.deb");

  EXPECT_TRUE(deploy_linux_patch(home.agent(), row, patch, {}));
  EXPECT_EQ(list_files(folder), std::vector<std::string>{"zt-main_1.0-1_all.deb"});
  EXPECT_EQ(sandbox.deb_status("zt-main"), "install ok installed");
  EXPECT_THAT(sandbox.deb_status("zt-dep-a"), HasSubstr("installed"));
}

TEST_F(DebianInstall, UninstallRemovesTheInstalledPackage) {
  sandbox.dpkg("-i " + sandbox.build_deb("zt-gone", "1.0-1", "gone.deb"));
  std::string path = place("zt-gone", "1.0-1", "zt-gone_1.0-1_all.deb");
  row.deploymentAction = c::DeployAction::UNINSTALL;
  EXPECT_TRUE(deploy_linux_patch(home.agent(), row, path, {}));
  EXPECT_EQ(sandbox.deb_status("zt-gone"), "");
  // The removal goes through apt-get with the package's name followed by --purge -y. The log shows
  // that the name reaches the command only through the PKGNAME variable.
  EXPECT_THAT(sandbox.fakes.calls("apt-get").back(),
              ElementsAre("remove", "zt-gone", "--purge", "-y"));
  EXPECT_THAT(home.log("deployment.log"),
              HasSubstr("Uninstall command : sudo apt --fix-broken install -y;sudo apt-get "
                        "remove \"${PKGNAME}\" --purge -y (PKGNAME=zt-gone)"));
}

// A package name that is an option of apt-get ("-o" sets any configuration, a command that
// dpkg runs included), here from the name of a file dpkg cannot read, is never handed to
// apt-get: the removal falls back to dpkg -r with the file.
TEST_F(DebianInstall, APackageNameThatIsAnOptionNeverReachesTheRemoval) {
  // The file holds no package, so dpkg cannot read a name from it. The only name to be had is in
  // the file name, which begins with a dash.
  const std::string path = folder + "/-oDPkg::Pre-Invoke::=touch${IFS}pwned_1.0-1_all.deb";
  write_file(path, "no package");
  row.deploymentAction = c::DeployAction::UNINSTALL;
  // The return value is not asserted; only which programs got which arguments matters.
  deploy_linux_patch(home.agent(), row, path, {});
  for (const auto& call : sandbox.fakes.calls("apt-get"))
    for (const auto& arg : call) EXPECT_THAT(arg, Not(HasSubstr("Pre-Invoke")));
  ASSERT_FALSE(sandbox.fakes.calls("dpkg").empty()) << home.log("deployment.log");
  // The fallback hands dpkg -r the full path as one argument, so that argument begins with the
  // folder rather than a dash.
  EXPECT_THAT(sandbox.fakes.calls("dpkg").back(), ElementsAre("-r", path));
  EXPECT_THAT(home.log("deployment.log"), HasSubstr("While get uninstall command Error"));
}

TEST_F(DebianInstall, HostileFileNameIsInstalledWithoutRunningAnythingElse) {
  // The file name contains shell separators. The install must still succeed, and no pwned file may
  // appear in the folder or the working directory.
  std::string path = place("zt-odd", "1.0-1", "a;touch pwned;.deb");
  EXPECT_TRUE(deploy_linux_patch(home.agent(), row, path, {}));
  EXPECT_EQ(sandbox.deb_status("zt-odd"), "install ok installed");
  EXPECT_FALSE(fs::exists(folder + "/pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(DebianInstall, MissingCommandFolderReachesTheCaller) {
  model::Patch other = row;
  // No folder exists for command 999, and the error is thrown to the caller rather than turned
  // into a result.
  other.command_id = 999;
  sandbox.build_deb("zt-x", "1.0-1", "x.deb");
  EXPECT_THROW(deploy_linux_patch(home.agent(), other, sandbox.built() + "x.deb", {}),
               std::runtime_error);
}

// ---- Red Hat family without yum ---------------------------------------------------------------
// The install, the --skip-broken rerun and the installed check against the real dnf are in
// tests/centos/redhat_dnf_install_test.cpp; here only what needs no package manager at all.

class RedHatInstall : public ::testing::Test {
 protected:
  RedHatInstall() {
    home.agent().set_osplatform("unix_rocky_linux");
    row.command_id = 52;
    row.deploymentAction = c::DeployAction::INSTALL;
    folder = c::get_patch_dir(home.agent(), row.command_id);
    // The rpm file holds only placeholder text; no real package manager runs in this fixture.
    write_file(folder + "/pkg-1.0-1.el9.x86_64.rpm", "rpm");
    // Records each name asked and answers from answers in order, repeating the last entry once the
    // list is used up, or -2 when it is empty. With {-2, 0}, the first call gives -2, the second
    // 0, and a third again 0.
    installed_version = [this](const std::string& name) {
      checked.push_back(name);
      return answers.empty() ? -2 : answers[std::min(checked.size(), answers.size()) - 1];
    };
  }

  TempHome home;
  agent::testing::FakePrograms fakes;
  model::Patch row;
  std::string folder;
  std::vector<std::string> checked;
  std::vector<int> answers;
  InstalledVersionCheck installed_version;
};

TEST_F(RedHatInstall, CommandThatCannotBeFoundFailsWithoutARecheck) {
  // No yum on PATH at all: the shell answers 127.
  auto saved = std::string(std::getenv("PATH"));
  ::setenv("PATH", fakes.dir().c_str(), 1);
  // A recheck would find 0 (installed). The single entry in checked shows that the 127 exit ends
  // the run without asking again.
  answers = {-2, 0};
  // PATH holds only the fakes' folder during this call. The restore after it still runs when the
  // expectation fails, because EXPECT records the failure without leaving the test.
  EXPECT_FALSE(
      deploy_linux_patch(home.agent(), row, folder + "/pkg-1.0-1.el9.x86_64.rpm", installed_version));
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_THAT(get_multi_result(row), HasSubstr("exit code : 127"));
  EXPECT_EQ(checked.size(), 1u);
}

// ---- Fedora: the RPM path with the real rpm ----------------------------------------------------

class FedoraInstall : public DebianInstall {
 protected:
  // Reuses the Debian fixture's folder and sandbox; only the platform changes, which sends
  // deploy_linux_patch down the rpm route.
  FedoraInstall() { home.agent().set_osplatform("unix_fedora"); }
  std::string place_rpm(const std::string& name) {
    const std::string built = sandbox.build_rpm(name, "1.0", "1");
    const std::string path = folder + "/" + fs::path(built).filename().string();
    fs::copy_file(built, path, fs::copy_options::overwrite_existing);
    return path;
  }
  bool installed(const std::string& name) {
    // rpm -q prints name-version-release at the start of its answer when the package is installed.
    // The not-installed message also contains the name, but not at position 0.
    return PackageSandbox::capture("rpm -q " + name).find(name + "-1.0-1") == 0;
  }
};

TEST_F(FedoraInstall, PatchesAreInstalledAndRemovedWithRpm) {
  const std::string path = place_rpm("zf-app");
  // The check answers -2 for every name, so the install always runs.
  EXPECT_TRUE(deploy_linux_patch(home.agent(), row, path, [](const std::string&) { return -2; }));
  EXPECT_TRUE(installed("zf-app"));
  EXPECT_EQ(results(row), "SUCCESS");
  EXPECT_THAT(home.log("deployment.log"), HasSubstr("Executing command : rpm -Uv *.rpm "));

  model::Patch removal = row;
  removal.multiple_result = foundation::json::array();
  removal.deploymentAction = c::DeployAction::UNINSTALL;
  EXPECT_TRUE(deploy_linux_patch(home.agent(), removal, path, {}));
  EXPECT_FALSE(installed("zf-app"));
  std::vector<std::vector<std::string>> removals;
  // Only calls beginning with -ev count as removals. Exactly one is expected, and it names the
  // package, not the file.
  for (const auto& call : sandbox.fakes.calls("rpm"))
    if (!call.empty() && call[0] == "-ev") removals.push_back(call);
  EXPECT_THAT(removals, ElementsAre(ElementsAre("-ev", "zf-app")));
  EXPECT_EQ(results(removal), "SUCCESS");
  EXPECT_TRUE(sandbox.fakes.calls("dpkg").empty()) << "no dpkg on Fedora";
}

TEST_F(FedoraInstall, AnInstalledPackageIsJudgedByTheInstalledCheck) {
  const std::string path = place_rpm("zf-have");
  sandbox.rpm("-i " + PackageSandbox::quote(path));
  ASSERT_TRUE(installed("zf-have"));
  // The rpm call count after set-up is the baseline. A check answering 0 must leave it unchanged.
  const size_t calls = sandbox.fakes.calls("rpm").size();
  std::vector<std::string> asked;
  EXPECT_TRUE(deploy_linux_patch(home.agent(), row, path, [&](const std::string& name) {
    asked.push_back(name);
    return 0;
  }));
  EXPECT_EQ(results(row), "SUCCESS - Package already installed.");
  // The check receives the file name, not the package name.
  EXPECT_THAT(asked, ElementsAre("zf-have-1.0-1.noarch.rpm"));
  EXPECT_EQ(sandbox.fakes.calls("rpm").size(), calls) << "nothing run";
}

// ---- Kernel post-processing ------------------------------------------------------------------

struct KernelCase {
  const char* name;
  const char* file;
  const char* grub_folder;  // under /boot, "" for none
  // When true, the fake dracut still exits 0 but prints "dracut: failed", and that line alone must
  // make the result false.
  bool dracut_error;
  bool expected;
  const char* grub_program;  // "" when none should run
};

class KernelPostProcess : public ::testing::TestWithParam<KernelCase> {};

TEST_P(KernelPostProcess, RebuildsBootFilesPerFamily) {
  const auto& t = GetParam();
  TempHome home;
  agent::testing::FakePrograms fakes;
  // The fake sudo runs its arguments directly, so the dracut and grub calls reach the fakes.
  fakes.add_script("sudo", "exec \"$@\"");
  fakes.add("dracut", "", 0, t.dracut_error ? "dracut: failed\n" : "");
  fakes.add("grub2-mkconfig", "done2\n");
  fakes.add("grub-mkconfig", "done\n");
  model::Patch row;
  row.command_id = 7;
  write_file(c::get_patch_dir(home.agent(), 7) + "/" + t.file, "x");
  // The grub folder's name under boot decides which tool runs: grub2 and GRUB2 both lead to
  // grub2-mkconfig, and grub leads to grub-mkconfig. boot/efi is created in every case.
  if (*t.grub_folder) fs::create_directories(home.root() + "boot/" + t.grub_folder);
  fs::create_directories(home.root() + "boot/efi");

  EXPECT_EQ(post_process_for_kernel_patches(home.agent(), row), t.expected);

  // A file counts as a kernel patch when its name contains kernel, firmware or microcode. Exactly
  // one dracut call is expected then, and none otherwise.
  const bool kernel = std::string(t.file).find("kernel") != std::string::npos ||
                      std::string(t.file).find("firmware") != std::string::npos ||
                      std::string(t.file).find("microcode") != std::string::npos;
  EXPECT_EQ(fakes.calls("dracut").size(), kernel ? 1u : 0u);
  if (kernel) {
    EXPECT_THAT(fakes.calls("dracut")[0], ElementsAre("--regenerate-all", "--force"));
  }
  for (const char* program : {"grub2-mkconfig", "grub-mkconfig"}) {
    auto calls = fakes.calls(program);
    // Only the case's own tool may run, once, writing grub.cfg under the test root. no_grub and
    // dracut_fails expect neither tool, so a dracut failure also skips grub.
    if (std::string(t.grub_program) != program) {
      EXPECT_TRUE(calls.empty()) << program;
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    std::string cfg = std::string(program) == "grub2-mkconfig" ? "boot/grub2/grub.cfg"
                                                               : "boot/grub/grub.cfg";
    EXPECT_THAT(calls[0], ElementsAre("-o", home.root() + cfg));
  }
}

// Each case is named after its name field, for instance
// Families/KernelPostProcess.RebuildsBootFilesPerFamily/debian.
INSTANTIATE_TEST_SUITE_P(
    Families, KernelPostProcess,
    ::testing::Values(
        KernelCase{"red_hat", "kernel-core-5.14.0-1.el9.x86_64.rpm", "grub2", false, true,
                   "grub2-mkconfig"},
        KernelCase{"debian", "linux-firmware_20230210_all.deb", "grub", false, true,
                   "grub-mkconfig"},
        KernelCase{"suse", "ucode-intel-microcode-2023.rpm", "GRUB2", false, true,
                   "grub2-mkconfig"},
        KernelCase{"not_kernel", "openssl-3.0.rpm", "grub2", false, false, ""},
        KernelCase{"no_grub", "kernel-6.1.rpm", "", false, false, ""},
        KernelCase{"dracut_fails", "kernel-6.1.rpm", "grub2", true, false, ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace agent::patchService
