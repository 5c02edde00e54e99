// Command intake, the command and deployment queues, and the auxiliary stores, against a real
// agent.db in a temporary home.
#include "foundation/db_helper/db_service.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "foundation/clock.hpp"
#include "foundation/db_helper/db_store.hpp"
#include "support/test_env.hpp"

namespace agent {
namespace {

namespace db_service = foundation::db_service;
namespace db_store = foundation::db_store;
namespace constants = foundation::constants;
using foundation::json;
using model::Deployment;

// What one column holds in the file: "NULL" for SQL NULL, otherwise its text.
std::string stored(const std::string& path, const std::string& table, const std::string& column,
                   long long command_id, const std::string& key = "command_id") {
  // A fresh connection on each call reads what is committed in the file. "<no row>" is returned
  // when the key matches nothing, which the tests use to assert that a save stored nothing.
  auto connection = db_store::Connection::open(path);
  // Table and column names cannot be bound as parameters, so they are spliced in double quotes;
  // only the key value goes through a bound parameter.
  auto query =
      connection.prepare("SELECT \"" + column + "\" FROM \"" + table + "\" WHERE " + key + " = ?");
  query.bind_all(command_id);
  if (!query.step()) return "<no row>";
  return query.is_null(0) ? "NULL" : query.column_text(0);
}

long long count_rows(const std::string& path, const std::string& table) {
  auto connection = db_store::Connection::open(path);
  // count(*) always yields exactly one row, so the step result needs no check.
  auto query = connection.prepare("SELECT count(*) FROM \"" + table + "\"");
  query.step();
  return query.column_int(0);
}

// Keys every deployment kind shares. The required-key test removes these one at a time to show
// that each one is needed.
json common_props(const std::string& type) {
  return {{"remotedeployment.type", type},
          {"policy.id", 7},
          {"policy.name", "Nightly"},
          {"policy.initiatePolicy", "ON_NEXT_CYCLE"},
          {"policy.rebootPolicy", "REBOOT"},
          {"remotedeployment.retryCount", 2},
          {"command.timeout", 30}};
}

// A full patch command that save_patch_command accepts. configType sits at the top level, and the
// patch.* keys sit inside commandProps.
json patch_command(long long id) {
  json props = common_props("patch");
  props["patch.name"] = "openssl";
  props["command.action"] = "INSTALL";
  props["patch.installable.fileset"] = json::array({{{"name", "openssl.rpm"}}});
  return {{"id", id},
          {"workType", "CONFIGURATION_COMMAND"},
          {"createdTime", 1700000000000},
          {"configType", "PATCH"},
          {"commandTarget", {{"commandProps", props}}}};
}

// Package keys use the plural prefix packages., and userType sits at the top level of the command
// rather than in the props.
json package_command(long long id) {
  json props = common_props("packages");
  props["packages.name"] = "vlc";
  props["command.action"] = "UNINSTALL";
  props["packages.installable.fileset"] = json::array({"vlc.deb"});
  return {{"id", id},
          {"workType", "CONFIGURATION_COMMAND"},
          {"createdTime", 1700000000000},
          {"userType", "ADMIN"},
          {"commandTarget", {{"commandProps", props}}}};
}

// config.userType ends up in both the configUserType and user_type columns, as the optional-keys
// test shows.
json asset_command(long long id) {
  json props = common_props("asset_configuration");
  props["config.name"] = "hosts";
  props["config.userType"] = "ROOT";
  return {{"id", id},
          {"workType", "CONFIGURATION_COMMAND"},
          {"createdTime", 1700000000000},
          {"commandTarget", {{"commandProps", props}}}};
}

// createdTime is a parameter because the pending-command order depends on it.
json update_config(long long id, long long created, json target = {{"refresh_cycle", 5}}) {
  return {{"id", id},
          {"workType", "UPDATE_CONFIG"},
          {"createdTime", created},
          {"commandTarget", std::move(target)}};
}

// Returned by reference so tests edit the command in place. operator[] on a non-const json creates
// the path if it is missing.
json& props_of(json& command) {
  return command["commandTarget"]["commandProps"];
}

// Each test gets its own TempHome with the database created in SetUp. db(), error_log() and
// logged() read back the file and the log text the code under test leaves there.
class DbServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { db_store::create_db_if_required(home_.agent()); }
  std::string db() const { return home_.file("agent.db"); }
  std::string error_log() const { return home_.log("error.log"); }
  bool logged(const std::string& file, const std::string& text) const {
    return home_.log(file).find(text) != std::string::npos;
  }
  testing::TempHome home_;
};

// ---- The saver family --------------------------------------------------------------------------

struct RequiredKey {
  // Builds a complete command of one kind for a given id.
  std::function<json(long long)> make;
  std::string key;
  // True when the key is erased from the command itself, false when it is erased from
  // commandProps.
  bool top_level;
};

// add_command_to_dbs does not throw for a missing property key: it logs and stores nothing. All
// three tables are checked, so a row saved to the wrong table would also fail the test.
TEST_F(DbServiceTest, MissingRequiredKeyStoresNothingAndSaysSo) {
  const std::vector<RequiredKey> cases = {
      {patch_command, "policy.id", false},
      {patch_command, "policy.name", false},
      {patch_command, "policy.initiatePolicy", false},
      {patch_command, "policy.rebootPolicy", false},
      {patch_command, "remotedeployment.retryCount", false},
      {patch_command, "command.timeout", false},
      {patch_command, "patch.name", false},
      {patch_command, "command.action", false},
      {patch_command, "patch.installable.fileset", false},
      {patch_command, "configType", true},
      {package_command, "packages.name", false},
      {package_command, "command.action", false},
      {package_command, "packages.installable.fileset", false},
      {package_command, "userType", true},
      {asset_command, "policy.id", false},
      {asset_command, "command.timeout", false},
  };
  // Pre-incremented, so the cases use ids from 101 up, one id per case.
  long long id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    json command = c.make(++id);
    (c.top_level ? command : props_of(command)).erase(c.key);
    db_service::add_command_to_dbs(command);
    for (const char* table : {"patch", "package", "assetConfig"})
      EXPECT_EQ(stored(db(), table, "command_id", id), "<no row>");
  }
  EXPECT_NE(error_log().find("required key packages.name is missing"), std::string::npos);
  EXPECT_NE(error_log().find("Something went wrong while adding server response to database"),
            std::string::npos);
}

