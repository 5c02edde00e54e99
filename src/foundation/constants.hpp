#pragma once
// The shared vocabulary: enumerations that the database, the server and the logs agree on,
// JSON keys, fixed cycles and time-outs, well-known file names and the command-folder rule.
//
// Every enumeration has one table giving each member's name and value:
//   name(e)      member name, the text stored in the database ("DOWNLOAD_FAILED")
//   value(e)     value text sent to the server or written to logs ("130", "unix_ubuntu")
//   number(e)    the value as a whole number (integer-valued enumerations)
//   qualified(e) "CommandStatus.DOWNLOAD_FAILED", the form used in log lines
//   from_name<E>(text), from_value<E>(text), from_number<E>(n): std::nullopt when no member fits
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent::model {
class Agent;
}

namespace agent::foundation::constants {

template <typename E>
struct EnumMember {
  E member;
  std::string_view name;
  std::string_view value;
};

// Specialised once per enumeration below: `type` is the enumeration's name, `members` its table.
template <typename E>
struct EnumTable;

// ---- Platforms -------------------------------------------------------------------------------

enum class OsPlatform {
  WINDOWS,
  MAC,
  UNIX_UBUNTU,
  UNIX_RED_HAT,
  UNIX_CENTOS,
  UNIX_FEDORA,
  UNIX_MINT,
  UNIX_OPENSUSE,
  UNIX_ZORIN,
  UNIX_DEBIAN,
  UNIX_ORACLE_LINUX,
  UNIX_SUSE,
  UNIX_ROCKY_LINUX,
  UNIX_ALMA_LINUX,
  UNIX_PARDUS,
};

template <>
struct EnumTable<OsPlatform> {
  using E = OsPlatform;
  static constexpr std::string_view type = "OsPlatform";
  static constexpr std::array<EnumMember<E>, 15> members{{
      {E::WINDOWS, "WINDOWS", "windows"},
      {E::MAC, "MAC", "mac"},
      {E::UNIX_UBUNTU, "UNIX_UBUNTU", "unix_ubuntu"},
      {E::UNIX_RED_HAT, "UNIX_RED_HAT", "unix_red_hat"},
      {E::UNIX_CENTOS, "UNIX_CENTOS", "unix_centos"},
      {E::UNIX_FEDORA, "UNIX_FEDORA", "unix_fedora"},
      {E::UNIX_MINT, "UNIX_MINT", "unix_mint"},
      // The value has an underscore the member name lacks.
      {E::UNIX_OPENSUSE, "UNIX_OPENSUSE", "unix_open_suse"},
      {E::UNIX_ZORIN, "UNIX_ZORIN", "unix_zorin"},
      {E::UNIX_DEBIAN, "UNIX_DEBIAN", "unix_debian"},
      {E::UNIX_ORACLE_LINUX, "UNIX_ORACLE_LINUX", "unix_oracle_linux"},
      {E::UNIX_SUSE, "UNIX_SUSE", "unix_suse"},
      {E::UNIX_ROCKY_LINUX, "UNIX_ROCKY_LINUX", "unix_rocky_linux"},
      {E::UNIX_ALMA_LINUX, "UNIX_ALMA_LINUX", "unix_alma_linux"},
      {E::UNIX_PARDUS, "UNIX_PARDUS", "unix_pardus"},
  }};
};

enum class OsFlavours {
  WINDOWS_64_BIT,
  WINDOWS_32_BIT,
  REDHAT,
  CENT_OS,
  FEDORA,
  UBUNTU,
  MAC,
  MINT,
  OPENSUSE,
  ZORIN,
  DEBIAN,
  ORACLE_LINUX,
  SUSE,
  ROCKY_LINUX,
  ALMA_LINUX,
  PARDUS,
};

template <>
struct EnumTable<OsFlavours> {
  using E = OsFlavours;
  static constexpr std::string_view type = "OsFlavours";
  static constexpr std::array<EnumMember<E>, 16> members{{
      {E::WINDOWS_64_BIT, "WINDOWS_64_BIT", "Windows 64 bits"},
      {E::WINDOWS_32_BIT, "WINDOWS_32_BIT", "Windows 32 bits"},
      {E::REDHAT, "REDHAT", "REDHAT"},
      {E::CENT_OS, "CENT_OS", "CENT_OS"},
      {E::FEDORA, "FEDORA", "FEDORA"},
      {E::UBUNTU, "UBUNTU", "UBUNTU"},
      {E::MAC, "MAC", "MAC"},
      {E::MINT, "MINT", "MINT"},
      {E::OPENSUSE, "OPENSUSE", "OPENSUSE"},
      {E::ZORIN, "ZORIN", "ZORIN"},
      {E::DEBIAN, "DEBIAN", "DEBIAN"},
      {E::ORACLE_LINUX, "ORACLE_LINUX", "ORACLE_LINUX"},
      {E::SUSE, "SUSE", "SUSE"},
      {E::ROCKY_LINUX, "ROCKY_LINUX", "ROCKY_LINUX"},
      {E::ALMA_LINUX, "ALMA_LINUX", "ALMA_LINUX"},
      {E::PARDUS, "PARDUS", "PARDUS"},
  }};
};

enum class Architecture { BIT_64, BIT_32, ARM64 };

template <>
struct EnumTable<Architecture> {
  using E = Architecture;
  static constexpr std::string_view type = "Architecture";
  static constexpr std::array<EnumMember<E>, 3> members{{
      {E::BIT_64, "BIT_64", "bit_64"},
      {E::BIT_32, "BIT_32", "bit_32"},
      {E::ARM64, "ARM64", "arm64"},
  }};
};

// ---- Commands and deployments (integer-valued: the underlying value is the number) ---------

enum class CommandType {
  SCAN_NOW = 0,
  STOP_NODE = 1,
  LDAP_USER_DISCOVERY = 2,
  UPDATE_CONFIG = 3,
  METERING = 4,
  SCAN_PATCH = 5,
  CONFIGURATION_COMMAND = 6,
  REDHAT_REPO_UPDATE = 8,  // there is no 7
  REFRESH = 9,
  EXECUTE_COMMAND = 10,
};

template <>
struct EnumTable<CommandType> {
  using E = CommandType;
  static constexpr std::string_view type = "CommandType";
  static constexpr std::array<EnumMember<E>, 10> members{{
      {E::SCAN_NOW, "SCAN_NOW", "0"},
      {E::STOP_NODE, "STOP_NODE", "1"},
      {E::LDAP_USER_DISCOVERY, "LDAP_USER_DISCOVERY", "2"},
      {E::UPDATE_CONFIG, "UPDATE_CONFIG", "3"},
      {E::METERING, "METERING", "4"},
      {E::SCAN_PATCH, "SCAN_PATCH", "5"},
      {E::CONFIGURATION_COMMAND, "CONFIGURATION_COMMAND", "6"},
      {E::REDHAT_REPO_UPDATE, "REDHAT_REPO_UPDATE", "8"},
      {E::REFRESH, "REFRESH", "9"},
      {E::EXECUTE_COMMAND, "EXECUTE_COMMAND", "10"},
  }};
};

// A failure code is 128 plus the code of the step it fails.
enum class CommandStatus {
  RECEIVED = 0,
  ACKNOWLEDGED = 1,
  DOWNLOAD_SUCCESS = 2,
  DOWNLOAD_FAILED = 130,
  EXECUTE_SUCCESS = 3,
  EXECUTE_FAILED = 131,
  WAIT_NOT_APPLICABLE = 4,
  NOT_APPLICABLE = 132,
  RESOLVE_DEPENDENCY = 5,
  PACKAGE_NOT_FOUND = 133,
};

template <>
struct EnumTable<CommandStatus> {
  using E = CommandStatus;
  static constexpr std::string_view type = "CommandStatus";
  static constexpr std::array<EnumMember<E>, 10> members{{
      {E::RECEIVED, "RECEIVED", "0"},
      {E::ACKNOWLEDGED, "ACKNOWLEDGED", "1"},
      {E::DOWNLOAD_SUCCESS, "DOWNLOAD_SUCCESS", "2"},
      {E::DOWNLOAD_FAILED, "DOWNLOAD_FAILED", "130"},
      {E::EXECUTE_SUCCESS, "EXECUTE_SUCCESS", "3"},
      {E::EXECUTE_FAILED, "EXECUTE_FAILED", "131"},
      {E::WAIT_NOT_APPLICABLE, "WAIT_NOT_APPLICABLE", "4"},
      {E::NOT_APPLICABLE, "NOT_APPLICABLE", "132"},
      {E::RESOLVE_DEPENDENCY, "RESOLVE_DEPENDENCY", "5"},
      {E::PACKAGE_NOT_FOUND, "PACKAGE_NOT_FOUND", "133"},
  }};
};

enum class ActionStatus { PENDING = 0, DONE = 1 };

template <>
struct EnumTable<ActionStatus> {
  using E = ActionStatus;
  static constexpr std::string_view type = "ActionStatus";
  static constexpr std::array<EnumMember<E>, 2> members{{
      {E::PENDING, "PENDING", "0"},
      {E::DONE, "DONE", "1"},
  }};
};

enum class AckStatus { PENDING = 0, DONE = 1 };

template <>
struct EnumTable<AckStatus> {
  using E = AckStatus;
  static constexpr std::string_view type = "AckStatus";
  static constexpr std::array<EnumMember<E>, 2> members{{
      {E::PENDING, "PENDING", "0"},
      {E::DONE, "DONE", "1"},
  }};
};

enum class DeployAction { INSTALL = 0, UNINSTALL = 1 };

template <>
struct EnumTable<DeployAction> {
  using E = DeployAction;
  static constexpr std::string_view type = "DeployAction";
  static constexpr std::array<EnumMember<E>, 2> members{{
      {E::INSTALL, "INSTALL", "0"},
      {E::UNINSTALL, "UNINSTALL", "1"},
  }};
};

enum class DeployPolicy { ON_NEXT_CYCLE = 0, SYSTEM_STARTUP = 1 };

template <>
struct EnumTable<DeployPolicy> {
  using E = DeployPolicy;
  static constexpr std::string_view type = "DeployPolicy";
  static constexpr std::array<EnumMember<E>, 2> members{{
      {E::ON_NEXT_CYCLE, "ON_NEXT_CYCLE", "0"},
      {E::SYSTEM_STARTUP, "SYSTEM_STARTUP", "1"},
  }};
};

enum class RebootPolicy { DO_NOTHING = 0, REBOOT = 1, SHUTDOWN = 2 };

template <>
struct EnumTable<RebootPolicy> {
  using E = RebootPolicy;
  static constexpr std::string_view type = "RebootPolicy";
  static constexpr std::array<EnumMember<E>, 3> members{{
      {E::DO_NOTHING, "DO_NOTHING", "0"},
      {E::REBOOT, "REBOOT", "1"},
      {E::SHUTDOWN, "SHUTDOWN", "2"},
  }};
};

// Only members are compared, never values.
enum class DependencyResult { NotApplicable = 0, Missing = 1, Installed = 2, PackageNotFound = 3 };

template <>
struct EnumTable<DependencyResult> {
  using E = DependencyResult;
  static constexpr std::string_view type = "DependencyResult";
  static constexpr std::array<EnumMember<E>, 4> members{{
      {E::NotApplicable, "NotApplicable", "0"},
      {E::Missing, "Missing", "1"},
      {E::Installed, "Installed", "2"},
      {E::PackageNotFound, "PackageNotFound", "3"},
  }};
};

// Reschedulable cycles; the value is what log lines show.
enum class Schedules {
  REFRESH_CYCLE,
  DISCOVERY_CYCLE,
  METER_MONITOR_CYCLE,
  METER_DATA_CYCLE,
  PATCH_CYCLE,
  DEPLOYMENT_CYCLE,
  REPO_CYCLE,
};

template <>
struct EnumTable<Schedules> {
  using E = Schedules;
  static constexpr std::string_view type = "Schedules";
  static constexpr std::array<EnumMember<E>, 7> members{{
      {E::REFRESH_CYCLE, "REFRESH_CYCLE", "Refresh cycle"},
      {E::DISCOVERY_CYCLE, "DISCOVERY_CYCLE", "Discovery cycle"},
      {E::METER_MONITOR_CYCLE, "METER_MONITOR_CYCLE", "Meter Monitor cycle"},
      {E::METER_DATA_CYCLE, "METER_DATA_CYCLE", "Meter Data cycle"},
      {E::PATCH_CYCLE, "PATCH_CYCLE", "Patch cycle"},
      {E::DEPLOYMENT_CYCLE, "DEPLOYMENT_CYCLE", "Deployment cycle"},
      {E::REPO_CYCLE, "REPO_CYCLE", "Repo Cycle"},
  }};
};

// ---- Helpers over the tables -----------------------------------------------------------------

template <typename E>
constexpr const auto& members() {
  return EnumTable<E>::members;
}

template <typename E>
constexpr const EnumMember<E>* find_member(E e) {
  for (const auto& m : EnumTable<E>::members)
    if (m.member == e) return &m;
  return nullptr;
}

// Member name (the text stored in the database); empty for a value outside the table.
template <typename E>
constexpr std::string_view name(E e) {
  const auto* m = find_member(e);
  return m ? m->name : std::string_view{};
}

// Value text as listed (sent to the server, shown in logs); empty outside the table.
template <typename E>
constexpr std::string_view value(E e) {
  const auto* m = find_member(e);
  return m ? m->value : std::string_view{};
}

// The whole-number value of an integer-valued enumeration.
template <typename E>
constexpr int number(E e) {
  return static_cast<int>(e);
}

// "CommandStatus.RECEIVED": the form enumeration members take in log lines.
template <typename E>
std::string qualified(E e) {
  std::string out(EnumTable<E>::type);
  out += '.';
  out += name(e);
  return out;
}

template <typename E>
constexpr std::optional<E> from_name(std::string_view text) {
  for (const auto& m : EnumTable<E>::members)
    if (m.name == text) return m.member;
  return std::nullopt;
}

template <typename E>
constexpr std::optional<E> from_value(std::string_view text) {
  for (const auto& m : EnumTable<E>::members)
    if (m.value == text) return m.member;
  return std::nullopt;
}

template <typename E>
constexpr std::optional<E> from_number(long long n) {
  for (const auto& m : EnumTable<E>::members)
    if (static_cast<long long>(static_cast<int>(m.member)) == n) return m.member;
  return std::nullopt;
}

// Looks the text up among the member names after upper-casing it ASCII-wise, the way a
// command's work type is matched ("update_config" -> UPDATE_CONFIG).
template <typename E>
std::optional<E> from_name_upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return from_name<E>(upper);
}

