/*
 * Tests how config.ini fills the agent context and how the agent edits the file. Reading walks the
 * table from config_keys, where each row gives a section, a key, a kind, and a getter for the
 * context. read_context_from_config returns a result that is false with a reason when the INI
 * rules refuse the file. A missing key or section only logs, and the fields read before it keep
 * their file values. The update functions and edit_config change values through the INI writer;
 * edit_config checks one rule per edit and writes all edits or none. Other tests check that
 * credentials never reach a log and that a mode others can read is reported.
 */
#include "foundation/config.hpp"
#include "foundation/config_keys.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/config_ini.hpp"
#include "support/test_env.hpp"
#include "support/text.hpp"

namespace f = agent::foundation;
using agent::testing::read_file;
using agent::testing::TempHome;
using agent::testing::write_file;

namespace {

// Holds every key the reads expect, in the order the tests rely on. The two credential values are
// distinct, so the log checks can search for each one.
const std::string kFullConfig =
    "[General]\n"
    "server_url = https://127.0.0.1:8443/api\n"
    "agent_version = 3.1.0\n"
    "authorization = Basic c2VjcmV0LWF1dGg=\n"
    "activation_code = ACT-1\n"
    "secure_auth = Basic c2VjdXJlLXNlY3JldA==\n"
    "agent_id = 0\n"
    "\n"
    "[Configuration]\n"
    "refresh_cycle = 15\n"
    "discovery_cycle = 60\n"
    "metermonitor_cycle = 5\n"
    "meterdata_cycle = 60\n"
    "patch_cycle = 120\n"
    "repo_cycle = 0\n"
    "allow_direct_download = True\n"
    "connected = 1\n"
    "\n";

// Replaces the first occurrence only, and fails the test if the text is absent. A case built on
// text that no longer matches kFullConfig then shows up, instead of quietly testing the unchanged
// file.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  auto pos = text.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  if (pos != std::string::npos) text.replace(pos, from.size(), to);
  return text;
}

using agent::testing::contains;
// Each test gets its own TempHome. write_config uses mode 0600, so the warning about readable
// modes stays silent unless a test changes the mode.
class ConfigTest : public ::testing::Test {
 protected:
  std::string config_path() const { return home.file("config.ini"); }
  void write_config(const std::string& text) { write_file(config_path(), text, 0600); }
  TempHome home;
};

TEST_F(ConfigTest, FillsEveryFieldFromCompleteFile) {
  write_config(kFullConfig);
  auto& ctx = home.agent();
  // setup returns the context it filled. read returns a result that is true on success and holds a
  // pointer to that same context.
  EXPECT_EQ(&f::setup_context_from_config(ctx), &ctx);
  const auto read = f::read_context_from_config(ctx);
  ASSERT_TRUE(read) << read.reason();
  EXPECT_EQ(*read, &ctx);
  EXPECT_EQ(ctx.serverurl(), "https://127.0.0.1:8443/api");
  EXPECT_EQ(ctx.agentversion(), "3.1.0");
  EXPECT_EQ(ctx.authorization(), "Basic c2VjcmV0LWF1dGg=");
  EXPECT_EQ(ctx.activationcode(), "ACT-1");
  EXPECT_EQ(ctx.secure_auth(), "Basic c2VjdXJlLXNlY3JldA==");
  EXPECT_EQ(ctx.agentid(), "0");
  EXPECT_EQ(ctx.refreshcycle(), "15");
  EXPECT_EQ(ctx.discoverycycle(), "60");
  EXPECT_EQ(ctx.metermonitor(), "5");
  EXPECT_EQ(ctx.metercycle(), "60");
  EXPECT_EQ(ctx.patch_cycle(), "120");
  EXPECT_EQ(ctx.repo_cycle(), "0");
  EXPECT_EQ(ctx.allow_direct_download(), true);
  EXPECT_EQ(ctx.connected(), "1");
  // The optional keys are absent from the file, so they stay unset rather than becoming empty
  // strings.
  EXPECT_EQ(ctx.ca_bundle(), std::nullopt);
  EXPECT_EQ(ctx.probe_address(), std::nullopt);

  const std::string agent_log = home.log("main.log");
  EXPECT_TRUE(contains(agent_log, "Setting up context from config file"));
  EXPECT_TRUE(contains(agent_log, "Found config file, context will be filled up"));
  EXPECT_TRUE(contains(agent_log, "allow_direct_download value from config : True"));
  EXPECT_FALSE(contains(home.log("error.log"), "Error while filling"));
  // Credentials never reach a log.
  EXPECT_FALSE(contains(home.all_logs(), "c2VjcmV0LWF1dGg"));
  // Both credentials are searched for across every log by a prefix of their text.
  EXPECT_FALSE(contains(home.all_logs(), "c2VjdXJlLXNlY3JldA"));
}

