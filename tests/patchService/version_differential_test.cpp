// Checks both orderings against the package tools' own: vercmp (built with the project) gets
// the same generated pairs as rpm's python module and "dpkg --compare-versions".
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/process.hpp"
#include "foundation/versions/deb_version.hpp"
#include "support/test_env.hpp"

#ifndef VERCMP_PATH
#error "VERCMP_PATH must name the built vercmp tool"
#endif

namespace agent::patchService {
namespace {

using namespace foundation::versions;

using agent::testing::read_lines;
using agent::testing::TempDir;
using agent::testing::write_file;
using foundation::run_shell;
using foundation::shell_quote;

constexpr int kPairs = 20000;
constexpr int kEvrPairs = 5000;
constexpr int kShown = 10;

// Deterministic on every platform: raw engine output only, no library distributions.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : engine_(seed) {}
  std::uint64_t below(std::uint64_t n) { return engine_() % n; }
  bool chance(int percent) { return below(100) < static_cast<std::uint64_t>(percent); }
  char pick(std::string_view set) { return set[below(set.size())]; }

  std::string digits() {
    std::string run;
    if (chance(3)) {
      // Beyond 64 bits.
      size_t length = 20 + below(8);
      for (size_t i = 0; i < length; ++i) run += pick("0123456789");
      return run;
    }
    if (chance(15)) run += '0';
    size_t length = 1 + below(3);
    for (size_t i = 0; i < length; ++i) run += pick("0123456789");
    return run;
  }
  std::string letters() {
    std::string run;
    size_t length = 1 + below(3);
    for (size_t i = 0; i < length; ++i) run += chance(85) ? pick("abcrz") : pick("ABZ");
    return run;
  }

 private:
  std::mt19937_64 engine_;
};

using Tokens = std::vector<std::string>;

std::string join(const Tokens& tokens) {
  std::string text;
  for (const auto& t : tokens) text += t;
  return text;
}

// Small edits of a, so that many pairs agree far into the text.
Tokens mutate(Generator& g, Tokens tokens, const std::function<std::string()>& token,
              size_t keep_first) {
  int edits = 1 + static_cast<int>(g.below(2));
  for (int e = 0; e < edits; ++e) {
    size_t at = tokens.size() <= keep_first ? tokens.size()
                                            : keep_first + g.below(tokens.size() - keep_first + 1);
    switch (g.below(4)) {
      case 0:
        if (at < tokens.size()) tokens[at] = token();
        break;
      case 1:
        tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(at), token());
        break;
      case 2:
        if (at < tokens.size() && tokens.size() > keep_first + 1)
          tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      default:
        tokens.push_back(token());
    }
  }
  return tokens;
}

// RPM texts: any mix of digits, letters and the marks; never empty (the reference refuses
// an empty version).
std::string rpm_token(Generator& g, std::string_view marks) {
  switch (g.below(8)) {
    case 0:
    case 1:
    case 2:
      return g.digits();
    case 3:
    case 4:
      return g.letters();
    case 5:
      return std::string(1, g.pick("~^"));
    default:
      return std::string(1, g.pick(marks));
  }
}

std::pair<std::string, std::string> rpm_pair(Generator& g, std::string_view marks) {
  auto token = [&] { return rpm_token(g, marks); };
  Tokens a;
  size_t length = 1 + g.below(7);
  for (size_t i = 0; i < length; ++i) a.push_back(token());
  Tokens b;
  if (g.chance(25)) {
    size_t length_b = 1 + g.below(7);
    for (size_t i = 0; i < length_b; ++i) b.push_back(token());
  } else {
    b = mutate(g, a, token, 0);
  }
  std::string ta = join(a), tb = join(b);
  if (ta.empty()) ta = "0";
  if (tb.empty()) tb = "0";
  return {ta, tb};
}

// Debian versions valid by construction: the upstream part starts with a digit, ":" only
// after an epoch, "-" only before a revision.
struct DebParts {
  std::string epoch;
  Tokens upstream;
  Tokens revision;
  std::string text() const {
    std::string t = epoch.empty() ? "" : epoch + ":";
    t += join(upstream);
    if (!revision.empty()) t += "-" + join(revision);
    return t;
  }
};