// Only packages.name is read. The singular package.name does not stand in for it, so the save
// returns false and the table stays empty.
TEST_F(DbServiceTest, PackageKeysArePluralAndTheSingularIsNotEnough) {
  json command = package_command(5);
  props_of(command).erase("packages.name");
  props_of(command)["package.name"] = "vlc";
  EXPECT_FALSE(db_service::save_package_command(command));
  EXPECT_EQ(count_rows(db(), "package"), 0);
}

// remotedeployment.type matches patch, packages and asset_configuration in any letter case. Other
// words such as package or patches, or a missing key, store nothing in any table.
TEST_F(DbServiceTest, DispatchIgnoresLetterCaseButNotTheWord) {
  struct Case {
    std::function<json(long long)> make;
    json type;          // null: key removed
    std::string table;  // empty: nothing stored anywhere
  };
  const std::vector<Case> cases = {
      {patch_command, "patch", "patch"},
      {patch_command, "PATCH", "patch"},
      {patch_command, "Patch", "patch"},
      {package_command, "packages", "package"},
      {package_command, "PACKAGES", "package"},
      {package_command, "package", ""},
      {asset_command, "Asset_Configuration", "assetConfig"},
      {patch_command, "patches", ""},
      {patch_command, nullptr, ""},
  };
  long long id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.dump());
    json command = c.make(++id);
    // A null type in a case means the key is removed rather than set.
    if (c.type.is_null())
      props_of(command).erase("remotedeployment.type");
    else
      props_of(command)["remotedeployment.type"] = c.type;
    db_service::add_command_to_dbs(command);
    for (const char* table : {"patch", "package", "assetConfig"})
      EXPECT_EQ(stored(db(), table, "command_id", id) != "<no row>", c.table == table) << table;
  }
  EXPECT_TRUE(logged("command.log", "configuration command received."));
  // The command log echoes the type exactly as sent, so case variants appear verbatim. An
  // unmatched type (id 6) ends the line after the type, and a missing type (id 9) ends it right
  // after the id.
  EXPECT_TRUE(logged("command.log", "Command id 2, remote deployment type : PATCH patch saved."));
  EXPECT_TRUE(logged("command.log", "Command id 6, remote deployment type : package\n"));
  EXPECT_TRUE(logged("command.log",
                     "Command id 7, remote deployment type : Asset_Configuration asset "
                     "configuration saved."));
  EXPECT_TRUE(logged("command.log", "Command id 9,\n"));
}

// Unlike a missing property key, a missing id or commandProps is not caught by add_command_to_dbs,
// so it reaches the caller as an exception. save_patch_command throws the same way.
TEST_F(DbServiceTest, MissingIdOrPropsReachTheCaller) {
  json no_id = patch_command(1);
  no_id.erase("id");
  EXPECT_ANY_THROW(db_service::add_command_to_dbs(no_id));
  json no_props = patch_command(2);
  no_props["commandTarget"].erase("commandProps");
  EXPECT_ANY_THROW(db_service::add_command_to_dbs(no_props));
  EXPECT_ANY_THROW(db_service::save_patch_command(no_id));
}

