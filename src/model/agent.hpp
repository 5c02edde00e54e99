#pragma once
// The one agent context: identity facts, settings from config.ini, credentials, the access
// token and run-time flags. Created once in main and passed by reference; never copied, except
// as a snapshot for work done without the job lock.
#include <memory>
#include <optional>
#include <string>

namespace agent::model {

using Text = std::optional<std::string>;

#define AGENT_FIELD(type, name, initial) \
 public:                                 \
  const type& name() const {             \
    return name##_;                      \
  }                                      \
  void set_##name(type value) {          \
    name##_ = std::move(value);          \
  }                                      \
                                         \
 private:                                \
  type name##_ = initial;

class Agent {
 public:
  Agent() = default;
  Agent& operator=(const Agent&) = delete;
  // A copy for work that runs while the job lock is free (a download): a refresh may change
  // the one context meanwhile.
  std::unique_ptr<Agent> snapshot() const { return std::unique_ptr<Agent>(new Agent(*this)); }

 private:
  Agent(const Agent&) = default;

 public:
  AGENT_FIELD(Text, agentid, std::nullopt)
  AGENT_FIELD(Text, serverurl, std::nullopt)
  AGENT_FIELD(Text, agentversion, std::nullopt)
  AGENT_FIELD(Text, authorization, std::nullopt)
  AGENT_FIELD(Text, activationcode, std::nullopt)
  AGENT_FIELD(Text, refreshcycle, std::nullopt)
  AGENT_FIELD(Text, discoverycycle, std::nullopt)
  AGENT_FIELD(Text, osplatform, std::nullopt)
  AGENT_FIELD(Text, osflavour, std::nullopt)
  AGENT_FIELD(Text, uuid, std::nullopt)
  AGENT_FIELD(Text, arch, std::nullopt)
  AGENT_FIELD(Text, ipaddr, std::nullopt)
  AGENT_FIELD(Text, agenthome, std::nullopt)
  AGENT_FIELD(bool, startupcall, false)
  AGENT_FIELD(Text, metermonitor, std::nullopt)
  AGENT_FIELD(Text, metercycle, std::nullopt)
  AGENT_FIELD(Text, patch_cycle, std::nullopt)
  AGENT_FIELD(bool, running_deployment, false)
  AGENT_FIELD(Text, repo_cycle, std::nullopt)
  AGENT_FIELD(std::optional<bool>, allow_direct_download, std::nullopt)
  AGENT_FIELD(Text, token, std::nullopt)
  AGENT_FIELD(Text, secure_auth, std::nullopt)
  AGENT_FIELD(Text, connected, std::nullopt)
  AGENT_FIELD(std::optional<bool>, skipServiceDiscovery, std::nullopt)
  // Optional General keys of our own: a PEM bundle trusted instead of the system store, and
  // the public address the UDP probe of the local-address lookup aims at.
  AGENT_FIELD(Text, ca_bundle, std::nullopt)
  AGENT_FIELD(Text, probe_address, std::nullopt)
};

#undef AGENT_FIELD

}  // namespace agent::model
