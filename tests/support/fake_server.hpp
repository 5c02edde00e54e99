#pragma once
// A management server for tests: HTTPS on 127.0.0.1 with a CA made at start, answers scripted
// per route, every request recorded; and a ZeroMQ publisher for the push channel.
//
//   FakeServer server;                        // listening on a free port
//   server.grant_token("tok");                // POST /api/oauth/token -> {"access_token": "tok"}
//   server.on("POST", "/api/agent/refresh", Reply::json(200, {{"agentId", 57}}));
//   ctx.set_serverurl(server.api_url());      // https://127.0.0.1:PORT/api
//   ctx.set_ca_bundle(server.ca_pem_path());  // the client trusts the test CA
//   ... run the code under test ...
//   server.requests("POST", "/api/agent/refresh")  // what arrived
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/json_text.hpp"

namespace agent::testing {

struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using HeaderMap = std::multimap<std::string, std::string, CaseLess>;

// One part of a multipart/form-data request.
struct FormPart {
  std::string name;
  std::string filename;
  std::string content_type;  // empty when the part has none
  std::string content;
};

struct Request {
  std::string method;                              // "GET", "POST", "PATCH", ...
  std::string path;                                // without the query, e.g. "/api/agent/refresh"
  std::string query;                               // the raw text after "?", "" when there is none
  std::multimap<std::string, std::string> params;  // decoded query parameters
  HeaderMap headers;                               // names compared without case
  std::string body;                                // empty for multipart requests
  std::vector<FormPart> parts;                     // multipart/form-data parts
  int remote_port = 0;                             // tells connections apart

  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
  // The first value of the header, or "" when absent.
  std::string header(const std::string& name) const;
  std::optional<std::string> param(const std::string& name) const;
  const FormPart* part(const std::string& name) const;
  // The body parsed as JSON; throws when it is not JSON.
  foundation::json json_body() const;
};

// What the server answers.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "application/json";
  // Waits this long before answering (cut short when the server stops).
  std::chrono::milliseconds delay{0};
  // Sends the headers announcing the full body, then only this many body bytes, then closes
  // the connection.
  std::optional<std::size_t> cut_after;
  // Sends the headers at once, then the body one byte per interval (a stalled answer). Ends
  // when the server stops or the client goes away.
  std::optional<std::chrono::milliseconds> trickle;
  // A body made while it is sent, so a test can answer hundreds of MB without holding them:
  // `body` (the head), then fill_bytes copies of fill, then tail.
  std::size_t fill_bytes = 0;
  char fill = ' ';
  std::string tail;

  static Reply json(int status, const foundation::json& body);
  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  // A body that is a file answer (Content-Disposition with a file name).
  static Reply file(std::string bytes, const std::string& filename);
  // {body head}{fill_bytes x fill}{tail}, sent in blocks as it is made.
  static Reply generated(int status, std::string head, std::size_t fill_bytes, char fill,
                         std::string tail);
  Reply& with_header(std::string name, std::string value);
  Reply& after(std::chrono::milliseconds wait);
};

using Handler = std::function<Reply(const Request&)>;

// A ZeroMQ publisher on 127.0.0.1. It sees its subscribers' subscriptions, so a test can wait
// until the agent has subscribed before it publishes (messages sent earlier are lost).
class FakePublisher {
 public:
  // port 0 picks a free port.
  explicit FakePublisher(int port = 0, const std::string& address = "127.0.0.1");
  ~FakePublisher();
  FakePublisher(const FakePublisher&) = delete;
  FakePublisher& operator=(const FakePublisher&) = delete;

  int port() const;
  std::string endpoint() const;  // "tcp://127.0.0.1:PORT"

  // A two-frame message: topic, body.
  void publish(const std::string& topic, const std::string& body);
  // Any number of frames (one frame, three frames, ... for malformed-message tests).
  void publish_frames(const std::vector<std::string>& frames);

  // True once some subscriber has subscribed to a prefix of topic (or to topic's prefix
  // given), within timeout.
  bool wait_for_subscriber(const std::string& topic,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Every subscription seen so far, in order.
  std::vector<std::string> subscriptions();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class FakeServer {
 public:
  struct Options {
    // 0 picks a free port.
    int port = 0;
    // Serve a certificate signed by a second CA that ca_pem_path() does not hold, so a client
    // trusting ca_pem_path() must refuse it.
    bool untrusted_certificate = false;
    // Names the server certificate covers.
    std::vector<std::string> dns_names = {"localhost"};
    std::vector<std::string> ip_addresses = {"127.0.0.1"};
    // The loopback address the server (and its publisher) listens on; url() names it.
    std::string bind_address = "127.0.0.1";
    // Called after each request with the request and the status answered.
    std::function<void(const Request&, int status)> on_request;
    // Folder for ca.pem; a temporary folder removed with the server when empty.
    std::string pem_dir;
    // On: a refresh answer (a JSON object) that does not say otherwise gets
    // "skipServiceDiscovery": true. Without it every start-up check-in runs service
    // discovery, whose three 150-second polls hold the agent's start-up for 450 s.
    bool skip_service_discovery = false;
  };

  FakeServer();
  explicit FakeServer(Options options);
  // Options for tests that run the built agent: skip_service_discovery on, the rest default.
  static Options for_built_agent();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const;
  std::string url() const;      // "https://127.0.0.1:PORT"
  std::string api_url() const;  // url() + "/api", the shape of the agent's server_url
  // PEM file of the CA that signed the server certificate (General key ca_bundle).
  const std::string& ca_pem_path() const;
  const std::string& ca_pem() const;

  // Scripts a route (method in any case, exact path without query). A later call replaces
  // the route's script.
  void on(const std::string& method, const std::string& path, Reply reply);
  // Answers in turn; the last answer repeats once the list is used up.
  void on(const std::string& method, const std::string& path, std::vector<Reply> replies);
  void on(const std::string& method, const std::string& path, Handler handler);
  // Answer for requests no route matches (404 with a short text by default).
  void set_default(Handler handler);
  // POST /api/oauth/token answers {"access_token": token}.
  void grant_token(const std::string& token = "test-token");

  std::vector<Request> requests() const;
  std::vector<Request> requests(const std::string& method, const std::string& path) const;
  std::size_t count(const std::string& method, const std::string& path) const;
  void clear_requests();

  // TLS handshakes completed and TCP connections that carried a request.
  std::size_t handshakes() const;
  std::size_t connections() const;

  // The publisher, made on first use (port 0: a free one).
  FakePublisher& publisher(int port = 0);

  // Stops listening; answers waiting on a delay end at once. Called by the destructor.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent::testing