// Every new row starts with fixed defaults. An absent optional key becomes either the text null
// (JSON null) or SQL NULL depending on the column, and this list pins which one each column gets.
TEST_F(DbServiceTest, OptionalKeysAbsentGiveSqlNullOrJsonNullAsListed) {
  ASSERT_TRUE(db_service::save_patch_command(patch_command(1)));
  ASSERT_TRUE(db_service::save_package_command(package_command(2)));
  ASSERT_TRUE(db_service::save_asset_config_command(asset_command(3)));
  struct Case {
    std::string table;
    long long id;
    std::string column;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // starting values of every new row
      {"patch", 1, "status", "RECEIVED"},
      {"patch", 1, "attempt", "0"},
      {"patch", 1, "attempt_counter", "5"},
      {"patch", 1, "multiple_result", "[]"},
      {"patch", 1, "file_install_result", "[]"},
      {"package", 2, "file_install_result", "[]"},
      {"assetConfig", 3, "multiple_result", "[]"},
      // JSON literal null, as text
      {"patch", 1, "deploymentDays", "null"},
      {"patch", 1, "timeFrameSet", "null"},
      {"patch", 1, "installable_download_url", "null"},
      {"assetConfig", 3, "configCmdItems", "null"},
      {"assetConfig", 3, "configPSItems", "null"},
      {"assetConfig", 3, "deploymentDays", "null"},
      // SQL NULL
      {"patch", 1, "urlpkginfo", "NULL"},
      {"patch", 1, "dependency", "NULL"},
      {"patch", 1, "productType", "NULL"},
      {"patch", 1, "startHour", "NULL"},
      {"patch", 1, "showNotification", "NULL"},
      {"package", 2, "installation_arguments", "NULL"},
      {"package", 2, "installable_download_url", "NULL"},
      {"assetConfig", 3, "installable_download_url", "NULL"},
      {"assetConfig", 3, "configAction", "NULL"},
      // values that were given
      {"patch", 1, "initiate_policy", "ON_NEXT_CYCLE"},
      {"patch", 1, "installable_fileset", "[{\"name\": \"openssl.rpm\"}]"},
      {"package", 2, "user_type", "ADMIN"},
      {"package", 2, "deploymentAction", "UNINSTALL"},
      {"assetConfig", 3, "configUserType", "ROOT"},
      {"assetConfig", 3, "user_type", "ROOT"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stored(db(), c.table, c.column, c.id), c.expected) << c.table << "." << c.column;
}

// Only the lower-case policy.shownotification key is read, so the column gets 1 from true even
// though the camel-case key says false. JSON-typed columns hold dumped text, so the URL string
// keeps its quotes.
TEST_F(DbServiceTest, PolicyValuesLandInTheirColumns) {
  json command = patch_command(4);
  auto& props = props_of(command);
  props["policy.shownotification"] = true;
  props["policy.showNotification"] = false;  // not the key that is read
  props["policy.startHour"] = 22;
  props["policy.deploymentDays"] = json::array({"MONDAY", "FRIDAY"});
  props["policy.timeFrameSet"] = {{"from", 1}, {"to", 2}};
  props["patch.installable.downloadurl"] = "https://files.example/openssl.rpm";
  ASSERT_TRUE(db_service::save_patch_command(command));
  EXPECT_EQ(stored(db(), "patch", "showNotification", 4), "1");
  EXPECT_EQ(stored(db(), "patch", "startHour", 4), "22");
  EXPECT_EQ(stored(db(), "patch", "deploymentDays", 4), "[\"MONDAY\", \"FRIDAY\"]");
  EXPECT_EQ(stored(db(), "patch", "timeFrameSet", 4), "{\"from\": 1, \"to\": 2}");
  EXPECT_EQ(stored(db(), "patch", "installable_download_url", 4),
            "\"https://files.example/openssl.rpm\"");
}

// Enumeration props accept only an exact member name given as a JSON string: AT_NOON,
// on_next_cycle, Install and the number 1 all fail. Typed props refuse the wrong JSON kind. Every
// refused save leaves no row.
TEST_F(DbServiceTest, ValuesThatAreNoMemberNameOrOfTheWrongKindAreRefused) {
  struct Case {
    std::string key;
    json value;
  };
  const std::vector<Case> cases = {
      {"policy.initiatePolicy", "AT_NOON"}, {"policy.initiatePolicy", "on_next_cycle"},
      {"policy.rebootPolicy", 1},           {"command.action", "Install"},
      {"policy.startHour", "late"},         {"policy.shownotification", "yes"},
  };
  long long id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.value.dump());
    json command = patch_command(++id);
    props_of(command)[c.key] = c.value;
    EXPECT_FALSE(db_service::save_patch_command(command));
    EXPECT_EQ(stored(db(), "patch", "command_id", id), "<no row>");
  }
  EXPECT_NE(error_log().find("value \"AT_NOON\" of policy.initiatePolicy is not a DeployPolicy "
                             "member name"),
            std::string::npos);
  // Case three, rebootPolicy given as a number, fails with a log line that names command id 3.
  EXPECT_NE(error_log().find("Failed to add command id 3 to database"), std::string::npos);
  // Nothing unreadable got in, so the table still lists.
  EXPECT_TRUE(db_service::get_pending_deployments("patch"));
}

// A second save with the same command id is refused rather than replacing the first, so patch_name
// keeps the first value.
TEST_F(DbServiceTest, DuplicateDeploymentIdIsRefusedAndTheStoredRowStays) {
  ASSERT_TRUE(db_service::save_patch_command(patch_command(8)));
  json again = patch_command(8);
  props_of(again)["patch.name"] = "kernel";
  EXPECT_FALSE(db_service::save_patch_command(again));
  EXPECT_EQ(stored(db(), "patch", "patch_name", 8), "openssl");
  EXPECT_EQ(count_rows(db(), "patch"), 1);
  EXPECT_NE(error_log().find("Something went wrong while adding server response to database"),
            std::string::npos);
}

TEST_F(DbServiceTest, NonAsciiJsonIsStoredEscapedAndReadsBackEqual) {
  json command = patch_command(9);
  json fileset = json::array({{{"name", "Grüße-日本-😀.rpm"}}});
  props_of(command)["patch.installable.fileset"] = fileset;
  props_of(command)["policy.notificationTitle"] = "Überholung";
  ASSERT_TRUE(db_service::save_patch_command(command));
  EXPECT_EQ(stored(db(), "patch", "installable_fileset", 9),
            "[{\"name\": \"Gr\\u00fc\\u00dfe-\\u65e5\\u672c-\\ud83d\\ude00.rpm\"}]");
  auto rows = db_service::get_pending_deployments("patch");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].installable_fileset, fileset);
  EXPECT_EQ((*rows)[0].notification_title, "Überholung");
}

// Two threads save ids 0–29 and 30–59. Ids divisible by 3 go to the command table and the rest to
// patch. A row must exist exactly when its save returned true.
TEST_F(DbServiceTest, TwoThreadsSavingAtOnceStoreWholeRowsForEveryTrue) {
  std::vector<int> results(60);  // not vector<bool>: each thread writes its own elements
  auto worker = [&](long long first) {
    for (long long id = first; id < first + 30; ++id)
      results[id] = id % 3 ? db_service::save_patch_command(patch_command(id))
                           : db_service::save(home_.agent(), update_config(id, id));
  };
  std::thread a(worker, 0), b(worker, 30);
  a.join();
  b.join();
  for (long long id = 0; id < 60; ++id) {
    SCOPED_TRACE(id);
    // multiple_result starts as [] on every new patch row, so finding it marks a row that was
    // stored whole.
    bool in_patch = stored(db(), "patch", "multiple_result", id) == "[]";
    bool in_command = stored(db(), "command", "command_type", id, "id") == "UPDATE_CONFIG";
    EXPECT_EQ(in_patch || in_command, static_cast<bool>(results[id]));
  }
}

