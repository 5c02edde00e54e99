// The address lookup toward the server's host name, against a name server that never answers:
// the lookup ends within its own bound instead of the resolver's minutes.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "foundation/host_address.hpp"
#include "support/test_env.hpp"

namespace agent::discovery {
namespace {

using agent::testing::TempHome;
using agent::testing::write_file;

// A private network with loopback alone and a name server on 127.0.0.1:53 that reads and never
// answers, named by a private /etc/resolv.conf that asks it for minutes. "" or why not.
std::string silent_name_server(const std::string& resolv_conf, int& server) {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return "unshare not permitted";
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "cannot make the mounts private";
  const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo{};
  std::snprintf(lo.ifr_name, sizeof lo.ifr_name, "lo");
  lo.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
  const bool up = ::ioctl(control, SIOCSIFFLAGS, &lo) == 0;
  ::close(control);
  if (!up) return "cannot bring loopback up";
  server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(server, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return "cannot bind :53";
  write_file(resolv_conf, "nameserver 127.0.0.1\noptions timeout:30 attempts:4\n");
  if (::mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    return "cannot bind a private /etc/resolv.conf";
  return "";
}

TEST(HostLookup, AServerNameThatGetsNoAnswerEndsWithinTheLookupsBound) {
  TempHome home;
  int server = -1;
  const std::string why = silent_name_server(home.file("resolv.conf"), server);
  if (!why.empty()) GTEST_SKIP() << why;
  model::Agent& context = home.agent();
  context.set_probe_address("127.0.0.1");
  ASSERT_EQ(foundation::get_ip_addr(context), "127.0.0.1");  // an address found: a loss is told
  context.set_probe_address("192.0.2.1");  // no route: only loopback is up
  context.set_serverurl("https://agent-server.example:8443/api");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(foundation::get_ip_addr(context), std::nullopt);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The resolver alone would wait 4 x 30 s; the lookup's own bound is a few seconds.
  EXPECT_LT(seconds, 60.0);
  EXPECT_NE(home.log("error.log").find("no answer in time"), std::string::npos)
      << home.log("error.log");
  ::close(server);
}

}  // namespace
}  // namespace agent::discovery
