// Linux patch deployment with the distribution's package manager.
#include "patchService/linux_deploy.hpp"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "discovery/discovery_utils.hpp"
#include "foundation/archives.hpp"
#include "foundation/files.hpp"
#include "foundation/ascii.hpp"
#include "foundation/constants.hpp"
#include "foundation/json_text.hpp"
#include "foundation/paths.hpp"
#include "foundation/process.hpp"
#include "model/agent.hpp"
#include "patchService/Deployment.hpp"
#include "foundation/versions/deb_version.hpp"
#include "patchService/patch_service.hpp"
#include "foundation/versions/rpm_version.hpp"

namespace agent::patchService {
namespace {

namespace c = foundation::constants;
namespace fs = std::filesystem;
using foundation::shell_quote;
using foundation::loggers::deployment;
using foundation::loggers::error;
using foundation::versions::compare_deb_versions;
using foundation::versions::parse_package;

// The limit for read-only package queries (dpkg -s, dpkg-deb --field). Installs use the row's
// time-out or INSTALL_TIMEOUT_SECONDS instead.
constexpr double kPackageQueryTimeoutSeconds = 120;


using foundation::ascii::trim_blanks;

// Splits on '\n' and drops the separators. Blank lines inside the text stay as empty entries,
// which dpkg_status relies on to end a stanza, but a trailing newline adds none: "a\n\nb\n" gives
// "a", "", "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The text after the last '/', or the whole path when there is none: "/tmp/x.deb" gives "x.deb".
std::string base_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// JSON array text of the names, used only in log lines.
std::string list_text(const std::vector<std::string>& names) {
  return foundation::to_json_text(foundation::json(names));
}

foundation::ProcessOptions query_options() {
  foundation::ProcessOptions options;
  options.timeout_seconds = kPackageQueryTimeoutSeconds;
  return options;
}

// A shell answers 126 (not executable) and 127 (not found) for commands it could not start.
bool not_started(int status) {
  return status == 126 || status == 127;
}

// One stanza of "dpkg -s": a package may be listed once per architecture.
struct DebStatus {
  std::string status;  // "want flag state", e.g. "install ok installed"
  std::string version;
};

std::vector<DebStatus> dpkg_status(const std::string& name) {
  // The name is checked before dpkg runs, so a leading "-" never reaches dpkg as an option.
  if (name.empty() || name.starts_with("-"))
    throw std::invalid_argument("package name '" + name + "' is not usable");
  // Runs without a shell. A non-zero status, such as an unknown package, does not throw; it yields
  // whatever stanzas were printed on stdout.
  auto result = foundation::run_argv_result({"dpkg", "-s", name}, query_options());
  if (!result) throw std::runtime_error("dpkg cannot be started: " + result.reason());
  // A time-out or stop throws rather than returning a partial list.
  if (result->timed_out || result->stopped) throw std::runtime_error("dpkg -s did not finish");
  std::vector<DebStatus> stanzas;
  DebStatus current;
  // open marks a stanza that has at least one non-blank line, so runs of blank lines add no empty
  // stanzas.
  bool open = false;
  for (const auto& raw : lines_of(result->out)) {
    std::string line = trim_blanks(raw);
    if (line.empty()) {
      if (open) stanzas.push_back(current);
      current = {};
      open = false;
      continue;
    }
    open = true;
    // Matched on the untrimmed line, so an indented continuation line of another field cannot pass
    // for Status or Version. substr skips the 7 or 8 characters of the key.
    if (raw.starts_with("Status:")) current.status = trim_blanks(raw.substr(7));
    if (raw.starts_with("Version:")) current.version = trim_blanks(raw.substr(8));
  }
  // Output that ends without a blank line would otherwise lose its last stanza.
  if (open) stanzas.push_back(current);
  return stanzas;
}

bool is_installed_state(const std::string& status) {
  // want, error flag, state: only a package in state "installed" without an error is there.
  std::vector<std::string> parts;
  // Splits on spaces and drops empty pieces, so doubled spaces do not shift the fields. "hold ok
  // installed" gives three parts and counts; "deinstall ok config-files" does not.
  size_t at = 0;
  while (at < status.size()) {
    size_t end = status.find(' ', at);
    if (end == std::string::npos) end = status.size();
    if (end > at) parts.push_back(status.substr(at, end - at));
    at = end + 1;
  }
  return parts.size() == 3 && parts[1] == "ok" && parts[2] == "installed";
}

// An epoch is a non-empty run of digits before the first colon. "1:2.3" has one; ":2.3" and
// "a:2.3" do not.
bool has_epoch(const std::string& version) {
  auto colon = version.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  return std::all_of(version.begin(), version.begin() + static_cast<long>(colon),
                     [](char ch) { return ch >= '0' && ch <= '9'; });
}

std::string separator_line() {
  // 59 '=' characters framing the folder lines in the log.
  return std::string(59, '=');
}

// Fedora belongs to no family of the patch table but installs .rpm packages.
bool is_fedora(const model::Agent& context) {
  // A missing osplatform counts as not Fedora.
  return context.osplatform().value_or("") == "unix_fedora";
}

// A package manager takes a name that starts with "-" for one of its options (apt-get's -o
// runs any command it names).
const std::string& usable_package_name(const std::string& name) {
  // Empty names are refused too. The same reference is returned, so a call can wrap a name inside
  // an initializer.
  if (name.empty() || name.starts_with("-"))
    throw std::invalid_argument("package name '" + name + "' is not usable");
  return name;
}

}  // namespace

foundation::ProcessResult run_install(const std::string& command, const std::string& folder,
                                      double timeout_seconds, const Environment& environment) {
  // installer_options supplies the working folder and time-out. The environment carries the
  // variables that a ShellLine's text refers to.
  auto options = foundation::installer_options(folder, timeout_seconds);
  options.environment = environment;
  auto result = foundation::run_shell_result(command, options);
  // Only a start failure, a stop or a time-out throws. A non-zero exit status is returned for the
  // caller to judge.
  if (!result) throw std::runtime_error("cannot start the command: " + result.reason());
  if (result->stopped)
    throw std::runtime_error("the agent stopped while the command ran; it was left to finish");
  if (result->timed_out)
    throw std::runtime_error(fmt::format("command timed out after {} seconds", timeout_seconds));
  // stdout is logged only when there is some.
  if (!result->out.empty()) deployment().info("console output {}.", result->out);
  return *result;
}

namespace {

// Whether the package of an .rpm file is installed at exactly its version and release.
std::optional<bool> rpm_file_installed(const std::string& path) {
  foundation::ProcessOptions options;
  options.timeout_seconds = 60;
  // Reads name-version-release.arch from the file's own header; "--" keeps an odd path from being
  // taken as an option.
  auto nevra = foundation::run_argv(
      {"rpm", "-q", "-p", "--qf", "%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}", "--", path}, options);
  // Any failure to read the file means "cannot tell" (nothing). An answer starting with "-" is
  // refused because it is passed back to rpm.
  if (!nevra || nevra->timed_out || nevra->status != 0 || nevra->out.empty() ||
      nevra->out.starts_with("-"))
    return std::nullopt;
  auto query = foundation::run_argv({"rpm", "-q", "--", nevra->out}, options);
  if (!query || query->timed_out) return std::nullopt;
  // Exit 0 only when exactly that build is installed, so a newer installed build gives false.
  return query->status == 0;
}

}  // namespace

// ---- Versions ---------------------------------------------------------------------------------

std::string get_version(const std::string& version) {
  // Strips only a valid epoch, so "a:b" stays as it is.
  if (!has_epoch(version)) return version;
  return version.substr(version.find(':') + 1);
}

int compare_installed_deb(const std::string& installed, const std::string& file_version) {
  std::string a = installed, b = file_version;
  // The epoch is dropped from both sides only when exactly one side has it. "1:2.0" against "1.5"
  // compares "2.0" with "1.5"; "1:2.0" against "2:1.0" keeps both epochs.
  if (has_epoch(a) != has_epoch(b)) {
    a = get_version(a);
    b = get_version(b);
  }
  return compare_deb_versions(a, b);
}

std::vector<std::string> get_package_detail_using_dpkg(const std::string& file_path) {
  // Run without a shell. Lines are matched by their key, not by position.
  auto result = foundation::run_argv(
      {"dpkg-deb", "--field", file_path, "Package", "Version", "Architecture"}, query_options());
  // Any failure throws, including a non-zero status for a file that is not a package.
  if (!result || result->timed_out || result->stopped || result->status != 0)
    throw std::runtime_error("cannot read the package details of " + file_path);
  std::string name, version, arch;
  for (const auto& line : lines_of(result->out)) {
    if (line.starts_with("Package:")) name = trim_blanks(line.substr(8));
    if (line.starts_with("Version:")) version = trim_blanks(line.substr(8));
    if (line.starts_with("Architecture:")) arch = trim_blanks(line.substr(13));
  }
  if (name.empty()) throw std::runtime_error("no package name in " + file_path);
  // The name is always first; version and architecture follow only when present, so the vector
  // holds one to three entries.
  std::vector<std::string> details{name};
  if (!version.empty()) details.push_back(version);
  if (!arch.empty()) details.push_back(arch);
  return details;
}

std::vector<std::string> get_package_name_using_dpkg(const std::string& file_path) {
  try {
    // Keeps only the name. Any failure to read the file falls through to parsing the file name.
    return {get_package_detail_using_dpkg(file_path).front()};
  } catch (const std::exception&) {
  }
  std::string base = base_name(file_path);
  std::vector<std::string> parts;
  // With no '_', the whole base name is returned, extension included.
  if (base.find('_') == std::string::npos) return {base};
  size_t at = 0;
  // Cuts at two '_' at most: "foo_1.0_amd64.deb" gives "foo", "1.0", "amd64.deb", and the rest
  // keeps any further underscores.
  for (int i = 0; i < 2; ++i) {
    size_t end = base.find('_', at);
    if (end == std::string::npos) break;
    parts.push_back(base.substr(at, end - at));
    at = end + 1;
  }
  parts.push_back(base.substr(at));
  return parts;
}

std::optional<std::string> get_installed_version(foundation::loggers::Logger& log,
                                                 const std::string& package_name) {
  // Several stanzas, one per architecture, can be installed at different versions; the highest in
  // Debian order wins.
  std::optional<std::string> newest;
  for (const auto& stanza : dpkg_status(package_name)) {
    // Stanzas that are not fully installed, or have no version, are skipped, so a package with
    // only its configuration files left yields nothing.
    if (!is_installed_state(stanza.status) || stanza.version.empty()) continue;
    if (!newest || compare_deb_versions(stanza.version, *newest) > 0) newest = stanza.version;
  }
  log.info("Checking package {} version  : {}", package_name, newest.value_or(""));
  return newest;
}

int check_version_installed(const std::string& file_path) {
  // Stays -2 unless a comparison succeeds, so every read or parse failure reads as "not
  // installed".
  int result = -2;
  try {
    auto details = get_package_detail_using_dpkg(file_path);
    deployment().info("Package details : {}", list_text(details));
    const std::string& name = details[0];
    deployment().info("Checking package installed : {}", name);
    auto installed = get_installed_version(deployment(), name);
    deployment().info("Package check output : {}", installed.value_or(""));
    if (!installed) {
      deployment().info("Package {} not found.", name);
      return result;
    }
    // A file with no version compares as "0.0.0".
    const std::string file_version = details.size() > 1 ? details[1] : "0.0.0";
    deployment().info("compare version : {}\n{}", file_version, *installed);
    try {
      // A version that cannot be parsed is logged and leaves -2.
      result = compare_installed_deb(*installed, file_version);
      deployment().info("compare version result : {}", result);
    } catch (const std::exception& e) {
      error().error("Error checking version error : {} file : {} line : {} package : {}",
                    e.what(), file_path, *installed, name);
    }
  } catch (const std::exception& e) {
    error().error("Error while checking patch version installed: {} error : {}", file_path,
                  e.what());
  }
  return result;
}

bool check_for_installed(model::Agent& context, model::Patch& row, const std::string& file_path,
                         const InstalledVersionCheck& installed_version, bool after_install) {
  // On the RPM platforms installed_version gets only this base name; Debian reads the file at
  // file_path itself.
  const std::string name = base_name(file_path);
  deployment().info("Actual file name :  {}", name);
  int result = -2;
  if (is_debian_family(context)) {
    result = check_version_installed(file_path);
  } else if (is_red_hat_family(context) || is_fedora(context)) {
    // Without an installed_version callback, the result stays -2 and the answer is false.
    if (installed_version) result = installed_version(name);
  } else {
    return false;
  }
  // -1 (an older version installed) and -2 both end as false.
  if (result == 0) {
    add_result(row, after_install ? "SUCCESS." : "SUCCESS - Package already installed.");
    return true;
  }
  if (result == 1) {
    add_result(row, "SUCCESS - Higher version of package already installed.");
    return true;
  }
  return false;
}

// ---- Commands ---------------------------------------------------------------------------------

std::optional<std::string> get_install_command(const model::Agent& context) {
  // Each command is a shell glob over the command folder, so every package there goes into one
  // run. deploy_linux_patch vets what the glob can match before running it.
  if (is_debian_family(context)) return "sudo dpkg -i *.deb";
  // yum sees only the local files: every repository and the two plugins are disabled, and
  // protected_multilib is switched off.
  if (is_red_hat_family(context))
    return "yum -y --disablerepo=* --setopt=protected_multilib=false "
           "--disableplugin=subscription-manager,search-disabled-repos install *.rpm";
  if (is_suse_family(context)) return "rpm -ivUh --force *.rpm";
  if (is_fedora(context)) return "rpm -Uv *.rpm";
  // Windows has no command. Every other unmatched platform falls back to dpkg.
  if (context.osplatform().value_or("") == "windows") return std::nullopt;
  return "sudo dpkg -i *.deb";
}

std::optional<ShellLine> get_uninstall_command(const model::Agent& context,
                                               const std::string& file_path) {
  if (context.osplatform().value_or("") == "windows") return std::nullopt;
  // The fallback when no family matches or the name lookup throws. The path travels in PKGPATH,
  // never in the text of the line.
  ShellLine line{"dpkg -r \"${PKGPATH}\"", {{"PKGPATH", file_path}}};
  try {
    if (is_debian_family(context)) {
      // Falls back to the first '_' piece of the file name when the .deb cannot be read.
      const std::string name = get_package_name_using_dpkg(file_path).front();
      line = {"sudo apt --fix-broken install -y;sudo apt-get remove \"${PKGNAME}\" --purge -y",
              {{"PKGNAME", usable_package_name(name)}}};
    } else if (is_red_hat_family(context) || is_suse_family(context) || is_fedora(context)) {
      std::string base = base_name(file_path);
      // Removes every ".rpm" in the name, not only the suffix, before parsing it.
      for (auto at = base.find(".rpm"); at != std::string::npos; at = base.find(".rpm"))
        base.erase(at, 4);
      line = {"rpm -ev \"${PKGNAME}\"",
              {{"PKGNAME", usable_package_name(parse_package(base, true).name)}}};
    }
  } catch (const std::exception& e) {
    // A refused name from usable_package_name lands here and leaves the line as it was.
    deployment().error("While get uninstall command Error {}", e.what());
  }
  std::string variables;
  // Builds " NAME=value" pairs. substr(1) drops the leading space; the line here always has one
  // variable, so the text is never empty.
  for (const auto& [name, value] : line.environment) variables += " " + name + "=" + value;
  deployment().info("Uninstall command : {} ({})", line.text, variables.substr(1));
  return line;
}

std::vector<std::string> list_files(const std::string& folder) {
  return foundation::regular_file_names(folder);
}

void clean_dependency(model::Agent& context, foundation::loggers::Logger& log,
                      const std::string& folder, const std::vector<std::string>& file_names) {
  log.info("Cleaning dependency {}.", folder);
  for (const auto& name : file_names) {
    const std::string path = folder + "/" + name;
    try {
      // Each file is handled on its own: an unreadable file or a failed query is logged and the
      // loop goes on.
      auto details = get_package_detail_using_dpkg(path);
      auto installed = get_installed_version(log, details[0]);
      // A package that is not installed keeps its file.
      if (!installed || installed->empty()) continue;
      const std::string required = details.size() > 1 ? trim_blanks(details[1]) : "";
      // version_compare may return nothing; then the file is kept.
      auto result = version_compare(context, *installed, required);
      log.info("installed {} required {} result {}.", *installed, required,
               result ? std::to_string(*result) : std::string("None"));
      // A result of 0 or more deletes the file, so the install glob will not take it.
      if (result && *result >= 0) {
        std::error_code ec;
        // A false return with no error code means the file was already gone, and nothing is
        // logged.
        if (!fs::remove(path, ec) && ec)
          log.error("Error while removing file : {} error : {}", path, ec.message());
      }
    } catch (const std::exception& e) {
      log.error("Error while cleaning dependency : {} error : {}", path, e.what());
    }
  }
  log.info("Dependency cleaned {}.", folder);
}

// ---- Deployment -------------------------------------------------------------------------------

namespace {

// The install commands name "*.deb" and "*.rpm": each entry they match must be a regular file
// (a link could hand the installer, run as root, a package from anywhere). Why not, or nothing.
std::optional<std::string> glob_problem(const std::string& folder) {
  std::error_code ec;
  // A listing error ends the loop and is reported after it.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename();
    // Only entries the install glob could match are vetted; other files are ignored.
    if (!name.ends_with(".deb") && !name.ends_with(".rpm")) continue;
    if (auto why = foundation::installer_file_problem(folder, entry.path().string()))
      return name + ": " + *why;
  }
  if (ec) return "cannot list " + folder + ": " + ec.message();
  return std::nullopt;
}

bool refuse_files(model::Patch& row, const std::string& what, const std::string& why) {
  // Logs, records the reason on the row and always returns false, for the caller to return.
  error().error("Refusing to {} with {}: {}", action_text(row), what, why);
  add_result(row, "Installer file refused: " + why + ".");
  return false;
}

}  // namespace

