#pragma once
// Linux patch installation: the installed check, the platform's package-manager command run
// in the command folder, and the kernel post-processing after a successful report.
//
// A Debian package counts as installed only in the state "installed" with no error flag
// ("install ok installed", or held): removed packages whose configuration files remain and
// half-installed or unpacked packages do not. Where several versions are installed, the
// newest counts.
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "foundation/loggers.hpp"
#include "foundation/process.hpp"
#include "discovery/platform_groups.hpp"
#include "model/db_schema.hpp"
#include "patchService/installers.hpp"

namespace agent::model {
class Agent;
}

namespace agent::patchService {

using discovery::is_debian_family;
using discovery::is_red_hat_family;
using discovery::is_suse_family;

// ---- Installed checks -------------------------------------------------------------------------

// True when the package of file_path is installed at the same or a newer version; then
// "SUCCESS." (after_install), "SUCCESS - Package already installed." or "SUCCESS - Higher
// version of package already installed." is appended to the row. Debian and Red Hat families
// and Fedora only (installed_version answers for the RPM ones); false elsewhere.
bool check_for_installed(model::Agent& context, model::Patch& row, const std::string& file_path,
                         const InstalledVersionCheck& installed_version,
                         bool after_install = false);

// Debian: 1 installed newer than the .deb file, 0 same, -1 older, -2 not installed or not
// determinable.
int check_version_installed(const std::string& file_path);

// Package, Version and Architecture of a .deb file (read without a shell). Throws when the
// file cannot be read.
std::vector<std::string> get_package_detail_using_dpkg(const std::string& file_path);

// The package name of a .deb file; from its base name ("name_version_arch.deb") when the file
// cannot be read.
std::vector<std::string> get_package_name_using_dpkg(const std::string& file_path);

// A version without a leading epoch ("1:2.3-4" -> "2.3-4"); anything else unchanged.
std::string get_version(const std::string& version);

// Debian ordering of an installed version against a file's, 1/0/-1. An epoch present on one
// side only is dropped from it; when both sides carry one, both count. Throws
// DebVersionError on an unreadable version.
int compare_installed_deb(const std::string& installed, const std::string& file_version);

// The newest installed version of a Debian package, or nothing when it is not installed.
std::optional<std::string> get_installed_version(foundation::loggers::Logger& log,
                                                 const std::string& package_name);

// ---- Commands ---------------------------------------------------------------------------------

using Environment = std::vector<std::pair<std::string, std::string>>;

// A command line with the variables it reads. Paths and package names reach the shell only
// as variables of the child's environment, never as text of the line.
struct ShellLine {
  std::string text;
  Environment environment;  // (NAME, value)
};

// Runs a patch or remove command line in folder with environment set, logging its output.
// Throws when it cannot start, runs out of timeout_seconds or the agent stopped meanwhile (it
// is left to finish).
foundation::ProcessResult run_install(const std::string& command, const std::string& folder,
                                      double timeout_seconds, const Environment& environment = {});

// The patch install command of the platform: the family's package manager on every file of
// the command folder ("rpm -Uv *.rpm" on Fedora).
std::optional<std::string> get_install_command(const model::Agent& context);
// The removal command: the package name (read from the .deb, or parsed from the .rpm file's
// name) in PKGNAME, or the file in PKGPATH for the "dpkg -r" fallback, which is also taken
// when the name starts with "-" (a package manager would read it as an option).
std::optional<ShellLine> get_uninstall_command(const model::Agent& context,
                                               const std::string& file_path);

// Debian: deletes the files of folder whose package is installed at the same or a newer
// version (they need no install).
void clean_dependency(model::Agent& context, foundation::loggers::Logger& log,
                      const std::string& folder, const std::vector<std::string>& file_names);

// Regular files of folder, by name (sorted).
std::vector<std::string> list_files(const std::string& folder);

// ---- Kernel post-processing -------------------------------------------------------------------

bool is_kernel_patch(model::Agent& context, const model::Patch& row);
// The first folder of /boot (under the system root), by name, whose lower-cased name holds
// "grub".
std::optional<std::string> grub_directory();

struct CommandOutput {
  std::string out, err;
  int status = 0;
};
// Runs command through the shell, 600 s at most, logging it; nothing when it cannot start.
std::optional<CommandOutput> run_command(const std::string& command,
                                         foundation::loggers::Logger& log);

}  // namespace agent::patchService