std::string deb_token(Generator& g, bool colon, bool dash) {
  std::string marks = ".+~";
  if (colon) marks += ':';
  if (dash) marks += '-';
  switch (g.below(7)) {
    case 0:
    case 1:
    case 2:
      return g.digits();
    case 3:
    case 4:
      return g.letters();
    case 5:
      return "~";
    default:
      return std::string(1, g.pick(marks));
  }
}

DebParts deb_version(Generator& g) {
  DebParts v;
  if (g.chance(30)) v.epoch = g.digits().substr(0, 1 + g.below(3));
  bool revision = g.chance(60);
  v.upstream.push_back(g.digits());
  size_t length = g.below(6);
  for (size_t i = 0; i < length; ++i)
    v.upstream.push_back(deb_token(g, !v.epoch.empty(), revision));
  if (revision) {
    size_t count = 1 + g.below(3);
    for (size_t i = 0; i < count; ++i) v.revision.push_back(deb_token(g, false, false));
  }
  return v;
}

DebParts deb_mutation(Generator& g, DebParts b) {
  switch (g.below(5)) {
    case 0:
      b.epoch = g.chance(50) ? "" : g.digits().substr(0, 1 + g.below(2));
      if (b.epoch.empty())  // a ":" in the upstream part needs an epoch
        std::erase(b.upstream, std::string(":"));
      break;
    case 1:
    case 2:
      b.upstream = mutate(
          g, b.upstream, [&] { return deb_token(g, !b.epoch.empty(), !b.revision.empty()); }, 1);
      break;
    default:
      if (b.revision.empty()) b.revision.push_back(g.digits());
      b.revision = mutate(
          g, b.revision, [&] { return deb_token(g, false, false); }, 0);
  }
  return b;
}

// Runs vercmp over "kind A B" lines; one answer line per pair.
std::vector<std::string> run_vercmp(const TempDir& dir, const std::vector<std::string>& lines) {
  std::string input;
  for (const auto& line : lines) input += line + "\n";
  write_file(dir / "pairs.txt", input);
  auto result =
      run_shell(fmt::format("{} < {} > {}", shell_quote(VERCMP_PATH),
                            shell_quote(dir / "pairs.txt"), shell_quote(dir / "ours.txt")));
  EXPECT_TRUE(result && result->status == 0) << (result ? result->err : "vercmp did not start");
  return read_lines(dir / "ours.txt");
}

// The first python3 that can import rpm's module, or nothing.
std::optional<std::string> python_with_rpm() {
  for (const char* candidate : {"/usr/bin/python3", "python3"}) {
    auto result = run_shell(fmt::format("{} -c 'import rpm' 2>/dev/null", candidate));
    if (result && result->status == 0) return std::string(candidate);
  }
  return std::nullopt;
}

void report(const std::vector<std::string>& lines, const std::vector<std::string>& ours,
            const std::vector<std::string>& theirs, const char* reference) {
  ASSERT_EQ(ours.size(), lines.size());
  ASSERT_EQ(theirs.size(), lines.size());
  int disagreements = 0;
  std::string shown;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (ours[i] == theirs[i]) continue;
    if (++disagreements <= kShown)
      shown += fmt::format("  {}: ours {} {} {}\n", lines[i], ours[i], reference, theirs[i]);
  }
  EXPECT_EQ(disagreements, 0) << "first disagreements:\n" << shown;
}

