// The token goes only to the exact origin of serverurl: the same host over plain HTTP or on
// another port gets no Authorization header, whether the URL is a call's or a download's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/rest_client.hpp"
#include "foundation/rest_client_transport.hpp"
#include "support/fake_server.hpp"
#include "support/plain_http.hpp"
#include "support/test_env.hpp"

namespace agent::foundation::rest_client {
namespace {

using agent::testing::FakeServer;
using agent::testing::FakeTime;
using agent::testing::PlainHttpListener;
using agent::testing::Reply;
using agent::testing::TempHome;
using ::testing::HasSubstr;
using ::testing::Not;

// One same_origin case: the configured server URL, the URL a request goes to, and whether the two
// count as one origin.
struct OriginCase {
  const char* server;
  const char* target;
  bool same;
};

class SameOrigin : public ::testing::TestWithParam<OriginCase> {};

// The cases show the rules. Scheme and host compare without regard to letter case. An omitted port
// equals the scheme's default (443 for https, 80 for http). A bracketed IPv6 literal compares as a
// host.
TEST_P(SameOrigin, ComparesSchemeHostAndPortWithDefaultsFilledIn) {
  EXPECT_EQ(transport::same_origin(GetParam().server, GetParam().target), GetParam().same)
      << GetParam().server << " vs " << GetParam().target;
}

// A target with user info, without a scheme, with port 0, or checked against an empty server URL
// never counts as the same origin, even when its host matches.
INSTANTIATE_TEST_SUITE_P(
    Cases, SameOrigin,
    ::testing::Values(
        OriginCase{"https://srv.example/api", "https://srv.example/swresource/x.deb", true},
        OriginCase{"https://SRV.example:443/api", "HTTPS://srv.EXAMPLE/x", true},
        OriginCase{"http://srv.example/api", "http://srv.example:80/x", true},
        OriginCase{"https://[::1]:8443/api", "https://[::1]:8443/x", true},
        // Plain HTTP to the server's host, on its port or another.
        OriginCase{"https://srv.example/api", "HTTP://srv.example/x", false},
        OriginCase{"https://srv.example:8443/api", "http://srv.example:8443/x", false},
        OriginCase{"https://srv.example/api", "https://srv.example:8443/x", false},
        OriginCase{"https://srv.example:8443/api", "https://srv.example/x", false},
        OriginCase{"https://srv.example/api", "https://srv.example.other/x", false},
        OriginCase{"https://srv.example/api", "https://other@srv.example/x", false},
        OriginCase{"https://srv.example/api", "https://a:b@srv.example/x", false},
        OriginCase{"https://srv.example/api", "ftp://srv.example/x", false},
        OriginCase{"https://srv.example/api", "//srv.example/x", false},
        OriginCase{"https://srv.example/api", "https://srv.example:0/x", false},
        OriginCase{"", "https://srv.example/x", false}));

class TokenOrigin : public ::testing::Test {
 protected:
  TokenOrigin() {
    FakeServer::Options options;
    options.dns_names = {"localhost"};
    server = std::make_unique<FakeServer>(options);
    server->grant_token("tok-1");
    ctx().set_serverurl("https://localhost:" + std::to_string(server->port()) + "/api");
    ctx().set_ca_bundle(server->ca_pem_path());
    ctx().set_token("Bearer tok-1");
    // Download target directory inside the temporary home, created up front so the downloads can
    // write into it.
    folder = home.path() + "swresource/9";
    std::filesystem::create_directories(folder);
  }
  model::Agent& ctx() { return home.agent(); }
  // Builds a target with an upper-case scheme on the plain listener's port. The host can match the
  // server's, but the scheme and port differ, so the origin must not match.
  std::string plain_url(const std::string& host) const {
    return "HTTP://" + host + ":" + std::to_string(plain.port()) + "/x";
  }

  TempHome home;
  FakeTime clock;
  std::unique_ptr<FakeServer> server;
  PlainHttpListener plain;
  std::string folder;
};

TEST_F(TokenOrigin, PlainHttpPortOfTheServersHostGetsNoToken) {
  // The server's host spelled three ways: its own name, upper case, and its loopback address.
  for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1"}) {
    ASSERT_TRUE(download_to_file(ctx(), plain_url(host), folder, "x.bin")) << host;
    ASSERT_TRUE(common_execute(ctx(), "get", plain_url(host))) << host;
  }
  const auto heads = plain.heads();
  // Six heads: one download and one API call for each of the three hosts. Each head must lack the
  // header and the token text.
  ASSERT_EQ(heads.size(), 6u);
  for (const auto& head : heads) {
    EXPECT_THAT(head, Not(HasSubstr("Authorization"))) << head;
    EXPECT_THAT(head, Not(HasSubstr("tok-1"))) << head;
  }
  // No call reaches the token endpoint, so for another origin the client neither sends the held
  // token nor fetches a new one.
  EXPECT_EQ(server->count("POST", "/api/oauth/token"), 0u) << "no token fetched for them";
}

TEST_F(TokenOrigin, ServersOwnOriginKeepsTheToken) {
  server->on("GET", "/api/files/a.bin", Reply::file("a", "a.bin"));
  server->on("GET", "/api/ping", Reply::json(200, {{"ok", true}}));
  const std::string port = std::to_string(server->port());
  // An upper-case scheme and a mixed-case host still match the server's origin, so this download
  // carries the held token just as the API call does.
  ASSERT_TRUE(download_to_file(ctx(), "HTTPS://LocalHost:" + port + "/api/files/a.bin", folder,
                               "a.bin"));
  ASSERT_TRUE(common_execute(ctx(), "get", "https://localhost:" + port + "/api/ping"));
  EXPECT_EQ(server->requests("GET", "/api/files/a.bin").at(0).header("Authorization"),
            "Bearer tok-1");
  EXPECT_EQ(server->requests("GET", "/api/ping").at(0).header("Authorization"), "Bearer tok-1");
}

}  // namespace
}  // namespace agent::foundation::rest_client
