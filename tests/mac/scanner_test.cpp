// The macOS patch scanner against the fake server, with real 7z archives written here through
// libarchive, and sw_vers, productbuild, sudo and installer as fakes first on PATH. The fake
// productbuild copies the distribution file into the package, and the fake installer prints
// the package's content, so each distribution file says what the installer answers for it.
#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent_service/wiring.hpp"
#include "foundation/clock.hpp"
#include "foundation/rest_client.hpp"
#include "mac/scanner.hpp"
#include "patchService/patch_scan.hpp"
#include "support/connect.hpp"
#include "support/fake_server.hpp"
#include "support/test_env.hpp"

namespace agent::mac {
namespace {

namespace fs = std::filesystem;
using agent::testing::FakePrograms;
using agent::testing::FakeServer;
using agent::testing::FakeTime;
using agent::testing::read_file;
using agent::testing::Reply;
using agent::testing::TempHome;
using agent::testing::write_file;
using foundation::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// The scanner posts here for the archive of distribution files; serve answers on it, and the tests
// read the recorded requests back from it.
constexpr char kDistRoute[] = "/api/agent/download/macosdist/57";

// What "installer -pkg X -target /" prints (macOS 14) when it would install, upgrade, or
// refuses.
constexpr char kInstalls[] =
    "installer: Package name is Safari 17.4\ninstaller: Installing at base path /\n"
    "installer: The install was successful.\n";
constexpr char kUpgrades[] =
    "installer: Package name is XProtect\ninstaller: Upgrading at base path /\n"
    "installer: The upgrade was successful.\n";
constexpr char kRefuses[] = "installer: Cannot install on volume / because it is disabled.\n";

// One entry of a test archive. Only AE_IFREG entries get a size and data, and only AE_IFLNK
// entries use content as their target.
struct Member {
  std::string path;
  std::string content;                 // file content, or the link's target
  mode_t type = AE_IFREG;              // AE_IFREG, AE_IFDIR or AE_IFLNK
};

// Builds a 7z archive entirely in memory. The buffer is a fixed 4 << 20 = 4,194,304 bytes, so
// larger archives fail at write time. libarchive records in used how many bytes it wrote, and only
// that prefix is returned. Header and close failures are reported through EXPECT with libarchive's
// message, so the test keeps running and shows the cause.
std::string seven_zip(const std::vector<Member>& members) {
  archive* a = archive_write_new();
  archive_write_set_format_7zip(a);
  std::vector<char> buffer(4 << 20);
  size_t used = 0;
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.path.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, m.type == AE_IFDIR ? 0755 : 0644);
    if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.content.c_str());
    if (m.type == AE_IFREG) archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    if (m.type == AE_IFREG) archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  EXPECT_EQ(archive_write_close(a), ARCHIVE_OK) << archive_error_string(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

// An archive of distribution files in "dist": name -> what the installer prints for it.
std::string dist_archive(const std::vector<std::pair<std::string, std::string>>& files) {
  // The leading "dist" directory entry comes first so the files below it have a parent. Each
  // file's content is the installer output wanted for it. This works because the fake productbuild
  // copies the distribution file into the package, and the fake installer prints the package back.
  std::vector<Member> members = {{"dist", "", AE_IFDIR}};
  for (const auto& [name, output] : files) members.push_back({"dist/" + name, output});
  return seven_zip(members);
}

class MacScanner : public ::testing::Test {
 protected:
  // Every test starts from an agent connected to the fake server, with sw_vers reporting 14.4.1.
  // The fake sudo runs its arguments directly, so an installer run through sudo still reaches the
  // fake installer. In the fake scripts, productbuild reads $2 and $3 as the distribution file and
  // package, and installer reads $2 as the package given after -pkg.
  MacScanner() {
    auto& ctx = home.agent();
    agent::testing::connect_agent(ctx, server);
    ctx.set_token("Bearer held-token");
    ctx.set_agentversion("3.1.0");
    ctx.set_activationcode("act-1");
    ctx.set_probe_address("127.0.0.1");
    ctx.set_osplatform("mac");
    fakes.add("sw_vers", "14.4.1\n");
    fakes.add_script("sudo", "exec \"$@\"");
    // productbuild --distribution DIST PACKAGE, as on macOS 14.
    fakes.add_script("productbuild",
                     "cp \"$2\" \"$3\" || exit 1\necho \"productbuild: Wrote product to $3\"");
    fakes.add_script("installer", "cat \"$2\"");
  }
  // Resets the REST client's global timeouts to a default-constructed value, so nothing set during
  // a test carries into the next one.
  ~MacScanner() override {
    foundation::rest_client::set_timeouts({});
  }

  // A later call replaces the earlier reply; the withdrawal test depends on this to serve a second
  // archive.
  void serve(const std::string& archive) {
    server.on("POST", kDistRoute, Reply::file(archive, "mac_dist.7z"));
  }
  std::string patches() const { return home.path() + "patches/"; }
  std::string packages() const { return home.path() + "packages/"; }
  // Sorted so ElementsAre does not depend on directory iteration order.
  std::vector<std::string> package_names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(packages())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempHome home;
  FakeTime time;
  FakeServer server;
  FakePrograms fakes;
};

// Both distribution files become packages, but only the one whose installer output says it would
// install is reported. A package id is the file name up to its first dot.
TEST_F(MacScanner, DistributionFileBecomesAPackageAndAMissingUpdate) {
  serve(dist_archive({{"041-789.English.dist", kInstalls}, {"052-100.English.dist", kRefuses}}));
  auto missing = mac_missing_updates(home.agent());
  ASSERT_TRUE(missing);
  EXPECT_THAT(*missing, ElementsAre("041-789"));
  EXPECT_THAT(package_names(), ElementsAre("041-789.pkg", "052-100.pkg"));
  EXPECT_THAT(fakes.calls("productbuild").front(),
              ElementsAre("--distribution", patches() + "dist/041-789.English.dist",
                          packages() + "041-789.pkg"));
  EXPECT_THAT(fakes.calls("installer").front(),
              ElementsAre("-pkg", packages() + "041-789.pkg", "-target", "/"));
  // The version travels as sw_vers printed it, line break included.
  auto requests = server.requests("POST", kDistRoute);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].param("osVersion"), "14.4.1\n");
  EXPECT_THAT(requests[0].query, HasSubstr("%0A"));
  EXPECT_TRUE(requests[0].body.empty());
  EXPECT_THAT(home.log("patch.log"), HasSubstr("Mac OS missing patches : [\"041-789\"]."));
}

