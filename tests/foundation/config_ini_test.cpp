/*
 * Tests the INI reader and writer. parse turns text into sections and keys, to_text writes them
 * back in one fixed layout, and read and write move that text to and from disk. Keys fold to lower
 * case, while section names stay case-sensitive. Every parse error names the file and the line but
 * never quotes the line. A UTF-8 byte-order mark is skipped only at the very start. The write
 * tests check the resulting file mode, and that a failed write leaves the old file intact with no
 * temporary file beside it.
 */
#include "foundation/config_ini.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/test_env.hpp"

namespace ini = agent::foundation::config_ini;
using agent::testing::read_file;
using agent::testing::TempDir;
using agent::testing::write_file;

namespace {

// One layout case: a label, the input text, and the exact text to_text must give after parsing it.
struct RewriteCase {
  const char* label;
  const char* input;
  const char* rewritten;
};

// What a file comes back as after a read and a rewrite with no change.
TEST(IniRewrite, NormalisesLayout) {
  // The canonical form, as the rows show: comments are dropped and each line becomes "key =
  // value". Either "=" or ":" is accepted as the delimiter, and the first one splits the line.
  // Values are trimmed but keep their inner blanks and quotes. CRLF becomes LF, and a blank line
  // follows every section, even an empty one. An empty file stays empty.
  const RewriteCase cases[] = {
      {"already canonical",
       "[General]\nserver_url = https://h/api\n\n[Configuration]\nrefresh_cycle = 15\n\n",
       "[General]\nserver_url = https://h/api\n\n[Configuration]\nrefresh_cycle = 15\n\n"},
      {"no blanks, comments dropped",
       "# installed by hand\n[General]\n; note\nagent_id=0\nserver_url:https://h/api\n",
       "[General]\nagent_id = 0\nserver_url = https://h/api\n\n"},
      {"keys folded, case of sections kept", "[General]\nSERVER_URL = x\nAgent_Id = 1\n",
       "[General]\nserver_url = x\nagent_id = 1\n\n"},
      {"value keeps inner blanks, quotes and later delimiters",
       "[G]\nauthorization =   Basic \"a=b:c\"  \n", "[G]\nauthorization = Basic \"a=b:c\"\n\n"},
      {"empty value", "[Configuration]\nrefresh_cycle =\n",
       "[Configuration]\nrefresh_cycle = \n\n"},
      {"first delimiter splits", "[G]\nk:v=w\n", "[G]\nk = v=w\n\n"},
      {"CRLF line ends and indented lines", "[G]\r\n  k = v\r\n\r\n", "[G]\nk = v\n\n"},
      {"empty section kept", "[A]\n[B]\nx = 1\n", "[A]\n\n[B]\nx = 1\n\n"},
      {"empty file", "", ""},
  };
  // The second check shows the canonical form is stable: parsing the rewritten text gives exactly
  // the same text back.
  for (const auto& tc : cases) {
    EXPECT_EQ(ini::IniFile::parse(tc.input).to_text(), tc.rewritten) << tc.label;
    // A rewritten file reads back to the same text.
    EXPECT_EQ(ini::IniFile::parse(tc.rewritten).to_text(), tc.rewritten) << tc.label;
  }
}

struct BadCase {
  const char* label;
  const char* input;
  const char* message_part;
};

TEST(IniParse, UnreadableFiles) {
  const BadCase cases[] = {
      {"section twice", "[General]\na = 1\n[General]\nb = 2\n",
       "config.ini [line 3]: section already exists"},
      {"key twice", "[General]\na = 1\nb = 2\na = 3\n",
       "config.ini [line 4]: key already exists in its section"},
      {"key twice in different case", "[General]\nagent_id = 1\nAGENT_ID = 2\n",
       "config.ini [line 3]: key already exists"},
      {"junk line", "[General]\njust words\n", "config.ini [line 2]"},
      {"setting before a section", "a = 1\n[General]\n", "[line 1]: setting before any section"},
      {"empty key", "[General]\n = 1\n", "[line 2]"},
      {"unclosed section", "[General\n", "[line 1]"},
      {"byte-order mark not at the start", "[General]\n\xEF\xBB\xBF" "a = 1\n[General]\n",
       "[line 3]"},
  };
  for (const auto& tc : cases) {
    try {
      // The second argument is the file name that error messages use. Every rule violation
      // surfaces as IniError.
      ini::IniFile::parse(tc.input, "config.ini");
      ADD_FAILURE() << tc.label << ": parsed";
    } catch (const ini::IniError& e) {
      EXPECT_NE(std::string(e.what()).find(tc.message_part), std::string::npos)
          << tc.label << ": " << e.what();
    }
  }
}

// A malformed line may be a piece of a credential: the error names the file and the line,
// never the text, whichever rule the line breaks.
TEST(IniParse, ErrorsNeverQuoteTheLine) {
  const std::string secret = "U2TdwzA7UZTylOPyEqPbn2I7p5Zu";
  // Each text puts the token on a line that breaks a different rule: a missing "=", a repeated
  // key, a setting before any section, an unclosed section header, and a repeated section.
  const std::string cases[] = {
      "[General]\nauthorization = Basic\n  " + secret + "\n",      // wrapped value, no "="
      "[General]\n" + secret + "\n",                               // credential without "="
      "[General]\nauthorization = x\n  " + secret + "==\n  " + secret + "==\n",  // key twice
      secret + "=\n[General]\n",                                   // before any section
      "[General]\n[" + secret + "\n",                              // broken section line
      "[" + secret + "]\n[" + secret + "]\n",                      // section twice
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    try {
      ini::IniFile::parse(text, "/home/config.ini");
      ADD_FAILURE() << "parsed";
    } catch (const ini::IniError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("/home/config.ini [line "), std::string::npos) << message;
      // The message is searched for the token's first 12 characters both as written and after key
      // folding, since a lower-cased copy would leak the token just as well.
      EXPECT_EQ(message.find(secret.substr(0, 12)), std::string::npos) << message;
      EXPECT_EQ(ini::fold_key(message).find(ini::fold_key(secret.substr(0, 12))),
                std::string::npos)
          << message;
    }
  }
}

