#pragma once
// A simulated management server for running the agent by hand: the test server's HTTPS and
// ZeroMQ parts, answering the agent's endpoints from a scenario, one log line per request.
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "foundation/json_text.hpp"
#include "scenario.hpp"

namespace devserver {

struct Options {
  int port = 0;            // HTTPS port on address; 0 picks a free one
  // The loopback address of the HTTPS server and the publisher (the agent's server_url names
  // it). The agent's push port is fixed, so two servers on one machine take two addresses.
  std::string address = "127.0.0.1";
  int zmq_port = 9449;     // ZeroMQ publisher port; 0: no publisher (pushes are skipped)
  int wol_port = 0;        // UDP port on 127.0.0.1 that reports wake-on-LAN packets; 0: none
  std::string ca_out;      // the CA certificate is written here (the agent's ca_bundle)
  std::string upload_dir;  // uploaded log archives are kept here; empty: not kept
  int console_port = -1;   // web console on 127.0.0.1 (plain HTTP); 0 picks a free port; -1: none
  std::string package_dir;  // files a package deployment can hand out (besides the built-in one)
  Scenario scenario;
};

class DevServer {
 public:
  // Starts listening; std::runtime_error when a port cannot be bound. Lines go to log.
  DevServer(Options options, std::ostream& log);
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  int port() const;
  std::string api_url() const;  // "https://ADDRESS:PORT/api"
  const std::string& ca_path() const;

  // "http://127.0.0.1:PORT/", or "" without a console.
  std::string console_url() const;

  // What the agent did so far (requests, enrolment, acknowledged ids, results, pushes, ...).
  json summary() const;
  // Stops answering and sending; called by the destructor.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Text as it may go to a terminal: control characters (escape sequences, C1 controls, line
// breaks) and bytes that are not UTF-8 become \xNN, and a backslash is doubled.
std::string terminal_safe(std::string_view text);

// The summary as a few readable lines.
std::string summary_text(const json& summary);

}  // namespace devserver
