#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "daemon/messaging/VKRemoteObject.h"
#include "platform/runtime/data.h"
#include "platform/runtime/uuid.h"

class VKRemoteObjectClassA;
using VKRemoteObjectClassARef = std::shared_ptr<VKRemoteObjectClassA>;

inline constexpr const char* kVKRemoteObjectClassAServiceName = "com.orvix.private.fernix.bluetoothregistryclassa";

// Implemented by the daemon; called on the client queue.
class VKRemoteObjectClassADelegate : public virtual VKRemoteObjectDelegate {
 public:
  using SetKeyResponseBlock = std::function<void(int32_t errorCode)>;

  // The phone pushed a migration key. `mxrBTUUID` is the sender, so that the key is
  // taken only from the paired phone. The reply block may be called from any queue but
  // the endpoint's service queue; it answers the phone.
  virtual void remoteObject_receivedMigrationSetKeyRequest_withRevision_fromMXRBTUUID_withResponseBlock(
      const VKRemoteObjectClassARef& remoteObject, const platform::Data& key, int32_t revision,
      const platform::UUID& mxrBTUUID, SetKeyResponseBlock responseBlock) = 0;
};

// The endpoint on the class-A service, over which the phone pushes the migration key.
class VKRemoteObjectClassA : public VKRemoteObject {
 public:
  static VKRemoteObjectClassARef initWithDelegate_andQueue(const std::shared_ptr<VKRemoteObjectClassADelegate>& delegate,
                                                           platform::DispatchQueueRef queue);

  void mxrHandleMigrationSetKeyRequest(const VKRemoteObjectMessageRef& message);

  // A migration key is accepted only from a device the messaging service knows.
  bool messagesShouldHaveValidSender() const override { return true; }
  std::string className() const override { return "VKRemoteObjectClassA"; }

 protected:
  friend class VKRemoteObject;
  VKRemoteObjectClassA(const std::shared_ptr<VKRemoteObjectClassADelegate>& delegate, platform::DispatchQueueRef queue);
  void registerProtobufHandlers() override;
};
