/*
 * Shares one platform pairing agent among many handles. The manager takes a central or a
 * peripheral manager handle, and that handle's availability drives update(), which retrieves the
 * agent or drops it and sets the manager's own availability to match. As the agent's delegate the
 * manager receives the pairing events, ignores those of an agent it does not hold and fans the
 * others out to the handles, which pass them to their owners.
 */
#include "daemon/bluetooth/EPPairingAgentManager.h"

#include "daemon/bluetooth/EPFactory.h"
#include "daemon/foundation/VKQueue.h"
#include "platform/runtime/format.h"

using platform::bluetooth::PairingAgentDelegate;
using platform::bluetooth::PairingAgentRef;
using platform::bluetooth::PeerRef;

namespace {
std::string peerIdentifier(const PeerRef& peer) {
  return peer ? peer->identifier().string() : std::string("(null)");
}
}  // namespace

// ---------------------------------------------------------------------------------------
// EPPairingAgent

std::shared_ptr<EPPairingAgentManager> EPPairingAgent::manager() const {
  // The unchecked cast relies on these handles being made by an EPPairingAgentManager only.
  return std::static_pointer_cast<EPPairingAgentManager>(_resourceManager);
}

// Looked up in the manager at each call and not stored in the handle, so a dropped agent is never
// returned later. Callers have to expect nullptr, as EPPairer::update() does.
PairingAgentRef EPPairingAgent::agent() const {
  auto m = manager();
  return m ? m->agent() : nullptr;
}

void EPPairingAgent::pairingAgentPeerDidUnpair(const PairingAgentRef& agent, const PeerRef& peer) {
  auto owner = eventOwner();
  // Without a receiver for events the handle ends the event here, before anything is logged.
  if (!owner.events) return;
  epLibraryLog()->logDefault("EPPairingAgent: Calling peerDidUnpair: %@ on %@[%p]", peerIdentifier(peer), owner.name,
                             owner.address);
  owner.events->pairingAgentPeerDidUnpair(agent, peer);
}

void EPPairingAgent::pairingAgentPeerDidCompletePairing(const PairingAgentRef& agent, const PeerRef& peer) {
  auto owner = eventOwner();
  if (!owner.events) return;
  epLibraryLog()->logDefault("EPPairingAgent: Calling peerDidCompletePairing: %@ on %@[%p]", peerIdentifier(peer),
                             owner.name, owner.address);
  owner.events->pairingAgentPeerDidCompletePairing(agent, peer);
}

void EPPairingAgent::pairingAgentPeerDidFailToCompletePairing(const PairingAgentRef& agent, const PeerRef& peer,
                                                              const platform::ErrorRef& error) {
  auto owner = eventOwner();
  if (!owner.events) return;
  epLibraryLog()->logDefault("EPPairingAgent: Calling peerDidFailToCompletePairing: %@ on %@[%p] with error %@",
                             peerIdentifier(peer), owner.name, owner.address,
                             error ? error->safeDescription() : std::string("(null)"));
  // Only the log text replaces a missing error; the owner gets the pointer unchanged, null
  // included.
  owner.events->pairingAgentPeerDidFailToCompletePairing(agent, peer, error);
}

void EPPairingAgent::pairingAgentPeerDidRequestPairing(const PairingAgentRef& agent, const PeerRef& peer,
                                                       int32_t type, std::optional<uint32_t> passkey) {
  auto owner = eventOwner();
  if (!owner.events) return;
  // The passkey itself never reaches the log.
  epLibraryLog()->logDefault("EPPairingAgent: Calling peerDidRequestPairing: %@ on %@[%p] type %d passkey %@",
                             peerIdentifier(peer), owner.name, owner.address, type, passkey ? "present" : "nil");
  owner.events->pairingAgentPeerDidRequestPairing(agent, peer, type, passkey);
}

// ---------------------------------------------------------------------------------------
// EPPairingAgentManager

