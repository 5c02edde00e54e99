// Unpacking real zip, tar and tar.gz archives written here with libarchive: ordinary members
// land in the folder; members and links that would leave it (by their text or through links
// written before them), and writes through links, do not; a bomb on a small file system stops
// before it runs short and leaves nothing behind.
#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <iostream>
#include <string>
#include <vector>

#include "foundation/archives.hpp"
#include "foundation/clock.hpp"
#include "patchService/package_deploy.hpp"
#include "support/small_fs.hpp"
#include "support/test_env.hpp"

namespace agent::patchService {
namespace {

namespace fs = std::filesystem;
using foundation::archive_kind;
using foundation::ArchiveError;
using foundation::ArchiveKind;
using foundation::set_permission;
using foundation::strip_archive_suffix;
using foundation::unpack_archive;
using foundation::UnpackResult;
using agent::testing::read_file;
using agent::testing::TempHome;
using agent::testing::write_file;
using ::testing::HasSubstr;

struct Member {
  std::string path;
  enum Type { file, folder, symlink, hardlink } type = file;
  std::string content;  // file content, or the link's target
  unsigned mode = 0644;
};

enum class Format { zip, tar, tar_gz };

// Writes members as they stand: no cleaning of names, so hostile names reach the reader.
void write_archive(const std::string& path, Format format, const std::vector<Member>& members) {
  archive* a = archive_write_new();
  if (format == Format::zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    if (format == Format::tar_gz) archive_write_add_filter_gzip(a);
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.path.c_str());
    switch (m.type) {
      case Member::file:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
        break;
      case Member::folder:
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
      case Member::symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, m.content.c_str());
        break;
      case Member::hardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, m.content.c_str());
        break;
    }
    archive_entry_set_perm(e, m.mode);
    archive_entry_set_uid(e, 4242);
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << m.path << archive_error_string(a);
    if (m.type == Member::file && !m.content.empty())
      archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// Every path below root, relative, sorted (links listed, not followed).
std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> names;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it)
    // lexically: fs::relative would resolve the links it lists.
    names.push_back(it->path().lexically_relative(root).string());
  std::sort(names.begin(), names.end());
  return names;
}

struct FormatCase {
  const char* name;
  Format format;
  const char* file_name;
};

class ArchiveFormats : public ::testing::TestWithParam<FormatCase> {
 protected:
  ArchiveFormats() {
    // home/outer/dest: "../" lands in outer, "../../" in home.
    dest = home.path() + "outer/dest";
    fs::create_directories(dest);
  }
  TempHome home;
  std::string dest;
};

