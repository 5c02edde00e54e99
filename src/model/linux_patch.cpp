/*
 * Keeps a package record's five optional texts back to back in one string, with an end offset and
 * a presence bit per field; reads return views into that string, and every write rebuilds the
 * whole record.
 */
#include "model/linux_patch.hpp"

#include <limits>
#include <stdexcept>

namespace agent::model {

linux_patch::linux_patch(Text patchid, Text name, Text version, Text distribution, Text arch) {
  const Text values[kFields] = {patchid, name, version, distribution, arch};
  size_t total = 0;
  for (const Text& value : values) total += value ? value->size() : 0;
  // Offsets are 32-bit, so a combined length that would not fit is refused.
  if (total > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("package record texts too long");
  texts_.reserve(total);
  for (int field = 0; field < kFields; ++field) {
    if (values[field]) {
      texts_.append(*values[field]);
      present_ |= static_cast<std::uint8_t>(1u << field);
    }
    // An absent field still records an end, equal to the previous one, so the next field starts
    // right.
    ends_[field] = static_cast<std::uint32_t>(texts_.size());
  }
}

linux_patch::Text linux_patch::get(Field field) const {
  if (!(present_ & (1u << field))) return std::nullopt;
  // Example: "ab", absent, "1.0" gives ends 2, 2, 5; version is texts_[2, 5).
  const std::uint32_t begin = field == 0 ? 0 : ends_[field - 1];
  return std::string_view(texts_).substr(begin, ends_[field] - begin);
}

void linux_patch::set(Field field, Text value) {
  Text values[kFields];
  for (int f = 0; f < kFields; ++f) values[f] = f == field ? value : get(static_cast<Field>(f));
  // Built aside, so a value that views this record's own texts is read before they change.
  *this = linux_patch(values[0], values[1], values[2], values[3], values[4]);
}

}  // namespace agent::model
