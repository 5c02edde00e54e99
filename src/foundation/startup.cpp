#include "foundation/startup.hpp"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "discovery/discovery_utils.hpp"
#include "foundation/clock.hpp"
#include "foundation/config.hpp"
#include "foundation/constants.hpp"
#include "foundation/paths.hpp"
#include "foundation/system_utils.hpp"
#include "mainApp/command_executor_service.hpp"
#include "mainApp/command_manager.hpp"
#include "model/agent.hpp"

namespace agent::foundation {
namespace {

// Values of the identity facts come either as text or as optional text.
std::string required(std::optional<std::string> value, const char* what) {
  if (!value) throw std::runtime_error(fmt::format("{} could not be determined", what));
  return std::move(*value);
}
std::string required(std::string value, const char*) {
  return value;
}

// Seconds with fractions written the way the logs have always shown them ("180.0").
std::string seconds_text(double seconds) {
  std::string text = fmt::format("{}", seconds);
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string read_whole(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text;
}

// A process name the way process tables show it: the kernel keeps only 15 characters of
// it, so a full-length name is completed from the command line when that agrees.
std::optional<std::string> process_name(const std::string& proc_dir) {
  bool ok = false;
  std::string comm = read_whole(proc_dir + "/comm", ok);
  if (!ok) return std::nullopt;
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  if (comm.size() == 15) {
    std::string cmdline = read_whole(proc_dir + "/cmdline", ok);
    if (ok && !cmdline.empty()) {
      std::string first = cmdline.substr(0, cmdline.find('\0'));
      std::string base =
          first.substr(first.rfind('/') == std::string::npos ? 0 : first.rfind('/') + 1);
      if (base.size() > comm.size() && base.compare(0, comm.size(), comm) == 0) comm = base;
    }
  }
  return comm;
}

bool has_text(const std::optional<std::string>& value) {
  return value && !value->empty();
}

}  // namespace

std::string try_identity_step(model::Agent& context) {
  try {
    context.set_startupcall(true);
    context.set_osplatform(required(system_utils::get_agent_platform(), "the platform"));
    context.set_osflavour(required(system_utils::get_os_flavour(), "the flavour"));
    context.set_agenthome(required(system_utils::get_agent_home(), "the agent home"));
    // A machine without a readable hardware UUID still runs; only a failure repeats the step.
    context.set_uuid(discovery::get_uuid(*context.osplatform()));
    context.set_ipaddr(required(discovery::get_ip_addr(), "the local address"));
    context.set_arch(required(system_utils::get_arch(), "the architecture"));
    return {};
  } catch (const std::exception& e) {
    std::string text = e.what();
    return text.empty() ? std::string("identity step failed") : text;
  }
}

void identity_step(model::Agent& context) {
  std::string last;
  for (;;) {
    std::string failure = try_identity_step(context);
    if (failure.empty()) return;
    if (failure != last) {
      std::cerr << "Identity step failed, retrying: " << failure << std::endl;
      last = failure;
    }
    sleep_seconds(kIdentityRetryPause);
  }
}

void log_build_details(model::Agent& context) {
  try {
    loggers::agent().info("Reading build details.");
    const std::string path = context.agenthome().value_or(get_agent_home()) + ".agent_build.txt";
    std::ifstream in(path);
    if (!in) return;
    std::string list = "[";
    bool first = true;
    for (std::string line; std::getline(in, line);) {
      if (!first) list += ", ";
      first = false;
      list += "'" + line + "'";
    }
    if (in.bad()) throw std::runtime_error("cannot read " + path);
    list += "]";
    loggers::agent().info("{}", list);
  } catch (const std::exception& e) {
    loggers::agent().error("Error while reading build details as : {}", e.what());
  }
}

void start_up_delay(model::Agent& context) {
  auto boot =
      system_utils::get_system_boot_time(loggers::deployment(), context.osplatform().value_or(""));
  if (!boot) return;
  double elapsed = std::chrono::duration<double>(now() - *boot).count();
  if (elapsed >= constants::STARTUP_DELAY) return;
  // A boot time in the future would otherwise ask for more than the full delay.
  double delay = std::min<double>(constants::STARTUP_DELAY - elapsed, constants::STARTUP_DELAY);
  loggers::deployment().info("Service start up delayed by {}.", seconds_text(delay));
  sleep_seconds(delay);
  loggers::deployment().info("Service start up delayed completed.");
}

bool is_start_up(loggers::Logger& logger, model::Agent& context) {
  auto boot = system_utils::get_system_boot_time(logger, context.osplatform().value_or(""));
  if (!boot) return false;
  double minutes = std::chrono::duration<double>(now() - *boot).count() / 60.0;
  if (minutes < 15) {
    logger.info("System is started up within 15 minutes.");
    return true;
  }
  return false;
}

bool is_start_up(model::Agent& context) {
  return is_start_up(loggers::deployment(), context);
}

long long cycle_value(const std::optional<std::string>& value, const char* key) {
  if (!value) throw CycleValueError(fmt::format("Cannot schedule jobs: {} is not set", key));
  auto number = parse_whole_number(*value);
  if (!number) {
    throw CycleValueError(
        fmt::format("Cannot schedule jobs: {} value '{}' is not a whole number", key, *value));
  }
  return *number;
}

std::vector<JobRow> job_table() {
  std::vector<JobRow> rows;
  // setup_context and refresh_cycle share the refresh interval and are registered one after
  // the other, so every periodic refresh follows a re-read of config.ini.
  rows.push_back({"setup_context", Unit::minutes,
                  [](model::Agent& c) { return has_text(c.refreshcycle()); },
                  [](model::Agent& c) { return cycle_value(c.refreshcycle(), "refresh_cycle"); },
                  [](model::Agent& c) { setup_context_from_config(c); }});
  rows.push_back({"refresh_cycle", Unit::minutes,
                  [](model::Agent& c) { return has_text(c.refreshcycle()); },
                  [](model::Agent& c) { return cycle_value(c.refreshcycle(), "refresh_cycle"); },
                  [](model::Agent& c) { mainApp::start_command_manager(c); }});
  // Further rows, in this order, as their modules arrive:
  //   meter_monitor     metermonitor minutes
  //   meter_cycle       metercycle + 1 minutes
  //   discovery_cycle   discoverycycle minutes
  rows.push_back(
      {"command_executor", Unit::minutes, [](model::Agent&) { return true; },
       [](model::Agent&) { return static_cast<long long>(constants::COMMAND_EXECUTOR_CYCLE); },
       [](model::Agent& c) { mainApp::command_executor(c); }});
  // Further rows, in this order, as their modules arrive:
  //   repo_file_watcher COMMAND_EXECUTOR_CYCLE minutes, osplatform "unix_red_hat" only
  //   delete_tracks     300 minutes
  //   repo_cycle        repo_cycle minutes, when set, not empty and above 0
  //   patch_cycle       patch_cycle minutes, when set, not empty and above 0
  //   deployment_cycle  DEPLOYMENT_CYCLE seconds
  return rows;
}

void schedule_jobs(model::Agent& context, Scheduler& scheduler) {
  for (const auto& row : job_table()) {
    if (!row.wanted(context)) continue;
    if (!check_whether_to_schedule_the_job(scheduler, row.tag)) continue;
    long long every = row.interval(context);
    scheduler.every(every, row.unit, row.tag, [&context, run = row.run] { run(context); });
  }
}

void schedule_jobs(model::Agent& context) {
  schedule_jobs(context, job_scheduler());
}

std::vector<std::string> running_process_names() {
  std::vector<std::string> names;
  const std::string proc = system_path("/proc");
  DIR* dir = ::opendir(proc.c_str());
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view id = entry->d_name;
    if (id.empty() || id.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::string base = proc;
    if (base.back() != '/') base += '/';
    if (auto name = process_name(base + std::string(id))) names.push_back(lower(*name));
  }
  ::closedir(dir);
  return names;
}

void snapshot_running_apps() {
  auto names = running_process_names();
  auto& apps = constants::currently_running_apps;
  apps.insert(apps.end(), names.begin(), names.end());
}

void run_job_loop(const std::atomic<bool>& stop) {
  while (!stop.load()) {
    job_scheduler().run_pending(&job_lock(), &stop);
    if (stop.load()) break;
    sleep_seconds(1.0);
  }
}

}  // namespace agent::foundation
