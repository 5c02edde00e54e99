// The upgrade check, the build download and the files handed to the upgrade service.
#include "upgrade/upgrade.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <exception>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "foundation/ascii.hpp"
#include "foundation/config.hpp"
#include "foundation/json_text.hpp"
#include "foundation/numbers.hpp"
#include "foundation/paths.hpp"
#include "foundation/rest_client.hpp"
#include "model/agent.hpp"
#include "foundation/files.hpp"
#include "foundation/versions/rpm_version.hpp"

namespace agent::upgrade {
namespace {

namespace rest = foundation::rest_client;
using foundation::loggers::Logger;
using foundation::shell_quote;

using foundation::ascii::trim_blanks;

std::string backup_folder() {
  return foundation::system_path(BACKUP_FOLDER);
}

// The stop block of update.sh on macOS: unload and delete the agent's launchd job and its
// install folder, and the parent folder when nothing else is left in it.
constexpr std::string_view kMacStopBlock =
    "\n"
    "sudo launchctl unload /Library/LaunchDaemons/com.zentrovatarnwick.agent.plist\n"
    "sudo rm /Library/LaunchDaemons/com.zentrovatarnwick.agent.plist\n"
    "sudo rm -rf /opt/Zentrova/agent_service\n"
    "\n"
    "if [ -z \"$(ls -A /opt/Zentrova)\" ]; then\n"
    "   sudo rm -rf /opt/Zentrova/\n"
    "fi";

std::string describe(const std::optional<foundation::ProcessResult>& result) {
  if (!result) return "None";
  return fmt::format("('{}', '{}', {})", result->out, result->err, result->status);
}

// Fields of the build details that tell one build from another; notes or anything else the
// server adds do not make another offer.
constexpr const char* kOfferFields[] = {"version", "size",   "digest", "checksum",
                                        "sha256",  "sha512", "md5",    "hash"};
// A longer value is kept as its SHA-256, so the record stays far below what is read back.
constexpr std::size_t kMaxOfferValueBytes = 256;
constexpr std::size_t kMaxRecordBytes = 1 << 16;

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("cannot compute SHA-256");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

// What identifies the offer: a new version, size or digest is a new offer.
std::string offer_text(const foundation::json& details) {
  foundation::json identity = foundation::json::object();
  for (const char* field : kOfferFields) {
    const auto at = details.find(field);
    if (at == details.end()) continue;
    std::string value = at->is_string() ? at->get<std::string>() : foundation::to_json_text(*at);
    identity[field] =
        value.size() > kMaxOfferValueBytes ? foundation::json("sha256:" + sha256_hex(value)) : *at;
  }
  return foundation::to_json_text(identity);
}

std::string refused_offer_path(const model::Agent& agent) {
  return foundation::agent_home(agent) + REFUSED_OFFER_FILE_NAME;
}

// The offered build as a file in the agent home under a name of its own.
std::optional<rest::DownloadedFile> fetch_build(model::Agent& agent, const std::string& os_name,
                                                const std::string& arch) {
  std::string home = foundation::agent_home(agent);
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return rest::get_build_file(agent, os_name, arch, home, std::string(BUILD_FILE_NAME) + ".fetched");
}

// The first bytes of a file: what the build check reads.
std::string read_head(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(4096, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return head;
}

// The fetched build under file_name, executable by its owner only.
bool take_agent_build(Logger& logger, const model::Agent& agent, const rest::DownloadedFile& build,
                      const std::string& file_name) {
  const std::string path = foundation::agent_home(agent) + file_name;
  logger.info("Saving agent build file '{}'.", path);
  logger.info("Setting permission to agent build.");
  if (::chmod(build.path.c_str(), 0700) != 0 || ::rename(build.path.c_str(), path.c_str()) != 0) {
    logger.error("Error while saving agent build file {} as : {}", path, std::strerror(errno));
    std::error_code ec;
    std::filesystem::remove(build.path, ec);
    return false;
  }
  return true;
}

void upgrade(model::Agent& agent, Logger& logger, const std::string& os_name,
             const std::string& arch, const foundation::json& details) {
  const std::string offer = offer_text(details);
  if (refused_offer(agent) == offer) return;  // logged when it was refused
  logger.info("Higher version at server found proceed with upgrade.");
  // The build streams to disk under a name of its own, and takes BUILD_FILE_NAME only once
  // it is accepted.
  const auto build = fetch_build(agent, os_name, arch);
  if (!build || build->size == 0) {
    logger.info("No File data.");
    return;
  }
  if (const auto refusal = build_refusal(read_head(build->path), os_name)) {
    std::error_code ec;
    std::filesystem::remove(build->path, ec);
    logger.error("Agent build refused, the agent keeps running : {}", *refusal);
    // Thousands of agents fetching the same bad build every cycle: once per offer is enough.
    try {
      foundation::write_file_atomically(
          refused_offer_path(agent),
          foundation::to_json_text(foundation::json{
              {"offer", offer}, {"size", build->size}, {"reason", *refusal}}),
          0600);
      logger.info("Build {} ({} bytes) is not fetched again until the server offers another build.",
                  offer, build->size);
    } catch (const std::exception& e) {
      logger.error("Error while recording the refused build as : {}", e.what());
    }
    return;
  }
  if (!take_agent_build(logger, agent, *build, BUILD_FILE_NAME)) return;
  if (!create_update_script(logger, agent, os_name)) return;
  // The upgrade service stops this agent before it runs the build: it is started only when
  // the backup folder holds this attempt's build and script.
  if (!backup(logger, agent)) return;
  const std::string exe_path = backup_folder() + UPDATE_SCRIPT_NAME;
  create_service(logger, SERVICE_DESCRIPTION, exe_path, os_name);
  const std::string start =
      os_name == "mac" ? fmt::format("sudo launchctl load {}", shell_quote(plist_path()))
                       : fmt::format("sudo systemctl start {}", SERVICE_NAME);
  const auto result = run_command(logger, start);
  logger.info("Starting service result {}", describe(result));
}

}  // namespace

std::optional<std::string> refused_offer(const model::Agent& agent) {
  try {
    const std::string path = refused_offer_path(agent);
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return std::nullopt;
    const auto record = foundation::parse_json(foundation::read_whole_file(path, kMaxRecordBytes));
    if (!record.is_object() || !record.contains("offer") || !record["offer"].is_string())
      return std::nullopt;
    return record["offer"].get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;  // an unreadable record only costs one more fetch
  }
}

std::string get_osname(const model::Agent& agent) {
  return agent.osplatform().value_or("") == "mac" ? "mac" : "unix";
}

std::string get_arch(const model::Agent& agent, std::string_view os_name) {
  if (os_name == "mac") return "all";
  return agent.arch().value_or("").find("64") != std::string::npos ? "bit_64" : "bit_32";
}

std::string get_server_code(Logger& logger, const model::Agent& agent) {
  const std::string activation_code = agent.activationcode().value_or("");
  const auto level = foundation::parse_whole_number(agent.connected().value_or(""));
  if (!level) {
    logger.error("Error while get server code error={}",
                 fmt::format("connected level '{}' is not a whole number",
                             agent.connected().value_or("")));
    return activation_code;
  }
  if (*level < 2) return activation_code;
  // Only the leading scheme word goes: the credential itself may contain the letters.
  std::string code = trim_blanks(agent.secure_auth().value_or(""));
  constexpr std::string_view kBasic = "Basic";
  if (code.compare(0, kBasic.size(), kBasic) == 0) code.erase(0, kBasic.size());
  return trim_blanks(code);
}

std::optional<std::string> save_agent_build(Logger& logger, const model::Agent& agent,
                                            std::string_view file_data,
                                            const std::string& file_name) {
  const std::string path = foundation::agent_home(agent) + file_name;
  try {
    logger.info("Saving agent build file '{}'.", path);
    // Written with its final mode at once: executable, readable and writable by the owner.
    foundation::write_file_atomically(path, file_data, 0700);
    logger.info("Setting permission to agent build.");
    if (::chmod(path.c_str(), 0700) != 0) throw std::runtime_error("cannot set its mode");
    return path;
  } catch (const std::exception& e) {
    logger.error("Error while saving agent build file {} as : {}", path, e.what());
    return std::nullopt;
  }
}

std::string update_script_text(const model::Agent& agent, std::string_view os_name,
                               const std::string& server_code) {
  const std::string build = backup_folder() + BUILD_FILE_NAME;
  const std::string address =
      foundation::server_base_address(agent.serverurl().value_or(""));
  std::string run = fmt::format("{} {} {}", shell_quote(build), shell_quote(address),
                                shell_quote(server_code));
  // On Linux the old agent is only stopped, so it can be started again when the new build
  // does not run; on macOS its files are gone by then.
  if (os_name != "mac") run += fmt::format(" || {}", AGENT_START_COMMAND);
  const std::string stop = os_name == "mac" ? std::string(kMacStopBlock) : AGENT_STOP_COMMAND;
  return fmt::format("#!/bin/bash\nsleep 1\n{}\nsleep 5\n{}\nsleep 300\n", stop, run);
}

bool create_update_script(Logger& logger, const model::Agent& agent, std::string_view os_name) {
  logger.info("Creating update script.");
  const std::string path = foundation::agent_home(agent) + UPDATE_SCRIPT_NAME;
  try {
    // It holds the server code: root's alone.
    foundation::write_file_atomically(path, update_script_text(agent, os_name, get_server_code(logger, agent)),
                     0700);
    return true;
  } catch (const std::exception& e) {
    logger.error("Error while creating update script as : {}", e.what());
    return false;
  }
}

bool backup(Logger& logger, const model::Agent& context) {
  logger.info("Backing up current data.");
  const std::string home = foundation::agent_home(context);
  const std::string folder = backup_folder();
  // A backup left by an earlier attempt is replaced whole: copying onto it would nest the
  // home inside it and leave the old build and script in place. Removing rather than
  // overwriting also leaves a script that is running from there untouched.
  run_command(logger, fmt::format("rm -rf {}", shell_quote(folder)));
  const auto copied = run_command(logger, fmt::format("cp -R {} {}", shell_quote(home),
                                                      shell_quote(folder)),
                                  kCopyTimeoutSeconds);
  struct stat build {}, script {};
  const bool complete =
      copied && copied->status == 0 && !copied->timed_out &&
      ::stat((folder + BUILD_FILE_NAME).c_str(), &build) == 0 &&
      ::stat((folder + UPDATE_SCRIPT_NAME).c_str(), &script) == 0 && S_ISREG(build.st_mode) &&
      S_ISREG(script.st_mode);
  if (!complete) {
    logger.error("Error while check and upgrade as : {}",
                 fmt::format("the backup folder {} lacks the build or the update script", folder));
    return false;
  }
  logger.info("Backup done.");
  return true;
}

void check_and_upgade(model::Agent& agent, Logger& logger) {
  try {
    const std::string os_name = get_osname(agent);
    const std::string arch = get_arch(agent, os_name);
    logger.info("check for upgrade {}-{}-{}", os_name, arch, agent.agentversion().value_or(""));
    const auto details = rest::get_build_details(agent, os_name, arch);
    if (!details) throw std::runtime_error("no build details from the server");
    if (!details->is_object()) throw std::runtime_error("the build details are not a JSON object");
    // Only a version text counts; without one nothing is done, not even the clean-up.
    const auto found = details->find("version");
    if (found == details->end() || !found->is_string()) return;
    const std::string server_version = found->get<std::string>();
    if (server_version.empty()) return;
    const std::string agent_version = agent.agentversion().value_or("");
    logger.info("Version at server {} agent version {}", server_version, agent_version);
    if (agent_version.empty()) throw std::runtime_error("the agent version is not set");
    if (server_version != agent_version &&
        foundation::versions::compare_versions(server_version, agent_version) > 0) {
      upgrade(agent, logger, os_name, arch, *details);
    } else {
      cleanup(logger, os_name);
    }
  } catch (const std::exception& e) {
    logger.error("Error while check and upgrade as : {}", e.what());
  }
}

}  // namespace agent::upgrade
