/*
 * Implements an HTTPS test server on cpp-httplib and a ZeroMQ XPUB publisher. Each incoming
 * request is copied into a Request and recorded under one mutex. It is then answered from a reply
 * list registered for its method and path, from a route handler, or from the fallback. The reply
 * goes out whole, trickled a byte at a time, generated from a head, a filler run and a tail, or
 * cut short. The constructor starts the listening thread. stop() wakes delayed replies, stops
 * httplib, shuts kept-alive sockets and joins the thread.
 */
#include "support/fake_server.hpp"

#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <httplib.h>
#include <zmq.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/test_ca.hpp"
#include "support/test_env.hpp"

namespace agent::testing {
namespace {

// Methods are upper-cased both when routes are registered and when requests arrive, so "post" and
// "POST" name the same route.
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Parses the certificate and key from memory and installs both into the context, then checks that
// the key matches the certificate. The local references are freed on every path, and OpenSSL's
// free functions accept null, so a failed parse needs no extra branch.
bool load_pem_pair(SSL_CTX& ctx, const PemPair& pair) {
  BIO* cert_bio = BIO_new_mem_buf(pair.cert_pem.data(), static_cast<int>(pair.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(pair.key_pem.data(), static_cast<int>(pair.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  bool ok = cert && key && SSL_CTX_use_certificate(&ctx, cert) == 1 &&
            SSL_CTX_use_PrivateKey(&ctx, key) == 1 && SSL_CTX_check_private_key(&ctx) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace

// Orders strings ignoring ASCII case, so names differing only in case are equal keys in a
// container that uses it.
bool CaseLess::operator()(const std::string& a, const std::string& b) const {
  return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

// A missing header and an empty header both give an empty string.
std::string Request::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// Unlike header(), this tells an absent parameter apart from an empty one.
std::optional<std::string> Request::param(const std::string& name) const {
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

// Returns the first part with that name. The pointer stays valid only while this Request and its
// parts are unchanged.
const FormPart* Request::part(const std::string& name) const {
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

// Parse errors reach the caller, so this suits only bodies known to be JSON.
foundation::json Request::json_body() const {
  return foundation::json::parse(body);
}

Reply Reply::json(int status, const foundation::json& body) {
  Reply r;
  r.status = status;
  r.body = foundation::to_json_text(body);
  return r;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Reply Reply::file(std::string bytes, const std::string& filename) {
  Reply r = text(200, std::move(bytes), "application/octet-stream");
  r.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + filename + "\"");
  return r;
}

// Only the head is kept as the body. handle() streams fill_bytes copies of fill after it and then
// the tail, so a head "[", 1000000 of 'a' and a tail "]" never builds the large string in memory.
Reply Reply::generated(int status, std::string head, std::size_t fill_bytes, char fill,
                       std::string tail) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(head);
  reply.fill_bytes = fill_bytes;
  reply.fill = fill;
  reply.tail = std::move(tail);
  return reply;
}

Reply& Reply::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::after(std::chrono::milliseconds wait) {
  delay = wait;
  return *this;
}

// ---------------------------------------------------------------------------------------------

struct FakePublisher::Impl {
  // Guards the socket and the subscription list: publishing and waiting for subscribers never run
  // at the same time.
  std::mutex mutex;
  zmq::context_t context{1};
  zmq::socket_t socket{context, zmq::socket_type::xpub};
  std::string endpoint;
  int port = 0;
  std::vector<std::string> subscriptions;

  // Reads the subscription messages waiting on the socket; true if one arrived.
  bool drain(std::chrono::milliseconds wait) {
    zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
    bool got = false;
    while (zmq::poll(&item, 1, got ? std::chrono::milliseconds(0) : wait) > 0) {
      zmq::message_t msg;
      if (!socket.recv(msg, zmq::recv_flags::dontwait)) break;
      const auto* data = static_cast<const char*>(msg.data());
      if (msg.size() >= 1 && data[0] == 1) subscriptions.emplace_back(data + 1, msg.size() - 1);
      got = true;
    }
    return got;
  }
};

FakePublisher::FakePublisher(int port, const std::string& address)
    : impl_(std::make_unique<Impl>()) {
  // Linger 0 lets the socket close without waiting on unsent messages. Verbose XPUB passes
  // repeated subscriptions to the same topic up as well.
  impl_->socket.set(zmq::sockopt::linger, 0);
  impl_->socket.set(zmq::sockopt::xpub_verbose, 1);
  const std::string endpoint =
      "tcp://" + address + ":" + (port == 0 ? std::string("*") : std::to_string(port));
  try {
    impl_->socket.bind(endpoint);
  } catch (const zmq::error_t& e) {
    throw std::runtime_error("cannot bind the publisher to " + endpoint + ": " + e.what());
  }
  impl_->endpoint = impl_->socket.get(zmq::sockopt::last_endpoint);
  impl_->port = std::stoi(impl_->endpoint.substr(impl_->endpoint.rfind(':') + 1));
}

FakePublisher::~FakePublisher() = default;

int FakePublisher::port() const {
  return impl_->port;
}
std::string FakePublisher::endpoint() const {
  return impl_->endpoint;
}

void FakePublisher::publish(const std::string& topic, const std::string& body) {
  publish_frames({topic, body});
}

// Every frame but the last carries sndmore, so subscribers receive the frames as one multi-part
// message.
void FakePublisher::publish_frames(const std::vector<std::string>& frames) {
  std::lock_guard lock(impl_->mutex);
  for (size_t i = 0; i < frames.size(); ++i) {
    impl_->socket.send(zmq::buffer(frames[i]),
                       i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
  }
}

// An empty topic is satisfied by any subscription. Otherwise a subscription must be a prefix of
// the topic, so "agent" matches "agent.57". The mutex is held while draining, so a publish waits
// until this returns.
bool FakePublisher::wait_for_subscriber(const std::string& topic,
                                        std::chrono::milliseconds timeout) {
  std::lock_guard lock(impl_->mutex);
  auto matches = [&] {
    for (const auto& sub : impl_->subscriptions)
      if (topic.empty() || topic.compare(0, sub.size(), sub) == 0) return true;
    return false;
  };
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!matches()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    impl_->drain(left);
  }
  return true;
}

// Collects only what is already queued, without waiting.
std::vector<std::string> FakePublisher::subscriptions() {
  std::lock_guard lock(impl_->mutex);
  impl_->drain(std::chrono::milliseconds(0));
  return impl_->subscriptions;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Replies are served in order and the last one repeats. A route with a handler ignores its reply
// list.
struct Route {
  std::vector<Reply> replies;
  size_t next = 0;
  Handler handler;
};

}  // namespace

struct FakeServer::Impl {
  Options options;
  // Set only when no pem_dir is given; it holds ca.pem for the server's lifetime.
  std::unique_ptr<TempDir> temp;
  TestCa ca{"Agent Test CA"};
  std::unique_ptr<TestCa> rogue_ca;
  std::string ca_path;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;

  // Guards routes, fallback, requests, remote_ports, connection_fds, stopping and publisher.
  mutable std::mutex mutex;
  std::condition_variable stopping_cv;
  bool stopping = false;
  std::map<std::pair<std::string, std::string>, Route> routes;
  Handler fallback;
  std::vector<Request> requests;
  // Distinct client ports seen in requests; connections() reports their count.
  std::set<int> remote_ports;
  std::unique_ptr<FakePublisher> publisher;
  std::set<int> connection_fds;

  // Remembers the socket of each TLS connection, so stop() can end idle kept-alive ones
  // instead of waiting out their idle time.
  static void on_tls_event(const SSL* ssl, int where, int) {
    // Only handshake starts are of interest. The Impl pointer was stored as the context's app data
    // in the constructor.
    if (!(where & SSL_CB_HANDSHAKE_START)) return;
    auto* self = static_cast<Impl*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (!self) return;
    std::lock_guard lock(self->mutex);
    self->connection_fds.insert(SSL_get_fd(ssl));
  }

  // Uses shutdown rather than close because httplib still owns each descriptor and closes it
  // itself.
  void end_connections() {
    std::lock_guard lock(mutex);
    for (int fd : connection_fds) {
      // Only a socket still bound to our port: the number may have been reused.
      sockaddr_in local{};
      socklen_t len = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
          local.sin_family == AF_INET && ntohs(local.sin_port) == port)
        ::shutdown(fd, SHUT_RDWR);
    }
    connection_fds.clear();
  }

  // Every request is recorded before routing, including ones that end in 404. A handler is copied
  // and called after the lock is released, so it may call back into the server, for example
  // requests(), without deadlocking on the non-recursive mutex. With replies [A, B], successive
  // calls get A, B, B, B.
  Reply answer(const Request& request) {
    Handler handler;
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      remote_ports.insert(request.remote_port);
      auto it = routes.find({request.method, request.path});
      if (it == routes.end()) {
        handler = fallback;
      } else if (it->second.handler) {
        handler = it->second.handler;
      } else {
        Route& route = it->second;
        Reply reply = route.replies[std::min(route.next, route.replies.size() - 1)];
        ++route.next;
        return reply;
      }
    }
    if (handler) return handler(request);
    return Reply::text(404, "no route for " + request.method + " " + request.path);
  }

  void handle(const httplib::Request& in, httplib::Response& out) {
    Request request;
    // Method is upper-cased to match route keys. The query is taken from the raw target, so the
    // path alone selects the route.
    request.method = upper(in.method);
    request.path = in.path;
    auto q = in.target.find('?');
    if (q != std::string::npos) request.query = in.target.substr(q + 1);
    request.params.insert(in.params.begin(), in.params.end());
    request.headers.insert(in.headers.begin(), in.headers.end());
    request.body = in.body;
    for (const auto& [name, file] : in.files)
      request.parts.push_back({file.name, file.filename, file.content_type, file.content});
    request.remote_port = in.remote_port;

    Reply reply = answer(request);
    // Inserts the flag as text just after the opening brace of an object body. "{}" becomes
    // {"skipServiceDiscovery": true}, and {"a":1} becomes {"skipServiceDiscovery": true, "a":1}.
    // Bodies that already mention the key, bodies that are not objects, and cut replies are left
    // unchanged.
    if (options.skip_service_discovery && request.path == "/api/agent/refresh" &&
        reply.status == 200 && !reply.cut_after) {
      // Put in as text: a hostile answer may be nested too deeply to parse here.
      std::string& body = reply.body;
      const auto open = body.find_first_not_of(" \t\r\n");
      if (open != std::string::npos && body[open] == '{' &&
          body.find("skipServiceDiscovery") == std::string::npos) {
        const auto next = body.find_first_not_of(" \t\r\n", open + 1);
        const bool empty = next != std::string::npos && body[next] == '}';
        body.insert(open + 1, empty ? "\"skipServiceDiscovery\": true"
                                    : "\"skipServiceDiscovery\": true, ");
      }
    }
    // Waits on the condition variable rather than sleeping, so stop() ends the delay at once.
    if (reply.delay.count() > 0) {
      std::unique_lock lock(mutex);
      stopping_cv.wait_for(lock, reply.delay, [&] { return stopping; });
    }
    out.status = reply.status;
    std::string content_type = reply.content_type;
    for (const auto& [name, value] : reply.headers) {
      // A Content-Type header in the reply replaces reply.content_type instead of being set as a
      // second header.
      if (::strcasecmp(name.c_str(), "Content-Type") == 0)
        content_type = value;
      else
        out.set_header(name, value);
    }
    // Sends one byte per provider call and waits the trickle interval before every byte after the
    // first. A 3-byte body at 100 ms takes about 200 ms. Returning false when stop() is signalled
    // aborts the transfer.
    if (reply.trickle) {
      auto body = std::make_shared<std::string>(reply.body);
      const auto every = *reply.trickle;
      out.set_content_provider(
          body->size(), content_type,
          [this, body, every](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset > 0) {
              std::unique_lock lock(mutex);
              if (stopping_cv.wait_for(lock, every, [&] { return stopping; })) return false;
            }
            return offset < body->size() && sink.write(body->data() + offset, 1);
          });
    } else if (reply.fill_bytes > 0) {
      auto head = std::make_shared<std::string>(reply.body);
      auto tail = std::make_shared<std::string>(reply.tail);
      const size_t fill_bytes = reply.fill_bytes;
      const char fill = reply.fill;
      out.set_content_provider(
          head->size() + fill_bytes + tail->size(), content_type,
          [head, tail, fill_bytes, fill](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset < head->size()) return sink.write(head->data() + offset, head->size() - offset);
            offset -= head->size();
            if (offset < fill_bytes) {
              const std::string block(std::min<size_t>(fill_bytes - offset, 64 * 1024), fill);
              return sink.write(block.data(), block.size());
            }
            offset -= fill_bytes;
            return sink.write(tail->data() + offset, tail->size() - offset);
          });
    } else if (reply.cut_after) {
      auto body = std::make_shared<std::string>(reply.body);
      size_t keep = std::min(*reply.cut_after, body->size());
      out.set_content_provider(body->size(), content_type,
                               [body, keep](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset < keep)
                                   sink.write(body->data() + offset, keep - offset);
                                 return false;  // abort: the connection is closed
                               });
    } else {
      out.set_content(reply.body, content_type);
    }
    // Called once the reply is chosen. Streamed content is still being produced afterwards by its
    // provider.
    if (options.on_request) options.on_request(request, reply.status);
  }
};

FakeServer::FakeServer() : FakeServer(Options{}) {}

FakeServer::Options FakeServer::for_built_agent() {
  Options options;
  options.skip_service_discovery = true;
  return options;
}

// ca.pem is written either into the given pem_dir (with a trailing slash added when missing) or
// into a fresh temporary directory.
FakeServer::FakeServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  std::string dir = impl_->options.pem_dir;
  if (dir.empty()) {
    impl_->temp = std::make_unique<TempDir>();
    dir = impl_->temp->path();
  } else if (dir.back() != '/') {
    dir += '/';
  }
  impl_->ca_path = dir + "ca.pem";
  write_pem(impl_->ca_path, impl_->ca.cert_pem());

  const TestCa* signer = &impl_->ca;
  // The server certificate is then signed by a separate CA while ca.pem still holds the test CA,
  // so a client trusting ca.pem should refuse the connection.
  if (impl_->options.untrusted_certificate) {
    impl_->rogue_ca = std::make_unique<TestCa>("Agent Rogue CA");
    signer = impl_->rogue_ca.get();
  }
  PemPair pair =
      signer->issue_server_certificate(impl_->options.dns_names, impl_->options.ip_addresses);

  // Runs when httplib builds the TLS context: TLS 1.2 at least, the Impl as app data for
  // on_tls_event, and the certificate pair. A false return makes is_valid() fail and the next line
  // throw.
  impl_->server = std::make_unique<httplib::SSLServer>([pair, impl = impl_.get()](SSL_CTX& ctx) {
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    SSL_CTX_set_app_data(&ctx, impl);
    SSL_CTX_set_info_callback(&ctx, &Impl::on_tls_event);
    return load_pem_pair(ctx, pair);
  });
  if (!impl_->server->is_valid()) throw std::runtime_error("fake server: TLS set-up failed");
  // Long keep-alive so a client may reuse one connection for many calls; short idle time so
  // stop() does not wait long for idle connections.
  impl_->server->set_keep_alive_max_count(1000000);
  impl_->server->set_keep_alive_timeout(1);
  // Headers and body leave in separate writes; without this each answer waits for a delayed ACK.
  impl_->server->set_tcp_nodelay(true);
  // One catch-all pattern per HTTP method sends every request through handle().
  auto handler = [impl = impl_.get()](const httplib::Request& in, httplib::Response& out) {
    impl->handle(in, out);
  };
  impl_->server->Get(".*", handler);
  impl_->server->Post(".*", handler);
  impl_->server->Patch(".*", handler);
  impl_->server->Put(".*", handler);
  impl_->server->Delete(".*", handler);
  impl_->server->Options(".*", handler);

  const std::string& address = impl_->options.bind_address;
  // Port 0 asks for any free port. A fixed port that fails to bind leaves port at 0 and leads to
  // the throw with errno's text.
  if (impl_->options.port == 0) {
    impl_->port = impl_->server->bind_to_any_port(address);
  } else if (impl_->server->bind_to_port(address, impl_->options.port)) {
    impl_->port = impl_->options.port;
  }
  if (impl_->port <= 0)
    throw std::runtime_error("fake server: cannot bind " + address + ":" +
                             std::to_string(impl_->options.port) + " (" +
                             std::strerror(errno) + ")");
  // Listening runs on its own thread. The wait that follows gives up after about 5000 ms.
  impl_->thread = std::thread([s = impl_->server.get()] { s->listen_after_bind(); });
  // stop() only takes effect once the server runs.
  for (int i = 0; i < 5000 && !impl_->server->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() {
  stop();
}

// Setting stopping under the lock and notifying ends pending delays and trickles before httplib is
// stopped. Kept-alive sockets are then shut so the join does not wait out their idle time.
void FakeServer::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopping_cv.notify_all();
  if (impl_->server) impl_->server->stop();
  impl_->end_connections();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeServer::port() const {
  return impl_->port;
}
std::string FakeServer::url() const {
  return "https://" + impl_->options.bind_address + ":" + std::to_string(impl_->port);
}
std::string FakeServer::api_url() const {
  return url() + "/api";
}
const std::string& FakeServer::ca_pem_path() const {
  return impl_->ca_path;
}
const std::string& FakeServer::ca_pem() const {
  return impl_->ca.cert_pem();
}

void FakeServer::on(const std::string& method, const std::string& path, Reply reply) {
  on(method, path, std::vector<Reply>{std::move(reply)});
}

// Replaces any earlier route for the same method and path, restarting its reply sequence. Paths
// must match exactly.
void FakeServer::on(const std::string& method, const std::string& path,
                    std::vector<Reply> replies) {
  if (replies.empty()) throw std::invalid_argument("fake server: a route needs an answer");
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{upper(method), path}] = Route{std::move(replies), 0, nullptr};
}

void FakeServer::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{upper(method), path}] = Route{{}, 0, std::move(handler)};
}

// Used for requests no route matches. Without it they get 404.
void FakeServer::set_default(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(handler);
}

void FakeServer::grant_token(const std::string& token) {
  on("POST", "/api/oauth/token",
     Reply::json(200, {{"access_token", token}, {"token_type", "bearer"}, {"expires_in", 3600}}));
}

// Returns a copy, so the caller can read it while new requests arrive.
std::vector<Request> FakeServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<Request> FakeServer::requests(const std::string& method,
                                          const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<Request> out;
  std::string m = upper(method);
  for (const auto& r : impl_->requests)
    if (r.method == m && r.path == path) out.push_back(r);
  return out;
}

std::size_t FakeServer::count(const std::string& method, const std::string& path) const {
  return requests(method, path).size();
}

// Only the request log is cleared; the client ports behind connections() are kept.
void FakeServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

// Counts successful TLS handshakes from the server context's OpenSSL statistics.
std::size_t FakeServer::handshakes() const {
  return static_cast<std::size_t>(SSL_CTX_sess_accept_good(impl_->server->ssl_context()));
}

// Two requests from the same client port count as one connection.
std::size_t FakeServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->remote_ports.size();
}

// Created on the first call, bound to the server's address. The port given on later calls is
// ignored.
FakePublisher& FakeServer::publisher(int port) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->publisher)
    impl_->publisher = std::make_unique<FakePublisher>(port, impl_->options.bind_address);
  return *impl_->publisher;
}

}  // namespace agent::testing
