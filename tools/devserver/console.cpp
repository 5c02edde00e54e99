#include "console.hpp"

#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "forms.hpp"

namespace devserver {
namespace {

namespace fs = std::filesystem;
using agent::foundation::to_json_text;

// Largest request body the server accepts (64 KiB), set for every route in the constructor; it
// bounds the queued form.
constexpr std::size_t kFormLimit = 64 * 1024;

void send_json(httplib::Response& out, int status, const json& body) {
  out.status = status;
  out.set_header("Cache-Control", "no-store");
  out.set_content(to_json_text(body), "application/json");
}

// Absent means 0, so every event is returned; a whole non-negative number is returned as is;
// anything else gives -1, which the events route answers with 400. For example, "12" gives 12,
// while "12x" stops stoll at used=2 and is refused. "-3" parses but fails n >= 0, and a number
// beyond long long makes stoll throw, which is caught here.
long long after_of(const httplib::Request& in) {
  if (!in.has_param("after")) return 0;
  const std::string text = in.get_param_value("after");
  try {
    std::size_t used = 0;
    const long long n = std::stoll(text, &used);
    if (used == text.size() && n >= 0) return n;
  } catch (const std::exception&) {
  }
  return -1;
}

}  // namespace

struct Console::Impl {
  ConsoleHooks hooks;
  httplib::Server server;
  // The port actually bound; the Host and Origin checks compare against it, so it is set before
  // the listening thread starts.
  int port = 0;
  std::thread thread;

  // Only this machine's own names: a page elsewhere that resolves its name to 127.0.0.1
  // (DNS rebinding) is refused.
  bool own_host(const std::string& host) const {
    const std::string p = ":" + std::to_string(port);
    return host == "127.0.0.1" + p || host == "localhost" + p;
  }
  bool own_origin(const httplib::Request& in) const {
    // A request with no Origin header passes, so a command-line client can post forms; one that
    // carries an Origin must name this console.
    if (!in.has_header("Origin")) return true;
    const std::string origin = in.get_header_value("Origin");
    const std::string p = ":" + std::to_string(port);
    return origin == "http://127.0.0.1" + p || origin == "http://localhost" + p;
  }

  void routes() {
    // Runs before any route, so a refused Host gets 403 without reaching a hook; Unhandled passes
    // the request on to normal routing.
    server.set_pre_routing_handler([this](const httplib::Request& in, httplib::Response& out) {
      if (!own_host(in.get_header_value("Host"))) {
        send_json(out, 403, json{{"error", "the console answers only to 127.0.0.1 and localhost"}});
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Get("/", [](const httplib::Request&, httplib::Response& out) {
      out.set_header("Cache-Control", "no-store");
      // Keeps scripts, styles and connections to this origin, while allowing the inline script and
      // style and the data: images the single built-in page uses.
      out.set_header("Content-Security-Policy",
                     "default-src 'self'; style-src 'self' 'unsafe-inline'; "
                     "script-src 'self' 'unsafe-inline'; img-src 'self' data:");
      out.set_content(kConsolePage, "text/html; charset=utf-8");
    });
    server.Get("/api/state", [this](const httplib::Request&, httplib::Response& out) {
      send_json(out, 200, hooks.state());
    });
    server.Get("/api/events", [this](const httplib::Request& in, httplib::Response& out) {
      const long long after = after_of(in);
      if (after < 0) return send_json(out, 400, json{{"error", "after must be a whole number"}});
      send_json(out, 200, hooks.events(after));
    });
    server.Get("/api/packages", [this](const httplib::Request&, httplib::Response& out) {
      send_json(out, 200, hooks.packages());
    });
    server.Post("/api/queue", [this](const httplib::Request& in, httplib::Response& out) {
      // A JSON body cannot be sent by another site's form without a preflight this server
      // never grants; the Origin check covers the rest.
      if (!own_origin(in))
        return send_json(out, 403, json{{"error", "forms are taken from the console's own page"}});
      // rfind at position 0 is a prefix test, so "application/json; charset=utf-8" passes while a
      // form-encoded or text/plain body gets 415.
      if (in.get_header_value("Content-Type").rfind("application/json", 0) != 0)
        return send_json(out, 415, json{{"error", "the form must be sent as application/json"}});
      json form;
      try {
        form = json::parse(in.body);
      } catch (const std::exception&) {
        return send_json(out, 400, json{{"error", "the form is not JSON"}});
      }
      // Only FormError becomes a 400 with its message; any other exception from the hook is not
      // caught here.
      try {
        send_json(out, 201, hooks.queue(form));
      } catch (const FormError& e) {
        send_json(out, 400, json{{"error", e.what()}});
      }
    });
    // The pattern admits only letters, digits, dot, underscore and hyphen, so a name can hold no
    // slash or quote and stays inside upload_dir.
    server.Get(R"(/uploads/([A-Za-z0-9._-]+))",
               [this](const httplib::Request& in, httplib::Response& out) {
                 const std::string name = in.matches[1];
                 const fs::path path = fs::path(hooks.upload_dir) / name;
                 std::error_code error;
                 // A leading dot rules out "." and ".." and hidden files. symlink_status does not
                 // follow links, so a link is refused even when it points at a regular file. A
                 // failed stat fills error and yields a status that is not a regular file, so the
                 // request gets 404 instead of an exception.
                 if (hooks.upload_dir.empty() || name[0] == '.' ||
                     !fs::is_regular_file(fs::symlink_status(path, error)))
                   return send_json(out, 404, json{{"error", "no such upload"}});
                 std::ifstream file(path, std::ios::binary);
                 std::ostringstream bytes;
                 // The whole file is read into memory before it is sent.
                 bytes << file.rdbuf();
                 out.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
                 out.set_content(bytes.str(), "application/zip");
               });
    server.set_error_handler([](const httplib::Request&, httplib::Response& out) {
      // Fills in a JSON error only when the body is empty, keeping the status; bodies set by the
      // routes above stay as they are.
      if (out.body.empty()) send_json(out, out.status, json{{"error", "no such page"}});
    });
  }
};

// The port has to be known before the thread starts. bind_to_any_port reports failure as a value
// of zero or less, and a failed fixed bind is mapped to -1, so a single test covers both cases.
Console::Console(int port, ConsoleHooks hooks) : impl_(std::make_unique<Impl>()) {
  impl_->hooks = std::move(hooks);
  impl_->server.set_payload_max_length(kFormLimit);
  impl_->server.set_read_timeout(10, 0);
  impl_->server.set_write_timeout(10, 0);
  impl_->routes();
  if (port == 0) {
    impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  } else if (impl_->server.bind_to_port("127.0.0.1", port)) {
    impl_->port = port;
  } else {
    impl_->port = -1;
  }
  if (impl_->port <= 0)
    throw std::runtime_error("cannot bind the console to 127.0.0.1:" + std::to_string(port));
  // The thread uses a raw Impl pointer; stop joins it before impl_ can be destroyed, which is why
  // the destructor calls stop.
  impl_->thread = std::thread([impl = impl_.get()] { impl->server.listen_after_bind(); });
}

Console::~Console() {
  stop();
}

int Console::port() const {
  return impl_->port;
}

std::string Console::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/";
}

void Console::stop() {
  if (!impl_) return;
  // server.stop makes listen_after_bind return; without it, the join below would wait forever. A
  // second call, from the destructor after an explicit stop, finds the thread no longer joinable.
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace devserver
