/*
 * Builds Wake-on-LAN magic packets from a MAC address text and sends them as one UDP datagram.
 * create_magic_packet reduces the text to 6 address bytes and repeats them after a 0xFF prefix.
 * send chooses the destination and opens a fresh socket for each call, which closes when the call
 * returns. wake prints a line and chains the two. A process-wide override, guarded by a mutex,
 * replaces the destination of every send while it is set.
 */
#include "foundation/wake_on_lan.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

namespace agent::foundation {
namespace {

// Guards address_override, which set_address_override writes and send reads, possibly from
// different threads.
std::mutex override_mutex;
std::optional<std::string> address_override;

// Gives the value of one hexadecimal digit in either case, or -1 for any other character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Socket {
 public:
  // fd_ is negative when socket() fails, so callers must check fd() before using it.
  Socket() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // It cannot be copied, so only one object ever closes the descriptor.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Reads errno when called, so it must be built right after the failing call, before anything else
// can change errno.
std::runtime_error system_failure(const char* what) {
  return std::runtime_error(fmt::format("{}: {}", what, std::strerror(errno)));
}

}  // namespace

std::string WakeOnLAN::create_magic_packet(std::string_view mac) {
  std::string digits;
  if (mac.size() == 17) {
    // Every character equal to the one at index 2 is dropped, so the dash and colon forms of a MAC
    // both leave 12 digits.
    const char separator = mac[2];
    for (char c : mac)
      if (c != separator) digits += c;
  } else if (mac.size() == 12) {
    digits = mac;
  } else {
    throw std::invalid_argument("Incorrect MAC address format");
  }
  // A 17-character text whose separator is not the only non-digit leaves the wrong count.
  if (digits.size() != 12) throw std::invalid_argument("Incorrect MAC address format");

  std::string address;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int high = hex_value(digits[i]);
    const int low = hex_value(digits[i + 1]);
    if (high < 0 || low < 0)
      throw std::invalid_argument(
          fmt::format("non-hexadecimal digit in MAC address {}", std::string(mac)));
    // For example, "1A" gives 1*16+10 = 26.
    address += static_cast<char>(high * 16 + low);
  }

  // 6 bytes of 0xFF plus 16 copies of the 6-byte address make 102 bytes.
  std::string packet(6, '\xFF');
  for (int i = 0; i < 16; ++i) packet += address;
  return packet;
}

void WakeOnLAN::send(const std::string& packet, const std::string& address, int port) {
  std::string target = address;
  {
    std::lock_guard lock(override_mutex);
    // The override is copied while the lock is held, so a concurrent set cannot change the string
    // while it is read.
    if (address_override) target = *address_override;
  }
  if (port < 0 || port > 65535) throw std::runtime_error(fmt::format("invalid port {}", port));

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, target.c_str(), &to.sin_addr) != 1)
    throw std::runtime_error(fmt::format("invalid IPv4 address {}", target));

  Socket socket;
  if (socket.fd() < 0) throw system_failure("socket");
  const int on = 1;
  // Without SO_BROADCAST the kernel refuses to send to a broadcast address such as the default
  // 255.255.255.255.
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
    throw system_failure("setsockopt SO_BROADCAST");
  const ssize_t sent = ::sendto(socket.fd(), packet.data(), packet.size(), 0,
                                reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (sent < 0) throw system_failure("sendto");
  // The datagram is not resent, so a short count is reported as an error.
  if (static_cast<std::size_t>(sent) != packet.size())
    throw std::runtime_error(fmt::format("sent {} of {} bytes", sent, packet.size()));
}

void WakeOnLAN::wake(std::string_view mac, const std::string& address, int port) {
  std::cout << "Waking up target " << mac << "." << std::endl;
  send(create_magic_packet(mac), address, port);
}

void WakeOnLAN::set_address_override(std::optional<std::string> address) {
  std::lock_guard lock(override_mutex);
  address_override = std::move(address);
}

}  // namespace agent::foundation
