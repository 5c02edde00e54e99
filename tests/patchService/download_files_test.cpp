// Patch and package downloads against the HTTPS test server, with the real rpm judging the
// package information on a SUSE-family platform.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.hpp"
#include "foundation/constants.hpp"
#include "foundation/rest_client.hpp"
#include "patchService/Deployment.hpp"
#include "patchService/downloads.hpp"
#include "patchService/package_sandbox.hpp"
#include "support/fake_server.hpp"
#include "support/small_fs.hpp"
#include "support/test_env.hpp"

namespace agent::patchService {
namespace {

namespace fs = std::filesystem;
namespace c = foundation::constants;
using agent::testing::FakeServer;
using agent::testing::FakeTime;
using agent::testing::PackageSandbox;
using agent::testing::read_file;
using agent::testing::Reply;
using agent::testing::TempHome;
using foundation::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Base64 encoder with "=" padding, used to build filePath query values; each full three-byte group
// becomes four characters by taking 6-bit slices at shifts 18, 12, 6 and 0.
std::string b64(const std::string& text) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // The condition i + 2 < size takes whole triples only; a 7-byte input is handled as bytes 0-5
  // here and leaves one byte for the tail.
  for (; i + 2 < text.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(text[i]) << 16) |
                 (static_cast<unsigned char>(text[i + 1]) << 8) |
                 static_cast<unsigned char>(text[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  // Tail of one or two bytes: one byte yields two characters and "==", two bytes yield three
  // characters and "=", so the output length is always a multiple of four.
  if (i < text.size()) {
    unsigned v = static_cast<unsigned char>(text[i]) << 16;
    if (i + 1 < text.size()) v |= static_cast<unsigned char>(text[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < text.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Names in the folder, hidden ones included, sorted.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error_code overload a missing folder yields an empty list instead of throwing, which
  // tests use to assert a folder holds nothing.
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename());
  // Sorting removes dependence on directory order; in byte order names starting with "." sort
  // before letters.
  std::sort(names.begin(), names.end());
  return names;
}

// Returns file_install_result in one form whether stored as JSON text, which is parsed, or as a
// JSON value; an absent column gives a null json.
json file_set(const model::Deployment& row) {
  const auto& v = row.file_install_result;
  if (!v) return json();
  return v->is_string() ? json::parse(v->get<std::string>()) : *v;
}

// Fixture pointing the agent at a local HTTPS fake server, trusting its CA, with a bearer token
// and an Ubuntu platform; row is command 21, and folder is that command's patch folder.
class Downloads : public ::testing::Test {
 protected:
  Downloads() {
    // Short timeouts keep failing fetches quick; the destructor resets them with an empty set so
    // later tests are unaffected.
    foundation::rest_client::set_timeouts({5s, 5s, 5s, 60s});
    ctx().set_serverurl("https://localhost:" + std::to_string(server.port()) + "/api");
    ctx().set_ca_bundle(server.ca_pem_path());
    ctx().set_token("Bearer dl-token");
    ctx().set_osplatform("unix_ubuntu");
    row.command_id = 21;
    folder = c::get_patch_dir(ctx(), row.command_id);
  }
  ~Downloads() override { foundation::rest_client::set_timeouts({}); }
  model::Agent& ctx() { return home.agent(); }
  std::string other_host(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(server.port()) + path;
  }

  TempHome home;
  FakeTime clock;
  FakeServer server;
  model::Patch row;
  std::string folder;
};

TEST_F(Downloads, FilePathNamesTheFileAndASecondCycleFetchesOnlyWhatIsMissing) {
  // The server-side path goes base64-encoded in filePath; the saved name comes from its last
  // component with the space turned into "_", giving my_patch.deb.
  const std::string ref = "/agent/download/file?id=1&filePath=" + b64("/srv/files/my patch.deb");
  server.on("GET", "/api/agent/download/file", Reply::file("deb-bytes", "x"));
  // b.deb answers 503 three times before serving the file, so it is saved only after the three
  // busy replies have been used up.
  server.on("GET", "/cdn/b.deb",
            std::vector<Reply>{Reply::text(503, "busy"), Reply::text(503, "busy"),
                               Reply::text(503, "busy"), Reply::file("b-bytes", "b.deb")});
  row.installable_fileset = json::array({ref, other_host("/cdn/b.deb")});
  // Empty direct URLs leave neither file an alternative address.
  row.installable_download_url = json::array({"", ""});

  // b.deb fails in the first cycle (both fetches of its turn use the budget of three).
  EXPECT_TRUE(download(ctx(), row)) << "the direct URL is tried only when both fetches fail";
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"b.deb", "my_patch.deb"}));
  EXPECT_EQ(read_file(folder + "/my_patch.deb"), "deb-bytes");
  EXPECT_EQ(row.patch_status, c::DependencyResult::Installed);

  const json first = file_set(row);
  // Drop the pairs of failed fetches to see the entries of the files themselves.
  std::vector<std::string> paths;
  // Failed attempts leave pairs whose path is null, so only string paths are collected; their
  // order follows the file list, not the order of completion.
  for (const auto& e : first)
    if (e[0].is_string()) paths.push_back(e[0]);
  EXPECT_THAT(paths, ElementsAre(folder + "/my_patch.deb", folder + "/b.deb"));

  // On the second cycle an unchanged request count shows files already present are not fetched
  // again, and an equal file set shows no entry was added twice.
  const size_t requests = server.requests().size();
  EXPECT_TRUE(download(ctx(), row));
  EXPECT_EQ(server.requests().size(), requests) << "nothing fetched twice";
  EXPECT_EQ(file_set(row), first) << "no duplicate entries";

  // The token went to the management server only.
  EXPECT_EQ(server.requests("GET", "/api/agent/download/file")[0].header("Authorization"),
            "Bearer dl-token");
  // Requests to the other host carry no Authorization header at all.
  for (const auto& r : server.requests("GET", "/cdn/b.deb")) EXPECT_FALSE(r.has_header("Authorization"));
}

TEST_F(Downloads, PathReferencesJoinTheServerUrlWithOneSlash) {
  server.on("GET", "/api/swresource/tz_all.deb", Reply::file("tz-bytes", "tz_all.deb"));
  struct Case {
    const char* server_url_end;
    const char* reference;
  };
  // With and without a trailing slash on the server URL and a leading slash on the reference,
  // every pairing must reach /api/swresource/tz_all.deb; "/api/" plus "/swresource/..." must not
  // give a double slash.
  for (const Case c : {Case{"/api", "swresource/tz_all.deb"}, Case{"/api/", "/swresource/tz_all.deb"},
                       Case{"/api/", "swresource/tz_all.deb"}}) {
    SCOPED_TRACE(std::string(c.server_url_end) + " + " + c.reference);
    // Clearing the folder and the request log per case means the earlier case's file cannot
    // satisfy this one and the count of 1 covers this case alone.
    fs::remove_all(folder);
    fs::create_directories(folder);  // the cycle makes the command folder before the files
    server.clear_requests();
    ctx().set_serverurl("https://localhost:" + std::to_string(server.port()) + c.server_url_end);
    EXPECT_TRUE(download_file(ctx(), c.reference, row));
    EXPECT_EQ(server.count("GET", "/api/swresource/tz_all.deb"), 1u);
    EXPECT_EQ(read_file(folder + "/tz_all.deb"), "tz-bytes");
  }
}

// One rule, whatever the file's name: an answer that names no file, is typed as JSON and holds
// one JSON text is the server's API (an unknown path gives 200 and "{}"), never the package.
TEST_F(Downloads, AJsonAnswerIsJudgedByItsTypeItsBodyAndWhetherItNamesAFile) {
  struct Case {
    const char* name;
    const char* file;
    Reply reply;
    bool saved;
  };
  const std::string script = "#!/bin/sh\necho installed\n";
  // Refused: JSON types with no file name, including "text/json" and "problem+json" with
  // parameters; saved: a script whose body is not one JSON text even under "Application/JSON", an
  // answer naming its file, and JSON bodies typed as text or bytes.
  const Case cases[] = {
      {"api_object", "tz_all.deb", Reply::json(200, json::object()), false},
      {"api_object_named_json", "list.json", Reply::json(200, json::array({1, 2})), false},
      {"text_json", "tool.sh", Reply::text(200, "{\"error\": 1}", "text/json"), false},
      {"problem_json", "problem.rpm",
       Reply::text(200, "{\"error\": 1}", "application/problem+json; charset=utf-8"), false},
      {"script_typed_json", "setup.sh", Reply::text(200, script, "Application/JSON"), true},
      {"json_file_named_by_the_answer", "conf.json",
       Reply::json(200, json::object()).with_header("Content-Disposition",
                                                    "attachment; filename=\"conf.json\""),
       true},
      {"json_body_typed_as_text", "notes.txt", Reply::text(200, "{}"), true},
      {"json_body_typed_as_bytes", "blob.bin", Reply::text(200, "[]", "application/octet-stream"),
       true},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    server.on("GET", std::string("/api/files/") + t.file, t.reply);
    fs::create_directories(folder);
    // A copy of the row per case keeps each file set at one entry: the saved path, or a null path
    // when refused.
    model::Patch patch = row;
    EXPECT_EQ(download_file(ctx(), std::string("/files/") + t.file, patch), t.saved);
    EXPECT_EQ(fs::exists(folder + "/" + t.file), t.saved);
    ASSERT_EQ(file_set(patch).size(), 1u);
    EXPECT_EQ(file_set(patch)[0][0].is_null(), !t.saved);
  }
  EXPECT_EQ(read_file(folder + "/setup.sh"), script);
  EXPECT_THAT(home.log("error.log"), HasSubstr("answered with JSON text instead of the file"));
}

// A file already in the folder is recorded as its path with 0 and the server is never asked for
// it.
TEST_F(Downloads, AFileAlreadyThereIsAddedToTheFileSetOnce) {
  fs::create_directories(folder);
  agent::testing::write_file(folder + "/kept.deb", "earlier");
  row.installable_fileset = json::array({"/files/kept.deb"});
  row.file_install_result = json::array();
  EXPECT_TRUE(download(ctx(), row));
  EXPECT_EQ(file_set(row), json::array({json::array({folder + "/kept.deb", 0})}));
  EXPECT_EQ(server.count("GET", "/api/files/kept.deb"), 0u);
}

TEST_F(Downloads, BodyCutOffHalfwayLeavesNothingAndIsFetchedAgainNextCycle) {
  std::string body(1 << 20, 'z');
  Reply cut = Reply::file(body, "half.deb");
  // The 1 MiB body is cut off after 512 KiB, so the transfer fails midway.
  cut.cut_after = body.size() / 2;
  server.on("GET", "/api/files/half.deb", cut);
  row.installable_fileset = json::array({"/files/half.deb"});
  row.installable_download_url = json::array({"/files/half.deb"});

  EXPECT_FALSE(download(ctx(), row));
  // Neither the final name nor a temporary file remains, so nothing half-written can count as
  // fetched on the next cycle.
  EXPECT_TRUE(names_in(folder).empty()) << "no final name and no temporary left";

  // The full reply replaces the cut one; since the failed file was not kept, the next cycle
  // fetches it again and gets the whole size.
  server.on("GET", "/api/files/half.deb", Reply::file(body, "half.deb"));
  EXPECT_TRUE(download(ctx(), row));
  EXPECT_EQ(fs::file_size(folder + "/half.deb"), body.size());
}

// A kill mid-download leaves ".<name>.XXXXXX" beside where the file goes: the next fetch of that
// name removes it first, and nothing else of the folder.
TEST_F(Downloads, PartialFilesOfAnEarlierFetchAreRemovedBeforeTheNameIsFetchedAgain) {
  server.on("GET", "/api/files/big.deb", Reply::file("whole", "big.deb"));
  fs::create_directories(folder);
  const std::string outside = home.path() + "outside";
  agent::testing::write_file(outside, "not the agent's");
  // A partial file of big.deb is "." + "big.deb" + "." + six letters or digits, as with this name.
  agent::testing::write_file(folder + "/.big.deb.Ab12Cd", "half of an earlier fetch");
  // A link with the partial-file pattern must itself be removed; the check on outside shows its
  // target is untouched.
  fs::create_symlink(outside, folder + "/.big.deb.Zz99zz");
  // Not partial files of big.deb: another name's, other lengths, a folder.
  for (const char* kept : {".other.deb.Ab12Cd", ".big.deb.Ab12C", ".big.deb.Ab12Cde", ".big.deb.Ab-2Cd",
                           ".big.debXAb12Cd"})
    agent::testing::write_file(folder + "/" + kept, "kept");
  // A directory with a six-letter suffix has the right length yet is a folder, so it is kept.
  fs::create_directories(folder + "/.big.deb.Folder");

  row.installable_fileset = json::array({"/files/big.deb"});
  EXPECT_TRUE(download(ctx(), row));
  // Only the two matching entries are gone; every near miss is kept beside the new big.deb.
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{".big.deb.Ab-2Cd", ".big.deb.Ab12C",
                                                        ".big.deb.Ab12Cde", ".big.deb.Folder",
                                                        ".big.debXAb12Cd", ".other.deb.Ab12Cd",
                                                        "big.deb"}));
  EXPECT_EQ(read_file(folder + "/big.deb"), "whole");
  EXPECT_EQ(read_file(outside), "not the agent's") << "a link is removed, not followed";
}

