// RHEL repository sync against the fake server, with the subscription files, the cache folders
// and the package manager's cache laid out under a temporary system root. yum is a fake that
// records its arguments (makecache prints nothing the agent reads; only its status counts).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "foundation/db_helper/db_service.hpp"
#include "foundation/db_helper/db_store.hpp"
#include "foundation/rest_client.hpp"
#include "redhat/redhat_repo_service.hpp"
#include "support/connect.hpp"
#include "support/fake_server.hpp"
#include "support/test_env.hpp"
#include "support/zip_reader.hpp"

namespace agent::redhat {
namespace {

using agent::testing::FakePrograms;
using agent::testing::FakeServer;
using agent::testing::FakeTime;
using agent::testing::read_file;
using agent::testing::Reply;
using agent::testing::TempHome;
using agent::testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Entry name -> content, for comparisons that do not depend on archive order.
std::map<std::string, std::string> as_map(const std::vector<agent::testing::ZipEntry>& entries) {
  // Entries with the same name keep the last content seen.
  std::map<std::string, std::string> map;
  for (const auto& e : entries) map[e.name] = e.content;
  return map;
}
std::map<std::string, std::string> zip_entries(const std::string& path) {
  return as_map(agent::testing::read_zip_file(path));
}
std::map<std::string, std::string> zip_bytes_entries(const std::string& bytes) {
  return as_map(agent::testing::read_zip_bytes(bytes));
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  // A failed stat is recorded as a test failure and the zeroed stat then yields mode 0.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// The subscription manager's file, trimmed to the lines the agent reads, in its format.
std::string subscription_file(const std::string& key_name) {
  // key_name decides the sslclientkey and sslclientcert paths; the agent copies those values into
  // the cache repo file and the watcher follows the key path they name.
  return "#\n# Certificate-Based Repositories\n#\n"
         "[rhel-8-for-x86_64-baseos-rpms]\n"
         "name = Red Hat Enterprise Linux 8 for x86_64 - BaseOS (RPMs)\n"
         "baseurl = https://cdn.redhat.com/content/dist/rhel8/$releasever/x86_64/baseos/os\n"
         "enabled = 1\n"
         "gpgcheck = 1\n"
         "gpgkey = file:///etc/pki/rpm-gpg/RPM-GPG-KEY-redhat-release\n"
         "sslverify = 1\n"
         "sslcacert = /etc/rhsm/ca/redhat-uep.pem\n"
         "sslclientkey = /etc/pki/entitlement/" + key_name + "-key.pem\n"
         "sslclientcert = /etc/pki/entitlement/" + key_name + ".pem\n"
         "metadata_expire = 86400\n"
         "enabled_metadata = 1\n";
}

// reponame carries the id in brackets; the bare id is also the prefix used to find the matching
// cache folder, and folderpath is the server-side upload path.
json block(const std::string& id, const std::string& folder) {
  return {{"reponame", "[" + id + "]"},
          {"displayname", id + " display"},
          {"baseurl", "https://cdn.example.com/" + id},
          {"folderpath", folder}};
}

// A list, not a json: a braced single block would otherwise be the block itself with one
// compiler and an array of it with another.
json sync_command(std::initializer_list<json> blocks, long long id = 31) {
  // Blocks go under repoBlocks[0].blocks; the id is echoed back as commandId in the result.
  return {{"id", id},
          {"workType", "REDHAT_REPO_UPDATE"},
          {"commandTarget",
           {{"repoBlocks", json::array({json{{"blocks", json(std::vector<json>(blocks))}}})}}}};
}

class RepoSync : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the watcher's recorded path and digest, so the first file_watcher call in a test
    // records the path again.
    reset_file_watcher();
    auto& ctx = home.agent();
    agent::testing::connect_agent(ctx, server);
    ctx.set_token("Bearer held-token");
    ctx.set_agentversion("3.1.0");
    ctx.set_activationcode("act-1");
    ctx.set_probe_address("127.0.0.1");
    ctx.set_osplatform("unix_red_hat");
    // The repo blocks of each command are stored in this database and read back by
    // get_all_repo_blocks.
    foundation::db_store::create_db_if_required(ctx);
    for (const char* path : {"/api/agent/command/result", "/api/redhat/upload/repofile",
                             "/api/redhat/upload/crts/57", "/api/redhat/sync/completed"})
      server.on("POST", path, Reply::json(200, json::object()));
    // Version 8 selects the dnf cache layout; version 7 selects the yum layout under
    // var/cache/yum/x86_64.
    set_os_version("8.6 (Ootpa)");
    write_file(root("etc/yum.repos.d/redhat.repo"), subscription_file("1234"));
    write_file(root("etc/rhsm/ca/redhat-uep.pem"), "CA PEM\n");
    write_file(root("etc/pki/entitlement/1234-key.pem"), "KEY PEM 1\n", 0600);
    write_file(root("etc/pki/entitlement/1234.pem"), "CERT PEM\n");
    // By default yum exits successfully and prints nothing.
    programs.add("yum", "");
  }
  void TearDown() override { foundation::rest_client::set_timeouts({}); }