// Calls check_installable_packages directly on a folder of ready-made packages. The letter
// prefixes make name order match the cases' order, which is the order expected back. A package
// counts as missing only when the output contains "installing at base path" or "upgrading at base
// path", in any case. The last case has "base path" but not after either verb.
TEST_F(MacScanner, InstallerPhraseIsMatchedInAnyCase) {
  struct Case {
    std::string name;  // the package's id
    std::string output;
    bool missing;
  } cases[] = {
      {"a-installs", kInstalls, true},
      {"b-upgrades", kUpgrades, true},
      {"c-shouting", "INSTALLER: INSTALLING AT BASE PATH /\n", true},
      {"d-mixed", "installer: Upgrading At Base Path /\n", true},
      {"e-refuses", kRefuses, false},
      {"f-silent", "", false},
      {"g-other-phrase", "installer: The install failed (base path not writable)\n", false},
  };
  fs::create_directories(packages());
  std::vector<std::string> expected;
  for (const auto& k : cases) {
    write_file(packages() + k.name + ".pkg", k.output);
    if (k.missing) expected.push_back(k.name);
  }
  // A folder among the packages is passed over.
  fs::create_directories(packages() + "h-folder.pkg");
  // There are seven installer runs for seven cases, so the h-folder.pkg directory is never passed
  // to the installer.
  EXPECT_EQ(check_installable_packages(packages()), expected);
  EXPECT_EQ(fakes.calls("installer").size(), std::size(cases));
}

// A second scan reflects only the newer archive: the package and extracted distribution file of
// the withdrawn id are both gone.
TEST_F(MacScanner, WithdrawnUpdateIsNoLongerReported) {
  serve(dist_archive({{"041-789.English.dist", kInstalls}, {"061-111.English.dist", kUpgrades}}));
  auto first = mac_missing_updates(home.agent());
  ASSERT_TRUE(first);
  EXPECT_THAT(*first, ElementsAre("041-789", "061-111"));

  serve(dist_archive({{"061-111.English.dist", kUpgrades}}));
  auto second = mac_missing_updates(home.agent());
  ASSERT_TRUE(second);
  EXPECT_THAT(*second, ElementsAre("061-111"));
  EXPECT_THAT(package_names(), ElementsAre("061-111.pkg"));
  EXPECT_FALSE(fs::exists(patches() + "dist/041-789.English.dist"));
}