// Whatever stands at the name of the command folder or of swresource, a link to a folder
// elsewhere above all, is not taken for the folder: the files land in a real folder inside
// the home.
TEST_F(Downloads, ALinkAtTheFolderNameIsNeverWrittenThrough) {
  const std::string elsewhere = home.path() + "etc";
  fs::create_directories(elsewhere);
  server.on("GET", "/api/files/passwd", Reply::file("root::0:0::/:/bin/sh\n", "passwd"));
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  // swresource sits directly in the home and holds the command folder.
  const std::string swresource = home.path() + "swresource";
  const Case cases[] = {
      {"command_folder_is_a_link",
       [&] {
         fs::create_directories(swresource);
         // The command folder name is made a link to a folder outside, inside a real swresource.
         fs::create_directory_symlink(elsewhere, folder);
       }},
      {"command_folder_is_a_file",
       [&] { agent::testing::write_file(folder, "a file"); }},
      {"swresource_is_a_link", [&] { fs::create_directory_symlink(elsewhere, swresource); }},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    // swresource is removed before each case, so each setup starts from nothing.
    fs::remove_all(swresource);
    t.make();
    model::Patch patch = row;
    patch.installable_fileset = json::array({"/files/passwd"});
    EXPECT_TRUE(download(ctx(), patch));
    EXPECT_TRUE(names_in(elsewhere).empty()) << "written through the link";
    // symlink_status does not follow links, so these checks prove real folders now stand at both
    // names in place of the link or file.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(swresource)));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
    EXPECT_EQ(read_file(folder + "/passwd"), "root::0:0::/:/bin/sh\n");
  }
}

