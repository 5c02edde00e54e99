// Entry point: the start-up sequence and the job loop.
#include <signal.h>

#include <atomic>
#include <iostream>

#include "foundation/config.hpp"
#include "foundation/loggers.hpp"
#include "foundation/startup.hpp"
#include "model/agent.hpp"

namespace {

std::atomic<bool> stop_requested{false};

extern "C" void request_stop(int) {
  stop_requested.store(true);
}

// The service manager stops the agent with SIGTERM: the running job finishes, then the loop
// ends and the process exits normally.
void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

}  // namespace

int main() {
  namespace f = agent::foundation;
  agent::model::Agent context;
  try {
    f::identity_step(context);
    f::loggers::init_loggers(context);
    f::log_build_details(context);
    // Database tables are created here, before the configuration is read.
    f::setup_context_from_config(context);
    // Then: the connection check with the server, the first refresh cycle, the push channel.
    f::schedule_jobs(context);
    f::snapshot_running_apps();
    // Then: the remote-access configuration check.
    install_stop_handlers();
    f::loggers::agent().info("Entering the job loop");
    f::run_job_loop(stop_requested);
    f::loggers::agent().info("Stop requested, leaving the job loop");
    return 0;
  } catch (const f::ServiceWontStart& e) {
    std::cerr << e.what() << std::endl;
  } catch (const f::CycleValueError& e) {
    std::cerr << e.what() << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "Agent service failed: " << e.what() << std::endl;
  }
  return 1;
}
