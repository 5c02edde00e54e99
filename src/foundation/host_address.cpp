#include "foundation/host_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "foundation/loggers.hpp"
#include "model/agent.hpp"

namespace agent::foundation {
namespace {

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<std::string> get_ip_addr(const model::Agent& context) {
  const auto& probe = context.probe_address();
  return get_ip_addr(probe && !probe->empty() ? *probe : std::string(kDefaultProbeAddress));
}

std::optional<std::string> get_ip_addr(const std::string& probe_address) {
  try {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(53);
    if (::inet_pton(AF_INET, probe_address.c_str(), &target.sin_addr) != 1)
      throw std::runtime_error("probe address is not an IPv4 address: " + probe_address);
    Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) throw std::runtime_error(std::strerror(errno));
    // Connecting a UDP socket sends nothing: it only picks the route and the local address.
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0)
      throw std::runtime_error(std::strerror(errno));
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
      throw std::runtime_error(std::strerror(errno));
    char text[INET_ADDRSTRLEN] = {};
    if (local.sin_family != AF_INET || !::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
      throw std::runtime_error("no local address");
    return std::string(text);
  } catch (const std::exception& e) {
    loggers::error().error("Failed to get ip address as {}", e.what());
    return std::nullopt;
  }
}

std::string get_host_name() {
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return "";
  return buffer;
}

}  // namespace agent::foundation