TEST_F(Downloads, HostileNamesAreRefused) {
  struct Case {
    const char* name;
    std::string reference;
  };
  // Each reference ends in an empty name, ".", "..", an encoded "..", or a name holding an encoded
  // NUL.
  const Case cases[] = {
      {"dot_dot_in_file_path", "/d?filePath=" + b64("/srv/..")},
      {"dot_in_file_path", "/d?filePath=" + b64("/srv/.")},
      {"empty_last_component", "/files/folder/"},
      {"percent_dot_dot", "/files/%2e%2e"},
      {"nul_byte", "/files/a%00b.deb"},
      {"empty_file_path", "/d?filePath=" + b64("/srv/")},
  };
  // The default reply would serve any request, so the empty request list below proves each name is
  // refused before any fetch.
  server.set_default([](const agent::testing::Request&) { return Reply::file("x", "x"); });
  fs::create_directories(folder);
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    model::Patch r = row;
    EXPECT_FALSE(download_file(ctx(), t.reference, r));
    // A refused reference still appends one [null, 0] pair to the file set.
    EXPECT_EQ(file_set(r), json::array({json::array({nullptr, 0})}));
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(names_in(folder).empty());
  // swresource holds only the command folder 21 and no stray file.
  EXPECT_TRUE(names_in(home.path() + "swresource") == std::vector<std::string>{"21"});

  // A query is not part of the name; "%2F" cannot smuggle a folder in.
  EXPECT_EQ(local_file_name("https://cdn.example/p/tool.deb?sig=a/b"), "tool.deb");
  // An encoded slash still splits the path, leaving only the last part, b.deb.
  EXPECT_EQ(local_file_name("/x/a%2Fb.deb"), "b.deb");
  // A file path that is no strict UTF-8 (".." in overlong forms, an encoded surrogate) names
  // nothing.
  for (const char* path : {"/srv/\xc0\xae\xc0\xae", "/srv/a\xed\xa0\x80.deb"})
    EXPECT_THROW(local_file_name("/d?filePath=" + b64(path)), std::invalid_argument) << path;
  // Not base64: the whole walk fails.
  row.installable_fileset = json::array({"/d?filePath=***"});
  // "***" is not base64, so the whole download returns false and logs the failure.
  EXPECT_FALSE(download(ctx(), row));
  EXPECT_THAT(home.log("error.log"), HasSubstr("Failed to download files as"));
}

