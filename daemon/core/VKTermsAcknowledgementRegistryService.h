#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "daemon/core/VKTermsEventCollection.h"
#include "daemon/messaging/VKRemoteObjectClassC.h"
#include "framework/veskregistry/VKDeviceCollection.h"
#include "framework/veskregistry/VKTermsEvent.h"
#include "platform/dispatch/queue.h"
#include "platform/runtime/error.h"
#include "platform/runtime/slot.h"
#include "platform/runtime/uuid.h"

class VKTermsAcknowledgementRegistryServer;
namespace platform::entitlements {
class EntitlementService;
}
namespace platform::keybag {
class KeyBag;
}
namespace platform::deviceattributes {
class DeviceAttributes;
}

inline constexpr const char* kVKTermsAcknowledgementRegistryServiceName =
    "com.orvix.veskregistry.termsacknowledgementregistry";

// What the terms service asks of the daemon: registry lookups. Blocks are called once,
// on the registry daemon queue.
class VKTermsAcknowledgementRegistryServiceDelegate {
 public:
  // Secure values by placeholder identifier.
  using SecureValues = std::map<platform::UUID, platform::Value>;
  using DeviceMirrorBlock = std::function<void(const std::shared_ptr<const VKDevice>& device,
                                               const std::optional<SecureValues>& secureValues)>;
  using PairingIDBlock = std::function<void(const std::optional<platform::UUID>& pairingID)>;

  virtual ~VKTermsAcknowledgementRegistryServiceDelegate() = default;
  virtual void termsAcknowledgementServiceGetDeviceMirrorFromDeviceID_block(
      const std::optional<platform::UUID>& pairingID, DeviceMirrorBlock block) = 0;
  virtual void termsAcknowledgementServiceGetVKIDFromBTID_block(const platform::UUID& bluetoothID,
                                                                PairingIDBlock block) = 0;
  virtual std::shared_ptr<VKRemoteObjectClassC> termsAcknowledgementServiceGetRemoteObject() { return nullptr; }
};

