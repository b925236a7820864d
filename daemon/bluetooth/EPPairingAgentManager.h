#pragma once

// The process's shared pairing agent, reached through a central- or peripheral-manager
// handle and held only while that role object is powered on.

#include <memory>
#include <optional>
#include <string>

#include "daemon/bluetooth/EPCentralManagerManager.h"
#include "daemon/bluetooth/EPPeripheralManagerManager.h"
#include "daemon/bluetooth/EPResource.h"
#include "platform/bluetooth/bluetooth.h"

class EPPairingAgentManager;

// The platform pairing agent's events: a handle passes each to its owner, the manager
// fans each out to its handles.
#define EP_PAIRING_AGENT_EVENTS                                                                    \
  void pairingAgentPeerDidUnpair(const platform::bluetooth::PairingAgentRef& agent,                \
                                 const platform::bluetooth::PeerRef& peer) override;               \
  void pairingAgentPeerDidCompletePairing(const platform::bluetooth::PairingAgentRef& agent,       \
                                          const platform::bluetooth::PeerRef& peer) override;      \
  void pairingAgentPeerDidFailToCompletePairing(const platform::bluetooth::PairingAgentRef& agent, \
                                                const platform::bluetooth::PeerRef& peer,          \
                                                const platform::ErrorRef& error) override;         \
  void pairingAgentPeerDidRequestPairing(const platform::bluetooth::PairingAgentRef& agent,        \
                                         const platform::bluetooth::PeerRef& peer, int32_t type,   \
                                         std::optional<uint32_t> passkey) override;

class EPPairingAgent : public EPEventResource<platform::bluetooth::PairingAgentDelegate> {
 public:
  static constexpr const char* kClassName = "EPPairingAgent";
  std::shared_ptr<EPPairingAgentManager> manager() const;
  platform::bluetooth::PairingAgentRef agent() const;
  std::string className() const override { return kClassName; }

  EP_PAIRING_AGENT_EVENTS
};

// It owns a role handle, so it takes that role's events too, and ignores them.
// Lives on the factory queue (a resource manager's), checked at each entry.
class EPPairingAgentManager
    : public EPEventResourceManager<EPPairingAgent, platform::bluetooth::PairingAgentDelegate>,
      public EPResourceOwnerDelegate,
      public platform::bluetooth::CentralManagerDelegate,
      public platform::bluetooth::PeripheralManagerDelegate {
 public:
  EPPairingAgentManager();  // on EPFactory.queue
  explicit EPPairingAgentManager(platform::DispatchQueueRef queue);

  // fromCentral: YES when the remote peer is a peripheral (this side is central).
  std::shared_ptr<EPPairingAgent> newAgentWithDelegate_fromCentral(
      const std::shared_ptr<EPResourceOwnerDelegate>& owner, bool fromCentral);
  std::shared_ptr<EPCentralManager> newCentralManagerWithDelegate(const std::shared_ptr<EPResourceOwnerDelegate>& owner);
  std::shared_ptr<EPPeripheralManager> newPeripheralManagerWithDelegate(
      const std::shared_ptr<EPResourceOwnerDelegate>& owner);

  const platform::bluetooth::PairingAgentRef& agent() const { return _agent; }
  void update();
  // Name of a platform power state; nullptr for other values.
  static const char* stringForManagerState(int32_t state);

  std::string className() const override { return "EPPairingAgentManager"; }

  // The role handle's availability changed.
  void resourceAvailabilityDidChange(const EPResourceRef& resource) override;

  EP_PAIRING_AGENT_EVENTS

 protected:
  void createResource() override;
  void destroyResource() override;

 private:
  void dropAgent();

  bool _fromCentral = false;
  std::shared_ptr<EPCentralManager> _centralManagerForAgent;
  std::shared_ptr<EPPeripheralManager> _peripheralManagerForAgent;
  platform::bluetooth::PairingAgentRef _agent;
};
