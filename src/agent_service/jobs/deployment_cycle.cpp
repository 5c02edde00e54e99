// The deployment cycle, every DEPLOYMENT_CYCLE seconds whatever config.ini says; a change of
// the patch cycle registers it anew (the patch cycle's descriptor renews it).
//
// The cycle runs on a thread of its own and the job only wakes it: the thread holds the job
// lock for the whole pass except while files are fetched, so a slow download holds neither
// the periodic nor the pushed check-ins. Installs still run under the lock.
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent_service/jobs/common.hpp"
#include "agent_service/jobs/jobs.hpp"
#include "foundation/clock.hpp"
#include "foundation/constants.hpp"
#include "foundation/loggers.hpp"
#include "foundation/scheduler.hpp"
#include "patchService/Deployment.hpp"

namespace agent::agent_service::jobs {
namespace {

class DeploymentWorker {
 public:
  // Starts a pass unless one is under way (a wake-up meanwhile is not kept: the next job run
  // comes one interval later).
  void wake(model::Agent& context, const patchService::DeploymentHooks& hooks) {
    std::lock_guard guard(mutex_);
    if (quit_ || busy_) return;
    if (!thread_.joinable())
      thread_ = std::thread([this, &context, &hooks] { loop(context, hooks); });
    due_ = true;
    wake_up_.notify_one();
  }

  // Waits for a pass under way to end (a stop request reaches its waits) and ends the thread.
  void finish() {
    {
      std::lock_guard guard(mutex_);
      quit_ = true;
    }
    wake_up_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop(model::Agent& context, const patchService::DeploymentHooks& hooks) {
    ::pthread_setname_np(::pthread_self(), "deployment");  // as ps and /proc show it
    patchService::DeploymentSteps steps = patchService::real_steps();
    for (;;) {
      {
        std::unique_lock guard(mutex_);
        wake_up_.wait(guard, [this] { return due_ || quit_; });
        if (quit_) return;
        due_ = false;
        busy_ = true;
      }
      pass(context, hooks, steps);
      std::lock_guard guard(mutex_);
      busy_ = false;
    }
  }

  static void pass(model::Agent& context, const patchService::DeploymentHooks& hooks,
                   patchService::DeploymentSteps& steps) {
    std::unique_lock held(foundation::job_lock());
    steps.unlocked = [&held](const std::function<void()>& transfer) {
      held.unlock();
      struct Relock {
        std::unique_lock<std::mutex>& held;
        ~Relock() { held.lock(); }
      } relock{held};
      transfer();
    };
    if (foundation::stop_requested()) return;
    try {
      patchService::deployment_service(context, hooks, steps);
    } catch (const std::exception& e) {
      foundation::loggers::error().error("Error while running the job {} as : {}",
                                         "deployment_cycle", e.what());
    } catch (...) {
      foundation::loggers::error().error("Error while running the job {} as : {}",
                                         "deployment_cycle", "unknown failure");
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_up_;
  std::thread thread_;
  bool due_ = false;
  bool busy_ = false;
  bool quit_ = false;
};

DeploymentWorker& worker() {
  static DeploymentWorker instance;
  return instance;
}

}  // namespace

foundation::JobDefinition deployment_cycle(const patchService::DeploymentHooks& hooks) {
  return {.tag = "deployment_cycle",
          .unit = foundation::Unit::seconds,
          .wanted = always(),
          .interval = fixed(foundation::constants::DEPLOYMENT_CYCLE),
          // An idle pass costs no wake-up of the cycle's thread.
          .run =
              [&hooks](model::Agent& c) {
                if (!patchService::deployment_pass_idle()) worker().wake(c, hooks);
              }};
}

void finish_deployment_cycle() {
  worker().finish();
}

}  // namespace agent::agent_service::jobs
