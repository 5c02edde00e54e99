#pragma once
// The installed-package record shared by the patch scan and the version ordering: five texts
// as read from a file or sent by the server. `patchid` is absent for packages read from the
// machine, `distribution` for Red Hat style lists.
//
// A package list can hold hundreds of thousands of these, so the five texts share one buffer
// (one allocation a record at most) instead of five optional strings.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agent::model {

class linux_patch {
 public:
  // Views stay valid until the record is changed, moved or destroyed.
  using Text = std::optional<std::string_view>;

  linux_patch(Text patchid, Text name, Text version, Text distribution, Text arch);

  Text patchid() const { return get(kPatchid); }
  Text name() const { return get(kName); }
  Text version() const { return get(kVersion); }
  Text distribution() const { return get(kDistribution); }
  Text arch() const { return get(kArch); }

  void set_patchid(Text value) { set(kPatchid, value); }
  void set_name(Text value) { set(kName, value); }
  void set_version(Text value) { set(kVersion, value); }
  void set_distribution(Text value) { set(kDistribution, value); }
  void set_arch(Text value) { set(kArch, value); }

  bool operator==(const linux_patch&) const = default;

 private:
  enum Field : std::uint8_t { kPatchid, kName, kVersion, kDistribution, kArch, kFields };

  Text get(Field field) const;
  void set(Field field, Text value);

  std::string texts_;                          // the five texts one after another
  std::array<std::uint32_t, kFields> ends_{};  // end offset of each text in texts_
  std::uint8_t present_ = 0;                   // bit per field: the text is set
};

}  // namespace agent::model