TEST_F(Downloads, ZipIsUnpackedAndStaysFirstInTheFileSet) {
  // Builds a real zip of two small files in the home with the shell zip tool.
  PackageSandbox::run("cd " + PackageSandbox::quote(home.path()) +
                      " && echo a > inner-a.deb && echo b > inner-b.deb && zip -q set.ZIP "
                      "inner-a.deb inner-b.deb");
  server.on("GET", "/api/files/set.ZIP", Reply::file(read_file(home.path() + "set.ZIP"), "set"));
  row.installable_fileset = json::array({"/files/set.ZIP"});
  EXPECT_TRUE(download(ctx(), row));
  // The upper-case extension is still unpacked; the members land beside the archive in the same
  // folder.
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"inner-a.deb", "inner-b.deb", "set.ZIP"}));
  EXPECT_EQ(file_set(row)[0][0], folder + "/set.ZIP");

  // A corrupt archive fails the walk and is not left to count as fetched.
  server.on("GET", "/api/files/bad.zip", Reply::file("PK\x03\x04 nope", "bad.zip"));
  // The bad archive uses command 22, so its folder is checked apart from the good one.
  model::Patch bad = row;
  bad.command_id = 22;
  bad.installable_fileset = json::array({"/files/bad.zip"});
  EXPECT_FALSE(download(ctx(), bad));
  EXPECT_TRUE(names_in(c::get_patch_dir(ctx(), 22)).empty());
}

