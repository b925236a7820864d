/*
 * Unpairs the paired Bluetooth peers, or those in a requested set, and tells the delegate which
 * identifiers went. update() does the work and is run again by agent availability changes, by each
 * report of an unpaired peer and by the give-up timer. _peersToUnpair holds the peers still
 * awaiting a report, and the job finishes when it is empty while the agent is available. All of
 * this runs on the factory's queue.
 */
#include "daemon/bluetooth/EPMassUnpairer.h"

#include <algorithm>

#include "daemon/bluetooth/EPDispatchTimer.h"
#include "daemon/bluetooth/EPFactory.h"
#include "daemon/foundation/VKQueue.h"

using platform::bluetooth::PairingAgentRef;
using platform::bluetooth::PeerRef;

std::shared_ptr<EPMassUnpairer> EPMassUnpairer::initWithDelegate_UUIDs(
    const std::shared_ptr<EPMassUnpairerDelegate>& delegate, std::optional<std::set<platform::UUID>> uuids) {
  auto unpairer = std::make_shared<EPMassUnpairer>(delegate, std::move(uuids));
  epLifeLog()->logDefault("init %@[%p]", unpairer->className(), unpairer.get());
  auto factory = EPFactory::sharedFactory();
  if (factory && factory->agentManager())
    unpairer->_agent = factory->agentManager()->newAgentWithDelegate_fromCentral(unpairer, false);
  unpairer->me = unpairer;
  std::weak_ptr<EPMassUnpairer> weak = unpairer;
  // The timer is armed before the first update is queued, so a job that finishes at once can still
  // cancel it. Arming it checks the sequence, so this factory belongs on EPFactory::queue().
  unpairer->setTimerDuration_withBlock(kGiveUpSeconds, [weak] {
    if (auto self = weak.lock()) self->giveUp();
  });
  // Deferred so that the caller has the returned pointer before the delegate can hear of a result.
  EPFactory::queue()->async([unpairer] { unpairer->update(); });
  return unpairer;
}

EPMassUnpairer::EPMassUnpairer(const std::shared_ptr<EPMassUnpairerDelegate>& delegate,
                               std::optional<std::set<platform::UUID>> uuids)
    : _delegate(delegate), _requestedUUIDs(std::move(uuids)), _sequence("EPMassUnpairer", EPFactory::queue()) {}

EPMassUnpairer::~EPMassUnpairer() {
  if (_currentTimer) _currentTimer->cancel();
  epLifeLog()->logDefault("dealloc %@[%p]", className(), this);
}

// Replaces any earlier timer. With a null block it just cancels, and the duration is ignored.
void EPMassUnpairer::setTimerDuration_withBlock(double seconds, platform::Block block) {
  VESK_CHECK_SEQUENCE(_sequence);
  EPCancelTimer(_currentTimer);
  if (!block) return;
  std::weak_ptr<EPMassUnpairer> weak = weak_from_this();
  _currentTimer = EPNewOneShotTimer(EPFactory::queue(), seconds, [weak, block] {
    // Cleared before the block runs, so a timer that the block itself sets is not wiped
    // afterwards.
    if (auto self = weak.lock()) self->_currentTimer.reset();
    block();
  });
}

void EPMassUnpairer::giveUp() {
  auto keep = shared_from_this();
  epLibraryLog()->logDefault("ExtensiblePair: Unpair Timeout- giving up");
  auto delegate = _delegate.lock();
  if (delegate && delegate->implements_unpairerBluetoothMayHaveFailed()) {
    epLibraryLog()->logDefault("Calling unpairerBluetoothMayHaveFailed: on %@[%p]", delegate->className(),
                               delegate.get());
    delegate->unpairerBluetoothMayHaveFailed(keep);
  }
  // An empty list with _unpairing set makes update() skip retrieval and take its finishing path if
  // the agent is available. With three peers requested and one reported, the delegate then
  // receives that one.
  _peersToUnpair.clear();
  _unpairing = true;
  update();
}

void EPMassUnpairer::update() {
  VESK_CHECK_SEQUENCE(_sequence);
  auto keep = shared_from_this();
  if (_agent) {
    if (_agent->availability() == EPResourceAvailabilityResourceIsAvailable) {
      // Peers are collected once per period of availability; without the flag, each report of an
      // unpaired peer would request them all again.
      if (!_unpairing) {
        _unpairing = true;
        epLibraryLog()->logDefault("EPMassUnpairer[%p]: Retrieving paired peers", this);
        auto agent = _agent->agent();
        std::vector<PeerRef> paired = agent ? agent->retrievePairedPeers() : std::vector<PeerRef>{};
        for (const auto& peer : paired) {
          if (!peer) continue;
          // No set means every paired peer, whereas an empty set matches none and the job finishes
          // straight away.
          if (_requestedUUIDs && !_requestedUUIDs->count(peer->identifier())) continue;
          _peersToUnpair.push_back(peer);
        }
        // The list is filled before the first request, and the loop walks a copy, because
        // pairingAgentPeerDidUnpair erases from the member.
        for (const auto& peer : std::vector<PeerRef>(_peersToUnpair)) {
          epLibraryLog()->logDefault("EPMassUnpairer[%p]: Unpairing peer %@", this, peer->identifier().string());
          if (agent) agent->unpairPeer(peer);
        }
      }
      if (_peersToUnpair.empty()) {
        setTimerDuration_withBlock(0, nullptr);
        epLibraryLog()->logDefault("All peers unpaired!");
        // The agent is let go before the delegate is called, so an update() triggered from within
        // that call does not report completion twice.
        _agent->invalidate();
        _agent.reset();
        if (auto delegate = _delegate.lock()) {
          epLibraryLog()->logDefault("Calling unpairerDidFinishUnpairing: on %@[%p]", delegate->className(),
                                     delegate.get());
          delegate->unpairer_didFinishUnpairingDevices(keep, _devicesUnpaired);
        }
        _finishedUnpairing = true;
      }
    } else {
      // Everything is retrieved and asked again once the agent is back.
      _peersToUnpair.clear();
      _unpairing = false;
    }
  }
  if (_finishedUnpairing) me.reset();
}

void EPMassUnpairer::resourceAvailabilityDidChange(const EPResourceRef&) {
  VESK_CHECK_SEQUENCE(_sequence);
  update();
}

void EPMassUnpairer::pairingAgentPeerDidUnpair(const PairingAgentRef&, const PeerRef& peer) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (!peer) return;
  const auto id = peer->identifier();
  epLibraryLog()->logDefault("EPMassUnpairer[%p]: Peer %@ was unpaired", this, id.string());
  // Matched by identifier, since the agent may report the peer through a different object.
  _peersToUnpair.erase(std::remove_if(_peersToUnpair.begin(), _peersToUnpair.end(),
                                      [&](const PeerRef& p) { return p && p->identifier() == id; }),
                       _peersToUnpair.end());
  // This set is kept when the agent goes away and the list is cleared, so the final report
  // includes earlier rounds. A repeated report of one peer counts once.
  _devicesUnpaired.insert(id);
  update();
}
