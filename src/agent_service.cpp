// Entry point: the start-up sequence and the job loop.
#include <signal.h>

#include <atomic>
#include <iostream>

#include "agent_service/startup.hpp"
#include "agent_service/wiring.hpp"
#include "foundation/config.hpp"
#include "foundation/db_helper/db_store.hpp"
#include "foundation/loggers.hpp"
#include "foundation/process_names.hpp"
#include "foundation/rest_client_startup.hpp"
#include "foundation/scheduler.hpp"
#include "mainApp/command_manager.hpp"
#include "mainApp/feature_hooks.hpp"
#include "model/agent.hpp"
#include "mq/zmq.hpp"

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
  namespace entry = agent::agent_service;
  agent::model::Agent context;
  // However main ends, the push thread is stopped and joined before the context goes away.
  struct PushChannelStop {
    ~PushChannelStop() { agent::mq::stop_zmq(); }
  } push_channel_stop;
  try {
    entry::wire_agent();
    entry::identity_step(context);
    f::loggers::init_loggers(context);
    entry::log_build_details(context);
    f::db_store::setup_database(context);
    f::setup_context_from_config(context);
    f::rest_client::check_connection_with_mainserver(context);
    agent::mainApp::start_command_manager(context);
    {
      // From the push channel's start until the loop runs, a nudge must wait: registration
      // and the snapshot read the context the pushed refresh would change.
      std::unique_lock start_up_lock(f::job_lock());
      f::loggers::agent().info("checking for zmq init");
      agent::mq::check_and_start_zmq(context, agent::mq::kZmqPort,
                                     [](agent::model::Agent& c) {
                                       agent::mainApp::start_command_manager(c);
                                     });
      entry::schedule_jobs(context);
      f::snapshot_running_apps();
      const auto& hooks = agent::mainApp::feature_hooks();
      if (hooks.check_and_update_rdp_data) hooks.check_and_update_rdp_data(context);
      install_stop_handlers();
    }
    f::loggers::agent().info("Entering the job loop");
    entry::run_job_loop(stop_requested);
    f::loggers::agent().info("Stop requested, leaving the job loop");
    return 0;
  } catch (const f::ServiceWontStart& e) {
    std::cerr << e.what() << std::endl;
  } catch (const entry::CycleValueError& e) {
    std::cerr << e.what() << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "Agent service failed: " << e.what() << std::endl;
  }
  return 1;
}