// A stop request while a fetched archive is unpacked is a stopped download, fetched again at
// the next start, not a failed one; what the unpacking wrote is gone.
TEST_F(Downloads, AStopWhileAnArchiveIsUnpackedIsAStoppedDownload) {
  // The guard clears the stop request when the test ends, even after a failed assertion, so later
  // tests do not see it.
  struct ClearStop {
    ~ClearStop() { foundation::clear_stop_request(); }
  } clear;
  const std::string archive = home.path() + "big.tar.gz";
  // An archive holding 1 GiB of zeros keeps unpacking running long enough for the stop to land
  // mid-write.
  agent::testing::write_zero_bomb(archive, "big/zeros", 1ull << 30);
  server.on("GET", "/api/files/big.tar.gz", Reply::file(read_file(archive), "big.tar.gz"));
  row.installable_fileset = json::array({"/files/big.tar.gz"});
  // Polls every millisecond until the large member appears, then requests a stop.
  std::thread stopper([&] {
    // Once the large member is being written.
    while (!std::filesystem::exists(folder + "/big/zeros")) std::this_thread::sleep_for(1ms);
    foundation::request_stop();
  });
  // A stop is reported by throwing DownloadStopped, not by returning false.
  EXPECT_THROW(download(ctx(), row), DownloadStopped);
  stopper.join();
  // Only the archive remains; everything the unpacking wrote is removed.
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"big.tar.gz"});
}

TEST_F(Downloads, PackageFilesStopAtTheFirstFailure) {
  server.on("GET", "/api/files/one.deb", Reply::file("1", "one.deb"));
  server.on("GET", "/api/files/two.deb", Reply::text(404, "missing"));
  model::Package pkg;
  pkg.kind = model::DeploymentKind::PACKAGE;
  pkg.command_id = 30;
  pkg.installable_fileset = json::array({"/files/one.deb", "/files/two.deb", "/files/three.deb"});
  // one.deb is saved, two.deb fails with 404, and three.deb is never requested, leaving one path
  // pair and one null pair.
  EXPECT_FALSE(download_package_files(ctx(), pkg));
  EXPECT_EQ(server.count("GET", "/api/files/three.deb"), 0u);
  EXPECT_EQ(file_set(pkg), json::array({json::array({c::get_patch_dir(ctx(), 30) + "/one.deb", 0}),
                                        json::array({nullptr, 0})}));
}