// ---- Enumeration columns -----------------------------------------------------------------------

template <typename E, typename Set>
void for_each_member(Set&& set) {
  // Calls set once per member of E, in table order, with the member and its name as a string.
  for (const auto& m : constants::members<E>()) set(m.member, std::string(m.name));
}

// Every member name of the three deployment enums is saved into each table that takes it, checked
// as stored text and read back as the member. Status is then checked through update_deployment,
// and the command table's enum columns last.
TEST_F(DbServiceTest, EveryEnumerationColumnRoundTripsByMemberName) {
  long long id = 0;
  // The inner lambda captures key, column and read by value because this lambda's parameters die
  // when it returns. id is captured by reference, so ids keep rising across every call.
  auto check_saved = [&](const std::string& key, const std::string& column, auto read) {
    return [&, key, column, read](auto member, const std::string& name) {
      for (auto make : {patch_command, package_command, asset_command}) {
        json command = make(++id);
        // The action key is exercised only on patch and package commands; asset_command sets no
        // command.action.
        if (key == "command.action" && make == asset_command) continue;
        props_of(command)[key] = name;
        std::string rd_type = command["commandTarget"]["commandProps"]["remotedeployment.type"];
        // Maps the type sent to its table name: packages to package, patch unchanged, anything
        // else to assetConfig.
        rd_type = rd_type == "packages" ? "package" : rd_type == "patch" ? "patch" : "assetConfig";
        db_service::add_command_to_dbs(command);
        EXPECT_EQ(stored(db(), rd_type, column, id), name);
        auto rows = db_service::get_pending_deployments(rd_type);
        ASSERT_TRUE(rows);
        ASSERT_FALSE(rows->empty());
        // back() is the newest row, because pending deployments come back in id order and id only
        // rises.
        EXPECT_EQ(read(rows->back()), member) << rd_type << "." << column;
      }
    };
  };
  for_each_member<constants::DeployPolicy>(
      check_saved("policy.initiatePolicy", "initiate_policy",
                  [](const Deployment& d) { return d.initiate_policy.value(); }));
  for_each_member<constants::RebootPolicy>(
      check_saved("policy.rebootPolicy", "reboot_policy",
                  [](const Deployment& d) { return d.reboot_policy.value(); }));
  for_each_member<constants::DeployAction>(
      check_saved("command.action", "deploymentAction",
                  [](const Deployment& d) { return d.deploymentAction.value(); }));

  // status is written by update_deployment, on all three tables.
  for (std::string rd_type : {"patch", "package", "assetConfig"}) {
    auto rows = db_service::get_pending_deployments(rd_type);
    ASSERT_TRUE(rows);
    Deployment row = rows->front();
    for_each_member<constants::CommandStatus>([&](auto member, const std::string& name) {
      row.status = member;
      ASSERT_TRUE(db_service::update_deployment(row.command_id, row, rd_type));
      EXPECT_EQ(stored(db(), rd_type, "status", row.command_id), name);
      auto again = db_service::get_pending_deployments(rd_type);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->front().status, member);
    });
  }

  // command table: type and both statuses.
  ASSERT_TRUE(db_service::save(home_.agent(), update_config(50, 1)));
  // save_scan_now stores the command with command_type SCAN_NOW, and both of its status columns
  // start as PENDING.
  ASSERT_TRUE(db_service::save_scan_now(update_config(51, 2)));
  EXPECT_EQ(stored(db(), "command", "command_type", 50, "id"), "UPDATE_CONFIG");
  EXPECT_EQ(stored(db(), "command", "command_type", 51, "id"), "SCAN_NOW");
  EXPECT_EQ(stored(db(), "command", "action_status", 51, "id"), "PENDING");
  EXPECT_EQ(stored(db(), "command", "ack_status", 51, "id"), "PENDING");
  // Both rows have retry count 0, and command 50 has the older createdTime (1 against 2), so it is
  // offered first.
  auto next = db_service::get_pending_command_from_db(home_.agent());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->command_type, constants::CommandType::UPDATE_CONFIG);
  EXPECT_EQ(next->action_status, constants::ActionStatus::PENDING);
  EXPECT_EQ(next->ack_status, constants::AckStatus::PENDING);
}

// A stored status that is no CommandStatus member makes that one row be skipped with an error
// line, while the other rows still list.
TEST_F(DbServiceTest, RowWithAStoredNameThatIsNoMemberIsSkippedNotFatal) {
  ASSERT_TRUE(db_service::save_patch_command(patch_command(1)));
  ASSERT_TRUE(db_service::save_patch_command(patch_command(2)));
  {
    auto connection = db_store::Connection::open(db());
    connection.prepare("UPDATE patch SET status = 'FINISHED' WHERE command_id = 1").run();
  }
  auto rows = db_service::get_pending_deployments("patch");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].command_id, 2);
  EXPECT_NE(error_log().find("Skipping patch row of command id 1 as"), std::string::npos);
}

// ---- The command queue -------------------------------------------------------------------------