// Each row of the key table reads back what it filled: a row whose getter and setter name
// different fields (two cycles swapped) shows here, since every key gets its own value.
TEST_F(ConfigTest, EveryKeyOfTheTableReadsBackItsOwnValue) {
  // The file is built from the key table itself. Every non-boolean key gets its own value, v1, v2
  // and so on, and booleans get "True". A section header is emitted only when the row's section
  // changes, so the table's rows must be grouped by section, or the file would repeat a section
  // and fail to parse.
  std::string text;
  std::string_view section;
  int n = 0;
  for (const auto& row : f::config_keys()) {
    if (row.section != section) {
      section = row.section;
      text += fmt::format("[{}]\n", section);
    }
    const std::string value =
        row.kind == f::ConfigKind::boolean ? std::string("True") : fmt::format("v{}", ++n);
    text += fmt::format("{} = {}\n", row.key, value);
  }
  write_config(text);
  auto& ctx = home.agent();
  f::setup_context_from_config(ctx);
  const auto ini = f::config_ini::IniFile::read(config_path());
  for (const auto& row : f::config_keys()) {
    SCOPED_TRACE(row.key);
    // row.get reads the field back from the context and is compared with the raw file value. Two
    // rows sharing one field would show the other row's value here.
    EXPECT_EQ(row.get(ctx), ini.get(row.section, row.key));
    // find_config_key returns the address of the table's own row, so a copy or the wrong row would
    // fail.
    EXPECT_EQ(f::find_config_key(row.section, std::string(row.key)), &row);
  }
  // Keys fold to lower case but sections must match: refresh_cycle lives only under Configuration.
  EXPECT_EQ(f::find_config_key(f::kGeneral, "REFRESH_CYCLE"), nullptr) << "wrong section";
  EXPECT_NE(f::find_config_key(f::kConfiguration, "REFRESH_CYCLE"), nullptr) << "keys fold";
}

TEST_F(ConfigTest, ReadsOptionalKeysOfOurOwn) {
  // The upper-case PROBE_ADDRESS still fills probe_address, because keys fold.
  write_config(replace(kFullConfig, "agent_id = 0\n",
                       "agent_id = 0\nca_bundle = /etc/ca.pem\nPROBE_ADDRESS = 127.0.0.1\n"));
  f::setup_context_from_config(home.agent());
  EXPECT_EQ(home.agent().ca_bundle(), "/etc/ca.pem");
  EXPECT_EQ(home.agent().probe_address(), "127.0.0.1");
}

TEST_F(ConfigTest, MissingFileEndsTheService) {
  try {
    f::setup_context_from_config(home.agent());
    FAIL() << "no failure";
  } catch (const f::ServiceWontStart& e) {
    EXPECT_STREQ(e.what(), "Service won't start");
  }
  // A missing file throws ServiceWontStart before anything is filled, and error.log names the
  // folder that was searched.
  EXPECT_TRUE(
      contains(home.log("error.log"), "Could not locate the config file in " + home.path()));
}

// One partial-read case: the broken file, the text expected in the reason or the log, which fields
// keep "old", and whether the INI rules refuse the file.
struct PartialCase {
  const char* label;
  std::string text;
  const char* error_part;
  // Fields that must keep their previous value ("old").
  bool serverurl_kept, patch_cycle_kept, repo_cycle_kept, allow_kept, connected_kept;
  // The INI rules refuse the file: start-up ends on the reason. A missing key or section only
  // logs, and start-up goes on with what was filled.
  bool refused;
};

