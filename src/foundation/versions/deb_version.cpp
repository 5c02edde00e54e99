/*
 * Parses Debian version texts into epoch, upstream and revision parts, and orders two of them.
 * parse_deb_version trims the text, splits an epoch off at the first ':' and a revision off at the
 * last '-', then checks the characters of each part. The parts are views into the caller's text,
 * so they are valid only while that text lives. compare_deb_versions parses both texts, then lets
 * the epoch decide, then compare_part on the upstream parts, then compare_part on the revisions.
 */
#include "foundation/versions/deb_version.hpp"

#include <fmt/format.h>

#include <climits>
#include <string>

#include "foundation/ascii.hpp"

namespace agent::foundation::versions {
namespace {

using foundation::ascii::is_alpha;
using foundation::ascii::is_digit;


// Every parse error goes through here, so each message quotes the untrimmed text along with the
// reason.
[[noreturn]] void fail(std::string_view text, std::string_view why) {
  throw DebVersionError(fmt::format("invalid version '{}': {}", text, why));
}

// Weight of one character in a non-digit run: "~" below the end of the text, letters next,
// then every other character.
int order(char c) {
  // The -1 puts '~' below the 0 that compare_part gives a side whose run has ended, so "1.0~rc1"
  // sorts before "1.0".
  if (c == '~') return -1;
  if (is_alpha(c)) return static_cast<unsigned char>(c);
  // Adding 256 lifts characters such as '+' and '.' above every letter, because letter weights
  // stay below 256.
  return static_cast<unsigned char>(c) + 256;
}

// Alternating non-digit and digit runs; digit runs compare as numbers of any length.
int compare_part(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    while ((i < a.size() && !is_digit(a[i])) || (j < b.size() && !is_digit(b[j]))) {
      int wa = i < a.size() && !is_digit(a[i]) ? order(a[i]) : 0;
      int wb = j < b.size() && !is_digit(b[j]) ? order(b[j]) : 0;
      // A side whose non-digit run has ended weighs 0, and no character weighs 0, so a longer run
      // decides here unless its next character is '~'.
      if (wa != wb) return wa < wb ? -1 : 1;
      // Only characters of equal weight get here, so both sides step past the same non-digit.
      ++i, ++j;
    }
    while (i < a.size() && a[i] == '0') ++i;
    while (j < b.size() && b[j] == '0') ++j;
    // Leading zeros are already skipped, so the first differing digit decides only when both runs
    // are equally long. For 10 against 9, that digit gives -1, but a still has a digit left, so a
    // wins.
    int first_difference = 0;
    while (i < a.size() && is_digit(a[i]) && j < b.size() && is_digit(b[j])) {
      if (first_difference == 0 && a[i] != b[j]) first_difference = a[i] < b[j] ? -1 : 1;
      ++i, ++j;
    }
    // A run still going on one side is the longer one, so it is the larger number, whatever
    // first_difference holds.
    if (i < a.size() && is_digit(a[i])) return 1;
    if (j < b.size() && is_digit(b[j])) return -1;
    if (first_difference != 0) return first_difference;
  }
  // Texts can be equal here even when they differ only in leading zeros, as "1.01" and "1.1" do.
  return 0;
}

}  // namespace

DebVersion parse_deb_version(std::string_view original) {
  std::string_view text = foundation::ascii::trim_view(original);
  // Emptiness is judged after trimming, so a text of blanks alone fails here.
  if (text.empty()) fail(original, "version is empty");
  for (char c : text)
    if (foundation::ascii::is_space(c)) fail(original, "version has embedded blanks");

  DebVersion version;
  std::string_view rest = text;
  // Only the first ':' ends the epoch; any later colon stays in the upstream part, where the
  // character check allows it.
  if (size_t colon = text.find(':'); colon != std::string_view::npos) {
    std::string_view epoch = text.substr(0, colon);
    if (epoch.empty()) fail(original, "epoch is empty");
    unsigned long value = 0;
    for (char c : epoch) {
      if (!is_digit(c)) fail(original, "epoch is not a number");
      value = value * 10 + static_cast<unsigned long>(c - '0');
      // The limit is checked after each digit, so "3000000000:1" fails at its tenth digit.
      if (value > INT_MAX) fail(original, "epoch is too big");
    }
    version.epoch = value;
    rest = text.substr(colon + 1);
  }

  version.upstream = rest;
  // The last '-' starts the revision, so "1.2-3-4" gives upstream "1.2-3" and revision "4".
  if (size_t dash = rest.rfind('-'); dash != std::string_view::npos) {
    version.upstream = rest.substr(0, dash);
    version.revision = rest.substr(dash + 1);
    if (version.revision.empty()) fail(original, "revision is empty");
  }
  if (version.upstream.empty()) fail(original, "upstream version is empty");
  if (!is_digit(version.upstream.front()))
    fail(original, "upstream version does not start with a digit");
  // A "-" can only be left in the upstream part when a revision follows, a ":" only after an
  // epoch: both splits above guarantee that.
  for (char c : version.upstream)
    if (!is_digit(c) && !is_alpha(c) && std::string_view(".+~-:").find(c) == std::string_view::npos)
      fail(original, fmt::format("invalid character '{}' in upstream version", c));
  for (char c : version.revision)
    if (!is_digit(c) && !is_alpha(c) && std::string_view(".+~").find(c) == std::string_view::npos)
      fail(original, fmt::format("invalid character '{}' in revision", c));
  return version;
}

int compare_deb_versions(std::string_view version_a, std::string_view version_b) {
  DebVersion a = parse_deb_version(version_a);
  DebVersion b = parse_deb_version(version_b);
  if (a.epoch != b.epoch) return a.epoch > b.epoch ? 1 : -1;
  // The revision counts only when the upstream parts are equal. A missing revision is an empty
  // view. It ranks below a revision starting with a digit or letter, and above one starting with
  // '~'.
  if (int result = compare_part(a.upstream, b.upstream)) return result;
  return compare_part(a.revision, b.revision);
}

}  // namespace agent::foundation::versions