bool deploy_linux_patch(model::Agent& context, model::Patch& row, const std::string& file_path,
                        const InstalledVersionCheck& installed_version) {
  deployment().info("file name to check for install {}", file_path);
  // A row with no action counts as an install.
  const bool install = row.deploymentAction.value_or(c::DeployAction::INSTALL) ==
                       c::DeployAction::INSTALL;
  const std::string folder = c::get_patch_dir(context, row.command_id);
  std::error_code ec;
  // Without its folder the row goes to the caller (below); with it, the file must be inside.
  const bool have_folder = fs::is_directory(fs::symlink_status(folder, ec));
  // The file is vetted only when the folder exists and the path names something, a dangling link
  // included.
  if (have_folder && fs::symlink_status(file_path, ec).type() != fs::file_type::not_found)
    if (auto why = foundation::installer_file_problem(folder, file_path))
      return refuse_files(row, file_path, *why);
  // An install already in place succeeds here, before the folder is required.
  if (install && check_for_installed(context, row, file_path, installed_version)) return true;

  // This is thrown outside the try below, so it reaches the caller.
  if (!fs::is_directory(fs::symlink_status(folder)))
    throw std::runtime_error("command folder " + folder + " does not exist");
  // Every matching entry is vetted before any command runs.
  if (auto why = glob_problem(folder)) return refuse_files(row, folder, *why);
  deployment().info("{}", separator_line());
  deployment().info(" Current Dir : {}", folder);
  deployment().info("{}", separator_line());

  try {
    std::optional<ShellLine> chosen;
    // A removal uses its ShellLine with variables. The install line has none.
    if (!install) {
      chosen = get_uninstall_command(context, file_path);
    } else if (auto text = get_install_command(context)) {
      chosen = ShellLine{*text, {}};
    }
    if (!chosen) throw std::runtime_error("no install command on this platform");
    std::string command = chosen->text;

    auto files = list_files(folder);
    // Debian first deletes packages already present at the same or a newer version, then lists the
    // folder again, so the logged list is what the glob will take.
    if (is_debian_family(context)) {
      deployment().info("Files before dependency check: {}", list_text(files));
      clean_dependency(context, deployment(), folder, files);
      files = list_files(folder);
    }
    deployment().info("Executing command : {} ", command);
    deployment().info("Files : {}", list_text(files));

    // The first run uses the row's time-out; the retry uses INSTALL_TIMEOUT_SECONDS.
    auto result = run_install(command, folder, install_timeout_seconds(row), chosen->environment);
    // Output that mentions '--skip-broken' triggers one retry with that flag appended.
    bool skip_broken = result.out.find("'--skip-broken'") != std::string::npos;
    if (skip_broken) {
      deployment().info("Adding skip broken to command.");
      command += " --skip-broken";
      deployment().info("Executing command : {} ", command);
      deployment().info("Files : {}", list_text(files));
      result = run_install(command, folder, c::INSTALL_TIMEOUT_SECONDS, chosen->environment);
    }

    if (result.status != 0) {
      // A non-zero exit still counts as success when the package is in place, except for 126 and
      // 127, where the command never started.
      if (install && !not_started(result.status) && check_for_installed(context, row, file_path, installed_version, true))
        return true;
      error().error("something went wrong while {} returncode {}.", action_text(row), result.status);
      add_result(row, fmt::format("Process exited with exit code : {}", result.status));
      return false;
    }
    if (install && skip_broken) {
      // A run that skipped broken packages may have skipped this one: only its presence counts.
      if (check_for_installed(context, row, file_path, installed_version, true)) return true;
      error().error("something went wrong while {} returncode {}.", action_text(row), result.status);
      add_result(row, "Package not installed after --skip-broken run.");
      return false;
    }
    deployment().info("{} successfully", action_text(row));
    add_result(row, "SUCCESS");
    return true;
  } catch (const std::exception& e) {
    deployment().info("Failed to deploy linux patch  as {}", e.what());
    return false;
  }
}