// ---- Package information with the real rpm ------------------------------------------------------

class PackageInfo : public Downloads {
 protected:
  // Builds four noarch rpms once for the whole suite, two of them versions of zk, and deletes them
  // in TearDownTestSuite.
  static void SetUpTestSuite() {
    built = std::make_unique<agent::testing::TempDir>();
    PackageSandbox maker(built->path());
    for (const auto& [name, version] : std::vector<std::pair<std::string, std::string>>{
             {"zd-skip", "2.0"}, {"zd-miss", "1.0"}, {"zk", "5.15.2"}, {"zk", "5.14.0"}})
      maker.build_rpm(name, version, "1");
  }
  static void TearDownTestSuite() { built.reset(); }

  // Each test gets its own rpm sandbox in the home with all four installed, and a SUSE platform so
  // the package check uses rpm.
  PackageInfo() : sandbox(home.path()) {
    ctx().set_osplatform("unix_suse");
    // Newest kernel first, so the last listed one is the older.
    for (const char* f : {"zd-skip-2.0-1.noarch.rpm", "zd-miss-1.0-1.noarch.rpm",
                          "zk-5.15.2-1.noarch.rpm", "zk-5.14.0-1.noarch.rpm"})
      sandbox.rpm("-i " + PackageSandbox::quote(built->path() + "built/" + f));
    // Offered against installed: zd-skip 1.0 vs 2.0, zd-miss 2.0 vs 1.0, zd-none not installed, zk
    // 5.15.0 vs 5.15.2 and 5.14.0.
    row.urlpkginfo = json::parse(R"({
      "skip.rpm": {"name": "zd-skip", "version": "1.0", "release": "1"},
      "miss.rpm": {"name": "zd-miss", "version": "2.0", "release": "1"},
      "none.rpm": {"name": "zd-none", "version": "1.0", "release": "1"},
      "kernel.rpm": {"name": "zk", "version": "5.15.0", "release": "1"}})");
    row.dependency_map = json(nullptr);
  }

  static std::unique_ptr<agent::testing::TempDir> built;
  PackageSandbox sandbox;
};
std::unique_ptr<agent::testing::TempDir> PackageInfo::built;

TEST_F(PackageInfo, VerdictsFromTheInstalledPackages) {
  struct Case {
    const char* file;
    c::DependencyResult verdict;
    const char* result;  // "" when the entry gets none
  };
  const Case cases[] = {
      {"skip.rpm", c::DependencyResult::NotApplicable, "Package zd-skip installed version 2.0 release 1"},
      {"miss.rpm", c::DependencyResult::Missing, ""},
      {"none.rpm", c::DependencyResult::PackageNotFound, "Package zd-none not installed."},
      // Two kernels installed: the newest (5.15.2) is newer than the offered 5.15.0.
      {"kernel.rpm", c::DependencyResult::NotApplicable, "Package zk installed version 5.15.2 release 1"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.file);
    // Installed-newer and not-installed verdicts write a result text into the file's entry;
    // Missing leaves the entry without one.
    EXPECT_EQ(validate_pkg_info(ctx(), std::string("/files/") + t.file, row), t.verdict);
    const json& entry = (*row.urlpkginfo)[t.file];
    EXPECT_EQ(entry.value("result", ""), t.result);
  }
}

// rpm would read a package name that starts with "-" as an option ("-a": every installed
// package, so an offered file would be skipped as installed); such a name is refused.
TEST_F(PackageInfo, APackageNameThatIsAnOptionIsRefused) {
  // Names that begin with "-" get NotApplicable with no result text, and the refusal is logged.
  for (const char* name : {"-a", "--all", "-qa"}) {
    SCOPED_TRACE(name);
    model::Patch patch = row;
    patch.urlpkginfo = json{{"odd.rpm", {{"name", name}, {"version", "0.1"}, {"release", "1"}}}};
    EXPECT_EQ(validate_pkg_info(ctx(), "/files/odd.rpm", patch), c::DependencyResult::NotApplicable);
    EXPECT_FALSE((*patch.urlpkginfo)["odd.rpm"].contains("result"))
        << (*patch.urlpkginfo)["odd.rpm"].dump();
  }
  EXPECT_THAT(home.log("error.log"), HasSubstr("is not usable"));
}