TEST(VersionDifferential, RpmOrderingAgreesWithRpm) {
  auto python = python_with_rpm();
  if (!python) GTEST_SKIP() << "python3 cannot import rpm (install python3-rpm)";

  Generator g(20240601);
  std::vector<std::string> lines;
  for (int i = 0; i < kPairs; ++i) {
    auto [a, b] = rpm_pair(g, ".+-:_");
    lines.push_back(fmt::format("rpm {} {}", a, b));
  }
  // Whole EVRs: numeric epochs (some empty), versions and releases without ":" and "-".
  for (int i = 0; i < kEvrPairs; ++i) {
    auto epoch = [&] {
      if (g.chance(30)) return std::string();
      return g.chance(10) ? "0" + g.digits().substr(0, 1) : g.digits().substr(0, 1 + g.below(2));
    };
    auto [va, vb] = rpm_pair(g, "._+");
    auto [ra, rb] = rpm_pair(g, "._+");
    std::string ea = epoch(), eb = g.chance(50) ? ea : epoch();
    if (g.chance(40)) vb = va;
    lines.push_back(fmt::format("evr {}:{}-{} {}:{}-{}", ea, va, ra, eb, vb, rb));
  }

  TempDir dir;
  std::vector<std::string> ours = run_vercmp(dir, lines);

  write_file(dir / "reference.py", R"(import sys, rpm

def evr(text):
    epoch, rest = text.split(':', 1)
    version, release = rest.rsplit('-', 1)
    return (epoch or None, version, release)

out = []
for line in open(sys.argv[1]):
    kind, a, b = line.split()
    if kind == 'rpm':
        out.append(rpm.labelCompare(('0', a, '1'), ('0', b, '1')))
    else:
        out.append(rpm.labelCompare(evr(a), evr(b)))
sys.stdout.write(''.join('%d\n' % r for r in out))
)");
  auto result =
      run_shell(fmt::format("{} {} {} > {}", *python, shell_quote(dir / "reference.py"),
                            shell_quote(dir / "pairs.txt"), shell_quote(dir / "theirs.txt")));
  ASSERT_TRUE(result && result->status == 0) << (result ? result->err : "python3 did not start");
  report(lines, ours, read_lines(dir / "theirs.txt"), "rpm");
}