EPPairingAgentManager::EPPairingAgentManager() : EPEventResourceManager(EPFactory::queue()) {}
EPPairingAgentManager::EPPairingAgentManager(platform::DispatchQueueRef queue)
    : EPEventResourceManager(std::move(queue)) {}

std::shared_ptr<EPPairingAgent> EPPairingAgentManager::newAgentWithDelegate_fromCentral(
    const std::shared_ptr<EPResourceOwnerDelegate>& owner, bool fromCentral) {
  // The flag belongs to the manager, not to the handle, and is set first because createResource()
  // reads it. If a central manager handle already exists, a later call with false changes the flag
  // but not the role in use; it counts the next time a role handle is created.
  _fromCentral = fromCentral;
  return newHandleWithDelegate(owner);
}

std::shared_ptr<EPCentralManager> EPPairingAgentManager::newCentralManagerWithDelegate(
    const std::shared_ptr<EPResourceOwnerDelegate>& owner) {
  auto factory = EPFactory::sharedFactory();
  // Without a factory there is no role handle, and update() then treats the missing role as still
  // becoming available.
  return factory ? factory->newCentralManagerWithDelegate(owner) : nullptr;
}

std::shared_ptr<EPPeripheralManager> EPPairingAgentManager::newPeripheralManagerWithDelegate(
    const std::shared_ptr<EPResourceOwnerDelegate>& owner) {
  auto factory = EPFactory::sharedFactory();
  return factory ? factory->newPeripheralManagerWithDelegate(owner) : nullptr;
}

const char* EPPairingAgentManager::stringForManagerState(int32_t state) {
  switch (state) {
    case 0: return "unknown";
    case 1: return "resetting";
    case 2: return "unsupported";
    case 3: return "unauthorized";
    case 4: return "powered off";
    case 5: return "powered on";
    // Values outside 0 to 5 have no text: 5 gives "powered on", 6 gives nullptr, so a caller must
    // test the result before printing it.
    default: return nullptr;
  }
}

void EPPairingAgentManager::createResource() {
  EPResourceManager::createResource();
  // One role handle is enough to reach the agent, so an existing one is kept whatever _fromCentral
  // says now.
  if (_centralManagerForAgent || _peripheralManagerForAgent) return;
  // The manager becomes the owner of the role handle, so that changes in its availability arrive
  // in resourceAvailabilityDidChange().
  auto self = std::dynamic_pointer_cast<EPResourceOwnerDelegate>(shared_from_this());
  if (_fromCentral) {
    _centralManagerForAgent = newCentralManagerWithDelegate(self);
  } else {
    _peripheralManagerForAgent = newPeripheralManagerWithDelegate(self);
  }
}

void EPPairingAgentManager::destroyResource() {
  EPResourceManager::destroyResource();
  // The agent is let go before the role handles through which it was retrieved.
  dropAgent();
  _centralManagerForAgent.reset();
  _peripheralManagerForAgent.reset();
}

void EPPairingAgentManager::dropAgent() {
  VESK_CHECK_SEQUENCE(_sequence);
  if (!_agent) return;
  epLibraryLog()->logDefault("EPPairingAgentManager[%p]: Dropping the shared pairing agent %p", this, _agent.get());
  // Detached before the reference is given up, because the agent is shared and may live on; its
  // events should not reach this manager any more.
  _agent->setDelegate({});
  _agent.reset();
}

void EPPairingAgentManager::resourceAvailabilityDidChange(const EPResourceRef&) { update(); }

