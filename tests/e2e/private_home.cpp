// The built agent's home is compiled into it, and its push port is fixed. So that end-to-end
// tests can run side by side, each test process takes a mount namespace in which a folder of
// its own is bound over that home, and a network namespace whose loopback is its own (the
// default route leads there too, so the agent's probe of an outside address finds loopback and
// nothing can leave the machine). Where namespaces are not permitted, the test processes take
// turns through a lock file beside the home instead.
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "e2e/agent_run.hpp"

namespace agent::testing::e2e {
namespace {

namespace fs = std::filesystem;

std::string without_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Loopback up, and the default route through it.
bool loopback_only_network(std::string& why) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  if (!ok) why = std::string("cannot bring loopback up: ") + std::strerror(errno);
  if (ok) {
    rtentry route{};
    auto* any = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
    any->sin_family = AF_INET;
    reinterpret_cast<sockaddr_in*>(&route.rt_genmask)->sin_family = AF_INET;
    reinterpret_cast<sockaddr_in*>(&route.rt_gateway)->sin_family = AF_INET;
    char device[] = "lo";
    route.rt_dev = device;
    route.rt_flags = RTF_UP;
    ok = ::ioctl(fd, SIOCADDRT, &route) == 0;
    if (!ok) why = std::string("cannot route through loopback: ") + std::strerror(errno);
  }
  ::close(fd);
  return ok;
}

class PrivateHome : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string home = without_slash(kHome);
    if (home == "/" || home.rfind("/opt/", 0) == 0) return;  // the tests skip themselves
    std::string why;
    if (own_namespaces(home, why)) return;
    // One at a time, as before namespaces: the lock is held until the process ends.
    std::fprintf(stderr, "private home: %s; taking turns through %s.lock\n", why.c_str(),
                 home.c_str());
    lock_ = ::open((home + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_ >= 0) ::flock(lock_, LOCK_EX);
  }

  void TearDown() override {
    if (backing_.empty()) return;
    ::umount2(without_slash(kHome).c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(backing_, ec);
  }

 private:
  bool own_namespaces(const std::string& home, std::string& why) {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
      why = std::string("unshare not permitted: ") + std::strerror(errno);
      return false;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why = std::string("cannot make the mounts private: ") + std::strerror(errno);
      return false;
    }
    if (!loopback_only_network(why)) return false;
    const std::string backing = home + ".runs/" + std::to_string(::getpid());
    std::error_code ec;
    fs::remove_all(backing, ec);
    fs::create_directories(backing, ec);
    fs::create_directories(home, ec);
    if (::mount(backing.c_str(), home.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      why = std::string("cannot bind a folder over the home: ") + std::strerror(errno);
      fs::remove_all(backing, ec);
      return false;
    }
    backing_ = backing;
    return true;
  }

  std::string backing_;
  int lock_ = -1;
};

[[maybe_unused]] ::testing::Environment* const kPrivateHome =
    ::testing::AddGlobalTestEnvironment(new PrivateHome);

}  // namespace
}  // namespace agent::testing::e2e
