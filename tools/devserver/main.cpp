// devserver: a simulated management server on 127.0.0.1 for trying the agent by hand.
// Runs until SIGINT or SIGTERM, then prints what the agent did.
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "dev_server.hpp"

namespace {

// Printed on stdout for -h or --help, and appended to the stderr message whenever a flag is
// unknown or lacks its value.
const char kUsage[] =
    "usage: devserver [--port N] [--zmq-port N] [--wol-port N] [--ca-out FILE]\n"
    "                 [--scenario FILE] [--upload-dir DIR] [--summary FILE]\n"
    "                 [--console-port N] [--package-dir DIR] [--address 127.X.Y.Z]\n"
    "\n"
    "  --port N        HTTPS port (default 0: a free port, shown in the ready line)\n"
    "  --zmq-port N    ZeroMQ publisher port (default 9449, the agent's fixed port; 0: none)\n"
    "  --address A     loopback address of the HTTPS server and the publisher (default\n"
    "                  127.0.0.1); another server on 9449 needs another address\n"
    "  --wol-port N    UDP port on 127.0.0.1 that reports wake-on-LAN packets (default 0: none)\n"
    "  --ca-out FILE   where the CA certificate is written (default devserver-ca.pem);\n"
    "                  the agent trusts it through the General key ca_bundle\n"
    "  --scenario FILE JSON scenario: agent id, refresh answers per check-in, command\n"
    "                  targets, pushes (default: enrol as 57, then no commands)\n"
    "  --upload-dir D  keep uploaded log archives in D\n"
    "  --summary FILE  write the summary as JSON to FILE on exit\n"
    "  --console-port N  web console on http://127.0.0.1:N/ (plain HTTP, this machine only;\n"
    "                  0: a free port, shown in the console line; default: no console)\n"
    "  --package-dir D files the console can deploy as packages, besides its built-in\n"
    "                  script hello-console.sh\n"
    "\n"
    "Prints \"devserver ready ...\" once listening, one line per request, and a summary when\n"
    "stopped with SIGINT or SIGTERM.\n";

// Accepts only a whole decimal number from 0 to 65535 and otherwise ends the process with status
// 2. For example, "8443" gives 8443, while "8443x", "-1", "70000" and "" all fail. Port 0 is
// accepted, so the flags can still mean "a free port" or "none".
int to_port(const std::string& flag, const std::string& text) {
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  // The empty check matters because strtol on "" stores end at the start, where *end is already
  // '\0', and returns 0; without it, an empty value would quietly read as port 0.
  if (text.empty() || *end != '\0' || value < 0 || value > 65535) {
    std::cerr << "devserver: " << flag << " needs a port number, not \"" << text << "\"\n";
    std::exit(2);
  }
  return static_cast<int>(value);
}

}  // namespace

// Exit status is 0 after a normal stop. It is 2 for bad usage, a bad port or a bad scenario, and 1
// when the server cannot start or the summary file cannot be written.
int main(int argc, char** argv) {
  devserver::Options options;
  options.ca_out = "devserver-ca.pem";
  std::string scenario_path;
  std::string summary_path;
  // Every flag except -h and --help consumes the next argument as its value. So "--port --summary"
  // takes "--summary" as the port text and fails in to_port. A flag given twice keeps its last
  // value.
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "-h" || flag == "--help") {
      std::cout << kUsage;
      return 0;
    }
    // Reached for a last argument with no value after it, whether or not it is a known flag, hence
    // the combined message.
    if (i + 1 >= argc) {
      std::cerr << "devserver: unknown flag or missing value: " << flag << "\n" << kUsage;
      return 2;
    }
    const std::string value = argv[++i];
    if (flag == "--port") {
      options.port = to_port(flag, value);
    } else if (flag == "--zmq-port") {
      options.zmq_port = to_port(flag, value);
    } else if (flag == "--wol-port") {
      options.wol_port = to_port(flag, value);
    } else if (flag == "--ca-out") {
      options.ca_out = value;
    } else if (flag == "--scenario") {
      scenario_path = value;
    } else if (flag == "--upload-dir") {
      options.upload_dir = value;
    } else if (flag == "--console-port") {
      options.console_port = to_port(flag, value);
    } else if (flag == "--address") {
      options.address = value;
    } else if (flag == "--package-dir") {
      options.package_dir = value;
    } else if (flag == "--summary") {
      summary_path = value;
    } else {
      std::cerr << "devserver: unknown flag " << flag << "\n" << kUsage;
      return 2;
    }
  }

  // Signals are taken by sigwait below; every thread started later inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Without this block, the default action of SIGINT or SIGTERM would end the process before the
  // server is stopped and the summary printed.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    // Without --scenario, options.scenario keeps whatever Options holds by default. Any
    // std::exception from loading becomes exit status 2.
    if (!scenario_path.empty()) options.scenario = devserver::load_scenario(scenario_path);
  } catch (const std::exception& e) {
    std::cerr << "devserver: bad scenario: " << e.what() << "\n";
    return 2;
  }

  std::unique_ptr<devserver::DevServer> server;
  try {
    // Any std::exception thrown while constructing the server is reported with its message and
    // gives exit status 1. No ready line is printed in that case.
    server = std::make_unique<devserver::DevServer>(options, std::cout);
  } catch (const std::exception& e) {
    std::cerr << "devserver: cannot start: " << e.what() << "\n";
    return 1;
  }
  // std::endl flushes, so the ready line is visible at once even when stdout is a pipe. The push
  // part reads "off" when zmq_port is 0.
  std::cout << "devserver ready on " << server->api_url() << " (ca " << server->ca_path()
            << ", push "
            << (options.zmq_port ? "tcp://" + options.address + ":" + std::to_string(options.zmq_port) : "off")
            << ", agent id " << options.scenario.agent_id << ")" << std::endl;
  // An empty console_url means there is no console, and then no console line is printed.
  if (!server->console_url().empty())
    std::cout << "devserver console on " << server->console_url()
              << " (plain HTTP on 127.0.0.1, this machine only)" << std::endl;

  int signal_number = 0;
  // sigwait returns once SIGINT or SIGTERM is pending, storing which one in signal_number for
  // strsignal below.
  sigwait(&stop_signals, &signal_number);
  server->stop();
  // The summary is taken once, after stop() returns, and the same copy feeds both the printed text
  // and the JSON file, so they show the same numbers.
  const auto summary = server->summary();
  std::cout << "devserver stopped (" << strsignal(signal_number) << "); summary:\n"
            << devserver::summary_text(summary) << std::flush;
  // A failed open or write shows through the stream state and gives exit status 1, even though the
  // text summary has already been printed.
  if (!summary_path.empty()) {
    std::ofstream out(summary_path);
    out << agent::foundation::to_json_text(summary) << "\n";
    if (!out) {
      std::cerr << "devserver: cannot write " << summary_path << "\n";
      return 1;
    }
  }
  return 0;
}