TEST_F(DbServiceTest, FailingCommandIsOfferedFourTimesThenGone) {
  // Each offer comes back with retry_count equal to the offers so far (0, 1, 2, 3). The fourth
  // change_command_retry_count deletes the row, which ends the loop. ASSERT_LT stops the test if
  // the row is never deleted.
  ASSERT_TRUE(db_service::save(home_.agent(), update_config(9, 1)));
  int offers = 0;
  while (auto command = db_service::get_pending_command_from_db(home_.agent())) {
    ASSERT_LT(offers, 10);
    EXPECT_EQ(command->retry_count, offers);
    ++offers;
    EXPECT_TRUE(db_service::change_command_retry_count(*command));
  }
  EXPECT_EQ(offers, 4);
  EXPECT_EQ(count_rows(db(), "command"), 0);
  EXPECT_TRUE(logged("main.log", "Successfully updated retry count 3 of command id 9"));
  EXPECT_TRUE(logged("main.log", "retry count id 3, command id 9 will be deleted  [in"));
}

// Saving UPDATE_CONFIG with an existing id replaces command_target and resets retry_count to 0. It
// keeps the first createdTime, so 111 stays and 222 is dropped, all in the one row.
TEST_F(DbServiceTest, UpdateConfigAgainReplacesTargetAndResetsRetriesInOneRow) {
  ASSERT_TRUE(db_service::save(home_.agent(), update_config(9, 111, {{"a", 1}})));
  auto first = db_service::get_pending_command_from_db(home_.agent());
  ASSERT_TRUE(first);
  ASSERT_TRUE(db_service::change_command_retry_count(*first));
  ASSERT_TRUE(db_service::save(home_.agent(), update_config(9, 222, {{"b", 2}})));
  EXPECT_EQ(count_rows(db(), "command"), 1);
  EXPECT_EQ(stored(db(), "command", "retry_count", 9, "id"), "0");
  EXPECT_EQ(stored(db(), "command", "command_target", 9, "id"), "{\"b\": 2}");
  EXPECT_EQ(stored(db(), "command", "created_time", 9, "id"), "111");
}

TEST_F(DbServiceTest, PendingCommandOrderIsFewestRetriesThenOldestCreatedText) {
  ASSERT_TRUE(db_service::save(home_.agent(), update_config(1, 300)));
  ASSERT_TRUE(db_service::save(home_.agent(), update_config(2, 200)));
  ASSERT_TRUE(db_service::save(home_.agent(), update_config(3, 100)));
  json text_time = update_config(4, 0);
  text_time["createdTime"] = "150";
  ASSERT_TRUE(db_service::save(home_.agent(), text_time));
  // Command 3 has failed once: everything without failures comes first.
  auto three = db_service::get_pending_command_from_db(home_.agent());
  ASSERT_TRUE(three);
  // Before any retry, 3 is offered first because its created time of 100 is the smallest.
  ASSERT_EQ(three->id, 3);
  ASSERT_TRUE(db_service::change_command_retry_count(*three));
  std::vector<long long> order;
  while (auto c = db_service::get_pending_command_from_db(home_.agent())) {
    order.push_back(c->id);
    ASSERT_TRUE(db_service::delete_command_db(c->id));
  }
  // Created times compare as text, so "150" < "200" < "300" gives 4, 2, 1. Command 3, with one
  // retry, comes after every command with none.
  EXPECT_EQ(order, (std::vector<long long>{4, 2, 1, 3}));
}

// Updating the retry count of a row that is not stored fails and logs a database error, while
// deleting a missing id still returns true.
TEST_F(DbServiceTest, RetryCountOfAVanishedCommandFails) {
  model::Command ghost;
  ghost.id = 77;
  ghost.retry_count = 1;
  EXPECT_FALSE(db_service::change_command_retry_count(ghost));
  EXPECT_NE(error_log().find("Database error in change_command_retry_count"), std::string::npos);
  EXPECT_TRUE(db_service::delete_command_db(77)) << "deleting nothing is no failure";
}

// save accepts only UPDATE_CONFIG, in any letter case, and metering. Metering returns true but
// adds no command row, so the final count is 1 (id 6). Other work types, or a missing createdTime,
// return false.
TEST_F(DbServiceTest, SaveStoresOnlyUpdateConfigAndMetering) {
  auto metering = [](long long id, const std::string& action) {
    return json{{"id", id},
                {"workType", "metering"},
                {"createdTime", 1},
                {"commandTarget", {{"exeNames", {"Firefox", "vlc"}}, {"action", action}}}};
  };
  EXPECT_TRUE(db_service::save(home_.agent(), metering(1, "Start")));
  EXPECT_TRUE(db_service::save(home_.agent(), metering(2, "stop")));
  // A start registers its names for metering (kept lower-case); a stop registers nothing.
  EXPECT_EQ(db_service::get_apps_for_metering(), (std::vector<std::string>{"firefox", "vlc"}));

  json refresh = update_config(3, 1);
  refresh["workType"] = "REFRESH";
  EXPECT_FALSE(db_service::save(home_.agent(), refresh));
  json wol = update_config(4, 1);
  wol["workType"] = "WAKE_ON_LAN_COMMAND";
  EXPECT_FALSE(db_service::save(home_.agent(), wol));
  json no_time = update_config(5, 1);
  no_time.erase("createdTime");
  EXPECT_FALSE(db_service::save(home_.agent(), no_time));
  json lower = update_config(6, 1);
  lower["workType"] = "update_config";
  EXPECT_TRUE(db_service::save(home_.agent(), lower));

  EXPECT_EQ(count_rows(db(), "command"), 1);
  EXPECT_NE(error_log().find("Error while saving command to db as 'WAKE_ON_LAN_COMMAND'"),
            std::string::npos);
}

