#pragma once
// A utmp file under the test's system root: the login records and the boot record that the
// agent reads instead of asking "who" or "loginctl".
#include <utmp.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/paths.hpp"
#include "support/test_env.hpp"

namespace agent::testing {

struct UtmpRecord {
  short type = EMPTY;
  std::string user;
  std::time_t when = 0;
};

// The record the system writes at boot.
inline UtmpRecord boot_record(std::chrono::system_clock::time_point when) {
  return {BOOT_TIME, "reboot", std::chrono::system_clock::to_time_t(when)};
}

// A logged-on user's record.
inline UtmpRecord user_record(const std::string& name) {
  return {USER_PROCESS, name, 0};
}

// Writes the records, in order, to the utmp file of the current system root (or to path),
// replacing it.
inline void write_utmp(const std::vector<UtmpRecord>& records, std::string path = "") {
  std::string bytes;
  for (const auto& r : records) {
    utmp entry{};
    entry.ut_type = r.type;
    std::strncpy(entry.ut_user, r.user.c_str(), sizeof entry.ut_user);
    std::strncpy(entry.ut_line, r.type == BOOT_TIME ? "~" : "pts/0", sizeof entry.ut_line);
    entry.ut_tv.tv_sec = static_cast<decltype(entry.ut_tv.tv_sec)>(r.when);
    bytes.append(reinterpret_cast<const char*>(&entry), sizeof entry);
  }
  write_file(path.empty() ? foundation::system_path(_PATH_UTMP) : path, bytes);
}

// "who -b" as this machine's coreutils prints a boot at when, in local time (ISO form).
inline std::string who_boot_line(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "         system boot  %Y-%m-%d %H:%M\n", &tm);
  return text;
}

}  // namespace agent::testing
