/*
 * Tests linux_patch, a record of five texts (patchid, name, version, distribution, arch), some of
 * which may be absent. The tests check three things: an absent text stays distinct from an empty
 * one, each setter replaces one text and keeps the others, even when handed a view of the record's
 * own texts, and copies and moves keep every text.
 */
#include "model/linux_patch.hpp"

#include <gtest/gtest.h>

#include <string>

namespace agent::model {
namespace {

TEST(LinuxPatch, KeepsAbsentApartFromEmpty) {
  linux_patch row(std::nullopt, "zlib1g", "", std::nullopt, "amd64");
  EXPECT_EQ(row.patchid(), std::nullopt);
  EXPECT_EQ(row.name(), "zlib1g");
  EXPECT_EQ(row.version(), "");
  EXPECT_EQ(row.distribution(), std::nullopt);
  EXPECT_EQ(row.arch(), "amd64");
  // An empty patchid is a value, so it does not compare equal to an absent one.
  EXPECT_NE(row, linux_patch("", "zlib1g", "", std::nullopt, "amd64"));
  // Equality goes field by field: "zlib1" plus "g" joins to the same characters as "zlib1g" plus
  // "", yet the records must differ.
  EXPECT_NE(row, linux_patch(std::nullopt, "zlib1", "g", std::nullopt, "amd64"));
}

TEST(LinuxPatch, SettersChangeOneTextAndKeepTheOthers) {
  linux_patch row("12", "openssl", "3.0.2-0ubuntu1.10", "jammy", "amd64");
  row.set_version("3.0.2-0ubuntu1.12");
  row.set_patchid(std::nullopt);
  row.set_arch(std::string(40, 'a'));
  EXPECT_EQ(row, linux_patch(std::nullopt, "openssl", "3.0.2-0ubuntu1.12", "jammy",
                             std::string(40, 'a')));
  // A value viewing the record's own texts is read before they are replaced.
  row.set_distribution(row.name());
  // The substring is taken from version before set_name replaces name, so the new name is "3.0.2".
  row.set_name(row.version()->substr(0, 5));
  EXPECT_EQ(row, linux_patch(std::nullopt, "3.0.2", "3.0.2-0ubuntu1.12", "openssl",
                             std::string(40, 'a')));
}

TEST(LinuxPatch, CopiesAndMovesKeepTheirTexts) {
  linux_patch small("1", "a", "b", "c", "d");  // short enough to sit inside the string itself
  linux_patch copy = small;
  linux_patch moved = std::move(small);
  EXPECT_EQ(copy.arch(), "d");
  EXPECT_EQ(moved.version(), "b");
  EXPECT_EQ(copy, moved);
}

}  // namespace
}  // namespace agent::model