// ---- Kernel post-processing -------------------------------------------------------------------

std::optional<CommandOutput> run_command(const std::string& command,
                                         foundation::loggers::Logger& log) {
  log.info("Executing command {}", command);
  // Boot loader and initramfs updates are not cut off halfway either.
  auto result =
      foundation::run_shell_result(command, foundation::installer_options({}, c::INSTALL_TIMEOUT_SECONDS));
  if (!result) {
    log.error("Error while executing command = {}, error={}", command,
              result.reason());
    return std::nullopt;
  }
  CommandOutput output{result->out, result->err, result->status};
  // Each reason fills err only when it is empty, so real stderr text wins; after that, stop comes
  // before time-out, and time-out before status 126/127.
  if (result->stopped && output.err.empty())
    output.err = "the agent stopped while the command ran; it was left to finish";
  if (result->timed_out && output.err.empty())
    output.err = fmt::format("timed out after {} seconds", c::INSTALL_TIMEOUT_SECONDS);
  if (not_started(output.status) && output.err.empty())
    output.err = fmt::format("command could not be run (status {})", output.status);
  if (!output.out.empty()) log.info("Output of command {} = {}", command, output.out);
  if (!output.err.empty()) log.error("Error while {} as {}.", command, output.err);
  log.error("Process exit code : {}.", output.status);
  return output;
}

