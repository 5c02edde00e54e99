// A writer killed with SIGKILL at random moments must leave a database that opens, passes its
// integrity check and holds every row whose save had returned true.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>

#include "foundation/clock.hpp"
#include "foundation/db_helper/db_service.hpp"
#include "foundation/db_helper/db_store.hpp"
#include "support/test_env.hpp"

namespace agent {
namespace {

namespace db_service = foundation::db_service;
namespace db_store = foundation::db_store;
using foundation::json;

json update_config(long long id) {
  return {{"id", id},
          {"workType", "UPDATE_CONFIG"},
          {"createdTime", id},
          {"commandTarget", {{"refresh_cycle", id % 60}}}};
}

json kill_patch_command(long long id) {
  return {{"id", id},
          {"configType", "PATCH"},
          {"commandTarget",
           {{"commandProps",
             {{"remotedeployment.type", "patch"},
              {"policy.id", 1},
              {"policy.name", "p"},
              {"policy.initiatePolicy", "ON_NEXT_CYCLE"},
              {"policy.rebootPolicy", "DO_NOTHING"},
              {"remotedeployment.retryCount", 1},
              {"command.timeout", 5},
              {"patch.name", "pkg-" + std::to_string(id)},
              {"command.action", "INSTALL"},
              {"patch.installable.fileset", json::array({"a.rpm", "b.rpm"})}}}}}};
}

// Saves commands with ids from `first` on, forever, writing each id to `out` once its save
// has returned true. Odd ids go to the command queue, even ids to the patch queue.
[[noreturn]] void run_writer(model::Agent& context, long long first, int out) {
  for (long long id = first;; ++id) {
    bool ok = id % 2 ? db_service::save(context, update_config(id))
                     : db_service::save_patch_command(kill_patch_command(id));
    if (ok && ::write(out, &id, sizeof id) != sizeof id) ::_exit(3);
  }
}

std::string integrity(const std::string& path) {
  auto connection = db_store::Connection::open(path);
  auto check = connection.prepare("PRAGMA integrity_check");
  std::string result;
  while (check.step()) result += check.column_text(0);
  return result;
}

bool row_is_whole(db_store::Connection& connection, long long id) {
  if (id % 2) {
    auto q = connection.prepare(
        "SELECT command_type, retry_count, command_target FROM command WHERE id = ?");
    q.bind_all(id);
    return q.step() && q.column_text(0) == "UPDATE_CONFIG" && q.column_int(1) == 0 &&
           json::parse(q.column_text(2)) == update_config(id)["commandTarget"];
  }
  auto q = connection.prepare(
      "SELECT patch_name, status, multiple_result, installable_fileset FROM patch "
      "WHERE command_id = ?");
  q.bind_all(id);
  return q.step() && q.column_text(0) == "pkg-" + std::to_string(id) &&
         q.column_text(1) == "RECEIVED" && q.column_text(2) == "[]" &&
         q.column_text(3) == "[\"a.rpm\", \"b.rpm\"]";
}

TEST(DbKillTest, ConfirmedSavesSurviveSigkillAtRandomMoments) {
  testing::TempHome home;
  db_store::create_db_if_required(home.agent());
  const std::string path = home.file("agent.db");

  std::mt19937 random(20261215);
  std::uniform_int_distribution<int> pause_us(1000, 300000);
  std::set<long long> confirmed;
  constexpr int kRounds = 25;
  int killed_mid_transaction = 0;

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      run_writer(home.agent(), 1 + round * 1'000'000LL, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    ::usleep(static_cast<useconds_t>(pause_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped on its own: " << status;

    // A journal left behind means the kill landed inside a transaction.
    if (::access((path + "-journal").c_str(), F_OK) == 0) ++killed_mid_transaction;
    long long id = 0;
    while (::read(pipe_fds[0], &id, sizeof id) == sizeof id) confirmed.insert(id);
    ::close(pipe_fds[0]);

    ASSERT_EQ(integrity(path), "ok");
    auto connection = db_store::Connection::open(path);
    for (long long kept : confirmed) ASSERT_TRUE(row_is_whole(connection, kept)) << kept;
    // Leaves an idle store connection in this process for the next child to inherit (and
    // leave alone).
    ASSERT_TRUE(db_service::get_pending_deployments("patch"));
  }
  EXPECT_FALSE(confirmed.empty());
  RecordProperty("confirmed_saves", static_cast<int>(confirmed.size()));
  RecordProperty("kills_inside_a_transaction", killed_mid_transaction);

  // The store itself still reads both queues.
  auto patches = db_service::get_pending_deployments("patch");
  ASSERT_TRUE(patches);
  EXPECT_TRUE(db_service::get_pending_command_from_db(home.agent()));
}

}  // namespace
}  // namespace agent
