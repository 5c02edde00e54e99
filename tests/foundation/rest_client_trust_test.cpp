// With ca_bundle set, the bundle is the only trust anchor: a server certificate that the
// system store trusts but the bundle does not is refused. The "system store" is the real
// /etc/ssl/certs with a tmpfs over it in a private mount namespace of this test thread, so the
// machine's store is never touched.
#include <sched.h>
#include <sys/mount.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/process.hpp"
#include "foundation/rest_client.hpp"
#include "model/agent.hpp"
#include "support/fake_server.hpp"
#include "support/test_ca.hpp"
#include "support/test_env.hpp"

namespace agent::foundation::rest_client {
namespace {

using agent::testing::FakeServer;
using agent::testing::Reply;
using agent::testing::TempDir;
using agent::testing::TempHome;
using agent::testing::TestCa;
using agent::testing::write_file;

constexpr char kSystemStore[] = "/etc/ssl/certs";

// Puts ca_pem into a fresh, private /etc/ssl/certs (bundle file and hashed folder entry, the
// two places libcurl and OpenSSL look). Gives "" on success, else why it could not.
std::string trust_in_private_system_store(const std::string& ca_pem, const TempDir& scratch) {
  if (::unshare(CLONE_NEWNS) != 0) return "unshare(CLONE_NEWNS) not permitted";
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "cannot make the mounts private";
  if (!std::filesystem::is_directory(kSystemStore)) return "no /etc/ssl/certs";
  if (::mount("tmpfs", kSystemStore, "tmpfs", 0, "size=1m") != 0) return "cannot mount tmpfs";
  const std::string pem_path = scratch / "system-ca.pem";
  write_file(pem_path, ca_pem);
  auto hash = run_argv({"openssl", "x509", "-hash", "-noout", "-in", pem_path});
  if (!hash || hash->status != 0) return "openssl x509 -hash failed";
  std::string name = hash->out.substr(0, hash->out.find('\n'));
  write_file(std::string(kSystemStore) + "/" + name + ".0", ca_pem);
  write_file(std::string(kSystemStore) + "/ca-certificates.crt", ca_pem);
  return "";
}

TEST(CaBundle, IsTheOnlyTrustAnchor) {
  TempHome home;
  TempDir scratch;
  FakeServer::Options options;
  FakeServer system_trusted(options);  // its CA goes into the "system store"
  const std::string why = trust_in_private_system_store(system_trusted.ca_pem(), scratch);
  if (!why.empty()) GTEST_SKIP() << why;

  TestCa unrelated("Unrelated Bundle CA");
  const std::string bundle = scratch / "bundle.pem";
  write_file(bundle, unrelated.cert_pem());
  system_trusted.on("GET", "/api/ping", Reply::json(200, {{"ok", 1}}));

  auto& ctx = home.agent();
  ctx.set_serverurl(system_trusted.api_url());
  ctx.set_token("Bearer held");

  struct Case {
    const char* name;
    std::optional<std::string> ca_bundle;
    bool accepted;
  } cases[] = {
      // First, so no kept connection or TLS session of an accepted case can serve it.
      {"bundle without the server's CA", bundle, false},
      // The control: the private system store does trust the server.
      {"no bundle: the system store decides", std::nullopt, true},
      {"bundle with the server's CA", system_trusted.ca_pem_path(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    system_trusted.clear_requests();
    ctx.set_ca_bundle(c.ca_bundle);
    EXPECT_EQ(common_execute(ctx, "get", "/ping", {}, 1).has_value(), c.accepted);
    EXPECT_EQ(system_trusted.count("GET", "/api/ping"), c.accepted ? 1u : 0u);
  }
}

}  // namespace
}  // namespace agent::foundation::rest_client
