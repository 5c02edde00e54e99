/*
 * Checks WakeOnLAN in two ways. create_magic_packet should turn each accepted MAC spelling into
 * the same packet and throw std::invalid_argument for malformed ones. wake and send should deliver
 * the packet over UDP to a loopback receiver, or throw std::runtime_error. The expected packet is
 * built separately here: six 0xFF bytes followed by sixteen copies of the six address bytes.
 */
#include "foundation/wake_on_lan.hpp"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "support/udp_receiver.hpp"

namespace agent::foundation {
namespace {

// For six address bytes this gives 6 + 16 × 6 = 102 bytes, which the first test also checks
// against kPacketSize.
std::string expected_packet(const std::string& address_bytes) {
  std::string packet(6, '\xFF');
  for (int i = 0; i < 16; ++i) packet += address_bytes;
  return packet;
}

// The explicit length is needed because the first byte is zero; built from the bare literal, the
// string would stop there and be empty.
const std::string kAddress("\x00\x1A\x2B\x3C\x4D\x5E", 6);

TEST(MagicPacket, AcceptedMacForms) {
  for (const char* mac : {"00:1A:2B:3C:4D:5E", "00-1a-2b-3c-4d-5e", "001a2b3c4d5e", "001A2B3C4D5E",
                          "00.1A.2B.3C.4D.5E"}) {
    SCOPED_TRACE(mac);
    const std::string packet = WakeOnLAN::create_magic_packet(mac);
    EXPECT_EQ(packet.size(), WakeOnLAN::kPacketSize);
    EXPECT_EQ(packet, expected_packet(kAddress));
  }
}

TEST(MagicPacket, RejectedMacForms) {
  struct Case {
    const char* mac;
    const char* message;  // empty: any message
  };
  const Case cases[] = {
      {"00:1a:2b:3c:4d", "Incorrect MAC address format"},  // 14 characters
      {"", "Incorrect MAC address format"},
      {"00:1A:2B:3C:4D:5E:6F", "Incorrect MAC address format"},  // 20 characters
      {"00:1A:2B:3C:4D-5E", ""},  // mixed separators leave a '-' behind
      {"00:1G:2B:3C:4D:5E", ""},  // not hexadecimal
      {"001a2b3c4dzz", ""},
      {"001122334455667", "Incorrect MAC address format"},  // 15 characters
      // 17 characters whose "separator" is a digit: removing every '1' leaves the wrong count.
      {"00112233445566778", "Incorrect MAC address format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mac);
    try {
      WakeOnLAN::create_magic_packet(c.mac);
      // Reached only when nothing was thrown; an exception of any other type escapes the catch and
      // fails the test.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      // An empty message has a zero first character, so for those rows only the exception type is
      // checked.
      if (*c.message) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
  }
}

TEST(WakeOnLanSend, PacketArrivesWhole) {
  testing::UdpReceiver receiver;
  WakeOnLAN::wake("00:1A:2B:3C:4D:5E", "127.0.0.1", receiver.port());
  const auto got = receiver.receive_all();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], expected_packet(kAddress));
}

TEST(WakeOnLanSend, OverrideKeepsTheDefaultBroadcastOnLoopback) {
  testing::UdpReceiver receiver;
  // The override is set through a static call, so it is not scoped to this test and is cleared
  // right after the wake. While it is set, a wake aimed at kBroadcastAddress still lands on the
  // loopback receiver.
  WakeOnLAN::set_address_override("127.0.0.1");
  WakeOnLAN::wake("001a2b3c4d5e", WakeOnLAN::kBroadcastAddress, receiver.port());
  WakeOnLAN::set_address_override(std::nullopt);
  EXPECT_EQ(receiver.receive_all().size(), 1u);
}

TEST(WakeOnLanSend, BadAddressOrPortThrows) {
  const std::string packet = WakeOnLAN::create_magic_packet("001a2b3c4d5e");
  EXPECT_THROW(WakeOnLAN::send(packet, "not-an-address", 9), std::runtime_error);
  // 70000 is above 65535, the largest UDP port.
  EXPECT_THROW(WakeOnLAN::send(packet, "127.0.0.1", 70000), std::runtime_error);
}

}  // namespace
}  // namespace agent::foundation