// Fields read before a failure take the file's values; the rest keep what they had.
TEST_F(ConfigTest, PartialFillOnMissingKeyOrUnreadableFile) {
  // Worked from the rows: keys are read in file order. With repo_cycle missing, serverurl and
  // patch_cycle, which come before it, take the file's values, while repo_cycle and connected keep
  // "old". With no Configuration section only the General fields fill. A refused file keeps every
  // field, since parsing fails before any field is filled.
  const PartialCase cases[] = {
      {"no repo_cycle", replace(kFullConfig, "repo_cycle = 0\n", ""), "repo_cycle", false, false,
       true, true, true, false},
      {"no connected", replace(kFullConfig, "connected = 1\n", ""), "connected", false, false,
       false, false, true, false},
      {"no Configuration section", kFullConfig.substr(0, kFullConfig.find("[Configuration]")),
       "Configuration", false, true, true, true, true, false},
      {"section twice", kFullConfig + "[General]\nx = 1\n", "already exists", true, true, true,
       true, true, true},
      {"junk line", replace(kFullConfig, "agent_id = 0\n", "agent_id = 0\nnot a setting\n"), "line",
       true, true, true, true, true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    TempHome fresh;
    auto& ctx = fresh.agent();
    ctx.set_serverurl("old");
    ctx.set_patch_cycle("old");
    ctx.set_repo_cycle("old");
    ctx.set_allow_direct_download(true);
    ctx.set_connected("old");
    write_file(fresh.file("config.ini"), tc.text);
    // The reason travels with the answer; start-up ends the agent on it.
    const auto read = f::read_context_from_config(ctx);
    // A false result marks a refused file. Only then does it carry a reason to check.
    ASSERT_EQ(!read, tc.refused);
    if (!read) {
      EXPECT_TRUE(contains(read.reason(), tc.error_part)) << read.reason();
    }
    EXPECT_EQ(ctx.serverurl(), tc.serverurl_kept ? "old" : "https://127.0.0.1:8443/api");
    EXPECT_EQ(ctx.patch_cycle(), tc.patch_cycle_kept ? "old" : "120");
    EXPECT_EQ(ctx.repo_cycle(), tc.repo_cycle_kept ? "old" : "0");
    EXPECT_EQ(ctx.allow_direct_download(), true);
    EXPECT_EQ(ctx.connected(), tc.connected_kept ? "old" : "1");
    const std::string errors = fresh.log("error.log");
    EXPECT_TRUE(contains(errors, "Error while filling the context from config file as : "))
        << errors;
    EXPECT_TRUE(contains(errors, tc.error_part)) << errors;
    // In the no-connected case allow_direct_download comes before the missing key, and still no
    // value line is logged.
    EXPECT_FALSE(contains(fresh.log("main.log"), "allow_direct_download value from config"));
  }
}

// config.ini holds both credentials: a file that group or others may read or change is told
// once while its mode stays, in error.log and on standard error; a private one says nothing.
TEST_F(ConfigTest, FileOthersCanReadIsToldOncePerMode) {
  struct Case {
    int mode;
    bool told;
  };
  // 0600 and 0400 are private. 0640, 0604, 0620 and 0644 each give group or others a bit. The
  // second 0600 comes between 0620 and 0644, so 0644 is reported again after a private mode.
  const Case cases[] = {{0600, false}, {0400, false}, {0640, true}, {0604, true},
                        {0620, true},  {0600, false}, {0644, true}};
  size_t lines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    write_config(kFullConfig);
    ASSERT_EQ(::chmod(config_path().c_str(), c.mode), 0);
    ::testing::internal::CaptureStderr();
    // Two reads per mode show a mode is reported once, not once per read. lines counts the
    // error.log lines expected so far.
    for (int read = 0; read < 2; ++read) ASSERT_TRUE(f::read_context_from_config(home.agent()));
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.told) ++lines;
    const std::string errors = home.log("error.log");
    size_t found = 0;
    for (size_t at = errors.find("group or others may read"); at != std::string::npos;
         at = errors.find("group or others may read", at + 1))
      ++found;
    // The count covers all of error.log, so each reported mode must add exactly one line.
    EXPECT_EQ(found, lines) << errors;
    EXPECT_EQ(contains(err, "config.ini has mode"), c.told) << err;
  }
}

TEST_F(ConfigTest, AllowDirectDownloadOnlyExactTrue) {
  // Only the exact text "True" enables the setting; "true", "TRUE", "1", "False" and an empty
  // value all give false.
  const std::pair<const char*, bool> cases[] = {{"True", true}, {"true", false},  {"TRUE", false},
                                                {"1", false},   {"False", false}, {"", false}};
  for (const auto& [text, expected] : cases) {
    write_config(replace(kFullConfig, "allow_direct_download = True",
                         std::string("allow_direct_download = ") + text));
    // The field is first set to the opposite of the expected value, so each case proves the file
    // overwrote it.
    home.agent().set_allow_direct_download(!expected);
    f::setup_context_from_config(home.agent());
    EXPECT_EQ(home.agent().allow_direct_download(), expected) << text;
  }
  // The value line shows the parsed boolean, so the last case, an empty value, logs False.
  EXPECT_TRUE(contains(home.log("main.log"), "allow_direct_download value from config : False"));
}