  std::string root(const std::string& relative) const { return home.root() + relative; }
  void set_os_version(const std::string& version) {
    write_file(root("etc/os-release"),
               "NAME=\"Red Hat Enterprise Linux\"\nVERSION=\"" + version + "\"\nID=\"rhel\"\n");
  }
  // A cache folder as the package manager leaves it.
  void make_cache_folder(const std::string& folder) {
    write_file(folder + "/repodata/repomd.xml", "<repomd/>");
    // Only repomd.xml, this file and cachecookie end up in the archive; the "other" metadata, both
    // gen folders, packages and the old archive are left out.
    write_file(folder + "/repodata/abc-primary.xml.gz", "primary");
    write_file(folder + "/repodata/abc-other.xml.gz", "other");
    write_file(folder + "/gen/primary_db.sqlite", "generated");
    write_file(folder + "/repodata/gen/nested", "nested generated");
    write_file(folder + "/packages/pkg-1.0-1.x86_64.rpm", "package");
    // An old archive in the folder is replaced in a matched folder and kept in a folder no block
    // names.
    write_file(folder + "/repodata.zip", "stale archive");
    write_file(folder + "/cachecookie", "cookie");
  }
  std::size_t yum_runs() const { return programs.calls("yum").size(); }

  TempHome home;
  FakeTime time;
  FakeServer server;
  FakePrograms programs;
};

TEST_F(RepoSync, CacheRepoFileHasFourteenLinesPerBlockInStoreOrder) {
  make_cache_folder(root("var/cache/dnf/some-repo-cache-1a2b3c4d"));
  process_repo_sync_command(home.agent(), sync_command({block("some-repo-cache", "/srv/a"),
                                                        block("other-cache", "/srv/b")}));
  // Each block gives thirteen lines plus a blank one: id, name and baseurl from the block, fixed
  // flags (some with a trailing space, "enabled = 0" twice), and the key, certificate and CA paths
  // read from the subscription file.
  std::string expected;
  for (const std::string id : {"some-repo-cache", "other-cache"}) {
    expected += "[" + id + "]\n";
    expected += "name = " + id + " display\n";
    expected += "baseurl = https://cdn.example.com/" + id + "\n";
    expected += "enabled = 0 \n";
    expected += "gpgcheck = 1 \n";
    expected += "gpgkey = file:///etc/pki/rpm-gpg/RPM-GPG-KEY-redhat-release\n";
    expected += "sslverify = 1 \n";
    expected += "sslcacert = /etc/rhsm/ca/redhat-uep.pem\n";
    expected += "sslclientkey = /etc/pki/entitlement/1234-key.pem\n";
    expected += "sslclientcert = /etc/pki/entitlement/1234.pem\n";
    expected += "metadata_expire = 86400\n";
    expected += "enabled = 0 \n";
    expected += "mddownloadpolicy = xml \n";
    expected += "\n";
  }
  EXPECT_EQ(read_file(root("etc/yum.repos.d/zn-yum-cache.repo")), expected);
  // One makecache run, with all repositories disabled except those whose id ends in "-cache".
  EXPECT_THAT(programs.calls("yum"),
              ElementsAre(ElementsAre("--disablerepo=*", "--enablerepo=*-cache", "makecache")));
  auto result = server.requests("POST", "/api/agent/command/result");
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].json_body()["commandId"], 31);
  EXPECT_EQ(result[0].json_body()["success"], true);
  EXPECT_EQ(server.count("POST", "/api/redhat/sync/completed"), 1u);
}

