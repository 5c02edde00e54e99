// A package list of a million rows (over 100 MB) from the loopback test server: fetched into
// packageInfo.csv, compared byte for byte with what was served, then scanned against a few
// installed packages. Prints the time and the peak resident memory of each step; the server
// runs in a child process, so its copy of the list is not counted.
//
// usage: package_list_bench [ROWS]   (default 1000000)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/rest_client.hpp"
#include "patchService/patch_service.hpp"
#include "support/fake_server.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using agent::testing::FakeServer;
using agent::testing::Reply;
using agent::testing::TempDir;
using agent::testing::TempHome;
using Clock = std::chrono::steady_clock;

constexpr char kRoute[] = "/api/agent/linux/download/latestPackageInfo/57";

// VmHWM is the peak resident size in kB. stol skips the blanks after the label and stops at " kB".
// The function returns 0 if the line is missing.
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Starts the peak over from the present resident size.
void reset_peak() {
  // Writing 5 to clear_refs makes the kernel start the peak over from the present resident size.
  std::ofstream("/proc/self/clear_refs") << "5";
}

void write_list(const std::string& path, long rows) {
  std::ofstream out(path, std::ios::binary);
  out << "patchId,name,version,distribution,arch\n";
  std::string row;
  for (long i = 1; i <= rows; ++i) {
    row = std::to_string(i) + ",pkg-" + std::to_string(i) + ",1.0." + std::to_string(i) +
          "-0ubuntu0.22.04.1+esm1~security.fips1,jammy-security-updates/main/universe,amd64\n";
    out << row;
  }
}

// Reads both files in 1 MiB chunks. Any difference in chunk length or content means false, and
// both reaching the end together means true.
bool same_bytes(const std::string& a, const std::string& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> bx(1 << 20), by(1 << 20);
  for (;;) {
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    if (x.gcount() != y.gcount()) return false;
    if (!std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) return false;
    if (x.gcount() == 0) return true;
  }
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // atol gives 0 for text that is not a number, which makes an empty list.
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  TempDir work;
  const std::string list = work.path() + "served.csv";
  const std::string pem_dir = work.path() + "pem";
  fs::create_directories(pem_dir);
  auto start = Clock::now();
  write_list(list, rows);
  std::printf("list: %ld rows, %ju bytes, written in %.1f s\n", rows,
              static_cast<std::uintmax_t>(fs::file_size(list)), seconds_since(start));

  // The child writes the server's port into this pipe once it is serving, so the parent's read
  // also waits for the server to be ready.
  int ready[2];
  if (::pipe(ready) != 0) return 1;
  // The server runs in a forked child so its in-memory copy of the list does not count toward the
  // parent's peak resident size.
  const pid_t server_pid = ::fork();
  if (server_pid == 0) {
    ::close(ready[0]);
    FakeServer::Options options;
    options.pem_dir = pem_dir;
    FakeServer server(options);
    std::ifstream in(list, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    server.grant_token("bench-token");
    // Every GET on the route returns the whole list as a file named packageInfo.csv, for the token
    // granted above.
    server.on("GET", kRoute, Reply::file(std::move(bytes), "packageInfo.csv"));
    const std::string port = std::to_string(server.port()) + "\n";
    (void)!::write(ready[1], port.data(), port.size());
    // The child does nothing more until the parent kills it.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char text[32] = {0};
  // Reads up to 31 bytes, keeping the buffer terminated; atoi stops at the newline after the port.
  if (::read(ready[0], text, sizeof text - 1) <= 0) return 1;
  const std::string api_url = "https://127.0.0.1:" + std::to_string(std::atoi(text)) + "/api";

  int status = 0;
  {
    // The home and the agent live only in this block, which ends before the server is killed.
    TempHome home;
    auto& ctx = home.agent();
    ctx.set_serverurl(api_url);
    ctx.set_ca_bundle(pem_dir + "/ca.pem");
    ctx.set_agentid("57");
    ctx.set_token("Bearer bench-token");
    ctx.set_osplatform("unix_ubuntu");

    // Resetting just before the fetch makes the peak measure the fetch, with "before" as the
    // starting point.
    reset_peak();
    const long before = peak_rss_kib();
    start = Clock::now();
    const bool stored = agent::patchService::get_latest_package_info(ctx);
    std::printf("fetch: %s in %.1f s, peak RSS %.1f MiB (%.1f MiB before)\n",
                stored ? "stored" : "FAILED", seconds_since(start), peak_rss_kib() / 1024.0,
                before / 1024.0);
    const bool same = stored && same_bytes(list, home.file("packageInfo.csv"));
    std::printf("stored list byte for byte: %s\n", same ? "yes" : "NO");

    using agent::patchService::linux_patch;
    // pkg-7 at 1.0.6 is older than the served 1.0.7. pkg-(rows-1) is at exactly its served
    // version, and "other" is not in the list. So only patch id 7 should be missing.
    const std::vector<linux_patch> installed = {
        linux_patch(std::nullopt, "pkg-7", "1.0.6-0ubuntu0.22.04.1+esm1~security.fips1", "jammy",
                    "amd64"),
        linux_patch(std::nullopt, "pkg-" + std::to_string(rows - 1),
                    "1.0." + std::to_string(rows - 1) + "-0ubuntu0.22.04.1+esm1~security.fips1",
                    "jammy", "amd64"),
        linux_patch(std::nullopt, "other", "1.0", "jammy", "amd64")};
    reset_peak();
    start = Clock::now();
    const auto missing = agent::patchService::check_version(
        ctx, installed, agent::patchService::get_package_info(ctx));
    const bool right = missing == std::vector<std::int64_t>{7};
    std::printf("scan: missing ids %s in %.1f s, peak RSS %.1f MiB\n",
                right ? "right ([7])" : "WRONG", seconds_since(start), peak_rss_kib() / 1024.0);
    // Exits 0 only if the fetch stored the list, the bytes matched, and the scan found exactly
    // [7].
    status = stored && same && right ? 0 : 1;
  }
  ::kill(server_pid, SIGKILL);
  ::waitpid(server_pid, nullptr, 0);
  return status;
}