// update_config_file rewrites the whole file in canonical form: the comment is dropped, ":"
// becomes " = ", and agent_id takes 57 under its existing lower-case key.
TEST_F(ConfigTest, AgentIdWrittenUnderLowerCaseKeyOnly) {
  write_config(
      "# "
      "installed\n[General]\nserver_url=https://h/"
      "api\nagent_id=0\n[Configuration]\nrefresh_cycle:15\n");
  home.agent().set_agentid("57");
  f::update_config_file(home.agent());
  EXPECT_EQ(
      read_file(config_path()),
      "[General]\nserver_url = https://h/api\nagent_id = 57\n\n[Configuration]\nrefresh_cycle = "
      "15\n\n");
  const std::string log = home.log("command.log");
  EXPECT_TRUE(contains(log, "Updating config file for agent id as : 57"));
  EXPECT_TRUE(contains(log, "Successfully updated agent id in config file"));
}

TEST_F(ConfigTest, AgentIdUpdateFailureLeavesFile) {
  // A repeated [General] makes the file unreadable, so the update logs an error and leaves the
  // bytes as they were.
  const std::string broken = "[General]\nagent_id = 0\n[General]\n";
  write_config(broken);
  home.agent().set_agentid("57");
  f::update_config_file(home.agent());
  EXPECT_EQ(read_file(config_path()), broken);
  EXPECT_TRUE(contains(home.log("error.log"), "Error while updating config file as : "));
  EXPECT_FALSE(contains(home.log("command.log"), "Successfully updated agent id"));
}

struct PropsCase {
  const char* label;
  std::string file;
  const char* section;
  const char* key;
  long long value;
  bool changed;
  const char* log_file;
  std::string log_part;
};