// Two files share the id 041-789. Both are built, hence two productbuild calls, but they write the
// same package path. The French file sorts after the English one, so its output is the one left in
// the package. Files in the nested dist/older folder are not built.
TEST_F(MacScanner, SharedIdBuildsOnePackageAndFoldersArePassedOver) {
  serve(seven_zip({{"dist", "", AE_IFDIR},
                   {"dist/041-789.English.dist", kRefuses},
                   {"dist/041-789.French.dist", kInstalls},
                   {"dist/older", "", AE_IFDIR},
                   {"dist/older/099-000.dist", kInstalls}}));
  auto missing = mac_missing_updates(home.agent());
  ASSERT_TRUE(missing);
  EXPECT_THAT(*missing, ElementsAre("041-789"));
  EXPECT_THAT(package_names(), ElementsAre("041-789.pkg"));
  EXPECT_EQ(read_file(packages() + "041-789.pkg"), kInstalls);  // the later one, by name
  EXPECT_EQ(fakes.calls("productbuild").size(), 2u);
}

// Entries that climb out with "..", that start at "/", or that pass through a link pointing
// outside must not be written outside patches/. The scan still finds the one regular distribution
// file.
TEST_F(MacScanner, ArchiveMembersStayInsideTheirFolder) {
  serve(seven_zip({{"dist", "", AE_IFDIR},
                   {"dist/041-789.English.dist", kInstalls},
                   {"../escaped.txt", "out"},
                   {"dist/../../escaped-too.txt", "out"},
                   {"/absolute.txt", "out"},
                   {"dist/outside", "../../../..", AE_IFLNK},
                   {"dist/outside/planted.txt", "out"},
                   {"dist/inside", "041-789.English.dist", AE_IFLNK}}));
  auto missing = mac_missing_updates(home.agent());
  ASSERT_TRUE(missing);
  EXPECT_THAT(*missing, ElementsAre("041-789"));
  EXPECT_FALSE(fs::exists(home.path() + "escaped.txt"));
  EXPECT_FALSE(fs::exists(home.path() + "escaped-too.txt"));
  EXPECT_FALSE(fs::exists(home.root() + "absolute.txt"));
  // The outward link is not kept, so dist/outside/planted.txt cannot be written through it to the
  // directory two levels above home.path().
  EXPECT_FALSE(fs::is_symlink(patches() + "dist/outside"));
  EXPECT_FALSE(fs::exists(fs::path(home.path()).parent_path().parent_path() / "planted.txt"));
  // A link that stays inside is kept, but only files are built.
  EXPECT_TRUE(fs::is_symlink(patches() + "dist/inside"));
  EXPECT_EQ(fakes.calls("productbuild").size(), 1u);
}

// Both cases run in turn on one fixture, and each must give an empty result and log the same
// request error. A failing sw_vers is reported under that request message too. The final check
// covers both cases: productbuild never runs without an archive.
TEST_F(MacScanner, NoArchiveNoScan) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string logged;
  } cases[] = {
      {"server refuses", [&] { server.on("POST", kDistRoute, Reply::text(500, "busy")); },
       "Error while requesting dist file to main server as : "},
      {"version unreadable",
       [&] {
         serve(dist_archive({{"041-789.English.dist", kInstalls}}));
         // This replaces the working sw_vers from the constructor for the rest of this test, so
         // the scan has no version to send.
         fakes.add("sw_vers", "", 1, "sw_vers: not found\n");
       },
       "Error while requesting dist file to main server as : "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    k.arrange();
    EXPECT_FALSE(mac_missing_updates(home.agent()));
    EXPECT_THAT(home.log("error.log"), HasSubstr(k.logged));
  }
  EXPECT_THAT(fakes.calls("productbuild"), IsEmpty());
}

// The first scan succeeds. The second reply cannot be extracted, so the scan throws instead of
// returning the earlier list, and it logs an extraction error.
TEST_F(MacScanner, DamagedArchiveLeavesNoEarlierListToReport) {
  serve(dist_archive({{"041-789.English.dist", kInstalls}}));
  ASSERT_TRUE(mac_missing_updates(home.agent()));
  serve("7z\xbc\xaf\x27\x1c not really");
  EXPECT_THROW(mac_missing_updates(home.agent()), std::exception);
  EXPECT_THAT(home.log("error.log"), HasSubstr("Error while extracting file "));
}

