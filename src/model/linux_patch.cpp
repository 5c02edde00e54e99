#include "model/linux_patch.hpp"

#include <utility>

namespace agent::model {

linux_patch::linux_patch(Text patchid, Text name, Text version, Text distribution, Text arch)
    : patchid_(std::move(patchid)),
      name_(std::move(name)),
      version_(std::move(version)),
      distribution_(std::move(distribution)),
      arch_(std::move(arch)) {}

}  // namespace agent::model