TEST_F(ConfigTest, UpdateGivenProps) {
  // 12.5 is no whole number, so the stored value cannot be compared with the new one, and the
  // update fails.
  const std::string bad_number = replace(kFullConfig, "patch_cycle = 120", "patch_cycle = 12.5");
  const PropsCase cases[] = {
      {"new value", kFullConfig, "Configuration", "refresh_cycle", 30, true, "command.log",
       "Successfully updated config block=Configuration, property=refresh_cycle,value=30"},
      {"upper-case key", kFullConfig, "Configuration", "CONNECTED", 2, true, "command.log",
       "Successfully updated config block=Configuration, property=CONNECTED,value=2"},
      {"same value", kFullConfig, "Configuration", "refresh_cycle", 15, false, "command.log",
       "update won't performed, Both the values are same of block =Configuration, property "
       "=refresh_cycle, value =15, toupdate value = 15"},
      {"stored value not a number", bad_number, "Configuration", "patch_cycle", 5, false,
       "error.log", "Error while updating config file as "},
      {"missing key", kFullConfig, "Configuration", "no_such_cycle", 5, false, "error.log",
       "Error while updating config file as No option 'no_such_cycle'"},
      {"missing section", kFullConfig, "Nowhere", "refresh_cycle", 5, false, "error.log",
       "Error while updating config file as No section: 'Nowhere'"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    TempHome fresh;
    write_file(fresh.file("config.ini"), tc.file, 0640);
    // The result is true only when the file was written. An equal value, a bad stored number, or a
    // missing key or section all give false.
    EXPECT_EQ(f::update_configfile_given_props(fresh.agent(), tc.section, tc.key, tc.value),
              tc.changed);
    const std::string after = read_file(fresh.file("config.ini"));
    if (tc.changed) {
      // fold_key lower-cases the key, so "CONNECTED" is written as "connected = 2". An equal line
      // count shows the value was replaced in place, not added.
      EXPECT_TRUE(contains(after, std::string(agent::foundation::config_ini::fold_key(tc.key)) +
                                      " = " + std::to_string(tc.value) + "\n"))
          << after;
      EXPECT_EQ(std::count(after.begin(), after.end(), '\n'),
                std::count(tc.file.begin(), tc.file.end(), '\n'));
    } else {
      EXPECT_EQ(after, tc.file);
    }
    EXPECT_TRUE(contains(fresh.log(tc.log_file), tc.log_part)) << fresh.log(tc.log_file);
  }
}

TEST_F(ConfigTest, UpdateForAllTypeNeedsExistingKey) {
  write_config(kFullConfig);
  EXPECT_TRUE(
      f::update_config_for_all_type(home.agent(), "Configuration", "allow_direct_download", false));
  // A boolean is written as "False", the same text form the reader accepts.
  EXPECT_TRUE(contains(read_file(config_path()), "allow_direct_download = False\n"));
  EXPECT_TRUE(contains(home.log("command.log"),
                       "configuration updated for property : allow_direct_download"));

  const std::string before = read_file(config_path());
  // A key absent from the file is refused and the file is left byte for byte.
  EXPECT_FALSE(f::update_config_for_all_type(home.agent(), "Configuration", "not_there", "x"));
  EXPECT_EQ(read_file(config_path()), before);
  EXPECT_TRUE(contains(home.log("error.log"), "Error while updating config file as "));
}

// Several edits land in one write; any edit that cannot apply, or a write that fails, leaves
// the file as it was, the edits before it included.
TEST_F(ConfigTest, EditsApplyTogetherOrNotAtAll) {
  using Rule = f::ConfigEdit::Rule;
  struct Case {
    const char* label;
    std::string file;
    std::vector<f::ConfigEdit> edits;
    bool applied;
    std::vector<bool> changed;
  };
  const std::string no_number = replace(kFullConfig, "patch_cycle = 120", "patch_cycle = soon");
  // Rules from the rows: whole_number needs both the stored and the new value to be whole numbers,
  // existing needs the key already in the file, and any may add a key such as probe_address.
  // discovery_cycle is already 60, so its outcome is unchanged. When a later edit fails,
  // refresh_cycle stays 15 in the file too.
  const Case cases[] = {
      {"three rules in one pass",
       kFullConfig,
       {{"Configuration", "refresh_cycle", "30", Rule::whole_number},
        {"Configuration", "discovery_cycle", "60", Rule::whole_number},
        {"Configuration", "allow_direct_download", "False", Rule::existing},
        {"General", "probe_address", "127.0.0.1", Rule::any}},
       true,
       {true, false, true, true}},
      {"a later stored value that is no whole number",
       no_number,
       {{"Configuration", "refresh_cycle", "30", Rule::whole_number},
        {"Configuration", "patch_cycle", "5", Rule::whole_number}},
       false,
       {}},
      {"a later key missing from the file",
       kFullConfig,
       {{"Configuration", "refresh_cycle", "30", Rule::whole_number},
        {"Configuration", "not_there", "x", Rule::existing}},
       false,
       {}},
      {"a new value that is no whole number",
       kFullConfig,
       {{"Configuration", "refresh_cycle", "30", Rule::whole_number},
        {"Configuration", "connected", "two", Rule::whole_number}},
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempHome fresh;
    write_file(fresh.file("config.ini"), c.file, 0600);
    // The result holds one outcome per edit, in the order given, each with changed and the
    // previous value. Otherwise it holds a reason.
    const auto outcomes = f::edit_config(fresh.agent(), c.edits);
    const std::string after = read_file(fresh.file("config.ini"));
    ASSERT_EQ(outcomes.ok(), c.applied) << outcomes.reason();
    if (!c.applied) {
      EXPECT_EQ(after, c.file);
      continue;
    }
    ASSERT_EQ(outcomes->size(), c.changed.size());
    for (std::size_t i = 0; i < c.changed.size(); ++i) {
      EXPECT_EQ((*outcomes)[i].changed, c.changed[i]) << c.edits[i].key;
      if (c.changed[i]) {
        EXPECT_TRUE(contains(after, std::string(c.edits[i].key) + " = " + c.edits[i].value + "\n"))
            << after;
      }
    }
    // previous is the value before the edit: refresh_cycle was 15 in every applied case.
    EXPECT_EQ((*outcomes)[0].previous, "15");
  }
}

// Nothing to change: the file is not replaced.
TEST_F(ConfigTest, EditsThatChangeNothingLeaveTheFileAlone) {
  write_config(kFullConfig);
  struct stat before {};
  ASSERT_EQ(::stat(config_path().c_str(), &before), 0);
  const f::ConfigEdit same[] = {{"Configuration", "refresh_cycle", "15",
                                 f::ConfigEdit::Rule::whole_number}};
  const auto outcomes = f::edit_config(home.agent(), same);
  ASSERT_TRUE(outcomes.ok()) << outcomes.reason();
  EXPECT_FALSE(outcomes->front().changed);
  struct stat after {};
  ASSERT_EQ(::stat(config_path().c_str(), &after), 0);
  // An unchanged inode shows the file was not swapped for a newly written one.
  EXPECT_EQ(after.st_ino, before.st_ino);
}

// The keys read one at a time take their row: an optional key's empty value is unset, a
// required key's empty value is kept, and any other key is a fault of the caller.
TEST_F(ConfigTest, OneKeyReadThroughItsRow) {
  // probe_address is given an empty value and agent_version is emptied, to test how each row
  // treats an empty value.
  write_config(replace(replace(kFullConfig, "agent_id = 0\n", "agent_id = 0\nprobe_address =\n"),
                       "agent_version = 3.1.0", "agent_version ="));
  EXPECT_EQ(f::read_config_key(home.path(), f::config_key(f::kGeneral, "probe_address")),
            std::nullopt);
  EXPECT_EQ(f::read_config_key(home.path(), f::config_key(f::kGeneral, "agent_version")), "");
  EXPECT_EQ(f::read_config_key(home.path(), f::config_key(f::kGeneral, "SERVER_URL")),
            "https://127.0.0.1:8443/api");
  EXPECT_EQ(f::read_config_key(home.path() + "/nowhere", f::config_key(f::kGeneral, "agent_id")),
            std::nullopt);
  // config_key throws logic_error for a key that is not in the table, instead of returning
  // nothing.
  EXPECT_THROW(f::config_key(f::kGeneral, "no_such_key"), std::logic_error);
}

TEST(WholeNumber, Parsing) {
  // Only a bare optional minus sign and digits are accepted: blanks, "+", fractions and suffixes
  // are refused. A 20-digit number is over the long long maximum of about 9.2e18, so it gives
  // nullopt instead of wrapping.
  const std::pair<const char*, std::optional<long long>> cases[] = {
      {"15", 15},
      {" 15 ", std::nullopt},
      {"+7", std::nullopt},
      {"-3", -3},
      {"0", 0},
      {"", std::nullopt},
      {"12.5", std::nullopt},
      {"15m", std::nullopt},
      {"+-1", std::nullopt},
      {"abc", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(f::parse_whole_number(text), expected) << text;
}

}  // namespace

namespace {

// A wrapped credential or a credential line without "=" used to be copied into error.log.
// The error names the file and the line number only; no log holds the secret.
TEST_F(ConfigTest, MalformedCredentialLinesNeverReachALog) {
  // The token's prefix must not appear in any log, either as written or lower-cased.
  const std::string secret = "ZmQwIA18p8EuBcEua5EpeEGzl9basgI";
  const struct {
    const char* label;
    std::string text;
    const char* line;
  } cases[] = {
      {"wrapped authorization without =",
       replace(kFullConfig, "authorization = Basic c2VjcmV0LWF1dGg=\n",
               "authorization = Basic\n    " + secret + "\n"),
       "[line 5]"},
      {"wrapped authorization twice",
       replace(kFullConfig, "authorization = Basic c2VjcmV0LWF1dGg=\n",
               "authorization = Basic\n  " + secret + "==\n  " + secret + "==\n"),
       "[line 6]"},
      {"credential line without =",
       replace(kFullConfig, "secure_auth = Basic c2VjdXJlLXNlY3JldA==\n", "Basic " + secret + "\n"),
       "[line 6]"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    TempHome fresh;
    write_file(fresh.file("config.ini"), tc.text, 0600);
    f::setup_context_from_config(fresh.agent());
    const std::string errors = fresh.log("error.log");
    // The error gives the full file path, then the line in brackets, and nothing of the line's
    // text.
    EXPECT_TRUE(contains(errors, fresh.file("config.ini") + " " + tc.line)) << errors;
    const std::string logs = fresh.all_logs();
    EXPECT_FALSE(contains(logs, secret.substr(0, 10))) << logs;
    std::string folded = secret.substr(0, 10);
    std::transform(folded.begin(), folded.end(), folded.begin(), ::tolower);
    EXPECT_FALSE(contains(logs, folded)) << logs;
  }
}

// An editor's byte-order mark no longer makes the file unreadable.
TEST_F(ConfigTest, ByteOrderMarkAtTheStartIsAccepted) {
  // With the mark before the full file, every key still fills and no fill error is logged.
  write_config("\xEF\xBB\xBF" + kFullConfig);
  f::setup_context_from_config(home.agent());
  EXPECT_EQ(home.agent().serverurl(), "https://127.0.0.1:8443/api");
  EXPECT_EQ(home.agent().connected(), "1");
  EXPECT_FALSE(contains(home.log("error.log"), "Error while filling"));
}

}  // namespace
