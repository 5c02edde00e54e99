// Package deployment by file type: real .deb and .rpm packages into the sandboxed databases,
// scripts and the server's command lines, archives, per-user installs through a fake su.
#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/constants.hpp"
#include "patchService/Deployment.hpp"
#include "patchService/package_deploy.hpp"
#include "patchService/package_sandbox.hpp"
#include "support/test_env.hpp"

namespace agent::patchService {
namespace {

namespace fs = std::filesystem;
namespace c = foundation::constants;
using agent::testing::PackageSandbox;
using agent::testing::read_file;
using agent::testing::TempHome;
using agent::testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Tests deploy_package for each kind of installer file. .deb and .rpm packages go into the sandbox
// databases, and scripts and files without extension are run by the server's command line.
// Archives are unpacked first, and per-user installs go through a fake su. PackageDeploy prepares
// a Package row for command 88 and its folder. Each test hands deploy_package a path inside that
// folder, then reads the outcome from get_multi_result, the fakes' call records and the files the
// runs write. write_tar_gz builds the one-member gzip tar archives that the archive cases unpack.
void write_tar_gz(const std::string& path, const std::string& member, const std::string& content) {
  archive* a = archive_write_new();
  // The archive uses the restricted pax format with a gzip filter. The entry gets type regular
  // file, mode 0644 and its size before the header is written, because the size is stored in the
  // header. No return value is checked.
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  archive_write_open_filename(a, path.c_str());
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, member.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
  archive_write_header(a, e);
  archive_write_data(a, content.data(), content.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
}

class PackageDeploy : public ::testing::Test {
 protected:
  PackageDeploy() : sandbox(home.path()) {
    home.agent().set_osplatform("unix_ubuntu");
    row.kind = model::DeploymentKind::PACKAGE;
    row.command_id = 88;
    row.deploymentAction = c::DeployAction::INSTALL;
    folder = c::get_patch_dir(home.agent(), row.command_id);
    fs::create_directories(folder);
  }
  // Copies a built package in under a chosen name, so names the builder would never produce can be
  // tried.
  std::string in_folder(const std::string& built, const std::string& name) {
    fs::copy_file(built, folder + "/" + name, fs::copy_options::overwrite_existing);
    return folder + "/" + name;
  }
  std::string results() const { return get_multi_result(row); }

  TempHome home;
  PackageSandbox sandbox;
  model::Package row;
  std::string folder;
};

TEST_F(PackageDeploy, DebIsInstalledSystemWideAndHostileNamesStayOneArgument) {
  std::string path =
      in_folder(sandbox.build_deb("zp-tool", "1.0-1", "t.deb"), "a;touch pwned;.deb");
  EXPECT_TRUE(deploy_package(home.agent(), row, path));
  EXPECT_EQ(sandbox.deb_status("zp-tool"), "install ok installed");
  EXPECT_EQ(results(), "SUCCESS");
  // dpkg gets the whole path as one argument, after --force-all -i, even though the name contains
  // a semicolon and a command.
  EXPECT_THAT(sandbox.fakes.calls("sudo").back(), ElementsAre("dpkg", "--force-all", "-i", path));
  EXPECT_FALSE(fs::exists(folder + "/pwned"));
}

TEST_F(PackageDeploy, RpmWithAHostileNameIsRefusedByRpmAlone) {
  home.agent().set_osplatform("unix_open_suse");
  std::string path = in_folder(sandbox.build_rpm("zp-r", "1.0", "1"), "$(id).rpm");
  // A fake id program creates pwned if anything expands $(id). rpm receives the literal path, and
  // the real rpm still installs zp-r.
  sandbox.fakes.add_script("id", "touch " + folder + "/pwned");
  EXPECT_TRUE(deploy_package(home.agent(), row, path));
  EXPECT_THAT(sandbox.fakes.calls("rpm").back(), ElementsAre("-Uv", path));
  EXPECT_FALSE(fs::exists(folder + "/pwned"));
  EXPECT_THAT(PackageSandbox::capture("rpm -q zp-r"), HasSubstr("zp-r-1.0-1"));
}

TEST_F(PackageDeploy, WrongPlatformIsIncompatible) {
  std::string rpm = in_folder(sandbox.build_rpm("zp-w", "1.0", "1"), "w.rpm");
  // An .rpm on an Ubuntu platform gives "INCOMPATIBLE OS.", while a .deb on CentOS puts the
  // platform into the message.
  EXPECT_FALSE(deploy_package(home.agent(), row, rpm));
  EXPECT_EQ(results(), "INCOMPATIBLE OS.");
  home.agent().set_osplatform("unix_centos");
  model::Package deb_row = row;
  deb_row.multiple_result = foundation::json::array();
  std::string deb = in_folder(sandbox.build_deb("zp-w", "1.0", "w.deb"), "w.deb");
  EXPECT_FALSE(deploy_package(home.agent(), deb_row, deb));
  EXPECT_EQ(get_multi_result(deb_row), "INCOMPATIBLE OS unix_centos.");
}

TEST_F(PackageDeploy, ScriptsAndServerCommandLines) {
  struct Case {
    const char* name;
    const char* file;
    std::optional<std::string> line;
    c::DeployAction action;
    std::string printed;  // what the run left in folder/out
  };
  // setup.sh and tool are written with mode 0644, not executable, yet the cases expect both to
  // run. runner.sh below is 0755.
  write_file(folder + "/setup.sh", "#!/bin/sh\necho ran-setup > " + folder + "/out\n", 0644);
  write_file(folder + "/tool", "#!/bin/sh\necho ran-tool > " + folder + "/out\n", 0644);
  write_file(folder + "/my pkg.bin", "bin");
  write_file(folder + "/my pkg.sh", "#!/bin/sh\n");
  write_file(folder + "/runner.sh", "#!/bin/sh\necho runner \"$@\" > " + folder + "/out\n", 0755);
  const auto install = c::DeployAction::INSTALL;
  // For the file's own script line, $PKGPATH is replaced even inside single quotes, so "my pkg.sh"
  // prints its path. A line for another file, like "my pkg.bin", runs unchanged: single quotes
  // then print $PKGPATH literally, while double quotes let the shell expand it from the
  // environment.
  const Case cases[] = {
      {"placeholder_in_double_quotes", "setup.sh", "echo \"$PKGPATH\" > out", install,
       folder + "/setup.sh\n"},
      {"placeholder_in_single_quotes", "my pkg.sh", "echo '$PKGPATH' > out", install,
       folder + "/my pkg.sh\n"},
      {"placeholder_bare", "my pkg.sh", "echo got $PKGPATH > out", install,
       "got " + folder + "/my pkg.sh\n"},
      // Lines for other files run unchanged: the shell itself expands $PKGPATH unquoted.
      {"other_file_line_unchanged", "my pkg.bin", "echo '$PKGPATH' > out", install,
       "$PKGPATH\n"},
      {"other_file_variable", "my pkg.bin", "echo \"$PKGPATH\" > out", install,
       folder + "/my pkg.bin\n"},
      {"line_naming_a_script_runs_unchanged", "setup.sh", "./runner.sh \"$PKGPATH\"", install,
       "runner " + folder + "/setup.sh\n"},
      {"script_without_line_runs_itself", "setup.sh", std::nullopt, install, "ran-setup\n"},
      {"no_extension_install", "tool", "./tool", install, "ran-tool\n"},
      {"no_extension_uninstall", "tool", std::nullopt, c::DeployAction::UNINSTALL,
       "ran-tool\n"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    // out is removed first, so a file left by an earlier case cannot pass.
    fs::remove(folder + "/out");
    model::Package r = row;
    r.deploymentAction = t.action;
    // An install case sets installation_arguments and an uninstall case sets
    // uninstallation_arguments. nullopt means no line, and then the script runs itself.
    if (t.action == install)
      r.installation_arguments = t.line;
    else
      r.uninstallation_arguments = t.line;
    EXPECT_TRUE(deploy_package(home.agent(), r, folder + "/" + t.file));
    EXPECT_EQ(read_file(folder + "/out"), t.printed);
    EXPECT_EQ(get_multi_result(r), "SUCCESS");
  }
}

// The server's line reads the path from PKGPATH wherever "$PKGPATH" stands in it: every name
// stays one word of data, and no name runs as code (the power programs first on PATH record
// any run).
TEST_F(PackageDeploy, HostileNamesStayOneWordOfDataWhereverThePlaceholderStands) {
  // reboot, halt and poweroff are fakes that come first on PATH, so any run of them is recorded
  // instead of carried out.
  for (const char* power : {"reboot", "halt", "poweroff"}) sandbox.fakes.add(power, "");
  // Each as a script (the script route) and as a Debian package (its installer's route).
  std::vector<std::string> names;
  // Nine stems times two extensions give 18 names, each tried with all ten lines: 180 runs, less
  // the two skipped below.
  for (const char* ext : {".sh", ".deb"})
    for (const char* stem : {"a;reboot;b", "$(halt)x", "`poweroff`", "q\"$(reboot)\"", "s'$(halt)'",
                             "back\\$(reboot)", "two  blanks", "$PKGPATH", "-x"})
      names.push_back(stem + std::string(ext));
  struct Line {
    const char* name;
    std::string text;
    // What out holds, given the path and the file's content.
    std::function<std::string(const std::string&, const std::string&)> printed;
  };
  // Builds the expected output: brackets around before, path and after. With double_quotes and
  // path F, the expected output is "[at F.]\n".
  auto word = [](const std::string& before, const std::string& after) {
    return [=](const std::string& path, const std::string&) {
      return "[" + before + path + after + "]\n";
    };
  };
  // Lines that cat the file expect its bytes, which shows the path reached the right file.
  auto content = [](const std::string&, const std::string& bytes) { return bytes; };
  const Line lines[] = {
      {"bare", "printf '[%s]\\n' $PKGPATH > out", word("", "")},
      {"double_quotes", "printf '[%s]\\n' \"at $PKGPATH.\" > out", word("at ", ".")},
      {"single_quotes", "printf '[%s]\\n' 'at $PKGPATH.' > out", word("at ", ".")},
      {"escaped_double_quote", "printf '[%s]\\n' \"say \\\"hi\\\" $PKGPATH\" > out",
       word("say \"hi\" ", "")},
      {"escaped_single_quote", "printf '[%s]\\n' 'it'\\''s $PKGPATH' > out", word("it's ", "")},
      {"letters_after", "printf '[%s]\\n' $PKGPATHx > out", word("", "x")},
      {"nested_quotes_in_substitution", "cat \"$(printf '%s' \"$PKGPATH\")\" > out", content},
      {"substitution_in_double_quotes", "cat \"$(readlink -f $PKGPATH)\" > out", content},
      {"backquotes_in_double_quotes", "cat \"`printf '%s' $PKGPATH`\" > out", content},
      {"comment_with_a_quote", "# it's the file\ncat $PKGPATH > out", content},
  };
  int n = 0;
  for (const auto& name : names) {
    const std::string path = folder + "/" + name;
    // Each file gets its own content "content N", so a cat of the wrong file shows up.
    const std::string bytes = "content " + std::to_string(++n) + "\n";
    write_file(path, bytes);
    for (const auto& line : lines) {
      SCOPED_TRACE(std::string(line.name) + " with " + name);
      if (std::string(line.name) == "substitution_in_double_quotes" &&
          name.find(' ') != std::string::npos)
        continue;  // the line's own unquoted $PKGPATH inside $(...) splits the words there
      fs::remove(folder + "/out");
      model::Package r = row;
      r.installation_arguments = line.text;
      EXPECT_TRUE(deploy_package(home.agent(), r, path)) << get_multi_result(r);
      EXPECT_EQ(read_file(folder + "/out"), line.printed(path, bytes));
    }
  }
  for (const char* power : {"reboot", "halt", "poweroff"})
    EXPECT_TRUE(sandbox.fakes.calls(power).empty()) << power << " ran";
}

TEST_F(PackageDeploy, FailuresOfTheRunStep) {
  struct Case {
    const char* name;
    std::optional<std::string> line;
    const char* result;
  };
  // .msi has no built-in installer in these tests, so the line decides. exit 3 is reported with
  // its code, an unknown program gives the shell's 127, and no line fails with an empty result.
  const Case cases[] = {
      {"exit_code", "exit 3", "Process exited with exit code : 3"},
      {"not_found", "no-such-program-anywhere", "Process exited with exit code : 127"},
      {"no_command_line", std::nullopt, ""},
  };
  write_file(folder + "/thing.msi", "x");
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    model::Package r = row;
    r.installation_arguments = t.line;
    EXPECT_FALSE(deploy_package(home.agent(), r, folder + "/thing.msi"));
    EXPECT_EQ(get_multi_result(r), t.result);
  }
}

TEST_F(PackageDeploy, UninstallOfADebWithoutACommandLineUsesThePackageName) {
  sandbox.dpkg("-i " + sandbox.build_deb("zp-un", "2.0-1", "un.deb"));
  std::string path = in_folder(sandbox.built() + "un.deb", "zp-un_2.0-1_all.deb");
  row.deploymentAction = c::DeployAction::UNINSTALL;
  // Without an uninstall line, apt-get removes the package by its name zp-un with purge.
  EXPECT_TRUE(deploy_package(home.agent(), row, path));
  EXPECT_THAT(sandbox.fakes.calls("apt-get").back(),
              ElementsAre("remove", "zp-un", "--purge", "-y"));
  EXPECT_EQ(sandbox.deb_status("zp-un"), "");
}

TEST_F(PackageDeploy, ArchivesUnpackAndDeployTheirContent) {
  // tar.gz: the path less ".tar.gz" names a file without extension; the command line runs.
  write_tar_gz(folder + "/bundle.TAR.GZ", "bundle", "#!/bin/sh\necho from-bundle > out\n");
  // ./bundle runs relative to the folder, so the unpacked member must land beside the archive; the
  // upper-case .TAR.GZ is still recognised.
  row.installation_arguments = "./bundle";
  EXPECT_TRUE(deploy_package(home.agent(), row, folder + "/bundle.TAR.GZ"));
  EXPECT_EQ(read_file(folder + "/out"), "from-bundle\n");

  // A .deb inside an upper-case .ZIP goes to the Debian installer.
  std::string deb = sandbox.build_deb("zp-zip", "1.0-1", "zp.deb");
  // The zip program runs in the build folder, so the archive holds just zp.deb.
  PackageSandbox::run("cd " + PackageSandbox::quote(sandbox.built()) + " && zip -q " +
                      PackageSandbox::quote(folder + "/zp.deb.ZIP") + " zp.deb");
  model::Package zipped = row;
  // Clearing the line lets the .deb inside go to the Debian installer instead of a command line.
  zipped.installation_arguments.reset();
  zipped.multiple_result = foundation::json::array();
  EXPECT_TRUE(deploy_package(home.agent(), zipped, folder + "/zp.deb.ZIP"));
  EXPECT_EQ(sandbox.deb_status("zp-zip"), "install ok installed");

  // A corrupt zip fails after one error line, which the result repeats; nothing runs.
  write_file(folder + "/broken.zip", "PK\x03\x04 broken");
  model::Package broken = row;
  broken.multiple_result = foundation::json::array();
  // The log's size before the run is kept, so only ERROR lines added by this run are counted.
  const std::string before = home.log("deployment.log");
  EXPECT_FALSE(deploy_package(home.agent(), broken, folder + "/broken.zip"));
  std::string added = home.log("deployment.log").substr(before.size());
  size_t errors = 0;
  for (size_t at = added.find("ERROR"); at != std::string::npos; at = added.find("ERROR", at + 1))
    ++errors;
  EXPECT_EQ(errors, 1u) << added;
  EXPECT_EQ(get_multi_result(broken), "Error 'Truncated ZIP file header' while Extracting file '" +
                                          folder + "/broken.zip'.");

  // A .tgz is unpacked too instead of coming back unchanged.
  write_tar_gz(folder + "/t.tgz", "t", "#!/bin/sh\necho from-tgz > out\n");
  model::Package tgz = row;
  tgz.installation_arguments = "./t";
  EXPECT_TRUE(deploy_package(home.agent(), tgz, folder + "/t.tgz"));
  EXPECT_EQ(read_file(folder + "/out"), "from-tgz\n");
}

TEST_F(PackageDeploy, InstallersTouchOnlyRegularFilesInsideTheFolder) {
  // What a hostile package points at: outside the command folder, neither to be run, changed
  // nor installed.
  const std::string victim = home.path() + "outside/victim.sh";
  const std::string marker = home.path() + "outside/victim-ran";
  write_file(victim, "#!/bin/sh\ntouch " + marker + "\n", 0644);
  // A real tar made by the tar program: a chain of links whose last step climbs out.
  const std::string chain = home.path() + "chain";
  // The links are relative, so where the chain ends depends on where the archive is unpacked. The
  // archive case expects it refused regardless.
  const std::string deep = "d1/d2/d3/d4/d5/d6/d7";
  fs::create_directories(chain + "/" + deep);
  fs::create_symlink("../../../../../../..", chain + "/" + deep + "/a");
  fs::create_symlink(deep + "/a/../../outside/victim.sh", chain + "/pkg.sh");
  PackageSandbox::run("tar -cf " + PackageSandbox::quote(home.path() + "pkg.sh.tar") + " -C " +
                      PackageSandbox::quote(chain) + " d1 pkg.sh");

  struct Case {
    const char* name;
    const char* platform;
    const char* file;          // what deploy_package is given, in the folder
    const char* link;          // a link made there first, to the victim
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"deb link", "unix_ubuntu", "x.deb", "x.deb", std::nullopt},
      {"rpm link", "unix_open_suse", "x.rpm", "x.rpm", std::nullopt},
      {"script link", "unix_ubuntu", "pkg.sh", "pkg.sh", std::nullopt},
      {"script link with a line", "unix_ubuntu", "pkg.sh", "pkg.sh", "sh \"$PKGPATH\""},
      {"file without extension", "unix_ubuntu", "tool", "tool", "./tool"},
      {"file below a linked folder", "unix_ubuntu", "sub/victim.sh", "sub", std::nullopt},
      {"link chain in an archive", "unix_ubuntu", "pkg.sh.tar", nullptr, std::nullopt},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    // Each case starts from an empty folder, so no file or link from an earlier case remains.
    fs::remove_all(folder);
    fs::create_directories(folder);
    // sub links to the whole outside folder, so the given file lies below a linked folder. The
    // other links point at the victim itself, and the archive case copies the tar in instead.
    if (t.link)
      fs::create_symlink(std::string(t.link) == "sub" ? home.path() + "outside" : victim,
                         folder + "/" + t.link);
    else
      fs::copy_file(home.path() + t.file, folder + "/" + t.file);
    home.agent().set_osplatform(t.platform);
    model::Package r = row;
    r.installation_arguments = t.line;
    EXPECT_FALSE(deploy_package(home.agent(), r, folder + "/" + t.file));
    EXPECT_THAT(get_multi_result(r), HasSubstr("Installer file refused"));
    EXPECT_FALSE(fs::exists(marker)) << "the outside file ran";
    // An unchanged mode shows that no permission change reached the outside file.
    EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0644)) << "its mode changed";
    EXPECT_TRUE(sandbox.fakes.calls("sudo").empty());
  }
  // The error log gives the reason for the refusal.
  EXPECT_THAT(home.log("error.log"), HasSubstr("it is a link"));
}

