// The daemon's door from Bluetooth into the state machine: the unpair-block registry and
// the central-manager and pairing-agent callbacks. Every callback runs on the registry
// daemon queue and, apart from the power events, feeds its event from a queued block.

#include <algorithm>

#include "daemon/core/VKPairingDaemon.h"
#include "daemon/foundation/VKQueue.h"
#include "framework/veskregistry/VKLogging.h"
#include "platform/bluetooth/bluetooth.h"
#include "platform/trace/trace.h"

namespace {

// A callback may come without a peer. The text "(null)" stands in for it, so the log lines below
// need no check of their own.
std::string peerText(const VKPairingDaemon::PeerRef& peer) { return peer ? peer->identifier().string() : "(null)"; }

}  // namespace

// ---------------------------------------------------------------------------------------
// Unpair blocks

VKPairingDaemon::UnpairBlockToken VKPairingDaemon::registerBluetoothUnpairBlockWithIdentifier_withBlock(
    const std::optional<platform::UUID>& identifier, UnpairBlock block) {
  // The token is the shared holder itself, and its address is its identity. Registering the same
  // block twice therefore gives two tokens that are removed separately. The holder is built before
  // the lock is taken, which keeps the locked part down to the insert.
  auto token = std::make_shared<const UnpairBlockHolder>(UnpairBlockHolder{std::move(block)});
  std::lock_guard lock(_bluetoothUnpairBlockSetsLock);
  // Without an identifier the token is filed under the std::nullopt key, the list that fires for
  // each unpairing whatever the peer. The subscript creates a list on first use.
  _bluetoothUnpairBlockSets[identifier].push_back(token);
  return token;
}

// A token does not say which identifier it was filed under, so each list is searched and compared
// by address. A token that is unknown or already removed changes nothing.
void VKPairingDaemon::unregisterBluetoothUnpairBlockWithToken(const UnpairBlockToken& token) {
  std::lock_guard lock(_bluetoothUnpairBlockSetsLock);
  for (auto& [key, tokens] : _bluetoothUnpairBlockSets) std::erase(tokens, token);
}

// Works on copies of the two lists. A copied token keeps its holder alive, so a block that is
// unregistered while the firing runs can still be called in this round. Firing does not remove a
// registration; that takes the unregister call.
void VKPairingDaemon::fireBluetoothUnpairBlocksWithPeer(const PeerRef& peer) {
  std::vector<UnpairBlockToken> forPeer;
  std::vector<UnpairBlockToken> forAll;
  {
    std::lock_guard lock(_bluetoothUnpairBlockSetsLock);
    // A null peer matches no identifier, yet the blocks registered for all peers still fire below.
    if (peer) {
      if (auto it = _bluetoothUnpairBlockSets.find(peer->identifier()); it != _bluetoothUnpairBlockSets.end())
        forPeer = it->second;
    }
    if (auto it = _bluetoothUnpairBlockSets.find(std::nullopt); it != _bluetoothUnpairBlockSets.end())
      forAll = it->second;
  }
  // Outside the lock, so a block may unregister itself or register another.
  for (const auto* tokens : {&forPeer, &forAll}) {
    // The blocks of this peer run before the general ones, each list in order of registration. A
    // block is handed its own token so that it can unregister itself from inside the call.
    for (const auto& token : *tokens)
      if (token->block) token->block(peer, token);
  }
}

// ---------------------------------------------------------------------------------------
// Central-manager and pairing-agent callbacks

void VKPairingDaemon::centralManagerDidConnectPeripheral(const platform::bluetooth::CentralManagerRef&,
                                                         const platform::bluetooth::PeripheralRef& peripheral) {
  vk_daemon_log()->logDefault("Received centralManager:didConnectPeripheral:%{public}@ stateMachineState:%{public}@",
                              peerText(peripheral), currentStateNameForLog());
  processEvent("bluetoothConnect");
}

void VKPairingDaemon::pairingAgentPeerDidCompletePairing(const platform::bluetooth::PairingAgentRef&,
                                                         const PeerRef& peer) {
  vk_daemon_log()->logDefault("Received pairingAgent:peerDidCompletePairing:%{public}@ stateMachineState:%{public}@",
                              peerText(peer), currentStateNameForLog());
  // The lookup happens here, and the queued block carries the result by value. A peer without a
  // known pairing ID leaves this empty, and the event is still sent.
  std::optional<platform::UUID> pairingID;
  if (peer) {
    if (auto it = _bluetoothIDToPairingID.find(peer->identifier()); it != _bluetoothIDToPairingID.end())
      pairingID = it->second;
  }
  kernelTrace(kTraceBluetoothPairingCompleted);
  // The queued block holds the daemon weakly, so a pending callback does not keep it alive.
  std::weak_ptr<VKPairingDaemon> weak = self();
  VKQueue::registryDaemonQueue()->dispatchAsync([weak, pairingID] {
    auto self = weak.lock();
    // Checked when the block runs, not when it is queued, because the active machine may have
    // changed in between.
    if (!self || !self->_activeMachine) return;
    // An event is only a name, so its data travels in the state and must be written before the
    // event is processed.
    self->_activeMachine->state()->bluetoothPairCompleteEventDeviceID = pairingID;
    self->_activeMachine->processEvent("bluetoothPairComplete");
  });
}

