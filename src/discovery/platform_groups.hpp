#pragma once
// The platform groups the agent acts on: one table, so a platform added to a family is added
// everywhere at once.
namespace agent::model {
class Agent;
}

namespace agent::discovery {

enum class PlatformGroup {
  mac,
  debian_family,       // Ubuntu, Debian, Pardus, Mint, Zorin
  red_hat_family,      // CentOS, Red Hat, Oracle, Rocky, Alma
  suse_family,         // openSUSE, SUSE
  red_hat_or_suse,     // the two families above: the server's repository file comes first
  rpm_packages,        // the platforms that install .rpm packages: both families and Fedora
  package_info,        // an empty file set is answered by the package-check summary
};

// True when the context's platform is a member of group; false without a platform.
bool in_group(const model::Agent& context, PlatformGroup group);

inline bool is_mac(const model::Agent& context) {
  return in_group(context, PlatformGroup::mac);
}
inline bool is_debian_family(const model::Agent& context) {
  return in_group(context, PlatformGroup::debian_family);
}
inline bool is_red_hat_family(const model::Agent& context) {
  return in_group(context, PlatformGroup::red_hat_family);
}
inline bool is_suse_family(const model::Agent& context) {
  return in_group(context, PlatformGroup::suse_family);
}
inline bool is_package_info_platform(const model::Agent& context) {
  return in_group(context, PlatformGroup::package_info);
}

}  // namespace agent::discovery