bool is_kernel_patch(model::Agent& context, const model::Patch& row) {
  deployment().info("Checking for kernel patch.");
  // Matches file names in the command folder by case-sensitive substring, so "linux-firmware.rpm"
  // counts but "Kernel.rpm" does not.
  const std::string folder = c::get_patch_dir(context, row.command_id);
  auto files = list_files(folder);
  deployment().info("Post process files in current directory : {}", list_text(files));
  for (const auto& name : files) {
    if (name.find("kernel") != std::string::npos || name.find("firmware") != std::string::npos ||
        name.find("microcode") != std::string::npos) {
      deployment().info("Found matching patch file : {}", name);
      return true;
    }
  }
  return false;
}

std::optional<std::string> grub_directory() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(foundation::system_path("/boot"), ec)) {
    // Links are skipped, so a link whose name holds "grub" cannot point the choice elsewhere.
    if (!entry.is_directory() || entry.is_symlink()) continue;
    std::string name = entry.path().filename();
    if (foundation::ascii::lower(name).find("grub") != std::string::npos) names.push_back(name);
  }
  // Sorting makes the choice stable: with "grub" and "grub2" both present, "grub" is taken.
  std::sort(names.begin(), names.end());
  if (names.empty()) {
    deployment().info("No grub version found.");
    return std::nullopt;
  }
  deployment().info("Found grub version : {}", names.front());
  return names.front();
}

