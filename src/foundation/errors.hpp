#pragma once
// Failures that end the process on purpose. The job loop lets them through.
#include <stdexcept>

namespace agent::foundation {

// The configuration file is missing: nothing catches this; it ends the process with a
// failure status.
class ServiceWontStart : public std::runtime_error {
 public:
  ServiceWontStart() : std::runtime_error("Service won't start") {}
};

}  // namespace agent::foundation