TEST_P(ArchiveFormats, OrdinaryMembersLandAndEscapesAreNotWritten) {
  const auto& c = GetParam();
  std::vector<Member> members = {
      {"good.txt", Member::file, "good"},
      {"sub/", Member::folder, ""},
      {"sub/inner.txt", Member::file, "inner"},
      {"./dot/x.txt", Member::file, "dot"},
      {"../escape.txt", Member::file, "escaped"},
      {"sub/../../escape2.txt", Member::file, "escaped"},
      {"/tmp/absolute-escape.txt", Member::file, "escaped"},
      {"setuid-tool", Member::file, "#!/bin/sh\n", 04755},
      {"link-in", Member::symlink, "sub/inner.txt"},
      {"sub/link-up", Member::symlink, "../good.txt"},
      {"link-out", Member::symlink, "../../outside"},
      {"link-abs", Member::symlink, "/etc/passwd"},
      {"dirlink", Member::symlink, "sub"},
      {"dirlink/through.txt", Member::file, "through a link"},
  };
  if (c.format != Format::zip) {
    members.push_back({"hard-in", Member::hardlink, "good.txt"});
    members.push_back({"hard-out", Member::hardlink, "../escape-target"});
  }
  write_file(home.path() + "outer/escape-target", "outside");
  const std::string archive = dest + "/" + c.file_name;
  write_archive(archive, c.format, members);

  auto kind = archive_kind(archive);
  ASSERT_TRUE(kind.has_value());
  UnpackResult result = unpack_archive(archive, *kind, dest);

  std::vector<std::string> expected = {"dirlink",  "dot",          "dot/x.txt", "good.txt",
                                       "link-in",  "setuid-tool",  "sub",       "sub/inner.txt",
                                       "sub/link-up", c.file_name};
  if (c.format != Format::zip) expected.push_back("hard-in");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(tree(dest), expected);
  std::vector<std::string> outer;
  for (const auto& e : fs::directory_iterator(home.path() + "outer"))
    outer.push_back(e.path().filename());
  std::sort(outer.begin(), outer.end());
  EXPECT_EQ(outer, (std::vector<std::string>{"dest", "escape-target"}));
  EXPECT_FALSE(fs::exists(home.path() + "outer/escape.txt"));
  EXPECT_FALSE(fs::exists(home.path() + "escape2.txt"));
  EXPECT_FALSE(fs::exists("/tmp/absolute-escape.txt"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest + "/link-out")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest + "/link-abs")));
  EXPECT_FALSE(fs::exists(dest + "/sub/through.txt")) << "nothing is written through a link";
  EXPECT_EQ(read_file(home.path() + "outer/escape-target"), "outside");
  EXPECT_EQ(read_file(dest + "/sub/inner.txt"), "inner");
  EXPECT_EQ(fs::read_symlink(dest + "/link-in"), "sub/inner.txt");

  struct stat st {};
  ASSERT_EQ(::stat((dest + "/setuid-tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "set-id bits are not restored";
  EXPECT_EQ(st.st_uid, ::getuid()) << "owners are not restored";
  EXPECT_GE(result.refused, 6u);
  EXPECT_THAT(home.log("deployment.log"), HasSubstr("would leave the folder"));
}

// ---- Links judged by where they resolve ------------------------------------------------------

// True when path, followed through every link as the kernel would, stays below folder.
bool lands_inside(const std::string& folder, const std::string& path) {
  const std::string base = fs::canonical(folder).string();
  std::error_code ec;
  const std::string real = fs::weakly_canonical(path, ec).string();
  return !ec && (real == base || real.starts_with(base + "/"));
}

TEST_P(ArchiveFormats, LinksAreJudgedByWhereTheyResolveThroughEarlierLinks) {
  const auto& format = GetParam();
  const std::string deep = "d1/d2/d3/d4/d5/d6/d7";
  struct Case {
    const char* name;
    std::vector<Member> members;
    std::vector<std::string> written;  // links (and files) that must be there
    std::vector<std::string> refused;  // names that must not
    bool tar_only = false;
    const char* b_target = nullptr;  // what the link "b" must still point at
  };
  const std::vector<Case> cases = {
      // d7/a leads back to the folder itself; through it, pkg.sh climbs one more level.
      {"chain of links",
       {{deep + "/a", Member::symlink, "../../../../../../.."},
        {"pkg.sh", Member::symlink, deep + "/a/../victim.sh"}},
       {deep + "/a"},
       {"pkg.sh"}},
      // "b" does not exist when "a" is judged; made a link to "." afterwards, b/.. is outside.
      {"climb out of a name made a link later",
       {{"a", Member::symlink, "b/../victim.sh"}, {"b", Member::symlink, "."}},
       {"b"},
       {"a"}},
      // Replacing b would change where the earlier a resolves.
      {"link replaced by another link",
       {{"sub/", Member::folder, ""},
        {"b", Member::symlink, "sub"},
        {"a", Member::symlink, "b/../victim.sh"},
        {"b", Member::symlink, "."}},
       {"a", "b"},
       {},
       false,
       "sub"},
      // The same link under a second name resolves from that name's folder.
      {"hard link to a link",
       {{"sub/l", Member::symlink, "../victim.sh"}, {"l2", Member::hardlink, "sub/l"}},
       {"sub/l"},
       {"l2"},
       true},
      {"links through links that stay inside",
       {{"lib/libx.so.1", Member::file, "elf"},
        {"lib/libx.so", Member::symlink, "libx.so.1"},
        {"bin/tool", Member::symlink, "../lib/libx.so"},
        {"top", Member::symlink, "bin/../lib"},
        {"deep", Member::symlink, "top/libx.so"}},
       {"lib/libx.so", "bin/tool", "top", "deep"},
       {}},
  };
  const std::string victim = home.path() + "outer/victim.sh";
  write_file(victim, "#!/bin/sh\necho ran\n", 0644);
  for (const auto& c : cases) {
    if (c.tar_only && format.format == Format::zip) continue;
    SCOPED_TRACE(c.name);
    fs::remove_all(dest);
    fs::create_directories(dest);
    const std::string archive = home.path() + format.file_name;
    write_archive(archive, format.format, c.members);
    unpack_archive(archive, *archive_kind(archive), dest);

    for (const auto& name : c.written)
      EXPECT_TRUE(fs::exists(fs::symlink_status(dest + "/" + name))) << name;
    for (const auto& name : c.refused)
      EXPECT_FALSE(fs::exists(fs::symlink_status(dest + "/" + name))) << name;
    for (const auto& name : tree(dest))
      EXPECT_TRUE(lands_inside(dest, dest + "/" + name)) << name << " resolves outside";
    if (c.b_target) {
      EXPECT_EQ(fs::read_symlink(dest + "/b"), c.b_target);
    }
  }
  EXPECT_EQ(read_file(victim), "#!/bin/sh\necho ran\n");
  EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0644));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ArchiveFormats,
                         ::testing::Values(FormatCase{"zip", Format::zip, "bundle.zip"},
                                           FormatCase{"tar", Format::tar, "bundle.tar"},
                                           FormatCase{"tar_gz", Format::tar_gz, "bundle.tar.gz"},
                                           FormatCase{"upper_zip", Format::zip, "BUNDLE.ZIP"},
                                           FormatCase{"tgz", Format::tar_gz, "bundle.TGZ"}),
                         [](const auto& info) { return info.param.name; });

