#pragma once
// Host identity, not CMDB discovery (that is cmdb/): the facts that name this machine to the
// server, each computed afresh on every call, and the two command runners the whole agent uses.
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/constants.hpp"
#include "foundation/host_address.hpp"
#include "foundation/process.hpp"

namespace agent::model {
class Agent;
}

namespace agent::discovery {

using Text = std::optional<std::string>;

using foundation::ProcessOptions;
// Standard output, standard error (raw bytes) and exit status.
using CommandResult = foundation::ProcessResult;

// ---- Command runners --------------------------------------------------------------------------

// One command line through /bin/sh. Logs non-empty output to the discovery log and non-empty
// error output to the error log (a repeat within the hour counted, not written, unless
// options.always_log_errors). Nothing (logged) when the command cannot be started; a
// command that starts is a result whatever its status. No time-out unless one is given.
std::optional<CommandResult> run_command_from_terminal(const std::string& command,
                                                       const ProcessOptions& options = {});

// A program and its arguments, without a shell. Always logs the output (empty included) to
// the discovery log and non-empty error output to the error log; nothing when it cannot start.
std::optional<CommandResult> run_command_from_terminal_as_list(
    const std::vector<std::string>& command, const ProcessOptions& options = {});

// ---- Network identity -------------------------------------------------------------------------

using foundation::kDefaultProbeAddress;

// General probe_address from home's config.ini, else the default. Never throws. The identity
// step uses it to fill the context before config.ini is read in full.
std::string configured_probe_address(const std::string& agent_home);

// The local address and the host name live in foundation/host_address, for the request bodies.
using foundation::get_host_name;
using foundation::get_ip_addr;

// MAC address ("aa:bb:..") of the interface whose first IPv4 address is ip_address.
Text get_mac_from_ip(const std::string& ip_address);
// Dotted netmask of the interface whose first IPv4 address is ip_address.
Text get_subnet_mask_from_ip(const std::string& ip_address);

// The MAC address of the start-up address (context ipaddr): the ARP table on macOS, the
// interface table elsewhere.
Text get_mac_addrs(model::Agent& context);
Text get_subnet_mask(model::Agent& context);

// ---- Operating system and hardware ------------------------------------------------------------

// Absent outside Windows.
Text get_domain_name(model::Agent& context);
// The running kernel's release.
Text get_os_service_pack(model::Agent& context);

// Hardware UUID by OsPlatform value ("" or an unknown value: absent). Throws when its command
// cannot be started or its output is not UTF-8.
Text get_uuid(const std::string& platform);

// "NAME VERSION_ID" from os-release ("sw_vers -productName" on macOS). Throws like get_uuid.
Text get_os_name(model::Agent& context);
// os-release VERSION ("sw_vers -productVersion" on macOS). Throws like get_uuid.
Text get_os_version(model::Agent& context);

Text get_baseboard_serial_number(model::Agent& context);
Text get_bios_serial_number(model::Agent& context);

// os-release text to key/value: tabs and quote characters deleted; a line's key is the text
// before its first "=", the value the text up to a second "="; later keys win.
std::map<std::string, std::string> parse_os_detailas(std::string_view raw_data);

}  // namespace agent::discovery
