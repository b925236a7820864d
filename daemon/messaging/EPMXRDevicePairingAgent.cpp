/*
 * Waits until its endpoints each have a default paired device with a usable version, then tells
 * its observers once. Endpoints report an available device through the connectivity callback,
 * which runs update() to count the ready ones and latch isPaired_. Disabling the check clears that
 * latch and disconnects the endpoints; enabling reconnects them, and their next report starts the
 * count again.
 */
#include "daemon/messaging/EPMXRDevicePairingAgent.h"

namespace {
constexpr uint32_t kVersionAbsent = 2147483647u;
}

std::shared_ptr<EPMXRDevicePairingAgent> EPMXRDevicePairingAgent::initWithRemoteObjects(
    std::vector<VKRemoteObjectRef> remoteObjects) {
  std::shared_ptr<EPMXRDevicePairingAgent> agent(new EPMXRDevicePairingAgent());
  agent->remoteObjects_ = std::move(remoteObjects);
  if (!agent->remoteObjects_.empty() && agent->remoteObjects_.front()) {
    agent->sequence_ = platform::SequenceChecker("EPMXRDevicePairingAgent", agent->remoteObjects_.front()->clientQueue());
  }
  for (const auto& remoteObject : agent->remoteObjects_) {
    // Endpoints keep their observers weakly, so the caller has to hold the returned agent.
    if (remoteObject) remoteObject->addConnectivityObserver(agent);
  }
  return agent;
}

void EPMXRDevicePairingAgent::addMXRPairingAgentObserver(
    const std::shared_ptr<EPMXRDevicePairingAgentObserver>& observer) {
  VESK_CHECK_SEQUENCE(sequence_);
  pairingAgentObservers_.push_back(observer);
  std::erase_if(pairingAgentObservers_, [](const auto& weak) { return weak.expired(); });
}

void EPMXRDevicePairingAgent::removeMXRPairingAgentObserver(
    const std::shared_ptr<EPMXRDevicePairingAgentObserver>& observer) {
  VESK_CHECK_SEQUENCE(sequence_);
  for (auto it = pairingAgentObservers_.begin(); it != pairingAgentObservers_.end(); ++it) {
    if (auto live = it->lock(); live && live == observer) {
      pairingAgentObservers_.erase(it);
      return;
    }
  }
}

void EPMXRDevicePairingAgent::disablePairingCheck(bool disabled) {
  VESK_CHECK_SEQUENCE(sequence_);
  if (disabled == isDisabled_) return;
  isDisabled_ = disabled;
  // Cleared so that enabling again can report the pairing anew.
  if (disabled) isPaired_ = false;
  for (const auto& remoteObject : remoteObjects_) {
    if (remoteObject) remoteObject->setDisconnected(disabled);
  }
}

void EPMXRDevicePairingAgent::update() {
  VESK_CHECK_SEQUENCE(sequence_);
  if (isDisabled_ || isPaired_) return;
  size_t usable = 0;
  for (const auto& remoteObject : remoteObjects_) {
    // An endpoint that knows no phone yet is not ready, whatever its version would be.
    auto device = remoteObject ? remoteObject->defaultPairedDevice() : nullptr;
    if (device && device->maxCompatibilityVersion() != kVersionAbsent) ++usable;
  }
  // A null endpoint counts in the size but is not usable, so it blocks pairing; with two endpoints
  // and one ready, 1 differs from 2 and nothing is sent.
  if (usable != remoteObjects_.size()) return;
  // Set before the observers run, so one that calls update() again returns early.
  isPaired_ = true;
  auto self = shared_from_this();
  // Iterating over a copy lets an observer add or remove itself during the callback.
  auto observers = pairingAgentObservers_;
  for (const auto& weak : observers) {
    if (auto observer = weak.lock()) observer->mxrPairingAgentMXRDidPair(self);
  }
}

void EPMXRDevicePairingAgent::remoteObjectMXRServiceAvailable_withMXRDevice(const VKRemoteObjectRef&,
                                                                          const VKImmutableMXRDeviceRef&) {
  VESK_CHECK_SEQUENCE(sequence_);
  update();
}