// The block with line breaks in its display name is dropped entirely, so the file starts with the
// next block and holds none of the injected text.
TEST_F(RepoSync, BlockTextsWithLineBreaksNeverReachTheRepoFile) {
  make_cache_folder(root("var/cache/dnf/good-cache-1a2b3c4d"));
  json bad = block("evil-cache", "/srv/e");
  bad["displayname"] = "x\n[injected]\ngpgcheck = 0";
  process_repo_sync_command(home.agent(), sync_command({bad, block("good-cache", "/srv/g")}));
  const std::string text = read_file(root("etc/yum.repos.d/zn-yum-cache.repo"));
  EXPECT_THAT(text, ::testing::StartsWith("[good-cache]\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("injected")));
}

TEST_F(RepoSync, VersionEightMatchesCacheFoldersByIdAndZipsWithoutExcludedFiles) {
  make_cache_folder(root("var/cache/dnf/some-repo-cache-1a2b3c4d"));
  // This folder matches no block, so it must not be zipped or uploaded.
  make_cache_folder(root("var/cache/dnf/unlisted-cache-99aa"));
  process_repo_sync_command(home.agent(), sync_command({block("some-repo-cache", "/srv/a")}));

  const std::string folder = root("var/cache/dnf/some-repo-cache-1a2b3c4d");
  EXPECT_THAT(zip_entries(folder + "/repodata.zip"),
              UnorderedElementsAre(Pair("repodata/repomd.xml", "<repomd/>"),
                                   Pair("repodata/abc-primary.xml.gz", "primary"),
                                   Pair("cachecookie", "cookie")));
  EXPECT_EQ(read_file(root("var/cache/dnf/unlisted-cache-99aa/repodata.zip")), "stale archive");
  auto uploads = server.requests("POST", "/api/redhat/upload/repofile");
  ASSERT_EQ(uploads.size(), 1u);
  // On version 8 the upload path is the block's folderpath unchanged.
  EXPECT_EQ(uploads[0].param("filepath"), "/srv/a");
  ASSERT_NE(uploads[0].part("file"), nullptr);
  // The uploaded archive holds the same entries as the one left on disk.
  EXPECT_EQ(zip_bytes_entries(uploads[0].part("file")->content), zip_entries(folder + "/repodata.zip"));
}

TEST_F(RepoSync, VersionSevenFallsBackToWorkstationAndAppendsRepodataToTheUploadPath) {
  set_os_version("7.9 (Maipo)");
  // On version 7 the cache for this id is found under 7Workstation.
  make_cache_folder(root("var/cache/yum/x86_64/7Workstation/rhel-7-ws-cache"));
  process_repo_sync_command(home.agent(), sync_command({block("rhel-7-ws-cache", "/srv/ws7")}));
  // The same three entries as on version 8, so the exclusions do not depend on the layout.
  EXPECT_EQ(zip_entries(root("var/cache/yum/x86_64/7Workstation/rhel-7-ws-cache/repodata.zip"))
                .size(),
            3u);
  auto uploads = server.requests("POST", "/api/redhat/upload/repofile");
  ASSERT_EQ(uploads.size(), 1u);
  // On version 7 "/repodata" is appended to the block's folderpath.
  EXPECT_EQ(uploads[0].param("filepath"), "/srv/ws7/repodata");
}

TEST_F(RepoSync, CertificatesAreCopiedPrivateAndZippedAtTheArchiveRoot) {
  make_cache_folder(root("var/cache/dnf/some-repo-cache-1a2b3c4d"));
  // An earlier copy readable by others is replaced by a private one.
  write_file(home.file("certs/key.pem"), "old key\n", 0644);
  process_repo_sync_command(home.agent(), sync_command({block("some-repo-cache", "/srv/a")}));

  // The earlier 0644 copy of the key ends up with mode 0600, as does the certificate archive.
  EXPECT_EQ(mode_of(home.file("certs/key.pem")), 0600u);
  EXPECT_EQ(mode_of(home.file("certs.zip")), 0600u);
  // The copies are zipped at the archive root under fixed names, whatever the source file names
  // are.
  const auto entries = zip_entries(home.file("certs.zip"));
  EXPECT_THAT(entries, UnorderedElementsAre(Pair("cacert.pem", "CA PEM\n"),
                                            Pair("key.pem", "KEY PEM 1\n"),
                                            Pair("cert.pem", "CERT PEM\n")));
  // Once by the sync, once more after the command result.
  auto uploads = server.requests("POST", "/api/redhat/upload/crts/57");
  ASSERT_EQ(uploads.size(), 2u);
  // The second upload carries the same entries as the archive on disk.
  EXPECT_EQ(zip_bytes_entries(uploads[1].part("file")->content), entries);
  // Key contents never reach any log.
  EXPECT_THAT(home.all_logs(), ::testing::Not(HasSubstr("KEY PEM")));
}

TEST_F(RepoSync, FailedMakecacheIsReportedAsFailureAndOnlyTheCertificatesFollow) {
  // This fake yum exits with status 1 and prints an error.
  programs.add("yum", "", 1, "Error: Unknown repo: '*-cache'\n");
  make_cache_folder(root("var/cache/dnf/some-repo-cache-1a2b3c4d"));
  process_repo_sync_command(home.agent(), sync_command({block("some-repo-cache", "/srv/a")}));

  auto result = server.requests("POST", "/api/agent/command/result");
  ASSERT_EQ(result.size(), 1u);
  // A failed makecache is reported as failure; no repository archive is uploaded, no completion is
  // sent, and the certificates are uploaded once.
  EXPECT_EQ(result[0].json_body()["success"], false);
  EXPECT_EQ(server.count("POST", "/api/redhat/upload/repofile"), 0u);
  EXPECT_EQ(server.count("POST", "/api/redhat/sync/completed"), 0u);
  EXPECT_EQ(server.count("POST", "/api/redhat/upload/crts/57"), 1u);
  EXPECT_THAT(home.log("patch.log"), HasSubstr("Failed to sync the repo"));
}

TEST_F(RepoSync, EmptyBlockListEmptiesTheStoreAndTheFileAndStillSyncs) {
  // An empty cache folder, so no folder can match and nothing is zipped.
  fs::create_directories(root("var/cache/dnf"));
  process_repo_sync_command(home.agent(), sync_command({block("old-cache", "/srv/o")}));
  // An empty repoBlocks array, rather than an empty blocks list, still clears the store, empties
  // the repo file, runs makecache and reports success.
  process_repo_sync_command(home.agent(),
                            {{"id", 32},
                             {"workType", "REDHAT_REPO_UPDATE"},
                             {"commandTarget", {{"repoBlocks", json::array()}}}});
  auto blocks = foundation::db_service::get_all_repo_blocks();
  ASSERT_TRUE(blocks);
  EXPECT_THAT(*blocks, IsEmpty());
  EXPECT_EQ(read_file(root("etc/yum.repos.d/zn-yum-cache.repo")), "");
  EXPECT_EQ(yum_runs(), 2u);
  auto results = server.requests("POST", "/api/agent/command/result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].json_body()["commandId"], 32);
  EXPECT_EQ(results[1].json_body()["success"], true);
}

TEST_F(RepoSync, MissingSubscriptionValueEndsTheCommandWithoutAResult) {
  // The subscription file lacks the key and certificate values, so the command throws before
  // writing the repo file, running yum or posting a result.
  write_file(root("etc/yum.repos.d/redhat.repo"), "[x]\nsslcacert = /etc/rhsm/ca/redhat-uep.pem\n");
  EXPECT_THROW(process_repo_sync_command(home.agent(), sync_command({block("a-cache", "/srv/a")})),
               std::runtime_error);
  EXPECT_EQ(read_file(root("etc/yum.repos.d/zn-yum-cache.repo")), "");
  EXPECT_EQ(yum_runs(), 0u);
  EXPECT_EQ(server.count("POST", "/api/agent/command/result"), 0u);
}

TEST_F(RepoSync, WatcherRecordsThenSyncsThenSyncsOnlyOnChangeAndFollowsARenamedKey) {
  fs::create_directories(root("var/cache/dnf"));
  // The first call records the key path named in the subscription file and syncs nothing.
  file_watcher(home.agent());  // records the path
  EXPECT_EQ(yum_runs(), 0u);
  EXPECT_THAT(home.log("patch.log"), HasSubstr("set file \"/etc/pki/entitlement/1234-key.pem\" to watch"));
  // The second call takes the first digest of the key and syncs.
  file_watcher(home.agent());  // first digest: sync
  EXPECT_EQ(yum_runs(), 1u);
  file_watcher(home.agent());  // unchanged
  EXPECT_EQ(yum_runs(), 1u);

  // Changed key content gives a new digest and one more sync.
  write_file(root("etc/pki/entitlement/1234-key.pem"), "KEY PEM 2\n", 0600);
  file_watcher(home.agent());
  EXPECT_EQ(yum_runs(), 2u);

  // A renewal writes the key under a new name and removes the old one.
  fs::remove(root("etc/pki/entitlement/1234-key.pem"));
  write_file(root("etc/pki/entitlement/5678-key.pem"), "KEY PEM 3\n", 0600);
  write_file(root("etc/pki/entitlement/5678.pem"), "CERT PEM 3\n");
  write_file(root("etc/yum.repos.d/redhat.repo"), subscription_file("5678"));
  // The path is read again from the subscription file, so the key under its new name triggers a
  // sync and its content replaces the old key in certs.zip.
  file_watcher(home.agent());
  EXPECT_EQ(yum_runs(), 3u);
  EXPECT_EQ(zip_entries(home.file("certs.zip"))["key.pem"], "KEY PEM 3\n");
  // The new key is unchanged, so no further sync happens.
  file_watcher(home.agent());
  EXPECT_EQ(yum_runs(), 3u);
}

TEST(RepoSyncHash, Sha256OfTheWholeFileInLowercaseHex) {
  TempHome home;
  write_file(home.file("abc"), "abc");
  // Lowercase hex SHA-256 of the whole content.
  EXPECT_EQ(compute_file_hash(home.file("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string big(10000, 'x');  // more than two 4096-byte chunks
  write_file(home.file("big"), big);
  EXPECT_EQ(compute_file_hash(home.file("big")),
            "e4ee97ec252749d2096447e849628d0d7734f51700416eefbb33574bf0b3ee75");
  // A missing file gives no hash and logs the path.
  EXPECT_FALSE(compute_file_hash(home.file("missing")));
  EXPECT_THAT(home.log("patch.log"), HasSubstr("Error computing hash for " + home.file("missing")));
}

}  // namespace
}  // namespace agent::redhat