// Records the terms events that clients and the phone add, in the log file
// "termsEventLog" of the registry state directory, and answers whether given terms were
// acknowledged on this watch. All of its state is touched on its queue (the registry
// daemon queue); every request ends with exactly one call of its completion.
class VKTermsAcknowledgementRegistryService : public VKRemoteObjectClassCDelegate,
                                              public std::enable_shared_from_this<VKTermsAcknowledgementRegistryService> {
 public:
  using AddCompletion = std::function<void(const platform::ErrorRef& error)>;
  using CheckCompletion = std::function<void(bool acknowledged, const platform::ErrorRef& error)>;

  // The process's one service, on the registry daemon queue: the process entry makes it and
  // installs it here (no default: a missing one is a wiring fault).
  static platform::Slot<VKTermsAcknowledgementRegistryService>& slot();
  static std::shared_ptr<VKTermsAcknowledgementRegistryService> sharedInstance() { return slot().required(); }
  // A service on `queue`, reading this watch's name and serial number from `deviceAttributes`
  // and its lock state from `keyBag`; `entitlementService` answers what its clients hold.
  static std::shared_ptr<VKTermsAcknowledgementRegistryService> create(
      platform::DispatchQueueRef queue, std::shared_ptr<platform::keybag::KeyBag> keyBag,
      std::shared_ptr<platform::deviceattributes::DeviceAttributes> deviceAttributes,
      std::shared_ptr<platform::entitlements::EntitlementService> entitlementService);

  static std::string pathToTermsEventLog();
  // The log from its file: an empty one when there is no file, or when the file is
  // damaged (which is logged and kept beside as "termsEventLog.damaged"). nullptr and
  // *error when the file exists but cannot be read.
  static std::shared_ptr<VKTermsEventCollection> loadEvents(platform::ErrorRef* error);
  // Unlocked, or no passcode.
  bool deviceUnlocked() const;

  // Starts listening for clients.
  void resume();

  // The log, loaded at first use; nullptr and *error when loading fails.
  std::shared_ptr<VKTermsEventCollection> events(platform::ErrorRef* error = nullptr);
  // Writes the log when it changed; false and *error when that fails (the events stay
  // in memory for the next save).
  bool saveEvents(platform::ErrorRef* error = nullptr);

  std::shared_ptr<VKTermsAcknowledgementRegistryServiceDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(const std::shared_ptr<VKTermsAcknowledgementRegistryServiceDelegate>& delegate) {
    delegate_ = delegate;
  }
  const std::shared_ptr<VKTermsAcknowledgementRegistryServer>& server() const { return server_; }
  void setServer(std::shared_ptr<VKTermsAcknowledgementRegistryServer> server) { server_ = std::move(server); }
  const platform::DispatchQueueRef& queue() const { return queue_; }

  void add_forDeviceID_withCompletion(const std::shared_ptr<VKTermsEvent>& event,
                                      const std::optional<platform::UUID>& pairingID, AddCompletion completion);
  void checkForAcknowledgement_forDeviceID_withCompletion(const std::shared_ptr<VKTermsEvent>& event,
                                                          const std::optional<platform::UUID>& pairingID,
                                                          CheckCompletion completion);

  // The phone's messages, passed on by the daemon.
  void remoteObject_receivedPropertyChanges_isAllProperties_fromMXRBTUUID(const VKRemoteObjectClassCRef&,
                                                                        const platform::Value::Dictionary&, bool,
                                                                        const platform::UUID&) override {}
  void remoteObject_receivedPropertyRequestWithRequestIdentifier_fromMXRBTUUID(const VKRemoteObjectClassCRef&,
                                                                              const VKRemoteObjectMessageRef&,
                                                                              const platform::UUID&) override {}
  void remoteObject_receivedAddTermsEvent_fromMXRBTUUID_responseBlock(const VKRemoteObjectClassCRef& remoteObject,
                                                                      const std::shared_ptr<VKTermsEvent>& event,
                                                                      const platform::UUID& mxrBTUUID,
                                                                      AddTermsResponseBlock responseBlock) override;
  void remoteObject_receivedCheckTermsEvent_fromMXRBTUUID_responseBlock(const VKRemoteObjectClassCRef& remoteObject,
                                                                        const std::shared_ptr<VKTermsEvent>& event,
                                                                        const platform::UUID& mxrBTUUID,
                                                                        CheckTermsResponseBlock responseBlock) override;

  std::string className() const override { return "VKTermsAcknowledgementRegistryService"; }

  // The length of a text in UTF-16 units, as the length rule counts it.
  static size_t utf16Length(const std::string& utf8);

 private:
  VKTermsAcknowledgementRegistryService(platform::DispatchQueueRef queue,
                                        std::shared_ptr<platform::keybag::KeyBag> keyBag,
                                        std::shared_ptr<platform::deviceattributes::DeviceAttributes> deviceAttributes,
                                        std::shared_ptr<platform::entitlements::EntitlementService> entitlementService);
  void init();
  void continueAdd(const std::shared_ptr<VKTermsEvent>& event, const std::optional<platform::UUID>& pairingID,
                   const std::shared_ptr<const VKDevice>& device,
                   const std::optional<VKTermsAcknowledgementRegistryServiceDelegate::SecureValues>& secureValues,
                   const AddCompletion& completion);

  platform::DispatchQueueRef queue_;
  std::shared_ptr<platform::keybag::KeyBag> keyBag_;
  std::shared_ptr<platform::entitlements::EntitlementService> entitlementService_;
  std::shared_ptr<platform::deviceattributes::DeviceAttributes> deviceAttributes_;
  std::shared_ptr<VKTermsEventCollection> events_;
  std::weak_ptr<VKTermsAcknowledgementRegistryServiceDelegate> delegate_;
  std::shared_ptr<VKTermsAcknowledgementRegistryServer> server_;
};
