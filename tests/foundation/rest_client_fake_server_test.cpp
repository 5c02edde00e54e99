// The test server itself, driven by a bare libcurl client, so that failures of the REST client
// tests are not failures of their server.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <zmq.hpp>

#include <string>

#include "support/fake_server.hpp"

namespace agent::testing {
namespace {

// The outcome of one bare libcurl transfer: libcurl's own result code, the HTTP status read after
// the transfer (0 when nothing answered), and the body bytes that append collected.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// This is the libcurl write callback. It appends size*n bytes to the std::string passed as
// WRITEDATA and returns that full count, because returning fewer would make libcurl abort the
// transfer with a write error.
size_t append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Makes one request that trusts only the CA at ca_path. With post set the request is a POST of
// that text, otherwise a GET. When reuse is given the handle stays open afterwards, so its
// connection can serve the next call; the connection-count test depends on this.
Fetched fetch(const std::string& url, const std::string& ca_path, const char* post = nullptr,
              CURL* reuse = nullptr) {
  CURL* curl = reuse ? reuse : curl_easy_init();
  Fetched f;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca_path.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  // Every request carries this header, so a route handler can echo it and show that request
  // headers reach Request::header under a lower-case name.
  curl_slist* headers = curl_slist_append(nullptr, "X-Probe: Yes");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (post) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post);
  f.code = curl_easy_perform(curl);
  // The status is read even after a failed transfer, so a refused handshake leaves status at 0 and
  // callers can check both fields.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &f.status);
  // The list is freed only after the transfer, because libcurl uses the list during
  // curl_easy_perform.
  curl_slist_free_all(headers);
  if (!reuse) curl_easy_cleanup(curl);
  return f;
}

// Covers routes registered with a lower-case method, a reply sequence whose last entry repeats, a
// handler route, 404 for an unrouted path, and the request log that records all of them.
TEST(FakeServer, ScriptedRoutesSequencesAndDefault) {
  FakeServer server;
  // Two replies serve three POSTs: the first gets 500, the second gets 200, and the third repeats
  // the last entry, so it also gets 200.
  server.on("post", "/api/x",
            std::vector<Reply>{Reply::text(500, "first"), Reply::text(200, "ok")});
  server.on("GET", "/api/h", [](const Request& r) {
    return Reply::text(200, r.header("x-probe") + "|" + r.param("a").value_or("-"));
  });

  auto a = fetch(server.api_url() + "/x", server.ca_pem_path(), "{\"k\": 1}");
  auto b = fetch(server.api_url() + "/x", server.ca_pem_path(), "second");
  auto c = fetch(server.api_url() + "/x", server.ca_pem_path(), "third");
  // The query is "a=1%202&b". param("a") decodes it to "1 2", and "b" has no value. The header is
  // looked up as "x-probe" although fetch sent "X-Probe". The raw query text is recorded
  // unchanged.
  auto d = fetch(server.api_url() + "/h?a=1%202&b", server.ca_pem_path());
  auto e = fetch(server.api_url() + "/nothing", server.ca_pem_path());

  ASSERT_EQ(a.code, CURLE_OK) << curl_easy_strerror(a.code);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(c.status, 200) << "the last answer repeats";
  EXPECT_EQ(d.body, "Yes|1 2");
  EXPECT_EQ(e.status, 404);

  // All three POSTs are recorded, including the one answered by the repeated reply. json_body()
  // parses the first request's JSON text.
  auto posts = server.requests("POST", "/api/x");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].json_body()["k"], 1);
  EXPECT_EQ(posts[1].body, "second");
  auto gets = server.requests("GET", "/api/h");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].query, "a=1%202&b");
  // The count of 5 is the three POSTs, the GET and the unrouted request, so requests that got 404
  // are logged too.
  EXPECT_EQ(server.requests().size(), 5u);
}

// With untrusted_certificate set, the certificate the server presents is not signed by the CA at
// ca_pem_path. Verification fails, so no HTTP request is ever received.
TEST(FakeServer, CertificateFromAnotherCaIsRefused) {
  FakeServer::Options options;
  options.untrusted_certificate = true;
  FakeServer server(options);
  auto f = fetch(server.url() + "/", server.ca_pem_path());
  EXPECT_EQ(f.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(f.code);
  EXPECT_TRUE(server.requests().empty());
}

TEST(FakeServer, CutBodyEndsTheTransfer) {
  FakeServer server;
  Reply cut = Reply::text(200, std::string(1000, 'x'));
  // cut_after = 10 makes the server send only the first 10 of the 1000 body bytes before ending
  // the connection. curl receives fewer bytes than the reply announced, reports CURLE_PARTIAL_FILE
  // and keeps the 10 bytes it got.
  cut.cut_after = 10;
  server.on("GET", "/cut", cut);
  auto f = fetch(server.url() + "/cut", server.ca_pem_path());
  EXPECT_EQ(f.code, CURLE_PARTIAL_FILE) << curl_easy_strerror(f.code);
  EXPECT_EQ(f.body, std::string(10, 'x'));
}

// Five requests on one kept handle give one TCP connection and one TLS handshake. A later call on
// a fresh handle adds one of each.
TEST(FakeServer, CountsHandshakesAndConnections) {
  FakeServer server;
  server.on("GET", "/a", Reply::text(200, "a"));
  CURL* curl = curl_easy_init();
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(fetch(server.url() + "/a", server.ca_pem_path(), nullptr, curl).status, 200);
  curl_easy_cleanup(curl);
  EXPECT_EQ(server.handshakes(), 1u);
  EXPECT_EQ(server.connections(), 1u);
  fetch(server.url() + "/a", server.ca_pem_path());
  EXPECT_EQ(server.handshakes(), 2u);
  EXPECT_EQ(server.connections(), 2u);
}

TEST(FakePublisher, SubscriberSeesTwoFrameAndOtherMessages) {
  FakePublisher pub;
  zmq::context_t context;
  zmq::socket_t sub(context, zmq::socket_type::sub);
  sub.set(zmq::sockopt::linger, 0);
  sub.set(zmq::sockopt::subscribe, "DG");
  sub.connect(pub.endpoint());
  // Waiting until the subscription reaches the publisher avoids losing the first messages, because
  // a PUB socket drops messages for subscriptions it has not seen yet. A topic of "XX" is not
  // covered by the "DG" prefix, so that wait ends false after 50 ms.
  ASSERT_TRUE(pub.wait_for_subscriber("DG0001"));
  EXPECT_FALSE(pub.wait_for_subscriber("XX", std::chrono::milliseconds(50)));

  pub.publish("DG0001", "body");
  pub.publish_frames({"DG0001", "a", "b"});
  std::vector<std::vector<std::string>> got;
  // Each message is read frame by frame until rcvmore is false. So publish arrives as two frames
  // (topic and body), and publish_frames arrives as the three frames it was given.
  for (int m = 0; m < 2; ++m) {
    std::vector<std::string> frames;
    do {
      zmq::message_t msg;
      ASSERT_TRUE(sub.recv(msg));
      frames.push_back(msg.to_string());
    } while (sub.get(zmq::sockopt::rcvmore));
    got.push_back(frames);
  }
  EXPECT_EQ(got[0], (std::vector<std::string>{"DG0001", "body"}));
  EXPECT_EQ(got[1], (std::vector<std::string>{"DG0001", "a", "b"}));
  // subscriptions() reports the prefix that was subscribed, "DG", not the topics it matched.
  EXPECT_EQ(pub.subscriptions(), std::vector<std::string>{"DG"});
}

}  // namespace
}  // namespace agent::testing
