#include "foundation/host_address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "foundation/clock.hpp"
#include "foundation/config.hpp"
#include "foundation/config_keys.hpp"
#include "foundation/constants.hpp"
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

// The local address the system picks toward target; throws with the reason.
std::string local_address_toward(const sockaddr_in& target) {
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
}

std::string local_address_toward_probe(const std::string& probe_address) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(53);
  if (::inet_pton(AF_INET, probe_address.c_str(), &target.sin_addr) != 1)
    throw std::runtime_error("probe address is not an IPv4 address: " + probe_address);
  return local_address_toward(target);
}

// A name lookup the resolver may keep open: it lives on the heap until the lookup ends, so a
// lookup given up on (time-out or stop) that the resolver cannot cancel writes into nothing freed.
struct Lookup {
  std::string host;
  addrinfo hints{};
  gaicb request{};
};

constexpr double kLookupSeconds = 5;

// The IPv4 addresses of host within kLookupSeconds; a stop request ends the wait.
addrinfo* resolve_bounded(const std::string& host) {
  auto* lookup = new Lookup{host, {}, {}};
  lookup->hints.ai_family = AF_INET;
  lookup->hints.ai_socktype = SOCK_DGRAM;
  lookup->request.ar_name = lookup->host.c_str();
  lookup->request.ar_service = "53";
  lookup->request.ar_request = &lookup->hints;
  gaicb* list[] = {&lookup->request};
  if (const int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) {
    delete lookup;
    throw std::runtime_error("cannot resolve " + host + ": " + ::gai_strerror(rc));
  }
  const timespec slice{0, 100'000'000};
  for (int waited = 0; ::gai_error(&lookup->request) == EAI_INPROGRESS; ++waited) {
    if (stop_requested() || waited >= kLookupSeconds * 10) {
      const int cancelled = ::gai_cancel(&lookup->request);
      if (cancelled == EAI_ALLDONE && lookup->request.ar_result)
        ::freeaddrinfo(lookup->request.ar_result);
      if (cancelled == EAI_CANCELED || cancelled == EAI_ALLDONE) delete lookup;
      // else: the resolver still holds it and will finish into it; kept on purpose.
      throw std::runtime_error("cannot resolve " + host + ": " +
                               (stop_requested() ? "stop requested" : "no answer in time"));
    }
    const gaicb* waiting[] = {&lookup->request};
    ::gai_suspend(waiting, 1, &slice);
  }
  const int rc = ::gai_error(&lookup->request);
  addrinfo* result = lookup->request.ar_result;
  delete lookup;
  if (rc != 0) throw std::runtime_error("cannot resolve " + host + ": " + ::gai_strerror(rc));
  return result;
}

// Toward the first IPv4 address of host that has a route.
std::string local_address_toward_host(const std::string& host) {
  if (host.empty()) throw std::runtime_error("no server host");
  addrinfo* list = resolve_bounded(host);
  std::string last = "no IPv4 address for " + host;
  for (const addrinfo* at = list; at; at = at->ai_next) {
    if (at->ai_family != AF_INET || at->ai_addrlen < sizeof(sockaddr_in)) continue;
    try {
      std::string found = local_address_toward(*reinterpret_cast<const sockaddr_in*>(at->ai_addr));
      ::freeaddrinfo(list);
      return found;
    } catch (const std::exception& e) {
      last = e.what();
    }
  }
  ::freeaddrinfo(list);
  throw std::runtime_error(last);
}

// The server's URL from the context, else from config.ini (the identity step runs before the
// file is read into the context).
std::string server_url_of(const model::Agent& context) {
  if (context.serverurl() && !context.serverurl()->empty()) return *context.serverurl();
  return read_config_key(agent_home(context), config_key(kGeneral, "server_url")).value_or("");
}

// Set once "no local address" is in the error log; cleared when an address is found again, so
// each outage is told once and a check-in without an address costs no line.
std::atomic<bool> absence_reported{false};

bool error_log_open() {
  return !loggers::error().path().empty();
}

}  // namespace

std::string url_host(std::string_view url) {
  if (const size_t scheme = url.find("://"); scheme != std::string_view::npos)
    url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (const size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (url.starts_with('[')) {
    const size_t close = url.find(']');
    return close == std::string_view::npos ? std::string() : std::string(url.substr(1, close - 1));
  }
  return std::string(url.substr(0, url.find(':')));
}

std::optional<std::string> get_ip_addr(const model::Agent& context) {
  const auto& probe = context.probe_address();
  const std::string probe_address =
      probe && !probe->empty() ? *probe : std::string(kDefaultProbeAddress);
  std::string why;
  try {
    std::string found = local_address_toward_probe(probe_address);
    absence_reported.store(false);
    return found;
  } catch (const std::exception& e) {
    why = fmt::format("none toward {} ({})", probe_address, e.what());
  }
  // A machine without a default route still reaches its own server.
  const std::string host = url_host(server_url_of(context));
  try {
    std::string found = local_address_toward_host(host);
    absence_reported.store(false);
    return found;
  } catch (const std::exception& e) {
    why += fmt::format(", none toward the server host '{}' ({})", host, e.what());
  }
  if (error_log_open() && !absence_reported.exchange(true))
    loggers::error().error("No local address, going on without one: {}", why);
  return std::nullopt;
}

std::optional<std::string> get_ip_addr(const std::string& probe_address) {
  try {
    return local_address_toward_probe(probe_address);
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
