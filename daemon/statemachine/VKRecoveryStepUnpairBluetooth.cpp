/*
 * Waits for the Bluetooth radio to power on, then looks for the paired peer with the step's device
 * ID and asks the pairing agent to unpair it. The step is reported finished when the agent
 * confirms that peer, or at once when no such peer is paired. Callbacks reach the step through a
 * weakly bound delegate, and the Bluetooth objects they use are shared under one mutex until
 * invalidate takes them away.
 */
#include "daemon/statemachine/VKRecoveryStepUnpairBluetooth.h"

#include "daemon/statemachine/VKRecoveryStepNames.h"
#include "platform/runtime/format.h"

// The step's delegate of the peripheral manager and the pairing agent; it holds the step
// weakly, and dropping it (invalidate) ends both delegations.
class VKRecoveryStepUnpairBluetooth::Delegate : public platform::bluetooth::PeripheralManagerDelegate,
                                                public platform::bluetooth::PairingAgentDelegate {
 public:
  explicit Delegate(std::weak_ptr<VKRecoveryStepUnpairBluetooth> step) : step_(std::move(step)) {}
  void peripheralManagerDidUpdateState(const platform::bluetooth::PeripheralManagerRef& manager) override {
    auto step = step_.lock();
    // Other states are passed over, so a radio that is off at first simply delays the work until a
    // later report says PoweredOn.
    if (!step || !manager || manager->state() != platform::bluetooth::ManagerState::PoweredOn) return;
    if (auto id = step->deviceID()) step->unpairPeer(*id);
  }
  void pairingAgentPeerDidUnpair(const platform::bluetooth::PairingAgentRef&,
                                 const platform::bluetooth::PeerRef& peer) override {
    if (auto step = step_.lock()) step->peerDidUnpair(peer);
  }

 private:
  // Weak because the step owns the delegate; a strong pointer back would be a cycle that keeps
  // both alive.
  std::weak_ptr<VKRecoveryStepUnpairBluetooth> step_;
};

std::string VKRecoveryStepUnpairBluetooth::description() const {
  return platform::format("%@ BluetoothPairingID: %@", className(), deviceIDString());
}

std::vector<std::string> VKRecoveryStepUnpairBluetooth::dependencies() const { return {VKRecoveryStepNames::kMXRUnpair}; }

double VKRecoveryStepUnpairBluetooth::start(const std::shared_ptr<VKRecoveryManagerStepDelegate>& operation) {
  // Stored before the manager exists, because its first state report can already lead to
  // _operation.report.
  _operation.hold(operation);
  auto self = std::static_pointer_cast<VKRecoveryStepUnpairBluetooth>(shared_from_this());
  auto queue = platform::DispatchQueue::create("com.orvix.veskregistry.recoverymanager.unpairbluetooth",
                                               {.drainAfterEveryItem = true});
  auto delegate = std::make_shared<Delegate>(self);
  // Held until the manager is stored, so a state report arriving on the queue meanwhile waits in
  // unpairPeer instead of finding _peripheralManager null and giving up.
  std::lock_guard<std::mutex> lock(_bluetoothMutex);
  _queue = queue;
  _delegate = delegate;
  // Nothing more happens until the manager reports its state.
  _peripheralManager = platform::bluetooth::PeripheralManager::create(delegate, queue);
  return kTimeoutSeconds;
}

// Takes _bluetoothMutex itself, so it must be called without that lock. The peers are fetched from
// a local copy of the agent, outside the lock.
platform::bluetooth::PeerRef VKRecoveryStepUnpairBluetooth::getPairedPeer(const platform::UUID& identifier) {
  platform::bluetooth::PairingAgentRef agent;
  {
    std::lock_guard<std::mutex> lock(_bluetoothMutex);
    agent = _pairingAgent;
  }
  if (!agent) return nullptr;
  for (const auto& peer : agent->retrievePairedPeers())
    if (peer && peer->identifier() == identifier) return peer;
  return nullptr;
}

void VKRecoveryStepUnpairBluetooth::unpairPeer(const platform::UUID& identifier) {
  platform::bluetooth::PairingAgentRef agent;
  {
    std::lock_guard<std::mutex> lock(_bluetoothMutex);
    // Both are null after invalidate, so a late power-on report ends here.
    if (!_peripheralManager || !_delegate) return;
    _pairingAgent = _peripheralManager->sharedPairingAgent();
    agent = _pairingAgent;
    if (agent) agent->setDelegate(_delegate);
  }
  auto peer = getPairedPeer(identifier);
  // A device that is no longer paired counts as done. A missing agent also yields a null peer and
  // leaves here, before agent is used below.
  if (!peer) {
    _operation.report(shared_from_this());
    return;
  }
  agent->unpairPeer(peer);
}

void VKRecoveryStepUnpairBluetooth::peerDidUnpair(const platform::bluetooth::PeerRef& peer) {
  // The agent may report other peers too; just the one with this step's device ID finishes the
  // step.
  if (!peer || peer->identifier() != deviceID()) return;
  _operation.report(shared_from_this());
}

// Moves the members into locals under the lock, so the agent is called and the objects are
// released after the lock is gone. A second call finds nulls and does nothing.
void VKRecoveryStepUnpairBluetooth::invalidate() {
  platform::bluetooth::PairingAgentRef agent;
  std::shared_ptr<Delegate> delegate;
  platform::bluetooth::PeripheralManagerRef manager;
  {
    std::lock_guard<std::mutex> lock(_bluetoothMutex);
    agent = std::move(_pairingAgent);
    delegate = std::move(_delegate);
    manager = std::move(_peripheralManager);
    _queue.reset();
  }
  // The agent is shared, so its delegate is cleared only if it is still this step's own.
  if (agent && delegate && agent->delegate() == std::static_pointer_cast<platform::bluetooth::PairingAgentDelegate>(delegate))
    agent->setDelegate({});
}
