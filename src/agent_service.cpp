// Entry point: the start-up sequence and the job loop.
#include <signal.h>

#include <atomic>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "agent_service/operator_commands.hpp"
#include "agent_service/startup.hpp"
#include "agent_service/wiring.hpp"
#include "discovery/payload_builder.hpp"
#include "foundation/agent_state.hpp"
#include "foundation/clock.hpp"
#include "foundation/config.hpp"
#include "foundation/db_helper/db_store.hpp"
#include "foundation/loggers.hpp"
#include "foundation/process.hpp"
#include "foundation/process_names.hpp"
#include "foundation/rest_client.hpp"
#include "foundation/rest_client_startup.hpp"
#include "foundation/scheduler.hpp"
#include "mainApp/command_manager.hpp"
#include "model/agent.hpp"
#include "mq/zmq.hpp"

namespace {

std::atomic<bool> stop_requested{false};

extern "C" void on_stop_signal(int) {
  stop_requested.store(true);
  agent::foundation::request_stop();  // ends every wait early
}

// The service manager stops the agent with SIGTERM: the running job or start-up step
// finishes (every wait in it ends early), then the process exits normally. In place from the
// first instruction, so a stop during the identity step or the boot-time wait is honoured.
void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

// True, with a log line, when a stop was requested during start-up: main then returns 0.
bool stop_during_start_up() {
  if (!agent::foundation::stop_requested()) return false;
  agent::foundation::loggers::agent().info("Stop requested, ending the start-up");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // An operator's command runs on its own: no log is opened and nothing is written.
  if (const auto status = agent::agent_service::run_operator_command(
          std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), std::cout,
          std::cerr))
    return *status;
  install_stop_handlers();
  // What an installer leaves running comes back to the agent, which reaps it.
  agent::foundation::become_child_subreaper();
  namespace f = agent::foundation;
  namespace entry = agent::agent_service;
  agent::model::Agent context;
  // The jobs and the push channel's callback refer to it: it outlives both.
  const entry::AgentWiring wiring;
  // However main ends, the push thread is stopped and joined before the context goes away.
  struct PushChannelStop {
    ~PushChannelStop() { agent::mq::stop_zmq(); }
  } push_channel_stop;
  try {
    entry::identity_step(context);
    if (f::stop_requested()) return 0;  // no logs yet
    f::loggers::init_loggers(context);
    entry::sweep_leftover_temporaries(context);
    entry::look_up_missing_address(context);
    entry::log_build_details(context);
    f::db_store::setup_database(context);
    const auto config = f::read_context_from_config(context);
    agent::discovery::gather_host_facts(context);
    if (!config) {
      // An unreadable file would leave an agent without jobs that never reads it again.
      f::loggers::error().error("Service won't start: {}", config.reason());
      std::cerr << "Service won't start: " << config.reason() << std::endl;
      return 1;
    }
    if (stop_during_start_up()) return 0;
    // A server that does not answer holds the jobs back this long at most.
    std::optional<f::rest_client::UnansweredBudget> start_up_budget(
        std::in_place, f::Seconds(entry::kStartUpUnansweredSeconds));
    f::rest_client::check_connection_with_mainserver(context);
    if (stop_during_start_up()) return 0;
    agent::mainApp::start_command_manager(context, wiring.refresh);
    if (stop_during_start_up()) return 0;
    {
      // From the push channel's start until the loop runs, a nudge must wait: registration
      // and the snapshot read the context the pushed refresh would change.
      std::unique_lock start_up_lock(f::job_lock());
      f::loggers::agent().info("checking for zmq init");
      agent::mq::check_and_start_zmq(context, agent::mq::kZmqPort,
                                     [&wiring](agent::model::Agent& c) {
                                       agent::mainApp::start_command_manager(c, wiring.refresh);
                                     });
      entry::schedule_jobs(context, wiring.jobs);
      f::agent_state::record_jobs(context, f::job_scheduler());
      f::snapshot_running_apps();
      if (wiring.refresh.check_and_update_rdp_data) wiring.refresh.check_and_update_rdp_data(context);
    }
    start_up_budget.reset();
    f::loggers::agent().info("Entering the job loop");
    entry::run_job_loop(stop_requested);
    f::loggers::agent().info("Stop requested, leaving the job loop");
    return 0;
  } catch (const f::ServiceWontStart& e) {
    std::cerr << e.what() << std::endl;
  } catch (const entry::CycleValueError& e) {
    std::cerr << e.what() << std::endl;
  } catch (const std::exception& e) {
    f::loggers::error().error("Agent service failed: {}", e.what());
    std::cerr << "Agent service failed: " << e.what() << std::endl;
  }
  return 1;
}
