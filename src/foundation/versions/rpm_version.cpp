#include "foundation/versions/rpm_version.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "foundation/ascii.hpp"

namespace agent::foundation::versions {
namespace {

// ASCII classes only: bytes of other encodings are separators, as in the package tools.
using foundation::ascii::is_alnum;
using foundation::ascii::is_alpha;
using foundation::ascii::is_digit;
bool is_word(char c) {
  return is_alnum(c) || c == '_';
}

int sign(int value) {
  return value < 0 ? -1 : (value > 0 ? 1 : 0);
}

// Text order of two byte strings (a proper beginning is older).
int compare_text(std::string_view a, std::string_view b) {
  return sign(a.compare(b));
}

// Digit runs of any length: leading zeros do not count, then the longer run is newer, then
// the text decides. No conversion, so runs beyond 64 bits compare correctly.
int compare_digit_runs(std::string_view a, std::string_view b) {
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() > b.size() ? 1 : -1;
  return compare_text(a, b);
}

bool all_digits(std::string_view text) {
  for (char c : text)
    if (!is_digit(c)) return false;
  return true;
}

// The release field: an optional "~", one word character, then word characters and dots.
// Answers the length matched at text[pos], or 0.
size_t match_release(std::string_view text, size_t pos) {
  size_t p = pos;
  if (p < text.size() && text[p] == '~' && p + 1 < text.size() && is_word(text[p + 1])) ++p;
  if (p >= text.size() || !is_word(text[p])) return 0;
  ++p;
  while (p < text.size() && (is_word(text[p]) || text[p] == '.')) ++p;
  return p - pos;
}

// VERSION "-" RELEASE from rest[start]: VERSION takes as much as a match allows and holds no
// line break.
bool match_version_release(std::string_view rest, size_t start, Evr& evr) {
  size_t limit = std::min(rest.find('\n', start), rest.size());
  for (size_t dash = limit; dash-- > start;) {
    if (rest[dash] != '-') continue;
    if (size_t length = match_release(rest, dash + 1)) {
      evr.version = std::string(rest.substr(start, dash - start));
      evr.release = std::string(rest.substr(dash + 1, length));
      return true;
    }
  }
  return false;
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  auto separator = [](char c) { return !is_alnum(c) && c != '~' && c != '^'; };
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    while (i < a.size() && separator(a[i])) ++i;
    while (j < b.size() && separator(b[j])) ++j;

    // "~" is older than anything, the end of the text included.
    bool tilde_a = i < a.size() && a[i] == '~';
    bool tilde_b = j < b.size() && b[j] == '~';
    if (tilde_a || tilde_b) {
      if (!tilde_a) return 1;
      if (!tilde_b) return -1;
      ++i, ++j;
      continue;
    }

    // "^" is newer than the end of the text but older than any further segment.
    bool caret_a = i < a.size() && a[i] == '^';
    bool caret_b = j < b.size() && b[j] == '^';
    if (caret_a || caret_b) {
      if (i == a.size()) return -1;
      if (j == b.size()) return 1;
      if (!caret_a) return 1;
      if (!caret_b) return -1;
      ++i, ++j;
      continue;
    }

    if (i == a.size() || j == b.size()) break;

    size_t start_a = i, start_b = j;
    if (is_digit(a[i])) {
      while (i < a.size() && is_digit(a[i])) ++i;
      while (j < b.size() && is_digit(b[j])) ++j;
      if (j == start_b) return 1;  // a number is newer than letters
      int result =
          compare_digit_runs(a.substr(start_a, i - start_a), b.substr(start_b, j - start_b));
      if (result != 0) return result;
    } else {
      while (i < a.size() && is_alpha(a[i])) ++i;
      while (j < b.size() && is_alpha(b[j])) ++j;
      if (j == start_b) return -1;
      int result = compare_text(a.substr(start_a, i - start_a), b.substr(start_b, j - start_b));
      if (result != 0) return result;
    }
  }
  // Only separators may be left now, and they carry no weight.
  if (i == a.size() && j == b.size()) return 0;
  return i == a.size() ? -1 : 1;
}

int compare_evrs(const Evr& evr_a, const Evr& evr_b) {
  if (!all_digits(evr_a.epoch) || !all_digits(evr_b.epoch))
    throw RpmError(fmt::format("Could not compare {0} to {1}", evr_a.epoch, evr_b.epoch));
  if (int result = compare_digit_runs(evr_a.epoch, evr_b.epoch)) return result;
  if (int result = compare_versions(evr_a.version, evr_b.version)) return result;
  return compare_versions(evr_a.release, evr_b.release);
}

int labelCompare(const Evr& evr_a, const Evr& evr_b) {
  return compare_evrs(evr_a, evr_b);
}

ParsedPackage parse_package(std::string_view package_string, bool arch_included) {
  ParsedPackage parsed;
  std::string_view text = package_string;
  if (arch_included) {
    size_t dot = text.rfind('.');
    if (dot == std::string_view::npos)
      throw RpmError(
          "Could not parse an architecture. Did you mean to set the arch_included flag to False?");
    parsed.arch = std::string(text.substr(dot + 1));
    text = text.substr(0, dot);
  }

  // NAME is the longest blank-free beginning that still lets the rest match; with an epoch
  // group first, as a backtracking match would try it.
  size_t name_limit = 0;
  while (name_limit < text.size() && !foundation::ascii::is_space(text[name_limit])) ++name_limit;
  for (size_t dash = name_limit; dash-- > 1;) {
    if (text[dash] != '-') continue;
    std::string_view rest = text.substr(dash + 1);
    size_t digits = 0;
    while (digits < rest.size() && is_digit(rest[digits])) ++digits;
    bool matched = false;
    if (digits < rest.size() && rest[digits] == ':') {
      matched = match_version_release(rest, digits + 1, parsed.evr);
      if (matched) parsed.evr.epoch = std::string(rest.substr(0, digits));
    }
    if (!matched) {
      matched = match_version_release(rest, 0, parsed.evr);
      if (matched) parsed.evr.epoch.clear();
    }
    if (matched) {
      parsed.name = std::string(text.substr(0, dash));
      if (parsed.evr.epoch.empty()) parsed.evr.epoch.push_back('0');
      return parsed;
    }
  }
  throw RpmError(fmt::format("Could not parse package string: {}", text));
}

int compare_packages(std::string_view rpm_str_a, std::string_view rpm_str_b, bool arch_provided) {
  return compare_evrs(parse_package(rpm_str_a, arch_provided).evr,
                      parse_package(rpm_str_b, arch_provided).evr);
}

}  // namespace agent::foundation::versions