TEST_F(PackageDeploy, PerUserInstallRunsUnderSuAndIsJudgedByItsExit) {
  // Current_User sends the install through who and su.
  row.user_type = "Current_User";
  std::string path = in_folder(sandbox.build_deb("zp-user", "1.0-1", "u.deb"), "u.deb");
  // who lists alice on two lines, yet a single su call is expected.
  sandbox.fakes.add("who",
                    "alice    tty7         2024-01-01 10:00 (:0)\n"
                    "alice    pts/1        2024-01-01 10:05 (:0)\n");
  // su keeps the environment: the command it runs reads the path from it.
  sandbox.fakes.add_script("su", "exec sh -c \"$3\"");
  EXPECT_TRUE(deploy_package(home.agent(), row, path));
  auto su = sandbox.fakes.calls("su");
  ASSERT_EQ(su.size(), 1u);
  EXPECT_THAT(su[0], ElementsAre("alice", "-c", ::testing::_));
  EXPECT_EQ(sandbox.deb_status("zp-user"), "install ok installed");

  // su now fails with exit 1, and the result carries that code.
  sandbox.fakes.add("su", "", 1, "su: Authentication failure\n");
  model::Package failed = row;
  failed.multiple_result = foundation::json::array();
  EXPECT_FALSE(deploy_package(home.agent(), failed, path));
  EXPECT_THAT(get_multi_result(failed), HasSubstr("exit code : 1"));

  // su would read the name as one of its options.
  sandbox.fakes.add("who", "--session-command=reboot tty7         2024-01-01 10:00 (:0)\n");
  model::Package option = row;
  option.multiple_result = foundation::json::array();
  // The option-like name is rejected as "not usable" before su is called.
  EXPECT_FALSE(deploy_package(home.agent(), option, path));
  EXPECT_THAT(get_multi_result(option), HasSubstr("not usable"));

  sandbox.fakes.add("who", "");
  model::Package nobody = row;
  nobody.multiple_result = foundation::json::array();
  EXPECT_FALSE(deploy_package(home.agent(), nobody, path));
  EXPECT_THAT(get_multi_result(nobody), HasSubstr("No user logged on"));
  // Only the first install and the authentication failure reached su; the option-like name and the
  // empty who output never did.
  EXPECT_EQ(sandbox.fakes.calls("su").size(), 2u);
}

TEST_F(PackageDeploy, BuiltInInstallerThatCannotRunFails) {
  home.agent().set_osplatform("unix_ubuntu");
  std::string path = in_folder(sandbox.build_deb("zp-n", "1.0-1", "n.deb"), "n.deb");
  // The fake sudo exits 127, and the result reports that code.
  sandbox.fakes.add("sudo", "", 127, "sudo: dpkg: command not found\n");
  EXPECT_FALSE(deploy_package(home.agent(), row, path));
  EXPECT_THAT(results(), HasSubstr("127"));
}

TEST_F(PackageDeploy, MissingFolderFails) {
  row.command_id = 4040;
  // No folder exists for command 4040, and deploy_package returns false rather than throwing.
  EXPECT_FALSE(deploy_package(home.agent(), row, home.path() + "x.deb"));
}

}  // namespace
}  // namespace agent::patchService
