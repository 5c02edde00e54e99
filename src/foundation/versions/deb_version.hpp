#pragma once
// Debian version ordering: [epoch:]upstream[-revision], compared part by part; "~" sorts
// before everything, even the end of the text. Answers 1, 0 or -1 like the RPM ordering.
#include <stdexcept>
#include <string_view>

namespace agent::foundation::versions {

// A text that is not a valid Debian version; what() says why.
class DebVersionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DebVersion {
  unsigned long epoch = 0;
  std::string_view upstream;
  std::string_view revision;  // empty when the text has none
};

// Splits and checks a version text (surrounding blanks are ignored). The parts point into
// text. Throws DebVersionError for an empty text, an epoch that is not a number or is too big,
// an upstream version that is empty or does not start with a digit, an empty revision, or a
// character outside the allowed set.
DebVersion parse_deb_version(std::string_view text);

// Throws DebVersionError when either text is invalid.
int compare_deb_versions(std::string_view version_a, std::string_view version_b);

}  // namespace agent::foundation::versions