// ---- A bound on what unpacking may write ------------------------------------------------------

TEST(UnpackBound, ABombOnASmallFileSystemStopsBeforeATenthIsLeftAndLeavesNothing) {
  TempHome home;
  const std::string small = home.path() + "small";
  constexpr std::uint64_t kFsBytes = 64ull << 20;
  agent::testing::SmallTmpfs fs_(small, kFsBytes);
  if (!fs_.why().empty()) GTEST_SKIP() << fs_.why();
  const std::string dest = small + "/dest";
  write_file(dest + "/before.txt", "there before");

  struct Case {
    const char* name;
    const char* file;
    std::uint64_t bytes;
    bool raw;
    bool fits;
  };
  // 1 GiB of zeros compresses to about 1 MB: the archive itself lives on the real disk.
  const Case cases[] = {
      {"tar.gz bomb", "bomb.tar.gz", 1ull << 30, false, false},
      {"plain gz bomb", "zeros.gz", 1ull << 30, true, false},
      {"archive that fits", "fits.tar.gz", 20ull << 20, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = home.path() + c.file;
    agent::testing::write_zero_bomb(archive, "big/zeros", c.bytes, c.raw);
    agent::testing::FreeSpaceWatch watch(small);
    std::string error;
    try {
      unpack_archive(archive, *archive_kind(archive), dest);
    } catch (const ArchiveError& e) {
      error = e.what();
    }
    const auto seen = watch.stop();
    std::cout << "[ figures  ] " << c.name << ": " << fs::file_size(archive) << " bytes packed, "
              << c.bytes << " unpacked; least free " << seen.least_free << " of " << seen.total
              << " bytes (" << 100.0 * seen.least_share() << " %)\n";
    // One 64 KiB block of the reader may be in flight between two looks.
    EXPECT_GE(seen.least_free + (64u << 10), seen.total / 10);
    if (c.fits) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(fs::file_size(dest + "/big/zeros"), c.bytes);
      fs::remove_all(dest + "/big");
      fs::remove(dest + "/keep.txt");
    } else {
      EXPECT_THAT(error, HasSubstr("less than 10 % of its space free"));
    }
    EXPECT_EQ(tree(dest), std::vector<std::string>{"before.txt"}) << "what it wrote is gone";
    fs::remove(archive);
  }
}

