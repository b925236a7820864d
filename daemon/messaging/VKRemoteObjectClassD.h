#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/messaging/VKRemoteObject.h"
#include "platform/runtime/uuid.h"

class VKRemoteObjectClassD;
using VKRemoteObjectClassDRef = std::shared_ptr<VKRemoteObjectClassD>;

inline constexpr const char* kVKRemoteObjectClassDServiceName = "com.orvix.private.fernix.bluetoothregistry";

// The largest ping, in bytes, that is padded to its requested size, in either direction.
// A client's size and a peer's request length are both capped here, so neither can make
// the watch allocate or send more than this for one ping.
inline constexpr uint32_t kVKRemoteObjectClassDMaxPingSize = 64 * 1024;

// Implemented by the daemon. The delegate of the endpoint is also its VKRemoteObjectDelegate;
// the endpoint finds these operations by casting that delegate. Every call comes on the
// client queue, and only for messages whose sender the messaging service knows.
class VKRemoteObjectClassDDelegate : public virtual VKRemoteObjectDelegate {
 public:
  // `request` is the handle with which the daemon later answers the phone.
  virtual void remoteObject_receivedUnpairRequestWithAdvertisedName_shouldObliterate_shouldBrick_shouldPreserveESim_withPairingFailureCode_withAbortReason_withRequestIdentifier_fromMXRBTUUID(
      const VKRemoteObjectClassDRef& remoteObject, const std::string& advertisedName, bool shouldObliterate,
      bool shouldBrick, bool shouldPreserveESim, std::optional<int32_t> pairingFailureCode,
      const std::optional<std::string>& abortReason, const VKRemoteObjectMessageRef& request,
      const platform::UUID& mxrBTUUID) = 0;
  virtual void remoteObject_receivedPairingModeRequest_fromMXRBTUUID(const VKRemoteObjectClassDRef& remoteObject,
                                                                     uint16_t pairingMode,
                                                                     const platform::UUID& mxrBTUUID) = 0;
  // The watch's own pairing protocol version.
  virtual int32_t maxPairingCompatibilityVersion() = 0;
  virtual int32_t minPairingCompatibilityVersion() = 0;

  virtual bool implements_receivedPingRequestOfType() const { return false; }
  virtual void receivedPingRequestOfType(int32_t pingType) {}
  virtual bool implements_remoteObjectReceivedWatchMigrationCompletion() const { return false; }
  virtual void remoteObjectReceivedWatchMigrationCompletion(uint32_t status) {}
};

// The endpoint on the base service: the phone's unpair, pairing-mode and ping requests,
// pings to the phone, and the report that a migration has completed on the watch.
class VKRemoteObjectClassD : public VKRemoteObject {
 public:
  using PingResponseBlock = std::function<void(bool success, double forwardSeconds, double returnSeconds)>;
  using SentBlock = std::function<void(bool sent)>;

  static VKRemoteObjectClassDRef initWithDelegate_andQueue(
      const std::shared_ptr<VKRemoteObjectClassDDelegate>& delegate, platform::DispatchQueueRef queue);

  // Pads the request with random bytes up to `size` (at most kVKRemoteObjectClassDMaxPingSize).
  // The block gets (YES, time to the peer's answer date, time from that date to arrival),
  // or (NO, 0, 0) when no answer came.
  void sendPingRequestType_withMessagePriority_withMessageSize_withTimeout_toMXRBTUUID_withResponseBlock(
      int32_t pingType, int32_t priority, uint32_t size, double timeout,
      const std::optional<platform::UUID>& mxrBTUUID, PingResponseBlock responseBlock);
  // The block, on the client queue, gets whether the send succeeded.
  void sendMigrationCompletionWithStatus_toMXRBTUUID_withResponseBlock(uint32_t status,
                                                                       const std::optional<platform::UUID>& mxrBTUUID,
                                                                       SentBlock responseBlock);
  // The watch never asks the phone for a pairing mode: sends nothing, never calls the block.
  void sendPairingModeRequest_toMXRBTUUID_withSentBlock(uint16_t pairingMode,
                                                        const std::optional<platform::UUID>& mxrBTUUID,
                                                        SentBlock sentBlock);

  void mxrHandleWillUnpair(const VKRemoteObjectMessageRef& message);
  void mxrHandlePairingModeRequest(const VKRemoteObjectMessageRef& message);
  void mxrHandlePingRequest(const VKRemoteObjectMessageRef& message);
  void mxrHandleWatchMigrationCompletionRequest(const VKRemoteObjectMessageRef& message);

  // An unpair request can end in erasing the watch: only known senders are heard.
  bool messagesShouldHaveValidSender() const override { return true; }
  std::string className() const override { return "VKRemoteObjectClassD"; }

 protected:
  friend class VKRemoteObject;
  VKRemoteObjectClassD(const std::shared_ptr<VKRemoteObjectClassDDelegate>& delegate,
                       platform::DispatchQueueRef queue);
  void registerProtobufHandlers() override;

 private:
  std::shared_ptr<VKRemoteObjectClassDDelegate> classDDelegate() const;
  VKRemoteObjectClassDRef self();
};
