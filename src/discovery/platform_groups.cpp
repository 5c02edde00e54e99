/*
 * in_group finds the kGroups row for the group asked. It then compares the context's osplatform
 * text with the text constants::value gives each member platform.
 */
#include "discovery/platform_groups.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/constants.hpp"
#include "model/agent.hpp"

namespace agent::discovery {
namespace {

using P = foundation::constants::OsPlatform;
using G = PlatformGroup;

struct Row {
  G group;
  std::vector<P> members;
};

// A platform may sit in several rows, each row judged on its own. UNIX_FEDORA is only in
// rpm_packages, so it counts as neither family.
const Row kGroups[] = {
    {G::mac, {P::MAC}},
    {G::debian_family, {P::UNIX_UBUNTU, P::UNIX_DEBIAN, P::UNIX_PARDUS, P::UNIX_MINT, P::UNIX_ZORIN}},
    {G::red_hat_family,
     {P::UNIX_CENTOS, P::UNIX_RED_HAT, P::UNIX_ORACLE_LINUX, P::UNIX_ROCKY_LINUX, P::UNIX_ALMA_LINUX}},
    {G::suse_family, {P::UNIX_OPENSUSE, P::UNIX_SUSE}},
    {G::red_hat_or_suse,
     {P::UNIX_RED_HAT, P::UNIX_CENTOS, P::UNIX_OPENSUSE, P::UNIX_SUSE, P::UNIX_ORACLE_LINUX,
      P::UNIX_ROCKY_LINUX, P::UNIX_ALMA_LINUX}},
    {G::rpm_packages,
     {P::UNIX_RED_HAT, P::UNIX_CENTOS, P::UNIX_OPENSUSE, P::UNIX_SUSE, P::UNIX_FEDORA,
      P::UNIX_ORACLE_LINUX, P::UNIX_ROCKY_LINUX, P::UNIX_ALMA_LINUX}},
    {G::package_info,
     {P::UNIX_RED_HAT, P::UNIX_ORACLE_LINUX, P::UNIX_ROCKY_LINUX, P::UNIX_ALMA_LINUX,
      P::UNIX_OPENSUSE, P::UNIX_SUSE}},
};

}  // namespace

bool in_group(const model::Agent& context, PlatformGroup group) {
  // Only the first row with the group is used; a group with no row gives false.
  for (const Row& row : kGroups)
    if (row.group == group) {
      const std::string platform = context.osplatform().value_or("");
      return std::any_of(row.members.begin(), row.members.end(), [&](P p) {
        return foundation::constants::value(p) == platform;
      });
    }
  return false;
}

}  // namespace agent::discovery