// ---- JSON keys shared by the payloads -------------------------------------------------------

inline constexpr char AGENT_ID[] = "agentId";
inline constexpr char HOSTNAME[] = "hostName";
inline constexpr char IP_ADDRESS[] = "ipAddress";
inline constexpr char AGENT_VERSION[] = "agentVersion";
inline constexpr char AGENT_ACTIVATION_CODE[] = "agentActivationCode";
inline constexpr char COMMAND_ID[] = "commandId";
inline constexpr char COMMAND_IDS[] = "commandIds";
inline constexpr char SUCCESS[] = "success";
inline constexpr char RESULT[] = "result";
inline constexpr char RETRY_COUNT[] = "retryCount";
inline constexpr char PATCHDATA[] = "patchData";
inline constexpr char LINUX_MISSING_PATCHES[] = "linuxMissingPatches";
inline constexpr char MAC_MISSING_PATCHES[] = "macMissingPatches";
inline constexpr char SOFTWARE_USAGE_LIST[] = "softwareUsageList";
inline constexpr char EXE_NAME[] = "exeName";
inline constexpr char START_TIME[] = "startTime";
inline constexpr char END_TIME[] = "endTime";
inline constexpr char USAGE_COUNT[] = "usageCount";
inline constexpr char USAGE_DURATION[] = "usageDuration";
inline constexpr char LAST_USED_TIME[] = "lastUsedTime";

