/*
 * Gets the RPM dependencies of a patch deployment into its patch directory. It also tells how an
 * installed package's version compares with a wanted file. On CentOS with direct download allowed,
 * yum downloads from the network. Otherwise a resolver command runs, and one of three parsers
 * turns its output into RPM file names, picked by which text appears in that output. Each missing
 * file is then requested from the deployment's file server, with a fresh token, and written
 * atomically into the patch directory. Every failure is logged and turned into false (or -2 for
 * the version check) rather than thrown out of the public calls.
 */
#include "centos/centos_repo_service.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <stdexcept>

#include "discovery/discovery_utils.hpp"
#include "foundation/clock.hpp"
#include "foundation/command_constants.hpp"
#include "foundation/constants.hpp"
#include "foundation/loggers.hpp"
#include "foundation/numbers.hpp"
#include "foundation/process.hpp"
#include "foundation/rest_client.hpp"
#include "foundation/rest_client_fetch.hpp"
#include "foundation/rest_client_transport.hpp"
#include "foundation/files.hpp"
#include "foundation/versions/rpm_version.hpp"

namespace agent::centos {
namespace {

namespace constants = foundation::constants;
namespace loggers = foundation::loggers;
namespace rest_client = foundation::rest_client;
namespace transport = foundation::rest_client::transport;
namespace versions = foundation::versions;
using foundation::Seconds;

// Lines of the resolver output that contain this phrase name an updated package; if it appears
// anywhere, the update-line parser is chosen over the section parsers.
constexpr std::string_view kUpdatePhrase = "will be an update";

std::string patch_dir(const model::Agent& context, const model::Patch& deploy) {
  return constants::get_patch_dir(context, deploy.command_id);
}

// Every yum and rpm run in this file uses the same kPackageManagerTimeoutSeconds limit.
foundation::ProcessOptions package_manager_options() {
  foundation::ProcessOptions options;
  options.timeout_seconds = kPackageManagerTimeoutSeconds;
  return options;
}

// "None" means the command could not be started at all.
std::string result_text(const std::optional<foundation::ProcessResult>& result) {
  if (!result) return "None";
  return fmt::format("(out='{}', err='{}', status={}{})", result->out, result->err, result->status,
                     result->timed_out ? ", timed out" : "");
}

// Splits on "\n", "\r" or "\r\n". For example, "a\r\nb\n" gives "a", "b": a final line break adds
// no empty line, while blank lines in the middle stay as empty lines.
std::vector<std::string_view> lines_of(std::string_view data) {
  std::vector<std::string_view> lines;
  while (!data.empty()) {
    const size_t end = data.find_first_of("\r\n");
    lines.push_back(data.substr(0, end));
    if (end == std::string_view::npos) break;
    data.remove_prefix(end + ((data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n') ? 2 : 1));
  }
  return lines;
}

// Runs of spaces and tabs separate words, so no word is ever empty.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while ((at = line.find_first_not_of(" \t", at)) != std::string_view::npos) {
    const size_t end = line.find_first_of(" \t", at);
    words.push_back(line.substr(at, end == std::string_view::npos ? end : end - at));
    at = end;
  }
  return words;
}

// "1:5.1-2" becomes "5.1-2"; a version with no colon is returned unchanged.
std::string_view without_epoch(std::string_view version) {
  const size_t colon = version.find(':');
  return colon == std::string_view::npos ? version : version.substr(colon + 1);
}

// Takes the lines from one that equals header exactly up to "Transaction Summary". For example,
// "bash x86_64 1:5.1-2 base 1.2 M" gives "bash-5.1-2.x86_64.rpm" (words 0, 2 without epoch, 1). A
// missing header yields an empty list; a header with no summary after it throws.
std::vector<std::string> parse_section(std::string_view data, std::string_view header) {
  const auto lines = lines_of(data);
  size_t start = 0;
  while (start < lines.size() && lines[start] != header) ++start;
  if (start == lines.size()) return {};
  size_t end = start;
  while (end < lines.size() && lines[end] != "Transaction Summary") ++end;
  if (end == lines.size())
    throw std::runtime_error(
        fmt::format("'{}' found but no 'Transaction Summary' line follows", header));
  std::vector<std::string> names;
  for (size_t i = start; i < end; ++i) {
    const auto words = words_of(lines[i]);
    // The header line itself has only two words, so it is skipped here too.
    if (words.size() <= 3) continue;  // headers, rulers, empty lines
    names.push_back(fmt::format("{}-{}.{}.rpm", words[0], without_epoch(words[2]), words[1]));
  }
  return names;
}

// A JSON string is used as is; any other JSON value is turned into its text. Double quotes are
// then removed in either case. An absent or null URL throws, which the caller turns into false.
std::string file_url_of(const model::Patch& deploy) {
  if (!deploy.file_server_url || deploy.file_server_url->is_null())
    throw std::invalid_argument("the deployment has no file server URL");
  std::string url = deploy.file_server_url->is_string()
                        ? deploy.file_server_url->get<std::string>()
                        : foundation::to_json_text(*deploy.file_server_url);
  std::erase(url, '"');
  return url;
}

bool is_centos(const model::Agent& context) {
  return context.osplatform() == constants::value(constants::OsPlatform::UNIX_CENTOS);
}

}  // namespace

// A name that is empty, "." or "..", or that contains '/' or NUL, is rejected, so a name joined to
// the patch directory cannot point outside it.
bool is_safe_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// ---- Choice -------------------------------------------------------------------------------------

bool resolve_dependency(model::Agent& context, model::Patch& deploy) {
  // Any exception from either path is logged and becomes false.
  try {
    const bool direct = context.allow_direct_download().value_or(false);
    loggers::deployment().info("OS : {} allow_direct_download : {} attempt_count :{}",
                               context.osplatform().value_or("None"), loggers::true_false(direct),
                               deploy.attempt_counter ? std::to_string(*deploy.attempt_counter)
                                                      : std::string("None"));
    // An unset allow_direct_download counts as false; only CentOS with it set takes the network
    // path.
    if (is_centos(context) && direct) return with_internet(context, deploy);
    return without_internet(context, deploy);
  } catch (const std::exception& e) {
    loggers::deployment().error("Error while resolving dependency as : {}", e.what());
    return false;
  }
}

bool with_internet(model::Agent& context, const model::Patch& deploy) {
  const std::string command = foundation::command_constants::fill_command_template(
      foundation::command_constants::CMD_YUM_DOWNLOAD_FROM_NET,
      foundation::shell_quote(patch_dir(context, deploy)));
  // At most four runs (remain 3 down to 0), with 5 s between them. The loop stops at the first run
  // that started, and its exit status is not looked at; the function returns true whatever
  // happened.
  for (int remain = 3; remain >= 0; --remain) {
    loggers::deployment().info("resolve dependency with internet. retry remain count : {}", remain);
    auto result = discovery::run_command_from_terminal(command, package_manager_options());
    loggers::deployment().info("resolve dependency with internet command result :  {}",
                               result_text(result));
    if (result) break;
    if (remain > 0) foundation::sleep_seconds(5);
  }
  loggers::deployment().info("returning True");
  return true;
}

bool without_internet(model::Agent& context, const model::Patch& deploy) {
  const std::string folder = patch_dir(context, deploy);
  const std::string command = foundation::command_constants::fill_command_template(
      foundation::command_constants::CMD_BEFORE_PATCH_YUM_DEPENDENCY_RESOLVER,
      foundation::shell_quote(folder));
  loggers::deployment().info("resolve dependency without internet. Command : {}", command);
  // Only whether the resolver started and whether it timed out are checked; its exit status is
  // not.
  auto result = discovery::run_command_from_terminal(command, package_manager_options());
  loggers::deployment().info("Command result: {}", result_text(result));
  if (!result) return false;
  if (result->timed_out) {
    loggers::deployment().error("resolve dependency without internet timed out");
    return false;
  }
  loggers::deployment().info("calling get_parsed_file_list");
  std::vector<std::string> names;
  try {
    names = get_parsed_file_list(result->out);
  } catch (const std::exception& e) {
    // Counted as a failed attempt, so the cycle does not run yum every 10 s for ever.
    loggers::deployment().error("Error while reading the dependency list as : {}", e.what());
    return false;
  }
  loggers::deployment().info("get_parsed_file_list called. file list : [{}]", fmt::join(names, ", "));
  // Every name is tried even after a failure, so one pass fetches what it can; an empty list gives
  // true.
  bool all_there = true;
  for (const auto& name : names) {
    if (!is_safe_file_name(name)) {
      loggers::deployment().error("Refused dependency file name {}", fmt::format("{:?}", name));
      all_there = false;
      continue;
    }
    const std::string path = folder + "/" + name;
    loggers::deployment().info("check file exist for file : {}", path);
    std::error_code ec;
    // An error while checking is treated as "not there", so the file is fetched.
    if (std::filesystem::exists(path, ec)) {
      loggers::deployment().info("{} file already exist.", path);
      continue;
    }
    loggers::deployment().info("getting  {} file from server", name);
    if (get_file_from_server_and_save(context, name, deploy)) {
      loggers::deployment().info("file fetched from server");
    } else {
      loggers::deployment().error("error while fetching file from server.");
      all_there = false;
    }
  }
  return all_there;
}

// ---- Parsers ------------------------------------------------------------------------------------

std::vector<std::string> get_parsed_file_list(std::string_view data) {
  // The update phrase is tested before "Installing dependencies". Output with neither goes to the
  // "Upgrading:" parser, which gives an empty list when that header is absent.
  if (data.find(kUpdatePhrase) != std::string_view::npos)
    return get_parsed_will_be_an_update(data);
  if (data.find("Installing dependencies") != std::string_view::npos)
    return get_parsed_installing_dependencies(data);
  return get_parsed_upgrading(data);
}

std::vector<std::string> get_parsed_will_be_an_update(std::string_view data) {
  std::vector<std::string> names;
  for (std::string_view line : lines_of(data))
    if (line.find(kUpdatePhrase) != std::string_view::npos)
      names.push_back(get_parsed_file_name(line));
  return names;
}

// Removes every copy of the phrase, then splits on single spaces, so two spaces in a row give an
// empty piece. For example, "---> Package bash.x86_64 0:5.1-2 will be an update" gives the pieces
// "--->", "Package", "bash.x86_64", "0:5.1-2" and "", and so "bash-5.1-2.x86_64.rpm".
std::string get_parsed_file_name(std::string_view line) {
  std::string rest(line);
  for (size_t at = rest.find(kUpdatePhrase); at != std::string::npos; at = rest.find(kUpdatePhrase))
    rest.erase(at, kUpdatePhrase.size());
  std::vector<std::string_view> pieces;
  std::string_view text = rest;
  for (;;) {
    const size_t blank = text.find(' ');
    pieces.push_back(text.substr(0, blank));
    if (blank == std::string_view::npos) break;
    text.remove_prefix(blank + 1);
  }
  // Throws here reach without_internet, which counts the attempt as failed.
  if (pieces.size() < 4) throw std::runtime_error(fmt::format("not an update line: {}", line));
  const std::string_view name_arch = pieces[2];
  // The last dot splits off the architecture, so a name that has dots of its own keeps them.
  const size_t dot = name_arch.rfind('.');
  if (dot == std::string_view::npos)
    throw std::runtime_error(fmt::format("no architecture in {}", name_arch));
  return fmt::format("{}-{}.{}.rpm", name_arch.substr(0, dot), without_epoch(pieces[3]),
                     name_arch.substr(dot + 1));
}

std::vector<std::string> get_parsed_installing_dependencies(std::string_view data) {
  return parse_section(data, "Installing dependencies:");
}

std::vector<std::string> get_parsed_upgrading(std::string_view data) {
  return parse_section(data, "Upgrading:");
}

// ---- Fetching -----------------------------------------------------------------------------------

bool get_file_from_server_and_save(model::Agent& context, const std::string& filename,
                                   const model::Patch& deploy) {
  // The body carries agentId as a number, osPlatform (or null) and fileName; the answer's body is
  // the file itself.
  try {
    // A fresh token for every file; the call below sends it to the server's own host only.
    if (!rest_client::get_token(context)) return false;
    const std::string url = file_url_of(deploy);
    foundation::json body = foundation::json::object();
    // An unset agent id parses from "" and fails, which throws and ends in false.
    auto agent_id = foundation::parse_whole_number(context.agentid().value_or(""));
    if (!agent_id) throw std::invalid_argument("agent id is not a whole number");
    body["agentId"] = *agent_id;
    body["osPlatform"] = context.osplatform() ? foundation::json(*context.osplatform())
                                                   : foundation::json(nullptr);
    body["fileName"] = filename;
    const std::string body_text = foundation::to_json_text(body);
    loggers::api().info("Requesting dependency file from server.");
    loggers::api().info("json data to send Server : {}. server url : {}", body_text,
                        rest_client::redact(context, url));

    rest_client::BudgetCall call;
    call.url = url;
    call.body = body_text;
    // A package file is far larger than an API answer; the wait on data stays bounded above.
    call.overall_timeout = Seconds(kFetchOverallTimeoutSeconds);
    call.max_answer_bytes = kMaxDependencyFileBytes;
    // Only a rate limit asks again: another failure would fail the same way.
    call.retry_failures = false;
    // A URL containing "public/" is sent without the token.
    if (url.find("public/") != std::string::npos) {
      loggers::api().info("Authorization removed from headers as API is public.");
      call.send_token = false;
    }
    call.on_failure = [](transport::Failure kind, const std::string& why) {
      if (kind == transport::Failure::connection)
        loggers::error().error(
            "Connection error exception while sending dependency file data to server {}", why);
      else
        loggers::error().error("Request exception while sending dependency file to server {}",
                               why);
    };
    // Only the first 2000 characters of the refusal, redacted, reach the log.
    call.on_refused = [&](const rest_client::Response& response) {
      loggers::error().error("failed to send dependency file to server as {}",
                             rest_client::redact(context, response.body.substr(0, 2000)));
    };
    call.on_success = [](const rest_client::Response& response) {
      loggers::api().info("Sent dependency file request to server response : {}",
                          response.status);
    };
    call.on_rate_limited_out = [] {
      loggers::error().error("failed to send dependency file to server as {}",
                             fmt::format("still rate limited after {} attempts", kFetchAttempts));
    };
    auto response = rest_client::execute_budget_call(context, call, kFetchAttempts);
    // No response covers a transport failure, a refusal and running out of attempts while rate
    // limited.
    if (!response) return false;
    return save_patch_dependency_file(context, response->body, deploy, filename);
  } catch (const std::exception& e) {
    loggers::error().error("Exception while sending dependency file to server : {}",
                           rest_client::redact(context, e.what()));
    return false;
  }
}

bool save_patch_dependency_file(model::Agent& context, std::string_view filedata,
                                const model::Patch& deploy, const std::string& file_name) {
  // The path is built before the name is checked, so the error log can show it.
  const std::string path = patch_dir(context, deploy) + "/" + file_name;
  try {
    if (!is_safe_file_name(file_name))
      throw std::invalid_argument(fmt::format("unsafe file name {:?}", file_name));
    loggers::deployment().info("Saving dependency file '{}'.", path);
    foundation::write_file_atomically(path, filedata, 0644);
    return true;
  } catch (const std::exception& e) {
    loggers::error().error("Error while writing dependency file {} as : {}", path, e.what());
    return false;
  }
}

// ---- Installed version --------------------------------------------------------------------------

int check_patch_version_installed(const std::string& file_name) {
  // Every ".rpm" is removed, not only a trailing one: "bash-5.1-2.x86_64.rpm" becomes
  // "bash-5.1-2.x86_64".
  std::string bare = file_name;
  for (size_t at = bare.find(".rpm"); at != std::string::npos; at = bare.find(".rpm"))
    bare.erase(at, 4);
  try {
    const std::string name = versions::parse_package(bare).name;
    // rpm reads a name that starts with "-" as an option ("-a" lists every package, which
    // would pass for an installed version); the name goes to it as an argument, never as text.
    if (name.empty() || name.starts_with("-"))
      throw std::invalid_argument("package name '" + name + "' is not usable");
    // The name goes to rpm as its own argument, without a shell.
    auto result =
        discovery::run_command_from_terminal_as_list({"rpm", "-q", name}, package_manager_options());
    if (!result) throw std::runtime_error("rpm could not be started");
    if (result->timed_out) throw std::runtime_error("rpm timed out");
    std::string installed = result->out;
    // Line breaks are removed so that rpm's answer compares as one package string.
    std::erase_if(installed, [](char c) { return c == '\n' || c == '\r'; });
    // -2 stands for both "not installed" and any error; otherwise the result is that of
    // versions::compare_packages for the installed package against the wanted one.
    if (installed.find("is not installed") != std::string::npos) return -2;
    const int compared = versions::compare_packages(installed, bare);
    loggers::deployment().info("compare version result :  {}\n{}\n{}", compared, bare, installed);
    return compared;
  } catch (const std::exception& e) {
    loggers::deployment().error("Error while checking patch installed: {} error : {}", bare,
                                e.what());
    return -2;
  }
}

}  // namespace agent::centos
