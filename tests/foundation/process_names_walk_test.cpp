// The process walk when a process's files cannot be read: a process that ends while its name
// is read fails the read itself (a folder stands in for such a file here).
#include <filesystem>

#include <gtest/gtest.h>

#include "foundation/process_names.hpp"
#include "support/test_env.hpp"

namespace agent::foundation {
namespace {

TEST(ProcessWalk, UnreadableProcessIsSkippedAndTheWalkGoesOn) {
  agent::testing::TempHome home;
  const std::string proc = home.root() + "proc/";
  std::filesystem::create_directories(proc + "10/comm");  // open succeeds, read fails
  agent::testing::write_file(proc + "11/comm", "averyveryverylo\n");
  std::filesystem::create_directories(proc + "11/cmdline");
  agent::testing::write_file(proc + "12/comm", "MeterApp\n");
  std::vector<std::string> names;
  ASSERT_NO_THROW(names = running_process_names());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"averyveryverylo", "meterapp"}));
}

}  // namespace
}  // namespace agent::foundation
