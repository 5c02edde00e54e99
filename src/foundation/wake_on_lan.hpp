#pragma once
// Wake-on-LAN magic packets: 6 bytes 0xFF, then the target's 6-byte MAC address 16 times,
// sent once by UDP broadcast.
#include <optional>
#include <string>
#include <string_view>

namespace agent::foundation {

class WakeOnLAN {
 public:
  static constexpr int kDefaultPort = 7;
  static constexpr char kBroadcastAddress[] = "255.255.255.255";
  static constexpr std::size_t kPacketSize = 102;

  // The 102-byte packet for a MAC written as 17 characters (the third one is the separator,
  // e.g. "00:1A:2B:3C:4D:5E") or as 12 hexadecimal digits. Throws std::invalid_argument
  // ("Incorrect MAC address format", or a non-hexadecimal digit).
  static std::string create_magic_packet(std::string_view mac);

  // Sends the packet once to address:port (IPv4, broadcast allowed). Throws
  // std::runtime_error when the address is not IPv4 text or the send fails.
  static void send(const std::string& packet, const std::string& address = kBroadcastAddress,
                   int port = kDefaultPort);

  // Prints "Waking up target {}." and sends the magic packet for mac.
  static void wake(std::string_view mac, const std::string& address = kBroadcastAddress,
                   int port = kDefaultPort);

  // While set, every packet goes to this address instead of the one asked for, so a test
  // never broadcasts beyond the machine; std::nullopt restores normal sending.
  static void set_address_override(std::optional<std::string> address);
};

}  // namespace agent::foundation