void EPPairingAgentManager::update() {
  VESK_CHECK_SEQUENCE(_sequence);
  // At most one of the two is set by createResource(). With neither set, role is null and the code
  // below falls through to "becoming available".
  EPResourceRef role = _peripheralManagerForAgent ? EPResourceRef(_peripheralManagerForAgent)
                                                  : EPResourceRef(_centralManagerForAgent);
  if (role && role->availability() == EPResourceAvailabilityResourceIsAvailable) {
    // An agent already held is kept, so repeated notices neither fetch it nor set its delegate
    // again.
    if (_agent) return;
    epLibraryLog()->logDefault("EPPairingAgentManager[%p]: Retrieving the shared pairing agent", this);
    if (_peripheralManagerForAgent && _peripheralManagerForAgent->manager()) {
      _agent = _peripheralManagerForAgent->manager()->sharedPairingAgent();
    } else if (_centralManagerForAgent && _centralManagerForAgent->manager()) {
      _agent = _centralManagerForAgent->manager()->sharedPairingAgent();
    }
    if (_agent) {
      // Connected before availability is announced, so that an owner that starts pairing at once
      // does not miss the events.
      _agent->setDelegate(std::dynamic_pointer_cast<platform::bluetooth::PairingAgentDelegate>(shared_from_this()));
    }
    setAvailability_withError(EPResourceAvailabilityResourceIsAvailable, nullptr);
    return;
  }
  // A role that will never be available is final and passes on its error. Every other state, a
  // missing role included, counts as temporary, and a later change can still bring the agent.
  if (role && role->availability() == EPResourceAvailabilityResourceWillNotBecomeAvailable) {
    setAvailability_withError(EPResourceAvailabilityResourceWillNotBecomeAvailable, role->error());
  } else {
    setAvailability_withError(EPResourceAvailabilityResourceIsBecomingAvailable, nullptr);
  }
  // Dropped after the availability has changed, so code reached by that change still gets the old
  // agent from a handle's agent().
  dropAgent();
}

// Events of an agent this manager no longer holds are dropped.
void EPPairingAgentManager::pairingAgentPeerDidUnpair(const PairingAgentRef& agent, const PeerRef& peer) {
  VESK_CHECK_SEQUENCE(_sequence);
  // The null test comes first because two null pointers would compare equal and let an event
  // through with no agent held.
  if (!_agent || agent != _agent) return;
  epLibraryLog()->logDefault("EPPairingAgentManager: peerDidUnpair %@", peerIdentifier(peer));
  // An owner's reaction may lead to dropAgent() in the middle of the fan-out. The local reference
  // keeps the agent alive and gives the remaining handles the same pointer.
  auto held = _agent;
  fanOut([&](EPPairingAgent& h) { h.pairingAgentPeerDidUnpair(held, peer); });
}

void EPPairingAgentManager::pairingAgentPeerDidCompletePairing(const PairingAgentRef& agent, const PeerRef& peer) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (!_agent || agent != _agent) return;
  epLibraryLog()->logDefault("EPPairingAgentManager: peerDidCompletePairing %@", peerIdentifier(peer));
  auto held = _agent;
  fanOut([&](EPPairingAgent& h) { h.pairingAgentPeerDidCompletePairing(held, peer); });
}

void EPPairingAgentManager::pairingAgentPeerDidFailToCompletePairing(const PairingAgentRef& agent,
                                                                     const PeerRef& peer,
                                                                     const platform::ErrorRef& error) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (!_agent || agent != _agent) return;
  epLibraryLog()->logDefault("EPPairingAgentManager: peerDidFailToCompletePairing %@", peerIdentifier(peer));
  auto held = _agent;
  // The block captures its arguments by reference, so it is valid only until this method returns
  // and must not be stored or queued.
  fanOut([&](EPPairingAgent& h) { h.pairingAgentPeerDidFailToCompletePairing(held, peer, error); });
}

void EPPairingAgentManager::pairingAgentPeerDidRequestPairing(const PairingAgentRef& agent, const PeerRef& peer,
                                                              int32_t type, std::optional<uint32_t> passkey) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (!_agent || agent != _agent) return;
  epLibraryLog()->logDefault("EPPairingAgentManager: peerDidRequestPairing %@", peerIdentifier(peer));
  auto held = _agent;
  // The request is not matched to a handle here: the peer is passed along, and telling whether it
  // concerns them is left to the receivers.
  fanOut([&](EPPairingAgent& h) { h.pairingAgentPeerDidRequestPairing(held, peer, type, passkey); });
}
