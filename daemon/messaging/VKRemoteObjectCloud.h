#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "daemon/messaging/VKRemoteObject.h"

class VKRemoteObjectCloud;
using VKRemoteObjectCloudRef = std::shared_ptr<VKRemoteObjectCloud>;

inline constexpr const char* kVKRemoteObjectCloudServiceName = "com.orvix.private.fernix.bluetoothregistry.cloud";

// Implemented by the daemon; called on the client queue.
class VKRemoteObjectCloudDelegate : public virtual VKRemoteObjectDelegate {
 public:
  using MigrationResponseBlock = std::function<void(int32_t errorCode)>;

  // A phone asks to start (NO) or cancel (YES) a migration. The reply block may be
  // called from any queue but the endpoint's service queue; it answers the phone.
  virtual void remoteObject_receivedMigrationRequestWithShouldCancel_responseBlock(
      const VKRemoteObjectCloudRef& remoteObject, bool shouldCancel, MigrationResponseBlock responseBlock) = 0;
  // The watch never receives moved-away notices; never called here.
  virtual void remoteObject_receivedMigratedAwayWithAdvertisedName(const VKRemoteObjectCloudRef& remoteObject,
                                                                  const std::string& advertisedName) = 0;
};

// The endpoint on the cloud service, whose sends go to messaging destinations: migration
// requests from a phone, and the watch's notice to a former phone that it moved away.
class VKRemoteObjectCloud : public VKRemoteObject {
 public:
  using SentBlock = std::function<void(const platform::ErrorRef& error)>;
  using MigrationResponseBlock = std::function<void(int32_t errorCode)>;

  static VKRemoteObjectCloudRef initWithDelegate_andQueue(const std::shared_ptr<VKRemoteObjectCloudDelegate>& delegate,
                                                          platform::DispatchQueueRef queue);

  // `destination` is the former phone's unique ID as the messaging service knows it. A
  // newer notice for the same name replaces one not yet sent; the replaced one's block
  // gets the service's replaced-message error.
  void sendMigratedAwayToDestination_advertisedName_withSentBlock(const std::string& destination,
                                                                  const std::string& advertisedName,
                                                                  SentBlock sentBlock);
  // The watch never asks a phone to migrate: sends nothing and calls neither block.
  void sendMigrationRequestToDestinations_shouldCancel_withSentBlock_withResponseBlock(
      const std::set<std::string>& destinations, bool shouldCancel, SentBlock sentBlock,
      MigrationResponseBlock responseBlock);

  void mxrHandleMigrationRequest(const VKRemoteObjectMessageRef& message);

  // Anyone could reach the cloud service: only devices the messaging service knows are heard.
  bool messagesShouldHaveValidSender() const override { return true; }
  std::string className() const override { return "VKRemoteObjectCloud"; }

 protected:
  friend class VKRemoteObject;
  VKRemoteObjectCloud(const std::shared_ptr<VKRemoteObjectCloudDelegate>& delegate, platform::DispatchQueueRef queue);
  void registerProtobufHandlers() override;
};
