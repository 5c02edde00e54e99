// Reads one pair per line from standard input and prints one line per pair: -1, 0, 1 or
// "error: <reason>".
//
//   rpm A B   RPM ordering of two whole version texts
//   evr A B   RPM ordering of two "[epoch:]version[-release]" texts, epochs as numbers
//   deb A B   Debian ordering
//
// Blank lines are skipped.
#include <iostream>
#include <sstream>
#include <string>

#include "foundation/versions/deb_version.hpp"
#include "foundation/versions/rpm_version.hpp"

namespace {

using namespace agent::foundation::versions;

// "[epoch:]version[-release]": the epoch ends at the first ":", the release starts after the
// last "-".
Evr split_evr(const std::string& text) {
  Evr evr;
  std::string rest = text;
  if (size_t colon = rest.find(':'); colon != std::string::npos) {
    evr.epoch = rest.substr(0, colon);
    rest = rest.substr(colon + 1);
  }
  if (size_t dash = rest.rfind('-'); dash != std::string::npos) {
    evr.release = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
  }
  evr.version = rest;
  return evr;
}

std::string compare_line(const std::string& line) {
  std::istringstream words(line);
  std::string kind, a, b, extra;
  if (!(words >> kind >> a >> b) || (words >> extra))
    return "error: expected \"rpm A B\", \"evr A B\" or \"deb A B\"";
  try {
    int result;
    if (kind == "rpm")
      result = compare_versions(a, b);
    else if (kind == "evr")
      result = compare_evrs(split_evr(a), split_evr(b));
    else if (kind == "deb")
      result = compare_deb_versions(a, b);
    else
      return "error: unknown ordering \"" + kind + "\"";
    return std::to_string(result);
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::cout << compare_line(line) << '\n';
  }
  std::cout.flush();
  return std::cout ? 0 : 1;
}