bool post_process_for_kernel_patches(model::Agent& context, model::Patch& row) {
  try {
    if (!is_kernel_patch(context, row)) {
      deployment().info("Not a kernel patch, skipping post process.");
      return false;
    }
    // Any stderr text counts as failure, even a warning. run_command also fills err on a stop, a
    // time-out or status 126/127.
    auto dracut = run_command("sudo dracut --regenerate-all --force", deployment());
    deployment().info("Running post process for kernel patch.");
    if (!dracut || !dracut->err.empty()) return false;
    deployment().info("dracut execution successful.");

    auto grub = grub_directory();
    if (!grub) {
      error().error("grub directory not found.");
      return false;
    }
    deployment().info("grub directory found : {}", *grub);
    // Only a name equal to "grub2", ignoring case, selects grub2-mkconfig; any other name uses
    // grub-mkconfig. The output path is quoted for the shell.
    const std::string command =
        foundation::ascii::iequals(*grub, "grub2")
            ? "sudo grub2-mkconfig -o " +
                  shell_quote(foundation::system_path("/boot/grub2/grub.cfg"))
            : "sudo grub-mkconfig -o " +
                  shell_quote(foundation::system_path("/boot/grub/grub.cfg"));
    deployment().info("Running grub command : {}", command);
    auto output = run_command(command, deployment());
    // The boot loader step fails on any stderr text, just like dracut.
    if (!output || !output->err.empty()) return false;
    deployment().info("grub command output {}.", output->out);
    deployment().info("grub-command successful.");
    return true;
  } catch (const std::exception& e) {
    error().error("Error while post processing kernel patch as {}", e.what());
    return false;
  }
}