// Starting a program costs milliseconds here, so dpkg does not see every pair. The pairs are
// drawn from a pool of versions; sorted by our ordering, the pool forms a chain whose every
// link (lt or eq) dpkg confirms, and dpkg's ordering is transitive, so the chain fixes dpkg's
// answer for every pair of the pool. A sample of the pairs is also asked of dpkg directly.
TEST(VersionDifferential, DebianOrderingAgreesWithDpkg) {
  constexpr size_t kPool = 3000;
  constexpr size_t kDirect = 2000;
  Generator g(19970101);

  // Families of near-equal versions, so that links and pairs are hard cases.
  std::vector<std::string> pool;
  std::vector<size_t> family_of;
  std::set<std::string> seen;
  for (size_t family = 0; pool.size() < kPool; ++family) {
    DebParts member = deb_version(g);
    size_t members = 1 + g.below(8);
    for (size_t m = 0; m < members && pool.size() < kPool; ++m) {
      if (seen.insert(member.text()).second) {
        pool.push_back(member.text());
        family_of.push_back(family);
      }
      member = deb_mutation(g, g.chance(50) ? member : deb_version(g));
    }
  }
  std::vector<std::pair<size_t, size_t>> pairs;
  for (int i = 0; i < kPairs; ++i) {
    size_t a = g.below(pool.size()), b = a;
    if (g.chance(70)) {
      // Within a's family.
      size_t first = a, last = a;
      while (first > 0 && family_of[first - 1] == family_of[a]) --first;
      while (last + 1 < pool.size() && family_of[last + 1] == family_of[a]) ++last;
      b = first + g.below(last - first + 1);
    } else {
      b = g.below(pool.size());
    }
    pairs.emplace_back(a, b);
  }

  // Our answers: the pairs, then the chain of the pool in our order.
  std::vector<size_t> order(pool.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return compare_deb_versions(pool[a], pool[b]) < 0; });
  std::vector<std::string> lines;
  for (auto [a, b] : pairs) lines.push_back(fmt::format("deb {} {}", pool[a], pool[b]));
  for (size_t k = 1; k < order.size(); ++k)
    lines.push_back(fmt::format("deb {} {}", pool[order[k - 1]], pool[order[k]]));
  TempDir dir;
  std::vector<std::string> ours = run_vercmp(dir, lines);
  ASSERT_EQ(ours.size(), lines.size());

  // Ranks along the chain; every pair's answer must follow from them.
  std::vector<size_t> rank(pool.size());
  for (size_t k = 1; k < order.size(); ++k) {
    const std::string& link = ours[pairs.size() + k - 1];
    ASSERT_TRUE(link == "-1" || link == "0") << lines[pairs.size() + k - 1] << ": " << link;
    rank[order[k]] = rank[order[k - 1]] + (link == "-1" ? 1 : 0);
  }
  std::vector<std::string> from_chain;
  for (auto [a, b] : pairs)
    from_chain.push_back(rank[a] < rank[b] ? "-1" : rank[a] == rank[b] ? "0" : "1");
  std::vector<std::string> pair_lines(lines.begin(), lines.begin() + pairs.size());
  std::vector<std::string> pair_answers(ours.begin(), ours.begin() + pairs.size());
  report(pair_lines, pair_answers, from_chain, "chain");

  // dpkg: one call per link and per directly checked pair, asking whether it holds the
  // relation we found. Two scripts run side by side; a bare environment starts dpkg faster.
  std::vector<size_t> asked;  // indexes into lines
  for (size_t k = 0; k < kDirect; ++k) asked.push_back(k);
  for (size_t k = pairs.size(); k < lines.size(); ++k) asked.push_back(k);
  auto versions_of = [&](size_t line) {
    if (line < pairs.size()) return std::pair(pool[pairs[line].first], pool[pairs[line].second]);
    size_t k = line - pairs.size() + 1;
    return std::pair(pool[order[k - 1]], pool[order[k]]);
  };
  std::string scripts[2];
  for (size_t n = 0; n < asked.size(); ++n) {
    const std::string& answer = ours[asked[n]];
    const char* relation = answer == "-1" ? "lt" : answer == "1" ? "gt" : "eq";
    auto [a, b] = versions_of(asked[n]);
    scripts[n % 2] += fmt::format(
        "/usr/bin/dpkg --compare-versions '{}' {} '{}' && echo y || echo n\n", a, relation, b);
  }
  write_file(dir / "dpkg0.sh", scripts[0]);
  write_file(dir / "dpkg1.sh", scripts[1]);
  auto result = run_shell(fmt::format(
      "cd {0} && env -i PATH=/usr/bin:/bin LC_ALL=C sh dpkg0.sh > dpkg0.out 2> dpkg0.err & "
      "cd {0} && env -i PATH=/usr/bin:/bin LC_ALL=C sh dpkg1.sh > dpkg1.out 2> dpkg1.err & wait",
      shell_quote(dir.path())));
  ASSERT_TRUE(result) << "sh did not start";
  std::vector<std::string> held[2] = {read_lines(dir / "dpkg0.out"), read_lines(dir / "dpkg1.out")};
  ASSERT_EQ(held[0].size() + held[1].size(), asked.size());
  // Every generated version is valid, so dpkg must not even warn.
  std::string warnings =
      agent::testing::read_file(dir / "dpkg0.err") + agent::testing::read_file(dir / "dpkg1.err");
  EXPECT_EQ(warnings.substr(0, 2000), "");

  std::vector<std::string> asked_lines, asked_ours, theirs;
  int rechecked = 0;
  for (size_t n = 0; n < asked.size(); ++n) {
    asked_lines.push_back(lines[asked[n]]);
    asked_ours.push_back(ours[asked[n]]);
    if (held[n % 2][n / 2] == "y" && ours[asked[n]].rfind("error:", 0) != 0) {
      theirs.push_back(ours[asked[n]]);
      continue;
    }
    // Only the first few disagreements are shown; spare dpkg calls for the rest.
    if (++rechecked > kShown) {
      theirs.push_back("(differs)");
      continue;
    }
    auto [a, b] = versions_of(asked[n]);
    auto holds = [&](const char* relation) {
      auto r = run_shell(fmt::format("dpkg --compare-versions {} {} {} 2>&1", shell_quote(a),
                                     relation, shell_quote(b)));
      return r && r->status == 0;
    };
    theirs.push_back(holds("lt") ? "-1" : holds("eq") ? "0" : "1");
  }
  report(asked_lines, asked_ours, theirs, "dpkg");
}

}  // namespace
}  // namespace agent::patchService
