// The CMDB pass: executor checksum rules, the Go runtime swap, the patterns and the record,
// and the upload of stored records.
#include <filesystem>

#include "cmdb/cmdb_fixture.hpp"

namespace agent::testing {
namespace {

namespace fs = std::filesystem;
namespace db = foundation::db_service;

class CmdbTest : public DiscoveryFixture {};

// Each case sets up the store, the version-details answer and the served executor, then runs one
// whole pass. It checks how many downloads happened, whether the executor ran, what file is left
// in place and how many uploads went out.
TEST_F(CmdbTest, ExecutorRunsOnlyWhenItsDigestMatchesTheServersChecksum) {
  // none leaves the store without a pattern-executor, same stores the genuine executor, and other
  // stores a different script whose digest cannot match.
  enum class Stored { none, same, other };
  struct Case {
    const char* name;
    Stored stored;
    bool details;          // version details answered
    bool checksum_upper;   // the server writes the checksum in upper case
    bool served_matches;   // the served executor is the one the checksum names
    // How many times the executor download route is expected to be requested: 0 when the stored
    // file already matches, otherwise 1.
    std::size_t downloads;
    // Whether the executor is expected to run. That also decides the pass result, whether runs()
    // is empty and whether a second upload goes out.
    bool runs;
  };
  const Case cases[] = {
      {"stored file matches: no download", Stored::same, true, false, true, 0, true},
      {"upper-case checksum, stored file matches", Stored::same, true, true, true, 0, true},
      {"stored differs, download matches", Stored::other, true, false, true, 1, true},
      {"no stored file, upper-case checksum", Stored::none, true, true, true, 1, true},
      {"download differs", Stored::other, true, false, false, 1, false},
      // Without details the executor is fetched fresh each pass and run unchecked over TLS.
      {"no version details, stored file", Stored::same, false, false, true, 1, true},
      {"no version details, no stored file", Stored::none, false, false, true, 1, true},
  };
  // The fixture is shared by all cases, so the store, the recorded runs and the server's request
  // log are cleared first. Without this, counts would add up across cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store());
    fs::remove(outputs.path() + "runs");
    server.clear_requests();
    serve_patterns();
    // A record stored with timestamp 1000 before the pass. It makes the expected upload count 1
    // when nothing runs and 2 when the new record follows it.
    db::add_cmdb_data(json{{"earlier", true}}, 1000);

    // The checksum is always taken from the genuine executor. The tampered served copy below
    // therefore never matches it.
    std::string checksum = sha256_hex(executor);
    // Upper-casing the hex digest shows the comparison ignores case: an "ab12..." digest still
    // matches "AB12...".
    if (c.checksum_upper)
      for (char& ch : checksum) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // A 404 on version-details is how these tests give the pass no details at all.
    if (c.details)
      serve_version_details("1.21.5", checksum);
    else
      server.on("GET", "/api/discovery/go-executor/version-details/unix/bit_64",
                Reply::json(404, {{"error", "none"}}));
    // Appending a line changes the served bytes, so their SHA-256 differs from the checksum
    // computed above.
    const std::string served = c.served_matches ? executor : executor + "# tampered\n";
    serve_executor(served);
    // The pre-placed file gets mode 0755, the same mode the pass leaves on its executor.
    if (c.stored != Stored::none) {
      fs::create_directories(store());
      write_file(store() + "/pattern-executor", c.stored == Stored::same ? executor : "#!/bin/sh\necho old\n",
                 0755);
    }

    // The result is true only when the executor ran and a record was stored, so it is compared
    // with runs.
    const bool stored_record = cmdb::cmdb_discovery(ctx());

    EXPECT_EQ(stored_record, c.runs);
    EXPECT_EQ(executor_downloads(), c.downloads);
    EXPECT_EQ(runs().empty(), !c.runs);
    // No hidden entries may remain in the store, whether the download was accepted, refused or
    // skipped.
    EXPECT_TRUE(hidden_entries().empty());
    const std::string in_place = read_file(store() + "/pattern-executor");
    if (c.runs) {
      EXPECT_EQ(in_place, executor);
    }
    // The "was not checksummed" line appears exactly in the two cases without details, and in no
    // other case.
    EXPECT_EQ(has(home.log("cmdb.log"), "was not checksummed"), !c.details);
    // A refused download must not replace the stored file.
    if (!c.served_matches) {
      EXPECT_NE(in_place, served);
    }
    // The earlier record goes out whatever the pass did, and the new one after it.
    EXPECT_EQ(uploads(), c.runs ? 2u : 1u);
    // Every uploaded record is removed from the database, so it is empty after both the earlier
    // and the new record went out.
    EXPECT_EQ(db::get_cmdb_data()->size(), 0u);
  }
}

// Covers the two ways the no-checksum fallback is refused. In the first, details arrive but carry
// no checksum. In the second, there are no details and the server URL is plain http. In both,
// nothing is fetched into place or run.
TEST_F(CmdbTest, UncheckedExecutorOnlyWithoutDetailsAndOverTls) {
  serve_patterns();
  serve_executor(executor);
  struct Case {
    const char* name;
    bool details_without_checksum;  // else no details at all, over plain http
    const char* line;
  };
  // Each case is copied by value from a braced list of two Case objects.
  for (const Case c : {Case{"details without a checksum match no file", true,
                            "differs from the server's checksum"},
                       Case{"no details over plain http", false, "no TLS to it"}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store());
    fs::remove(outputs.path() + "runs");
    server.clear_requests();
    // A 200 answer with only go-runtime-version: there are details, but no checksum any file could
    // match.
    if (c.details_without_checksum)
      server.on("GET", "/api/discovery/go-executor/version-details/unix/bit_64",
                Reply::json(200, {{"go-runtime-version", "1.21.5"}}));
    else
      ctx().set_serverurl("http://127.0.0.1:9/api");
    // execute_cmdb fills this check: checked true with no path means the check ran and accepted
    // nothing.
    cmdb::ExecutorCheck check;
    EXPECT_FALSE(cmdb::execute_cmdb(ctx(), foundation::loggers::cmdb(), &check));
    EXPECT_TRUE(check.checked);
    EXPECT_FALSE(check.path);
    EXPECT_TRUE(runs().empty());
    // Nothing is written into the store when the executor is refused.
    EXPECT_FALSE(fs::exists(store() + "/pattern-executor"));
    EXPECT_TRUE(has(home.log("cmdb.log"), c.line));
  }
}

TEST_F(CmdbTest, PassRunsTheExecutorWithExactArgumentsAndGoEnvironment) {
  serve_version_details("1.21.5", sha256_hex(executor));
  serve_executor(executor);
  serve_patterns();
  // The clock reads 1,800,000,000,400 ms. The record's discoveryTimestamp below is
  // 1,800,000,000,000, so the 400 ms part is dropped: the time is cut to whole seconds and given
  // in milliseconds.
  time.set_wall_clock(foundation::SystemClock::time_point(std::chrono::milliseconds(1'800'000'000'400)));

  ASSERT_TRUE(cmdb::cmdb_discovery(ctx()));

  const std::string s = store();
  // One classification run, then one workflow run. Each gets its pattern file first and the shared
  // context.json second.
  EXPECT_EQ(runs(), (std::vector<std::vector<std::string>>{{s + "/cf_1.json", s + "/context.json"},
                                                           {s + "/wf_1.json", s + "/context.json"}}));
  // The four environment lines captured by the run, in this order.
  const auto env = read_lines(outputs.path() + "env");
  ASSERT_EQ(env.size(), 4u);
  EXPECT_EQ(env[0], "GOPATH=" + s + "/go");
  EXPECT_EQ(env[1], "GOCACHE=" + s + "/go");
  EXPECT_EQ(env[2], "zntv_go_path=" + s + "/go/bin/go");
  // The store's go/bin is added after the inherited PATH, not before it.
  EXPECT_EQ(env[3], "PATH=" + std::string(std::getenv("PATH")) + ":" + s + "/go/bin");

  // The text after the second marker is the workflows request.
  auto workflow = server.requests("POST", "/api/discovery/eligible/workflow");
  ASSERT_EQ(workflow.size(), 1u);
  // Compared as raw text, so the body is sent exactly as the classification output gave it,
  // spacing included.
  EXPECT_EQ(workflow[0].body, "{\"os\": \"linux\"}");
  EXPECT_EQ(server.requests("POST", "/api/discovery/eligible/classification")[0].json_body(),
            json({{"protocol", "ssh"}}));

  auto sent = server.requests("POST", "/api/agent/discovery/data");
  ASSERT_EQ(sent.size(), 1u);
  json record = sent[0].json_body();
  EXPECT_EQ(record["ci"], "host-1");
  EXPECT_EQ(record["agentData"]["agentId"], 57);
  EXPECT_EQ(record["agentData"]["discoveryTimestamp"], 1'800'000'000'000LL);
  // The first key of agentData must be ipAddress, so the record keeps its key order rather than
  // sorting keys.
  EXPECT_EQ(record["agentData"].items().begin().key(), "ipAddress");

  // Store and files are private: the context can hold credentials of discovered machines.
  EXPECT_EQ(mode_of(s), 0700);
  // context.json is 0600 and the store is 0700, while the executor keeps 0755 so it can still be
  // run.
  EXPECT_EQ(mode_of(s + "/context.json"), 0600);
  EXPECT_EQ(mode_of(s + "/cf_1.json"), 0600);
  EXPECT_EQ(mode_of(s + "/pattern-executor"), 0755);
  // The classification item from the server is written to cf_1.json verbatim.
  EXPECT_EQ(read_file(s + "/cf_1.json"), "{\"id\": \"c1\"}");
  // The password in the served context must not reach any log.
  EXPECT_FALSE(has(home.all_logs(), "hunter2"));
}

// Three classifications are served. The first has no output and is skipped, the second gives a
// usable answer, and the third is never run. Later passes give the workflow output a missing
// marker, a non-object or bad JSON, and each such pass fails.
TEST_F(CmdbTest, ClassificationsWithoutOutputAreSkippedAndBadResultsEndThePass) {
  serve_version_details("1.21.5", sha256_hex(executor));
  serve_executor(executor);
  serve_patterns();
  server.on("POST", "/api/discovery/eligible/classification",
            Reply::json(200, json::array({{{"id", "c1"}}, {{"id", "c2"}}, {{"id", "c3"}}})));
  // Without cf_1.json in outputs, the first classification run gives no output.
  fs::remove(outputs.path() + "cf_1.json");
  output_for("cf_2.json", "Response => {\"os\": \"linux\"}");
  output_for("cf_3.json", "Response => {\"os\": \"other\"}");
  ASSERT_TRUE(cmdb::cmdb_discovery(ctx()));
  // The second classification gave the record: the third never ran.
  auto ran = runs();
  // Three runs: cf_1 with no output, cf_2 with the answer, and then wf_1.
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(fs::path(ran[1][0]).filename(), "cf_2.json");
  EXPECT_EQ(fs::path(ran[2][0]).filename(), "wf_1.json");

  struct Bad {
    const char* name;
    std::string output;
  };
  // Each of these outputs ends the pass with false and logs the error line.
  const Bad bad[] = {{"no marker", "{\"ci\": 1}"}, {"not an object", "Response => [1, 2]"},
                     {"not JSON", "Response => {oops"}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    output_for("wf_1.json", b.output);
    EXPECT_FALSE(cmdb::cmdb_discovery(ctx()));
    EXPECT_TRUE(has(home.log("cmdb.log"), "Error while executing cmdb task as"));
  }
}

// The installed runtime reports 1.20.1 while the server names 1.21.5, so the archive is fetched. A
// real archive replaces the whole go tree. A broken one leaves the old tree as it was.
TEST_F(CmdbTest, ChangedRuntimeIsUnpackedFreshAndSwappedIn) {
  // A real runtime archive made with real tar: go/bin/go answering the new version.
  TempDir build;
  write_file(build / "go/bin/go", "#!/bin/sh\necho 'go version go1.21.5 linux/amd64'\n", 0755);
  write_file(build / "go/VERSION", "go1.21.5\n");
  // Builds the archive with the system tar, so this test needs tar on PATH.
  ASSERT_EQ(std::system(("tar -czf " + build.path() + "go.tar.gz -C " + build.path() + " go").c_str()), 0);
  const std::string good = read_file(build / "go.tar.gz");

  struct Case {
    const char* name;
    std::string archive;
    bool swapped;
  };
  const Case cases[] = {{"real archive", good, true}, {"broken archive", "not a gzip file", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store());
    server.clear_requests();
    // 1.20.1 differs from the 1.21.5 in the details, which makes the pass fetch a runtime.
    go_version("1.20.1");
    serve_version_details("1.21.5", sha256_hex(executor));
    serve_executor(executor);
    serve_patterns();
    // The served file name has a directory part. Only its last component is used for the copy in
    // the store.
    server.on("GET", "/api/discovery/download/go-runtime/unix/bit_64",
              Reply::file(c.archive, "downloads/go1.21.5.linux-amd64.tar.gz"));
    // The old tree, with a file the new version does not have.
    write_file(store() + "/go/bin/go", "#!/bin/sh\necho 'go version go1.20.1 linux/amd64'\n", 0755);
    // The old-only file shows whether the old tree was replaced as a whole or merged with the new
    // one.
    write_file(store() + "/go/old-only.txt", "old");

    EXPECT_TRUE(cmdb::cmdb_discovery(ctx()));

    // The archive is kept under its last name component, inside the store.
    EXPECT_EQ(read_file(store() + "/go1.21.5.linux-amd64.tar.gz"), c.archive);
    // After a swap, the old-only file is gone and VERSION from the archive is present. After a
    // failed unpack, it is the other way round.
    EXPECT_EQ(fs::exists(store() + "/go/old-only.txt"), !c.swapped);
    EXPECT_EQ(fs::exists(store() + "/go/VERSION"), c.swapped);
    // go/bin/go exists in both cases, so the store always keeps a runtime.
    EXPECT_TRUE(fs::exists(store() + "/go/bin/go"));
    EXPECT_TRUE(hidden_entries().empty());
    EXPECT_TRUE(has(home.log("cmdb.log"), "Extracting file '" + store() + "/go1.21.5.linux-amd64.tar.gz' to dir " + store()));
  }
}

// When the installed version equals the one in the details, no runtime is downloaded.
TEST_F(CmdbTest, SameGoVersionNeedsNoRuntime) {
  go_version("1.21.5");
  serve_version_details("1.21.5", sha256_hex(executor));
  serve_executor(executor);
  serve_patterns();
  EXPECT_TRUE(cmdb::cmdb_discovery(ctx()));
  EXPECT_EQ(server.count("GET", "/api/discovery/download/go-runtime/unix/bit_64"), 0u);
  EXPECT_TRUE(has(home.log("cmdb.log"), "Go installed version 1.21.5."));
}

// ---- Upload of stored records --------------------------------------------------------------

TEST_F(CmdbTest, RefusedUploadStopsAndKeepsTheRest) {
  // Added newest first. The upload still sends the record stamped 1000 first, so it orders by
  // timestamp.
  db::add_cmdb_data(json{{"n", 2}}, 2000);
  db::add_cmdb_data(json{{"n", 1}}, 1000);
  // The first upload gets 200 and the next one gets 500.
  server.on("POST", "/api/agent/discovery/data",
            std::vector<Reply>{Reply::json(200, {{"ok", 1}}), Reply::json(500, {{"error", "full"}})});
  cmdb::send_data_from_db(ctx());
  // Only the refused record, stamped 2000, stays. The one accepted before it is deleted.
  auto left = db::get_cmdb_data().value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].timeStamp, 2000);
  auto sent = server.requests("POST", "/api/agent/discovery/data");
  // At least two requests: every request after the first carries the refused record, so it may be
  // tried more than once.
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0].json_body(), json({{"n", 1}}));
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i].json_body(), json({{"n", 2}}));
}

TEST_F(CmdbTest, UndecodableRecordIsKeptAndSkipped) {
  {
    // A direct insert stores text that is not valid JSON, which add_cmdb_data could not produce.
    auto connection = foundation::db_store::Connection::open(home.file("agent.db"));
    connection.prepare("INSERT INTO cmdbdata (data, timeStamp) VALUES (?, ?)")
        .bind_all(std::string("{\"broken\": "), 500)
        .run();
  }
  db::add_cmdb_data(json{{"n", 1}}, 1000);
  cmdb::send_data_from_db(ctx());
  auto sent = server.requests("POST", "/api/agent/discovery/data");
  // Only the decodable record is sent.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json_body(), json({{"n", 1}}));
  auto left = db::get_cmdb_data().value();
  ASSERT_EQ(left.size(), 1u);
  // The undecodable record, stamped 500, is neither sent nor deleted.
  EXPECT_EQ(left[0].timeStamp, 500);
  EXPECT_TRUE(has(home.log("cmdb.log"), "cannot be decoded"));
}

}  // namespace
}  // namespace agent::testing