void VKPairingDaemon::pairingAgentPeerDidFailToCompletePairing(const platform::bluetooth::PairingAgentRef&,
                                                               const PeerRef& peer, const platform::ErrorRef& error) {
  vk_daemon_log()->logDefault(
      "Received pairingAgent:peerDidFailToCompletePairing:%{public}@ error:%{public}@ stateMachineState:%{public}@",
      peerText(peer), vk_safeDescription(error), currentStateNameForLog());
  std::weak_ptr<VKPairingDaemon> weak = self();
  VKQueue::registryDaemonQueue()->dispatchAsync([weak, error] {
    auto self = weak.lock();
    if (!self || !self->_activeMachine) return;
    // The two special codes count only within the internal Bluetooth domain. The same number from
    // another domain, or no error at all, ends in the general failure event. The null check here
    // also guards the code reads below.
    const bool internal = error && error->domain() == platform::bluetooth::kInternalErrorDomain;
    if (internal && error->code() == platform::bluetooth::ErrorCode::kUnknown) {
      self->_activeMachine->processEvent("bluetoothPairBadPINFailure");
    } else if (internal && error->code() == platform::bluetooth::ErrorCode::kAlreadyPaired) {
      std::optional<platform::UUID> bluetoothID;
      // The earlier peer's identifier is optional in the error. Without it both IDs stay empty and
      // the already-paired event is sent all the same.
      if (const platform::Value* value = error->userInfoValue(platform::bluetooth::kPreviousPeerIdentifierKey))
        bluetoothID = value->asUUID();
      std::optional<platform::UUID> pairingID;
      if (bluetoothID) {
        if (auto it = self->_bluetoothIDToPairingID.find(*bluetoothID); it != self->_bluetoothIDToPairingID.end())
          pairingID = it->second;
      }
      auto state = self->_activeMachine->state();
      // Both fields are written on each such failure, even when empty, so the IDs of an earlier
      // failure cannot be taken for this one's.
      state->bluetoothAlreadyPairedBluetoothID = bluetoothID;
      state->bluetoothAlreadyPairedPairingID = pairingID;
      self->_activeMachine->processEvent("bluetoothPairAlreadyPairedFailure");
    } else {
      self->_activeMachine->processEvent("bluetoothPairFailure");
    }
  });
}

void VKPairingDaemon::pairingAgentPeerDidRequestPairing(const platform::bluetooth::PairingAgentRef&,
                                                        const PeerRef& peer, int32_t type,
                                                        std::optional<uint32_t> passkey) {
  // The passkey itself never reaches a log.
  vk_daemon_log()->logDefault(
      "Received pairingAgent:peerDidRequestPairing:%{public}@ type:%d passkey:%@ stateMachineState:%{public}@",
      peerText(peer), type, passkey ? "present" : "absent", currentStateNameForLog());
  // The state machine hears of the request only after a device record exists for the peer, so the
  // event is sent from the completion block. Without a pairing ID the request ends there with a
  // log line.
  std::weak_ptr<VKPairingDaemon> weak = self();
  createDeviceFromBluetoothPairRequestWithBluetoothPeer_withBlock(
      peer, [weak, type, passkey](const std::optional<platform::UUID>& pairingID) {
        auto self = weak.lock();
        if (!self) return;
        if (!pairingID) {
          vk_daemon_log()->logError(
              "Failed to create device for Bluetooth pairing request. Probably we did not discover this device.");
          return;
        }
        auto state = self->_activeMachine ? self->_activeMachine->state() : nullptr;
        if (type == platform::bluetooth::PairingType::PasskeyOutOfBand) {
          // Out-of-band pairing stores no passcode, only the device and the type.
          if (state) {
            state->bluetoothPairRequestDeviceID = pairingID;
            state->bluetoothPairRequestPairingType = type;
          }
          self->processEvent("bluetoothOOBPairRequest");
        } else if (type == platform::bluetooth::PairingType::PasskeyDisplay ||
                   type == platform::bluetooth::PairingType::NumericComparison) {
          if (state) {
            state->bluetoothPairRequestDeviceID = pairingID;
            // Widening to 64 bits keeps the full unsigned range, so 4294967295 stays positive. An
            // absent passkey clears the field instead of leaving the one from an earlier request.
            state->bluetoothPairRequestPasscode =
                passkey ? std::optional<int64_t>(static_cast<int64_t>(*passkey)) : std::nullopt;
            state->bluetoothPairRequestPairingType = type;
          }
          self->processEvent("bluetoothPasscodePairRequest");
        } else {
          vk_daemon_log()->logError(
              "Unexpected pairing type %d from Bluetooth: neither passkey out-of-band nor numeric comparison", type);
        }
      });
}

void VKPairingDaemon::pairingAgentPeerDidUnpair(const platform::bluetooth::PairingAgentRef&, const PeerRef& peer) {
  vk_daemon_log()->logDefault("Received pairingAgent:peerDidUnpair:%{public}@ stateMachineState:%{public}@",
                              peerText(peer), currentStateNameForLog());
  // An unpairing sends no event to the state machine from here. Whoever needs to know registers an
  // unpair block, and those blocks run within this callback.
  fireBluetoothUnpairBlocksWithPeer(peer);
}

// Answers "(null)" in two cases: there is no active machine, or its state has no name yet.
std::string VKPairingDaemon::currentStateNameForLog() const {
  if (!_activeMachine) return "(null)";
  return _activeMachine->state()->currentStateName().value_or("(null)");
}

void VKPairingDaemon::kernelTrace(uint32_t code) {
  platform::trace::record("kdebug", {{platform::Value("code"), platform::Value(static_cast<uint64_t>(code))}});
}