// Unlike save for UPDATE_CONFIG, save_scan_now refuses an id that is already stored, so the first
// target stays and is the one offered.
TEST_F(DbServiceTest, ScanNowIsStoredOnceAndOfferedLikeAnyCommand) {
  json scan{{"id", 12}, {"createdTime", 5}, {"commandTarget", {{"x", 1}}}};
  EXPECT_TRUE(db_service::save_scan_now(scan));
  scan["commandTarget"] = {{"x", 2}};
  EXPECT_FALSE(db_service::save_scan_now(scan));
  EXPECT_EQ(stored(db(), "command", "command_target", 12, "id"), "{\"x\": 1}");
  auto offered = db_service::get_pending_command_from_db(home_.agent());
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->command_type, constants::CommandType::SCAN_NOW);
  EXPECT_EQ(offered->command_target, (json{{"x", 1}}));
}

// ---- The deployment queue ----------------------------------------------------------------------

TEST_F(DbServiceTest, PendingDeploymentsAreEveryRowInIdOrderWhateverTheStatus) {
  // Ids saved as 30, 10, 20 come back sorted, and a row already set to ACKNOWLEDGED is still
  // listed.
  for (long long id : {30, 10, 20}) ASSERT_TRUE(db_service::save_patch_command(patch_command(id)));
  auto rows = db_service::get_pending_deployments("patch");
  ASSERT_TRUE(rows);
  Deployment done = (*rows)[1];
  done.status = constants::CommandStatus::ACKNOWLEDGED;
  ASSERT_TRUE(db_service::update_deployment(done.command_id, done, "patch"));
  rows = db_service::get_pending_deployments("patch");
  ASSERT_TRUE(rows);
  std::vector<long long> ids;
  for (const auto& r : *rows) ids.push_back(r.command_id);
  EXPECT_EQ(ids, (std::vector<long long>{10, 20, 30}));
  EXPECT_EQ((*rows)[1].status, constants::CommandStatus::ACKNOWLEDGED);
  EXPECT_EQ((*rows)[0].kind, model::DeploymentKind::PATCH);
  EXPECT_EQ((*rows)[0].deploymentDays, json(nullptr)) << "JSON null, not SQL NULL";
  EXPECT_EQ((*rows)[0].urlpkginfo, std::nullopt);
}

// Kinds must match the table names exactly, so policy, Patch and packages give nullopt or false
// without writing any error line.
TEST_F(DbServiceTest, UnknownKindGivesNothingAndLogsNothing) {
  std::string before = error_log();
  EXPECT_EQ(db_service::get_pending_deployments("policy"), std::nullopt);
  EXPECT_EQ(db_service::get_pending_deployments("Patch"), std::nullopt);
  EXPECT_FALSE(db_service::update_deployment(1, Deployment{}, "policy"));
  EXPECT_FALSE(db_service::delete_deployment(1, "packages"));
  EXPECT_EQ(error_log(), before);
}

// update_deployment writes status, the result columns, urlpkginfo and the attempt counters;
// patch_name and timeout changed in memory keep their stored values. A JSON string in
// multiple_result is stored as its raw text, and a JSON array is dumped, so both give [1].
TEST_F(DbServiceTest, UpdateWritesOnlyTheListedColumnsAndKeepsTextAsText) {
  ASSERT_TRUE(db_service::save_patch_command(patch_command(1)));
  ASSERT_TRUE(db_service::save_asset_config_command(asset_command(2)));
  auto rows = db_service::get_pending_deployments("patch");
  ASSERT_TRUE(rows);
  Deployment row = rows->front();
  row.status = constants::CommandStatus::DOWNLOAD_SUCCESS;
  row.multiple_result = json("[1]");  // already text
  row.file_install_result = json::array({json::array({"/tmp/a.rpm", 0})});
  row.urlpkginfo = json{{"a.rpm", {{"name", "a"}}}};
  row.attempt = 2;
  row.attempt_counter = 4;
  row.patch_name = "changed in memory only";
  row.timeout = 99;
  ASSERT_TRUE(db_service::update_deployment(1, row, "patch"));
  EXPECT_EQ(stored(db(), "patch", "status", 1), "DOWNLOAD_SUCCESS");
  EXPECT_EQ(stored(db(), "patch", "multiple_result", 1), "[1]");
  EXPECT_EQ(stored(db(), "patch", "file_install_result", 1), "[[\"/tmp/a.rpm\", 0]]");
  EXPECT_EQ(stored(db(), "patch", "urlpkginfo", 1), "{\"a.rpm\": {\"name\": \"a\"}}");
  EXPECT_EQ(stored(db(), "patch", "attempt", 1), "2");
  EXPECT_EQ(stored(db(), "patch", "attempt_counter", 1), "4");
  EXPECT_EQ(stored(db(), "patch", "patch_name", 1), "openssl");
  EXPECT_EQ(stored(db(), "patch", "timeout", 1), "30");

  row.multiple_result = json::array({1});
  ASSERT_TRUE(db_service::update_deployment(1, row, "patch"));
  EXPECT_EQ(stored(db(), "patch", "multiple_result", 1), "[1]");

  // assetConfig has neither file_install_result nor urlpkginfo.
  auto assets = db_service::get_pending_deployments("assetConfig");
  ASSERT_TRUE(assets);
  Deployment asset = assets->front();
  asset.multiple_result = json::array({"Success"});
  asset.status = constants::CommandStatus::EXECUTE_SUCCESS;
  ASSERT_TRUE(db_service::update_deployment(2, asset, "assetConfig"));
  EXPECT_EQ(stored(db(), "assetConfig", "multiple_result", 2), "[\"Success\"]");
}