TEST_F(PackageInfo, DirectUrlAtTheFilesOwnPositionAfterASkippedFile) {
  server.on("GET", "/api/files/miss.rpm", Reply::text(500, "down"));
  server.on("GET", "/direct/miss.rpm", Reply::file("rpm", "miss.rpm"));
  row.installable_fileset = json::array({"/files/skip.rpm", "/files/miss.rpm"});
  row.installable_download_url =
      json::array({other_host("/direct/skip.rpm"), other_host("/direct/miss.rpm")});
  // skip.rpm is fetched from neither address; miss.rpm fails with 500 on the server and is fetched
  // from its own direct URL, the second in the list.
  EXPECT_TRUE(download(ctx(), row));
  EXPECT_EQ(server.count("GET", "/api/files/skip.rpm"), 0u) << "installed newer: not fetched";
  EXPECT_EQ(server.count("GET", "/direct/skip.rpm"), 0u);
  EXPECT_EQ(server.count("GET", "/direct/miss.rpm"), 1u);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"miss.rpm"});
  EXPECT_EQ(row.patch_status, c::DependencyResult::Missing);
}

TEST_F(PackageInfo, NothingToFetchIsADownloadThatSucceeded) {
  // Every file skipped: true, and the summary of the checks is what the cycle reports.
  // (The summary stops at an entry without a result text, so the maps hold checked files only.)
  struct Case {
    const char* name;
    const char* map;
    json files;
    c::DependencyResult verdict;
    const char* summary;
  };
  const Case cases[] = {
      {"installed at the offered version or newer",
       R"({"skip.rpm": {"name": "zd-skip", "version": "1.0", "release": "1"},
           "kernel.rpm": {"name": "zk", "version": "5.15.0", "release": "1"}})",
       json::array({"/files/skip.rpm", "/files/kernel.rpm"}), c::DependencyResult::NotApplicable,
       "Package zd-skip installed version 2.0 release 1, Package zk installed version 5.15.2 "
       "release 1"},
      {"package not installed", R"({"none.rpm": {"name": "zd-none", "version": "1", "release": "1"}})",
       json::array({"/files/none.rpm"}), c::DependencyResult::PackageNotFound,
       "Package zd-none not installed."},
      {"no information for the file", "{}", json::array({"/files/skip.rpm"}),
       c::DependencyResult::NotApplicable, ""},
  };
  // Every file is skipped, so download succeeds without any request and sets the status from the
  // checks.
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    model::Patch patch = row;
    patch.urlpkginfo = json::parse(t.map);
    patch.installable_fileset = t.files;
    EXPECT_TRUE(download(ctx(), patch));
    EXPECT_EQ(patch.patch_status, t.verdict);
    // The summary joins the entries' result texts with ", " in the map's order.
    EXPECT_EQ(get_pkg_result(patch), t.summary) << "map order";
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PackageInfo, AFailedFetchBeforeAnAbsentPackageEndsAsPackageNotFound) {
  server.on("GET", "/api/files/miss.rpm", Reply::text(500, "down"));
  server.on("GET", "/direct/miss.rpm", Reply::text(500, "down"));
  row.installable_fileset = json::array({"/files/miss.rpm", "/files/none.rpm"});
  row.installable_download_url =
      json::array({other_host("/direct/miss.rpm"), other_host("/direct/none.rpm")});
  // miss.rpm fails on both addresses so the download is false, none.rpm is not fetched, and the
  // status ends as PackageNotFound.
  EXPECT_FALSE(download(ctx(), row));
  EXPECT_EQ(row.patch_status, c::DependencyResult::PackageNotFound);
  EXPECT_EQ(server.count("GET", "/api/files/none.rpm"), 0u);
}

}  // namespace
}  // namespace agent::patchService