// A stop while the installer checks a package: that installer finishes within its grace, no
// other is started, and the part of the list already had is no result.
TEST_F(MacScanner, StopDuringTheInstallerCheckStartsNoOtherInstaller) {
  const std::string started = home.path() + "installer-started";
  // The marker file tells the stopper thread that an installer has started. The half-second sleep
  // keeps that installer running while the stop arrives.
  fakes.add_script("installer", ": >'" + started + "'; sleep 0.5; cat \"$2\"");
  serve(dist_archive({{"041-001.English.dist", kInstalls},
                      {"041-002.English.dist", kUpgrades},
                      {"041-003.English.dist", kInstalls}}));
  std::thread stopper([&] {
    // Polls at most 3000 × 10 ms = 30 s for the marker before requesting the stop anyway.
    for (int i = 0; i < 3000 && !fs::exists(started); ++i) std::this_thread::sleep_for(10ms);
    foundation::request_stop();
  });
  EXPECT_THROW(mac_missing_updates(home.agent()), std::exception);
  stopper.join();
  // The stop request is cleared only after the stopper has joined, so it cannot reach later tests.
  foundation::clear_stop_request();
  EXPECT_EQ(fakes.calls("installer").size(), 1u);
  // sudo was called once, which shows the installer is run through sudo. All three packages exist,
  // so every productbuild ran before any installer check.
  EXPECT_EQ(fakes.calls("sudo").size(), 1u);
  EXPECT_EQ(package_names().size(), 3u);
}

// The status, installed-patch and discovered-patch routes answer with empty JSON, so scan_patch
// gets through each post. The mac_installed_list query's output is stored as installed.csv, and
// the id reported missing goes out under macMissingPatches.
TEST_F(MacScanner, PatchScanSendsTheMissingIds) {
  for (const char* path : {"/api/agent/patchScanStatus/57/IN_PROGRESS",
                           "/api/agent/patchScanStatus/57/SUCCESS",
                           "/api/agent/linux/installedPatches", "/api/agent/discoveredPatches"})
    server.on("POST", path, Reply::json(200, json::object()));
  serve(dist_archive({{"041-789.English.dist", kInstalls}}));
  const json queries = {{{"name", "os"},
                         {"ssh", {{{"class", "mac_installed_list"},
                                   {"query", "printf 'Safari,17.3\\n'"}}}}}};
  patchService::scan_patch(home.agent(), {{"id", 5},
                                          {"workType", "SCAN_PATCH"},
                                          {"commandTarget", {{"queries", queries}}}},
                          agent_service::scan_hooks());
  auto sent = server.requests("POST", "/api/agent/discoveredPatches");
  ASSERT_EQ(sent.size(), 1u);
  const json body = sent[0].json_body();
  EXPECT_EQ(body["macMissingPatches"], json::array({"041-789"}));
  EXPECT_EQ(body["linuxMissingPatches"], json::array());
  EXPECT_EQ(read_file(home.file("installed.csv")), "Safari,17.3\n");
}

}  // namespace
// Member names come from the server: in the productbuild and installer lines they stay data.
TEST_F(MacScanner, HostileMemberNamesStayDataInTheCommandLines) {
  const std::vector<std::string> names = {"041-$(touch ran-dollar)x.English.dist",
                                          "042-`touch ran-tick`.English.dist",
                                          "043-';touch ran-quote;'.English.dist"};
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& name : names) files.push_back({name, kInstalls});
  serve(dist_archive(files));
  fakes.add("touch", "");  // records a run of the code in the names
  auto missing = mac_missing_updates(home.agent());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->size(), names.size());
  EXPECT_THAT(fakes.calls("touch"), IsEmpty());
  ASSERT_EQ(fakes.calls("productbuild").size(), names.size());
  for (const auto& call : fakes.calls("productbuild")) {
    ASSERT_EQ(call.size(), 3u);
    // For productbuild this is the distribution file after --distribution; for installer it is the
    // package after -pkg.
    EXPECT_TRUE(fs::exists(call[1])) << call[1];
  }
  for (const auto& call : fakes.calls("installer")) {
    ASSERT_EQ(call.size(), 4u);
    EXPECT_TRUE(fs::exists(call[1])) << call[1];
  }
}

}  // namespace agent::mac