// ---- Numbers --------------------------------------------------------------------------------

inline constexpr int REQUESTS_TIMEOUT_SECONDS = 300;  // every server call
inline constexpr int STARTUP_DELAY = 300;             // seconds after boot before connecting
inline constexpr int COMMAND_EXECUTOR_CYCLE = 1;      // minutes
inline constexpr int DEPLOYMENT_CYCLE = 10;           // seconds
inline constexpr int INSTALL_TIMEOUT_SECONDS = 600;   // longest wait for an installer
inline constexpr int WAIT_SECONDS_429 = 60;           // base wait after a 429 answer
// Longest cycle accepted from config.ini or the server: a year of minutes. Larger values
// are refused, so interval arithmetic never overflows into "run every second".
inline constexpr long long kMaxCycleMinutes = 525600;

// ---- Files and folders ----------------------------------------------------------------------

inline constexpr char CONFIG_FILENAME[] = "config.ini";
inline constexpr char PACKAGE_INFO_FILENAME[] = "packageInfo.csv";
inline constexpr char SERVER_REPO_FILENAME[] = "server-zntv.repo";
// Absolute system folders: build the real path with system_path().
inline constexpr char REPO_FILE_PATH[] = "/etc/yum.repos.d/";
inline constexpr char OPENSUSE_REPO_FILE_PATH[] = "/etc/zypp/repos.d/";

// Lower-cased names of the running processes: filled once at start-up, then replaced by
// metering after every sample. Main thread only.
extern std::vector<std::string> currently_running_apps;

// The folder of one deployment's files: agent home + "swresource" + "/" + command id.
// Not created here. An unset home falls back to the compiled-in home.
std::string get_patch_dir(const model::Agent& context, long long command_id);
std::string get_patch_dir(const model::Agent& context, std::string_view command_id);

}  // namespace agent::foundation::constants
