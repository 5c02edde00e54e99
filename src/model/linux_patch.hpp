#pragma once
// The installed-package record shared by the patch scan and the version ordering: five texts
// as read from a file or sent by the server. `patchid` is absent for packages read from the
// machine, `distribution` for Red Hat style lists.
#include <optional>
#include <string>

namespace agent::model {

class linux_patch {
 public:
  using Text = std::optional<std::string>;

  linux_patch(Text patchid, Text name, Text version, Text distribution, Text arch);

  const Text& patchid() const { return patchid_; }
  const Text& name() const { return name_; }
  const Text& version() const { return version_; }
  const Text& distribution() const { return distribution_; }
  const Text& arch() const { return arch_; }

  void set_patchid(Text value) { patchid_ = std::move(value); }
  void set_name(Text value) { name_ = std::move(value); }
  void set_version(Text value) { version_ = std::move(value); }
  void set_distribution(Text value) { distribution_ = std::move(value); }
  void set_arch(Text value) { arch_ = std::move(value); }

  bool operator==(const linux_patch&) const = default;

 private:
  Text patchid_;
  Text name_;
  Text version_;
  Text distribution_;
  Text arch_;
};

}  // namespace agent::model