// ---- Bounds on what one archive may cost -------------------------------------------------------

// What unpack_archive threw ("" when nothing).
std::string unpack_error(const std::string& archive, const std::string& dest,
                         const foundation::UnpackLimits& limits = {}) {
  try {
    unpack_archive(archive, *archive_kind(archive), dest, nullptr, limits);
  } catch (const ArchiveError& e) {
    return e.what();
  }
  return "";
}

std::string repeated(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Past a bound the whole archive is refused with the bound in the reason, and what it wrote is
// gone; just inside a bound it unpacks. Members of one folder cost no walk from the top, so a
// sorted archive fits a budget that the same members in a hostile order do not.
TEST(UnpackBounds, AnArchivePastABoundIsRefusedWholeWithTheReason) {
  TempHome home;
  const std::string dest = home.path() + "dest";
  fs::create_directories(dest);
  const size_t path_room = 4095 - dest.size() - 1;  // bytes a member's path may have here
  // A member path of exactly `bytes` bytes: folders of 200 bytes, then a file name.
  auto path_of = [](size_t bytes) {
    std::string path;
    while (bytes - path.size() > 255) path += std::string(200, 'p') + "/";
    return path + std::string(bytes - path.size(), 'f');
  };
  auto files = [](std::vector<std::string> names) {
    std::vector<Member> members;
    for (auto& n : names) members.push_back({n, Member::file, "x"});
    return members;
  };
  foundation::UnpackLimits small;
  small.entries = 4;
  small.link_steps = 10;
  small.total_steps = 40;
  struct Case {
    const char* name;
    std::vector<Member> members;
    foundation::UnpackLimits limits;
    const char* error;  // "" when it unpacks
  };
  const std::vector<std::string> a = {"a/b/c/d/1", "a/b/c/d/2", "a/b/c/d/3"};
  const std::vector<std::string> e = {"e/f/g/h/1", "e/f/g/h/2", "e/f/g/h/3"};
  const std::vector<Case> cases = {
      {"members up to the bound", files({"1", "2", "3", "4"}), small, ""},
      {"one member too many", files({"1", "2", "3", "4", "5"}), small, "more than 4 members"},
      {"path as long as a path may be", files({path_of(path_room)}), {}, ""},
      {"path one byte longer", files({path_of(path_room + 1)}), {},
       "more than the 4095 a path may have"},
      {"link target of 4095 bytes",
       {{"x/", Member::folder, ""}, {"l", Member::symlink, repeated("x/../", 819)}}, {}, ""},
      {"link target of 4096 bytes",
       {{"x/", Member::folder, ""}, {"l", Member::symlink, repeated("x/../", 819) + "x"}}, {},
       "has a target of 4096 bytes, more than 4095"},
      {"link of 10 steps", {{"x/", Member::folder, ""}, {"l", Member::symlink, repeated("x/../", 5)}},
       small, ""},
      {"link of 12 steps", {{"x/", Member::folder, ""}, {"l", Member::symlink, repeated("x/../", 6)}},
       small, "takes more than 10 steps to follow"},
      {"steps of the links gone through count",
       {{"x/", Member::folder, ""},
        {"l1", Member::symlink, "x/../x/.."},
        {"l2", Member::symlink, "l1/l1/l1"}},
       small, "takes more than 10 steps to follow"},
      {"members of one folder together",
       {{"a/b/c/d/1", Member::file, "x"}, {"a/b/c/d/2", Member::file, "x"},
        {"a/b/c/d/3", Member::file, "x"}, {"e/f/g/h/1", Member::file, "x"}},
       [] {
         foundation::UnpackLimits l;
         l.total_steps = 10;
         return l;
       }(),
       ""},
      {"members of two deep folders by turns",
       files({a[0], e[0], a[1], e[1], a[2], e[2]}),
       [] {
         foundation::UnpackLimits l;
         l.total_steps = 20;
         return l;
       }(),
       "more than 20 steps to unpack"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest);
    fs::create_directories(dest);
    const std::string archive = home.path() + "bounds.tar";
    write_archive(archive, Format::tar, c.members);
    const std::string error = unpack_error(archive, dest, c.limits);
    if (*c.error == '\0') {
      EXPECT_EQ(error, "");
      EXPECT_FALSE(tree(dest).empty());
    } else {
      EXPECT_THAT(error, HasSubstr(c.error));
      EXPECT_THAT(tree(dest), ::testing::IsEmpty()) << "what it wrote is gone";
    }
  }
}

// The archive that held the agent for minutes: links at folder depth 1,000 whose targets climb
// up and down 8,000 times. Refused at once by its target's length; the same links with targets
// that fit are judged in time linear in their length, and land inside.
TEST(UnpackBounds, DeepLinkChainsAreJudgedWithoutWalkingFromTheTop) {
  TempHome home;
  const std::string dest = home.path() + "dest";
  fs::create_directories(dest);
  const std::string archive = home.path() + "deep.tar";
  auto timed = [&] {
    const auto start = std::chrono::steady_clock::now();
    const std::string error = unpack_error(archive, dest);
    return std::make_pair(error, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  };
  agent::testing::write_deep_link_archive(archive, 41, 1000, 8000);
  const auto [refusal, refused_in] = timed();
  EXPECT_THAT(refusal, HasSubstr("has a target of 40000 bytes"));
  EXPECT_THAT(tree(dest), ::testing::IsEmpty());

  agent::testing::write_deep_link_archive(archive, 41, 1000, 819);
  const auto [error, judged_in] = timed();
  EXPECT_EQ(error, "");
  std::cout << "[ figures  ] 41 links at depth 1000: targets of 40000 bytes refused in " << refused_in
            << " s; targets of 4095 bytes judged and written in " << judged_in << " s\n";
  std::string folder = dest;
  for (int i = 0; i < 1000; ++i) folder += "/x";
  for (int i = 0; i < 41; ++i) {
    const std::string link = folder + "/l" + std::to_string(i);
    ASSERT_TRUE(fs::is_symlink(link)) << i;
    EXPECT_EQ(fs::read_symlink(link).string().size(), 4095u);
  }
}

// A stop request ends the unpacking, before it starts or half way through a large member, and
// what it wrote is gone.
TEST(UnpackStop, AStopEndsTheUnpackingAndLeavesNothing) {
  struct ClearStop {
    ~ClearStop() { foundation::clear_stop_request(); }
  } clear;
  TempHome home;
  const std::string dest = home.path() + "dest";
  write_file(dest + "/before.txt", "there before");
  const std::string archive = home.path() + "big.tar.gz";
  // 1 GiB of zeros: far more than is written between the first block and the stop.
  agent::testing::write_zero_bomb(archive, "big/zeros", 1ull << 30);
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "stop before the start" : "stop half way");
    foundation::clear_stop_request();
    if (before) foundation::request_stop();
    std::thread stopper([&] {
      if (before) return;
      // Once the large member is being written.
      while (!fs::exists(dest + "/big/zeros")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      foundation::request_stop();
    });
    EXPECT_THROW(unpack_archive(archive, ArchiveKind::tar_gz, dest), foundation::UnpackStopped);
    stopper.join();
    EXPECT_EQ(tree(dest), std::vector<std::string>{"before.txt"});
  }
}

TEST(ArchiveKinds, EndingsIgnoreCaseAndStripToTheContent) {
  struct Case {
    const char* path;
    std::optional<ArchiveKind> kind;
    const char* stripped;
  };
  const Case cases[] = {
      {"/d/x.zip", ArchiveKind::zip, "/d/x"},       {"/d/x.ZIP", ArchiveKind::zip, "/d/x"},
      {"/d/x.tar.gz", ArchiveKind::tar_gz, "/d/x"}, {"/d/x.Tar.Gz", ArchiveKind::tar_gz, "/d/x"},
      {"/d/x.tgz", ArchiveKind::tar_gz, "/d/x"},    {"/d/x.tbz", ArchiveKind::tar_bz2, "/d/x"},
      {"/d/x.tar.bz2", ArchiveKind::tar_bz2, "/d/x"}, {"/d/x.TAR", ArchiveKind::tar, "/d/x"},
      {"/d/x.deb.gz", ArchiveKind::gz, "/d/x.deb"}, {"/d/x.deb", std::nullopt, "/d/x.deb"},
      {"/d/zip", std::nullopt, "/d/zip"},           {"/d/.zip", std::nullopt, "/d/.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(archive_kind(c.path), c.kind);
    EXPECT_EQ(strip_archive_suffix(c.path), c.stripped);
  }
}

TEST(ArchiveUnpack, CorruptOrEmptyArchivesFail) {
  TempHome home;
  const std::string dest = home.path() + "d";
  fs::create_directories(dest);
  write_file(dest + "/bad.zip", "PK\x03\x04 this is not really a zip archive at all");
  EXPECT_THROW(unpack_archive(dest + "/bad.zip", ArchiveKind::zip, dest), ArchiveError);
  write_archive(dest + "/empty.tar", Format::tar, {});
  EXPECT_THROW(unpack_archive(dest + "/empty.tar", ArchiveKind::tar, dest), ArchiveError);
  write_archive(dest + "/only-escapes.tar", Format::tar, {{"../x", Member::file, "x"}});
  EXPECT_THROW(unpack_archive(dest + "/only-escapes.tar", ArchiveKind::tar, dest), ArchiveError);
  EXPECT_FALSE(fs::exists(home.path() + "x"));
}

TEST(ExtractFile, NestedAndUpperCaseArchivesUnpackToTheirContentWithMode0755) {
  TempHome home;
  const std::string dest = home.path() + "swresource/3";
  fs::create_directories(dest);
  // tool.tar inside TOOL.TAR.ZIP: two rounds, then the content path.
  write_archive(home.path() + "tool.tar", Format::tar, {{"tool", Member::file, "#!/bin/sh\n", 0600}});
  write_archive(dest + "/tool.tar.ZIP", Format::zip,
                {{"tool.tar", Member::file, read_file(home.path() + "tool.tar")}});

  auto path = extract_file(dest + "/tool.tar.ZIP");
  ASSERT_TRUE(path.ok()) << path.reason();
  EXPECT_EQ(*path, dest + "/tool");
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  write_file(dest + "/broken.zip", "not a zip");
  EXPECT_FALSE(extract_file(dest + "/broken.zip").ok());
  EXPECT_THAT(home.log("deployment.log"), HasSubstr("while Extracting file '"));
}

TEST(SetPermission, LinksAreNeitherFollowedNorChanged) {
  TempHome home;
  const std::string dest = home.path() + "d";
  write_file(dest + "/a/file", "x", 0600);
  write_file(home.path() + "outside", "o", 0600);
  fs::create_symlink(home.path() + "outside", dest + "/a/link");
  set_permission(dest, 0755, true);
  struct stat st {};
  ASSERT_EQ(::stat((dest + "/a/file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((home.path() + "outside").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the link's target keeps its mode";
}

}  // namespace
}  // namespace agent::patchService