// Editors save a UTF-8 byte-order mark; the file reads as without it and is written without.
TEST(IniParse, ByteOrderMarkAtTheStartIsAccepted) {
  // Each case places the mark before a different kind of first line: a section, a comment, and a
  // blank line.
  const struct {
    const char* label;
    std::string input;
  } cases[] = {
      {"before a section", "\xEF\xBB\xBF[General]\nagent_id = 5\n"},
      {"before a comment", "\xEF\xBB\xBF# installed\n[General]\nagent_id = 5\n"},
      {"before a blank line", "\xEF\xBB\xBF\n[General]\nagent_id = 5\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    const auto file = ini::IniFile::parse(tc.input);
    EXPECT_EQ(file.get("General", "agent_id"), "5");
    // The mark is not written back, and the comment line is dropped as usual.
    EXPECT_EQ(file.to_text(), "[General]\nagent_id = 5\n\n");
  }
}

TEST(IniAccess, CaseFoldedKeysAndAppending) {
  auto file =
      ini::IniFile::parse("[General]\nagent_id = 0\nserver_url = u\n[Configuration]\nx = 1\n");
  EXPECT_EQ(file.get("General", "AGENT_ID"), "0");
  EXPECT_EQ(file.get("general", "agent_id"), std::nullopt) << "section names are case-sensitive";
  EXPECT_EQ(file.get("General", "missing"), std::nullopt);

  file.set("General", "AGENT_ID", "57");  // replaces, does not add an upper-case twin
  file.set("General", "New_Key", "v");    // appended at the end of its own section
  EXPECT_EQ(file.to_text(),
            "[General]\nagent_id = 57\nserver_url = u\nnew_key = v\n\n[Configuration]\nx = 1\n\n");

  // set does not create a missing section; it throws instead.
  EXPECT_THROW(file.set("Nowhere", "k", "v"), ini::IniError);
  try {
    (void)file.at("Configuration", "repo_cycle");
    ADD_FAILURE();
  } catch (const ini::IniError& e) {
    EXPECT_NE(std::string(e.what()).find("repo_cycle"), std::string::npos) << e.what();
  }
}

// --check-config names each key's line from the reader's own count: comments, blank lines and
// a byte-order mark must not shift it.
TEST(IniAccess, LineNumbersOfSectionsAndKeys) {
  auto file = ini::IniFile::parse(
      "\xEF\xBB\xBF# comment\n[General]\n\n  Agent_ID: 0\n; note\n[Configuration]\nx = 1\n");
  ASSERT_EQ(file.sections().size(), 2u);
  EXPECT_EQ(file.sections()[0].line, 2u);
  EXPECT_EQ(file.sections()[1].line, 6u);
  EXPECT_EQ(file.line_of("General", "agent_id"), 4u);
  EXPECT_EQ(file.line_of("Configuration", "X"), 7u);
  EXPECT_EQ(file.line_of("Configuration", "agent_id"), std::nullopt);
  EXPECT_EQ(file.line_of("Nowhere", "x"), std::nullopt);
  // A key set after reading stands on no line of the text read; a replaced one keeps its line.
  file.set("General", "agent_id", "57");
  file.set("General", "new_key", "v");
  EXPECT_EQ(file.line_of("General", "agent_id"), 4u);
  EXPECT_EQ(file.line_of("General", "new_key"), std::nullopt);
}

TEST(IniWrite, ReplacesWholeFileAndKeepsMode) {
  TempDir dir;
  const std::string path = dir / "config.ini";
  // The file starts at mode 0640, and the write below must keep it.
  write_file(path, "[General]\nagent_id=0\n", 0640);
  auto file = ini::IniFile::read(path);
  file.set("General", "agent_id", "57");
  file.write(path);
  EXPECT_EQ(read_file(path), "[General]\nagent_id = 57\n\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640);
  // No temporary file is left behind.
  int entries = 0;
  // Exactly one entry in the folder means no temporary file was left beside config.ini.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

// A file that did not exist before is created with mode 0600.
TEST(IniWrite, NewFileIsPrivate) {
  TempDir dir;
  ini::IniFile::parse("[G]\nk = v\n").write(dir / "new.ini");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "new.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600);
}

// A write that fails half-way (the file-size limit stops it even for root) leaves the old
// file byte for byte and no temporary file.
TEST(IniWrite, FailedWriteLeavesOldFileWhole) {
  TempDir dir;
  const std::string path = dir / "config.ini";
  const std::string original = "[General]\nagent_id=0\n";
  write_file(path, original, 0600);
  auto file = ini::IniFile::read(path);
  file.set("General", "server_url", std::string(4096, 'x'));

  // The current file-size limit is saved so it can be restored. SIGXFSZ is ignored so that going
  // over the limit fails the write call instead of killing the test process.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 64;
  // A 64-byte limit lets the old 21-byte content fit, but not a rewrite that carries the 4096-byte
  // value.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool threw = false;
  try {
    file.write(path);
  } catch (const ini::IniError&) {
    threw = true;
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  // Limits and handler were restored before these checks, so a failing expectation cannot leave
  // the process limited.
  EXPECT_TRUE(threw);
  EXPECT_EQ(read_file(path), original);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

// root ignores folder permissions, so as root the write runs in a child that has given up
// its privileges.
TEST(IniWrite, UnwritableFolderLeavesOldFileWhole) {
  TempDir dir;
  const std::string path = dir / "config.ini";
  const std::string original = "[General]\nagent_id=0\n";
  write_file(path, original, 0644);
  ::chmod(dir.path().c_str(), 0555);
  // The folder has been made 0555, so nothing new can be created in it. The lambda returns true
  // only when write throws IniError.
  auto attempt = [&]() -> bool {
    auto file = ini::IniFile::read(path);
    file.set("General", "agent_id", "57");
    try {
      file.write(path);
    } catch (const ini::IniError&) {
      return true;
    }
    return false;
  };
  bool threw = false;
  if (::geteuid() == 0) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Child exit codes: 2 means giving up privileges failed, 0 means the write threw, and 1
      // means it did not.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      ::_exit(attempt() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2) << "could not drop privileges";
    threw = WEXITSTATUS(status) == 0;
  } else {
    threw = attempt();
  }
  ::chmod(dir.path().c_str(), 0755);
  // The folder was made writable again just before this line, so TempDir can remove it even if
  // these checks fail.
  EXPECT_TRUE(threw);
  EXPECT_EQ(read_file(path), original);
}

TEST(IniRead, MissingFileAndReadValue) {
  TempDir dir;
  // read throws for a missing file. read_value instead answers nullopt for a missing file and for
  // a file that fails to parse, and finds a key whatever its case.
  EXPECT_THROW(ini::IniFile::read(dir / "absent.ini"), ini::IniError);
  EXPECT_EQ(ini::read_value(dir / "absent.ini", "General", "probe_address"), std::nullopt);
  write_file(dir / "c.ini", "[General]\nProbe_Address = 127.0.0.1\n");
  EXPECT_EQ(ini::read_value(dir / "c.ini", "General", "probe_address"), "127.0.0.1");
  write_file(dir / "bad.ini", "[General]\n[General]\n");
  EXPECT_EQ(ini::read_value(dir / "bad.ini", "General", "probe_address"), std::nullopt);
}

}  // namespace