// Deleting a row that is already gone returns true each time, while updating it returns false and
// logs a database error.
TEST_F(DbServiceTest, UpdateOrDeleteOfARowThatIsGone) {
  ASSERT_TRUE(db_service::save_package_command(package_command(3)));
  auto rows = db_service::get_pending_deployments("package");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(db_service::delete_deployment(3, "package"));
  EXPECT_TRUE(db_service::delete_deployment(3, "package"));
  EXPECT_FALSE(db_service::update_deployment(3, rows->front(), "package"));
  EXPECT_NE(error_log().find("Database error in update_deployment"), std::string::npos);
  EXPECT_EQ(count_rows(db(), "package"), 0);
}

// With the table dropped, both calls hit an SQL error, which is logged with the method's name.
TEST_F(DbServiceTest, MissingTableFailsWithADatabaseErrorLine) {
  {
    auto connection = db_store::Connection::open(db());
    connection.exec("DROP TABLE patch");
  }
  EXPECT_EQ(db_service::get_pending_deployments("patch"), std::nullopt);
  EXPECT_FALSE(db_service::delete_deployment(1, "patch"));
  EXPECT_NE(error_log().find("Database error in get_pending_deployments as"), std::string::npos);
  EXPECT_NE(error_log().find("Database error in delete_deployment as"), std::string::npos);
}

// ---- Repository blocks -------------------------------------------------------------------------

json block(const std::string& name, const std::string& baseurl) {
  // A repo block with the four keys the store requires. The test below shows that a block missing
  // any one of them is not stored.
  return {{"reponame", name},
          {"displayname", "Base OS"},
          {"baseurl", baseurl},
          {"folderpath", "/repos/base"}};
}

// The result has three states: false for a fresh insert, nullopt when an identical block is
// already stored, and true when a stored name gets a new baseurl. A failed insert also gives
// false.
TEST_F(DbServiceTest, RepoBlocksInsertChangeOrStayAsTheyAre) {
  EXPECT_EQ(db_service::create_update_repo_block_in_db(block("[base]", "http://a")), false);
  EXPECT_EQ(db_service::create_update_repo_block_in_db(block("[base]", "http://a")), std::nullopt);
  EXPECT_EQ(db_service::create_update_repo_block_in_db(block("[base]", "http://b")), true);
  EXPECT_EQ(db_service::create_update_repo_block_in_db(block("[extras]", "http://c")), false);

  auto all = db_service::get_all_repo_blocks();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].reponame, "[base]");
  EXPECT_EQ((*all)[0].baseurl, "http://b");
  EXPECT_EQ((*all)[1].reponame, "[extras]");

  auto found = db_service::get_repo_block_by_name("[extras]");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->baseurl, "http://c");
  // Names match exactly, brackets included, so "extras" does not find "[extras]".
  EXPECT_EQ(db_service::get_repo_block_by_name("extras"), std::nullopt);

  // Rewrites the display name, baseurl and folderpath of the named block.
  db_service::update_repo_block("[extras]", "Extras", "http://d", "/repos/extras");
  EXPECT_EQ(db_service::get_repo_block_by_name("[extras]")->folderpath, "/repos/extras");

  db_service::delete_repo_blocks();
  EXPECT_EQ(count_rows(db(), "redhatrepo"), 0);
  EXPECT_TRUE(logged("main.log", "Successfully deleted previous repo blocks"));
}

TEST_F(DbServiceTest, RepoBlockWithoutAKeyIsNotStored) {
  json incomplete = block("[base]", "http://a");
  incomplete.erase("folderpath");
  EXPECT_EQ(db_service::create_update_repo_block_in_db(incomplete), false);
  EXPECT_EQ(count_rows(db(), "redhatrepo"), 0);
  EXPECT_NE(error_log().find("Something went wrong while adding redhat repo block to database"),
            std::string::npos);
}

// ---- CMDB records ------------------------------------------------------------------------------

TEST_F(DbServiceTest, CmdbRecordsComeBackOldestFirstAsTheSameObjects) {
  json late{{"host", "Zoë"}, {"n", 3}};
  json early{{"host", "東京"}, {"n", 1}};
  db_service::add_cmdb_data(late, 3000);
  db_service::add_cmdb_data(early, 1000);
  auto rows = db_service::get_cmdb_data();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].timeStamp, 1000);
  EXPECT_EQ((*rows)[0].data, "{\"host\": \"\\u6771\\u4eac\", \"n\": 1}");
  EXPECT_EQ(json::parse(*(*rows)[0].data), early);
  EXPECT_EQ(json::parse(*(*rows)[1].data), late);

  // Deletion is by the row's own id, not by its timestamp.
  db_service::delete_cmdb_data((*rows)[0].id);
  rows = db_service::get_cmdb_data();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(json::parse(*(*rows)[0].data), late);
  EXPECT_TRUE(logged("main.log", "CMDB data stored in database successfully."));
  EXPECT_TRUE(logged("main.log", "Successfully deleted CMDB data"));

  // Stored as a BLOB, not as text.
  auto connection = db_store::Connection::open(db());
  auto type = connection.prepare("SELECT typeof(data) FROM cmdbdata");
  ASSERT_TRUE(type.step());
  EXPECT_EQ(type.column_text(0), "blob");
}


// ---- Immediate actions -------------------------------------------------------------------------

