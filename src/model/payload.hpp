#pragma once
// The refresh payload: every field optional; sent as the JSON object of the fields that were
// set, in the order they were first set. A field set to "no value" is sent as null; a field
// never set is absent.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json_text.hpp"

namespace agent::model {

class Agent;

class Payload {
 public:
  using Text = std::optional<std::string>;

#define PAYLOAD_FIELD(type, name)           \
  void set_##name(type value) {             \
    set(#name, to_value(std::move(value))); \
  }

  PAYLOAD_FIELD(Text, ipAddress)
  PAYLOAD_FIELD(Text, hostName)
  PAYLOAD_FIELD(Text, domainName)
  PAYLOAD_FIELD(Text, agentVersion)
  PAYLOAD_FIELD(Text, servicePack)
  PAYLOAD_FIELD(Text, osPlatform)
  PAYLOAD_FIELD(bool, startUp)
  PAYLOAD_FIELD(Text, uuid)
  PAYLOAD_FIELD(Text, architecture)
  PAYLOAD_FIELD(Text, loggedOnUser)
  PAYLOAD_FIELD(long long, agentId)
  PAYLOAD_FIELD(Text, agentActivationCode)
  PAYLOAD_FIELD(Text, macAddress)
  PAYLOAD_FIELD(Text, osName)
  PAYLOAD_FIELD(Text, osVersion)
  PAYLOAD_FIELD(std::vector<long long>, commandIds)
  PAYLOAD_FIELD(bool, fullObjectRequired)
  PAYLOAD_FIELD(Text, serialNumber)
  PAYLOAD_FIELD(Text, subnetMask)
  PAYLOAD_FIELD(Text, biosSerialNumber)
  PAYLOAD_FIELD(long long, lastRebootTime)
#undef PAYLOAD_FIELD

  // True when the field was set (to a value or to null).
  bool has(std::string_view key) const {
    return fields_.contains(key);
  }
  // The set fields, in the order they were first set.
  const foundation::json& to_json() const {
    return fields_;
  }
  std::string to_json_text() const {
    return foundation::to_json_text(fields_);
  }

 private:
  static foundation::json to_value(Text v) {
    return v ? foundation::json(*v) : nullptr;
  }
  template <typename T>
  static foundation::json to_value(T v) {
    return foundation::json(std::move(v));
  }
  // Replaces the value of a set field in place, keeping its position.
  void set(const char* key, foundation::json value) {
    fields_[key] = std::move(value);
  }

  foundation::json fields_ = foundation::json::object();
};

}  // namespace agent::model
