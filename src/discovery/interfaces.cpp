// The interface-table and UDP-probe parts of the host identity facts.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __linux__
#include <netpacket/packet.h>
#else
#include <net/if_dl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "discovery/discovery_utils.hpp"
#include "model/agent.hpp"
#include "foundation/config_keys.hpp"
#include "foundation/constants.hpp"
#include "foundation/loggers.hpp"
#include "foundation/paths.hpp"

namespace agent::discovery {
namespace {

namespace log = foundation::loggers;

// One AF_INET entry as dotted text; netmask is "" when the entry has no mask or it cannot be
// converted.
struct Ipv4Entry {
  std::string address;
  std::string netmask;
};

// links holds the link-layer addresses as lower-case hex pairs joined by colons.
struct Interface {
  std::string name;
  std::vector<Ipv4Entry> ipv4;
  std::vector<std::string> links;

  std::string table() const {
    std::vector<std::string> inet, link;
    for (const auto& e : ipv4) inet.push_back(e.address + "/" + e.netmask);
    return fmt::format("{} {{link: [{}], inet: [{}]}}", name, fmt::join(links, ", "),
                       fmt::join(inet, ", "));
  }
};

std::string ipv4_text(const sockaddr* address) {
  // A null, non-IPv4 or unconvertible address gives "" instead of throwing.
  if (!address || address->sa_family != AF_INET) return "";
  char text[INET_ADDRSTRLEN] = {};
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return "";
  return text;
}

std::string hex_pairs(const unsigned char* bytes, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += ':';
    // Each byte becomes two lower-case hex digits: bytes 0x0a and 0x1b give "0a:1b".
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

// Link-layer address of an entry, or "" when the entry is not one (or has no address).
std::string link_text(const sockaddr* address) {
  if (!address) return "";
#ifdef __linux__
  if (address->sa_family != AF_PACKET) return "";
  const auto* ll = reinterpret_cast<const sockaddr_ll*>(address);
  // The length is capped at the array's size, so a larger sll_halen cannot read past sll_addr.
  return hex_pairs(ll->sll_addr, std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr));
#else
  if (address->sa_family != AF_LINK) return "";
  const auto* dl = reinterpret_cast<const sockaddr_dl*>(address);
  // The address bytes start at LLADDR, after the interface name in the same structure, and run for
  // sdl_alen bytes.
  return hex_pairs(reinterpret_cast<const unsigned char*>(LLADDR(dl)), dl->sdl_alen);
#endif
}

// Interfaces in the order the system lists them, each with its addresses in order.
std::vector<Interface> interface_table() {
  ifaddrs* list = nullptr;
  // A failed read throws; both lookups below catch it, log it and return nothing.
  if (::getifaddrs(&list) != 0)
    throw std::runtime_error(std::string("cannot read the interface table: ") +
                             std::strerror(errno));
  std::vector<Interface> table;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_name) continue;
    // getifaddrs gives one entry per address, so a name repeats. Entries are merged into one
    // Interface by name, in the order each name first appears.
    auto at = std::find_if(table.begin(), table.end(),
                           [&](const Interface& i) { return i.name == entry->ifa_name; });
    if (at == table.end()) at = table.insert(table.end(), Interface{entry->ifa_name, {}, {}});
    // An interface whose entries carry no address still appears in the table, with empty lists.
    if (!entry->ifa_addr) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      at->ipv4.push_back({ipv4_text(entry->ifa_addr), ipv4_text(entry->ifa_netmask)});
    } else if (std::string link = link_text(entry->ifa_addr); !link.empty()) {
      at->links.push_back(link);
    }
  }
  ::freeifaddrs(list);
  return table;
}


}  // namespace

std::string configured_probe_address(const std::string& agent_home) {
  auto value = foundation::read_config_key(
      agent_home, foundation::config_key(foundation::kGeneral, "probe_address"));
  if (!value) return kDefaultProbeAddress;
  std::string text = *value;
  text.erase(0, text.find_first_not_of(" \t"));
  text.erase(text.find_last_not_of(" \t") + 1);
  return text.empty() ? kDefaultProbeAddress : text;
}

Text get_mac_from_ip(const std::string& ip_address) {
  try {
    for (const Interface& iface : interface_table()) {
      // Such interfaces are logged and skipped on every call, before their address is compared.
      if (iface.ipv4.empty() || iface.links.empty()) {
        log::agent().info("Failed to get link for interface {} as {}", iface.table(),
                          iface.ipv4.empty() ? "no IPv4 address" : "no link-layer address");
        continue;
      }
      // Only each interface's first IPv4 address is compared, and the first link-layer address is
      // returned; a match on a later address is not found.
      if (iface.ipv4.front().address == ip_address) return iface.links.front();
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    log::agent().error("Failed to get mac address for ip {} as {}", ip_address, e.what());
    return std::nullopt;
  }
}

Text get_subnet_mask_from_ip(const std::string& ip_address) {
  try {
    for (const Interface& iface : interface_table()) {
      if (iface.ipv4.empty()) continue;
      const Ipv4Entry& first = iface.ipv4.front();
      // A matching address with an empty netmask does not end the search; later interfaces are
      // still checked.
      if (first.address == ip_address && !first.netmask.empty()) return first.netmask;
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    log::agent().error("Failed to get subnet mast for ip {} as {}", ip_address, e.what());
    return std::nullopt;
  }
}

}  // namespace agent::discovery