std::optional<bool> installed_check(model::Agent& context, Deployment& row,
                                    const std::string& path,
                                    const InstalledVersionCheck& installed_version) {
  // Removals have no check, and a row with no action counts as an install.
  if (row.deploymentAction.value_or(c::DeployAction::INSTALL) != c::DeployAction::INSTALL)
    return std::nullopt;
  if (row.kind == model::DeploymentKind::PATCH) {
    // Patches are checked only on the Debian and Red Hat families and Fedora, with after_install
    // set so a hit appends "SUCCESS.".
    if (!is_debian_family(context) && !is_red_hat_family(context) && !is_fedora(context))
      return std::nullopt;
    return check_for_installed(context, row, path, installed_version, true);
  }
  const std::string ext =
      foundation::ascii::lower(std::filesystem::path(path).extension().string());
  if (ext == ".deb" && is_debian_family(context)) {
    // Any negative result, whether older, not installed or unreadable, gives false.
    if (check_version_installed(path) < 0) return false;
    add_result(row, "SUCCESS.");
    return true;
  }
  // Fedora counts here too, and only a definite true appends "SUCCESS.".
  if (ext == ".rpm" && (is_red_hat_family(context) || is_suse_family(context) || is_fedora(context))) {
    auto installed = rpm_file_installed(path);
    if (installed == true) add_result(row, "SUCCESS.");
    return installed;
  }
  return std::nullopt;
}


}  // namespace agent::patchService
