#pragma once
// The development server's web console: one page and its JSON endpoints over plain HTTP on
// 127.0.0.1, on a port of its own.
//
//   GET  /                 the page (no outside assets)
//   GET  /api/state        agents, commands with their states, deployments, uploads
//   GET  /api/events?after=N  timeline events after sequence number N
//   GET  /api/packages     the files a package deployment can hand out
//   POST /api/queue        a form as JSON: queued for the next check-in, then a push
//   GET  /uploads/NAME     an uploaded log archive
#include <functional>
#include <memory>
#include <string>

#include "foundation/json_text.hpp"

namespace devserver {

using agent::foundation::json;

struct ConsoleHooks {
  std::function<json()> state;
  std::function<json(long long after)> events;
  std::function<json()> packages;
  // Queues the form; gives {"id", "label", "nudge"}; throws FormError for a bad form.
  std::function<json(const json& form)> queue;
  std::string upload_dir;  // where /uploads/ reads from
};

class Console {
 public:
  // Listens on 127.0.0.1:port (0: a free port); std::runtime_error when it cannot.
  Console(int port, ConsoleHooks hooks);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  int port() const;
  std::string url() const;  // "http://127.0.0.1:PORT/"
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The page, built into the program from console/index.html.
extern const char kConsolePage[];

}  // namespace devserver
