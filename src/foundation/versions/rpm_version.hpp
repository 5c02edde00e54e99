#pragma once
// RPM version ordering for the Red Hat and SUSE families. Every comparison answers 1 when the
// first argument is newer, 0 when both are equal and -1 when the second is newer.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace agent::foundation::versions {

// Raised by the functions below; the callers catch and log it.
class RpmError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Evr {
  std::string epoch;  // digits; empty counts as 0
  std::string version;
  std::string release;
  bool operator==(const Evr&) const = default;
};

struct ParsedPackage {
  std::string name;
  Evr evr;
  std::optional<std::string> arch;  // absent when parsed without an architecture
  bool operator==(const ParsedPackage&) const = default;
};

// Compares two version or release texts (or whole version-release texts). Letters, digits,
// "~" and "^" count; every other character only separates. "~" sorts before anything, even
// the end of the text; "^" sorts after the end of the text but before any further segment.
int compare_versions(std::string_view version_a, std::string_view version_b);

// Epochs compare as whole numbers (empty = 0), then versions, then releases.
// An epoch that is not all digits is an RpmError.
int compare_evrs(const Evr& evr_a, const Evr& evr_b);
int labelCompare(const Evr& evr_a, const Evr& evr_b);

// "name-[epoch:]version-release[.arch]": version and release are the last two dash fields.
ParsedPackage parse_package(std::string_view package_string, bool arch_included = true);

// Compares the EVRs of two package strings; names and architectures play no part.
int compare_packages(std::string_view rpm_str_a, std::string_view rpm_str_b,
                     bool arch_provided = true);

}  // namespace agent::foundation::versions
