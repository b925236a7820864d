#pragma once

#include <memory>
#include <vector>

#include "daemon/messaging/VKRemoteObject.h"
#include "platform/dispatch/sequence_checker.h"

class EPMXRDevicePairingAgent;

class EPMXRDevicePairingAgentObserver {
 public:
  virtual ~EPMXRDevicePairingAgentObserver() = default;
  virtual void mxrPairingAgentMXRDidPair(const std::shared_ptr<EPMXRDevicePairingAgent>& agent) = 0;
};

// Tells its observers once, when every one of its endpoints knows the paired phone with
// a usable compatibility version, that the phone is paired over the messaging service.
// Lives on the endpoints' client queue (its first endpoint's), checked at each entry.
class EPMXRDevicePairingAgent : public VKRemoteObjectConnectivityObserver,
                                public std::enable_shared_from_this<EPMXRDevicePairingAgent> {
 public:
  static std::shared_ptr<EPMXRDevicePairingAgent> initWithRemoteObjects(std::vector<VKRemoteObjectRef> remoteObjects);

  void addMXRPairingAgentObserver(const std::shared_ptr<EPMXRDevicePairingAgentObserver>& observer);
  void removeMXRPairingAgentObserver(const std::shared_ptr<EPMXRDevicePairingAgentObserver>& observer);
  void disablePairingCheck(bool disabled);
  void update();

  bool isPaired() const { return isPaired_; }
  bool isDisabled() const { return isDisabled_; }
  const std::vector<VKRemoteObjectRef>& remoteObjects() const { return remoteObjects_; }

  bool implements_remoteObjectMXRServiceAvailable_withMXRDevice() const override { return true; }
  void remoteObjectMXRServiceAvailable_withMXRDevice(const VKRemoteObjectRef& remoteObject,
                                                     const VKImmutableMXRDeviceRef& device) override;

  std::string className() const override { return "EPMXRDevicePairingAgent"; }

 private:
  EPMXRDevicePairingAgent() = default;

  std::vector<VKRemoteObjectRef> remoteObjects_;
  bool isPaired_ = false;
  bool isDisabled_ = false;
  std::vector<std::weak_ptr<EPMXRDevicePairingAgentObserver>> pairingAgentObservers_;
  platform::SequenceChecker sequence_{"EPMXRDevicePairingAgent", nullptr};
};