// An action moves received -> started -> finished, each step once; a finished one is still
// recognised when the server sends it again within a week, and is gone after it.
TEST_F(DbServiceTest, ImmediateActionStepsOnceThroughItsStates) {
  // FakeTime lets the test move the clock forward, which the week-long retention of finished
  // actions depends on.
  testing::FakeTime time;
  const json command = {{"id", 81}, {"workType", "EXECUTE_COMMAND"}, {"commandTarget", {}}};
  EXPECT_EQ(db_service::store_immediate_action(command, "EXECUTE_COMMAND"),
            db_service::StoreOutcome::stored);
  EXPECT_EQ(db_service::store_immediate_action(command, "EXECUTE_COMMAND"),
            db_service::StoreOutcome::already_stored);
  // Finishing is accepted only from the started state, so an action still in received cannot jump
  // straight to finished.
  EXPECT_FALSE(db_service::mark_immediate_action_finished(81)) << "finished before it started";
  auto rows = db_service::get_unfinished_immediate_actions();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_FALSE((*rows)[0].started);
  EXPECT_EQ(json::parse((*rows)[0].command_text), command);

  EXPECT_TRUE(db_service::mark_immediate_action_started(81));
  EXPECT_FALSE(db_service::mark_immediate_action_started(81)) << "started twice";
  rows = db_service::get_unfinished_immediate_actions();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE((*rows)[0].started);
  EXPECT_TRUE(db_service::mark_immediate_action_finished(81));
  EXPECT_TRUE(db_service::get_unfinished_immediate_actions()->empty());
  EXPECT_FALSE(db_service::mark_immediate_action_started(81)) << "run again once finished";

  // Finishing another action clears out what finished more than a week before: six days on,
  // the same command sent again is still known; eight days on it is forgotten.
  const auto finish_another = [](long long id) {
    const json other = {{"id", id}, {"workType", "UPLOAD_LOG"}};
    ASSERT_EQ(db_service::store_immediate_action(other, "UPLOAD_LOG"),
              db_service::StoreOutcome::stored);
    ASSERT_TRUE(db_service::mark_immediate_action_started(id));
    ASSERT_TRUE(db_service::mark_immediate_action_finished(id));
  };
  // Six days on, 81 finished less than a week ago, so the cleanup run by finishing 82 keeps it.
  // Two more days make it eight days old, so finishing 83 removes it and the same command is
  // stored fresh.
  time.advance(std::chrono::hours(24 * 6));
  finish_another(82);
  EXPECT_EQ(db_service::store_immediate_action(command, "EXECUTE_COMMAND"),
            db_service::StoreOutcome::already_stored);
  time.advance(std::chrono::hours(24 * 2));
  finish_another(83);
  EXPECT_EQ(db_service::store_immediate_action(command, "EXECUTE_COMMAND"),
            db_service::StoreOutcome::stored);
  // The declared command table never sees them.
  EXPECT_EQ(count_rows(db(), "command"), 0);
}

// However many actions arrive within the week, the table keeps only the newest finished ids,
// and a finished row without its command text, so the store (and the agent's memory with its
// cache) stays the same size.
TEST_F(DbServiceTest, FinishedImmediateActionsAreBoundedAndKeepOnlyTheirIds) {
  testing::FakeTime time;
  // Rows 1 to older are inserted already finished, and last finishes after them. That makes kept +
  // 4 finished rows, so the cap must drop four.
  const long long kept = static_cast<long long>(db_service::kMaxFinishedImmediateActions);
  const long long older = kept + 3;  // finished before the last one, one a second
  const long long last = older + 1;
  const auto command = [](long long id) {
    return json{{"id", id},
                {"workType", "EXECUTE_COMMAND"},
                {"commandTarget", {{"systemActionDetails", {{"ssh", std::string(200, 'x')}}}}}};
  };
  ASSERT_EQ(db_service::store_immediate_action(command(last), "EXECUTE_COMMAND"),
            db_service::StoreOutcome::stored);
  const long long now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               foundation::now().time_since_epoch())
                               .count();
  {
    auto connection = db_store::Connection::open(db());
    // Row i gets changed_time now − 1000 − (older − i)·1000 ms, one second apart, with the newest
    // a second before now. All of them fall within the week, so only the cap can remove any.
    connection.exec(fmt::format(
        "INSERT INTO immediate_action (id, work_type, command, state, changed_time) "
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
        "SELECT i, 'EXECUTE_COMMAND', 'text', 'finished', {1} - ({0} - i) * 1000 FROM n",
        older, now_ms - 1000).c_str());
  }
  ASSERT_TRUE(db_service::mark_immediate_action_started(last));
  ASSERT_TRUE(db_service::mark_immediate_action_finished(last));

  // kept + 4 finished rows are trimmed to kept, dropping ids 1 to 4, the oldest.
  EXPECT_EQ(count_rows(db(), "immediate_action"), kept);
  {
    auto connection = db_store::Connection::open(db());
    auto text = connection.prepare("SELECT length(command) FROM immediate_action WHERE id = ?");
    text.bind_all(last);
    ASSERT_TRUE(text.step());
    // Once finished, the row keeps only its id and state: the command text is emptied to length 0.
    EXPECT_EQ(text.column_int(0), 0);
  }
  // The newest are still known when sent again; the oldest are forgotten.
  EXPECT_EQ(db_service::store_immediate_action(command(last), "EXECUTE_COMMAND"),
            db_service::StoreOutcome::already_stored);
  // last − kept + 1 (id 5) is the oldest id still kept. last − kept (id 4) was dropped, so sending
  // it again stores it as new.
  EXPECT_EQ(db_service::store_immediate_action(command(last - kept + 1), "EXECUTE_COMMAND"),
            db_service::StoreOutcome::already_stored);
  EXPECT_EQ(db_service::store_immediate_action(command(last - kept), "EXECUTE_COMMAND"),
            db_service::StoreOutcome::stored);
}

}  // namespace
}  // namespace agent
