// Wake-on-LAN, execute-command and log-upload commands, from the refresh answer to what the
// network, the shell and the server see.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <gmock/gmock.h>

#include "foundation/paths.hpp"
#include "foundation/process.hpp"
#include "support/checkin_fixture.hpp"
#include "mainApp/command_manager.hpp"
#include "support/udp_receiver.hpp"
#include "model/agent.hpp"
#include "support/zip_reader.hpp"

namespace agent::mainApp {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using testing::read_zip_bytes;
using testing::count_of;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using testing::Reply;
using testing::write_file;

class RemoteActions : public testing::CheckinFixture {
 protected:
  void refresh_with(const json& command) {
    answer_refresh({{"agentId", 57}, {"commandList", json::array({command})}});
    start_command_manager(ctx(), refresh_hooks);
  }
};

TEST_F(RemoteActions, WakeOnLanSkipsABadMachineAndWakesTheNext) {
  testing::UdpReceiver receiver;
  server.on("PATCH", "/api/asset/wolhistory/2", Reply::json(200, {{"ok", true}}));
  refresh_with(
      {{"id", 31},
       {"workType", "WAKE_ON_LAN_COMMAND"},
       {"commandTarget",
        {{"wolport", receiver.port()},
         {"wolDetails",
          {{{"id", 1}, {"macAddress", "00:1a:2b:3c:4d"}, {"broadcastAddress", "127.0.0.1"}},
           {{"id", 2}, {"macAddress", "00:1A:2B:3C:4D:5E"}, {"broadcastAddress", "127.0.0.1"}},
           {{"id", 3}, {"macAddress", "001a2b3c4d5f"}}}}}}});

  // Stored (no CommandType member, kept as an immediate action), acknowledged, carried out.
  EXPECT_EQ(count_of(error_log(), "Error while parsing server response as : "), 0u);
  EXPECT_EQ(bodies("POST", "/api/agent/command/ack")[0]["commandIds"], json::array({31}));

  const auto packets = receiver.receive_all();
  ASSERT_EQ(packets.size(), 1u);
  std::string expected(6, '\xFF');
  for (int i = 0; i < 16; ++i) expected += std::string("\x00\x1A\x2B\x3C\x4D\x5E", 6);
  EXPECT_EQ(packets[0], expected);

  EXPECT_EQ(api_calls(),
            (std::vector<std::string>{"POST /api/agent/refresh", "POST /api/agent/command/ack",
                                      "PATCH /api/asset/wolhistory/2"}));
  EXPECT_EQ(bodies("PATCH", "/api/asset/wolhistory/2")[0], json({{"wolStatus", 1}}));
  EXPECT_THAT(error_log(), HasSubstr("Error while sending wake on lan command for 00:1a:2b:3c:4d "
                                     "as : Incorrect MAC address format"));
  EXPECT_THAT(error_log(), HasSubstr("Error while sending wake on lan command for 001a2b3c4d5f"));
}

TEST_F(RemoteActions, WakeOnLanWithoutDetailsSendsNothing) {
  testing::UdpReceiver receiver;
  process_wake_on_lan_command(ctx(),
                              {{"id", 1}, {"commandTarget", {{"wolport", receiver.port()}}}});
  EXPECT_THAT(command_log(), HasSubstr("Details not found for wake on lan command."));
  process_wake_on_lan_command(ctx(), {{"id", 1}});
  EXPECT_THAT(error_log(), HasSubstr("Error while process wake on lan command as : "));
  EXPECT_TRUE(receiver.receive_all(100).empty());
}

TEST_F(RemoteActions, ExecuteCommandRunsEachQueryInOrder) {
  const std::string marker = home.file("second ran");
  refresh_with({{"id", 0},
                {"workType", "EXECUTE_COMMAND"},
                {"commandTarget",
                 {{"systemActionDetails",
                   {{"name", "two steps"},
                    {"ssh",
                     {{{"query", "echo hello"}},
                      {{"query", "echo $(cat /dev/null)second > " +
                                     foundation::shell_quote(marker)}}}}}}}}});
  const std::string log = command_log();
  EXPECT_THAT(log, HasSubstr("Executing command two steps -> echo hello."));
  EXPECT_THAT(log, HasSubstr("Command executed output hello\\n. Exit status 0."));
  EXPECT_LT(log.find("Command executed output hello"),
            log.find("Executing command two steps -> echo $("));
  EXPECT_EQ(read_file(marker), "second\n");
  // Nothing is stored and nothing reported for it.
  EXPECT_EQ(server.count("POST", "/api/agent/command/result"), 0u);
  EXPECT_FALSE(foundation::db_service::get_pending_command_from_db(ctx()));
}

// A query that leaves a background child used to hold the agent until the child ended.
TEST_F(RemoteActions, ExecuteCommandWithABackgroundChildReturnsPromptly) {
  const auto start = std::chrono::steady_clock::now();
  process_execute_command(
      ctx(), {{"commandTarget",
               {{"systemActionDetails",
                 {{"name", "daemon"}, {"ssh", {{{"query", "sleep 25 & echo started"}}}}}}}}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_THAT(command_log(), HasSubstr("Command executed output started\\n. Exit status 0."));
}

// What a command prints cannot make or end a line of command.log: control bytes, line
// breaks and bytes that are not UTF-8 are escaped, and a failing exit status is logged beside
// the output.
TEST_F(RemoteActions, ExecuteCommandOutputCannotForgeLogLines) {
  const std::string forged = "2026-01-01 00:00:00,000 INFO: Command manager started";
  process_execute_command(
      ctx(), {{"commandTarget",
               {{"systemActionDetails",
                 {{"name", "hostile"},
                  {"ssh",
                   {{{"query", "printf 'a\\000b\\033[2Jc\\r\\n" + forged +
                                   "\\n\\377'; printf 'e\\nr' >&2; exit 3"}},
                    {{"query", "true"}}}}}}}}});
  const std::string log = command_log();
  for (const auto& line : testing::read_lines(home.file("logs/command.log"))) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(::testing::Matches(::testing::ContainsRegex(
        "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3} [A-Z]+: "))(line));
    EXPECT_NE(line.rfind(forged, 0), 0u) << "a forged line";
  }
  EXPECT_EQ(log.find('\0'), std::string::npos);
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_THAT(log, HasSubstr("Command executed output a\\x00b\\x1b[2Jc\\r\\n" + forged +
                             "\\n\\xff. Exit status 3."));
  EXPECT_THAT(log, HasSubstr("Command error output e\\nr."));
  // The status tells a failure from the success that follows it.
  EXPECT_THAT(log, HasSubstr("Command executed output . Exit status 0."));
}

TEST(LogSafeText, EscapesWhatCouldBreakALine) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a\\b", "a\\\\b"},  // a backslash is escaped, so an escape cannot be forged
      {"1\n2\r3\t4", "1\\n2\\r3\\t4"},
      {std::string("\0\x1b\x7f", 3), "\\x00\\x1b\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},       // UTF-8 stays
      {"\xc2\x85\xc2\x9b", "\\u0085\\u009b"},                         // C1 controls
      {"\xe2\x80\xa8\xe2\x80\xa9", "\\u2028\\u2029"},                 // line separators
      {"\xff\xc3(\xc0\xaf", "\\xff\\xc3(\\xc0\\xaf"},               // not UTF-8, overlong
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                           // a surrogate
      {"end\xe2\x82", "end\\xe2\\x82"},                                 // cut sequence
  };
  for (const auto& c : cases) EXPECT_EQ(log_safe_text(c.in), c.out) << c.in;
}

TEST_F(RemoteActions, ExecuteCommandStopsAtTheFirstBadEntry) {
  const std::string marker = home.file("third");
  process_execute_command(ctx(),
                          {{"commandTarget",
                            {{"systemActionDetails",
                              {{"name", "n"},
                               {"ssh",
                                {{{"query", "echo one"}},
                                 {{"no query", true}},
                                 {{"query", "touch " + foundation::shell_quote(marker)}}}}}}}}});
  EXPECT_THAT(command_log(), HasSubstr("Command executed output one"));
  EXPECT_THAT(error_log(), HasSubstr("Error while executing command {\"name\": \"n\""));
  EXPECT_FALSE(fs::exists(marker));

  process_execute_command(ctx(), {{"commandTarget", json::object()}});
  EXPECT_THAT(command_log(), HasSubstr("Details not found for execute command."));
}

TEST_F(RemoteActions, LogUploadSendsLogsAndConfigThenReportsSuccess) {
  const std::string copy = home.file("agent_57_logs");
  write_file(copy + "/stale.log", "left from an earlier upload\n");
  server.on("POST", "/api/agent/logs/upload/57", Reply::json(200, {{"uploaded", true}}));
  server.on("POST", "/api/agent/command/update/status/44", Reply::json(200, {{"ok", true}}));
  refresh_with({{"id", 44}, {"workType", "UPLOAD_LOG"}});

  const auto uploads = server.requests("POST", "/api/agent/logs/upload/57");
  ASSERT_EQ(uploads.size(), 1u);
  const auto* part = uploads[0].part("file");
  ASSERT_NE(part, nullptr);
  const std::string archive = home.file("agent_57.zip");
  EXPECT_EQ(part->filename, archive);

  const auto entries = read_zip_bytes(part->content);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].name, copy.substr(1) + "/");
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_THAT(names, Contains("config.ini"));
  EXPECT_THAT(names, Contains("main.log"));
  EXPECT_THAT(names, Contains("command.log"));
  EXPECT_THAT(names, Not(Contains("stale.log")));
  for (const auto& e : entries) {
    if (e.name == "config.ini") {
      EXPECT_EQ(e.content, read_file(home.file("config.ini")));
    }
  }

  const auto status = server.requests("POST", "/api/agent/command/update/status/44");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].param("commandState"), "success");
  EXPECT_FALSE(fs::exists(archive));
  // The copy stays, replaced and private.
  EXPECT_FALSE(fs::exists(copy + "/stale.log"));
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  EXPECT_THAT(home.log("main.log"), HasSubstr("agent_57 at " + archive));
}

TEST_F(RemoteActions, LogUploadWithoutAnswerBodyReportsNothingAndKeepsTheArchive) {
  server.on("POST", "/api/agent/logs/upload/57", Reply::text(200, ""));
  process_log_upload_command(ctx(), {{"id", 45}, {"workType", "UPLOAD_LOG"}});
  EXPECT_EQ(server.count("POST", "/api/agent/command/update/status/45"), 0u);
  const std::string archive = home.file("agent_57.zip");
  ASSERT_TRUE(fs::exists(archive));
  EXPECT_EQ(fs::status(archive).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(RemoteActions, LogUploadNeverNamesFilesAfterAnIdThatIsNoNumber) {
  ctx().set_agentid("../../escape");
  process_log_upload_command(ctx(), {{"id", 46}});
  EXPECT_THAT(error_log(), HasSubstr("Error while executing command as : "));
  EXPECT_EQ(server.count("POST", "/api/agent/command/update/status/46"), 0u);
}

}  // namespace
}  // namespace agent::mainApp
