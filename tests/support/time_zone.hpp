#pragma once
// Local time under a test's own rule: TZ (or LC_ALL) is set for the life of the object and put
// back after.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace agent::testing {

class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
    ::tzset();
  }
  ~EnvGuard() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
    ::tzset();
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class ZoneGuard : public EnvGuard {
 public:
  explicit ZoneGuard(const char* zone) : EnvGuard("TZ", zone) {}
};

// "who" prints ISO times ("2026-12-15 06:00") in any locale but C and POSIX: a test that
// writes boot records names one rather than take the locale it was started in.
class IsoTimeLocale : public EnvGuard {
 public:
  IsoTimeLocale() : EnvGuard("LC_ALL", "C.UTF-8") {}
};

}  // namespace agent::testing
