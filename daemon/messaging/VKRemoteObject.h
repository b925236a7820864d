#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/messaging/VKImmutableMXRDevice.h"
#include "platform/dispatch/persistent_timer.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/sequence_checker.h"
#include "platform/mxr/mxr.h"
#include "platform/runtime/error.h"
#include "platform/runtime/uuid.h"

class VKRemoteObject;
using VKRemoteObjectRef = std::shared_ptr<VKRemoteObject>;

inline constexpr int32_t kVKRemoteObjectDefaultPriority = 300;
inline constexpr const char* kVKRemoteObjectErrorDomain = "com.orvix.veskregistryd";
inline constexpr int64_t kVKRemoteObjectInvalidatedErrorCode = 567;
inline constexpr const char* kVKMXRNoDefaultPairedDeviceErrorDomain =
    "com.orvix.veskregistry.mxr.nodefaultpaireddevice";
inline constexpr const char* kVKMXRFailNoErrorErrorDomain = "com.orvix.veskregistry.mxr.failnoerror";
inline constexpr const char* kVKMXRFailErrorDomain = "com.orvix.veskregistry.mxr.fail";

// A received envelope and the Bluetooth UUID of its sender (none when the service does
// not know the sender). Passed back as the request to address a response.
class VKRemoteObjectMessage {
 public:
  static std::shared_ptr<VKRemoteObjectMessage> initWithProtobuf_andMXRBTUUID(
      platform::mxr::ProtobufEnvelopeRef protobuf, std::optional<platform::UUID> mxrBTUUID);

  const platform::mxr::ProtobufEnvelopeRef& protobuf() const { return protobuf_; }
  void setProtobuf(platform::mxr::ProtobufEnvelopeRef protobuf) { protobuf_ = std::move(protobuf); }
  const std::optional<platform::UUID>& mxrBTUUID() const { return mxrBTUUID_; }
  void setMxrBTUUID(std::optional<platform::UUID> uuid) { mxrBTUUID_ = uuid; }

  std::string className() const { return "VKRemoteObjectMessage"; }
  std::string description() const;

 private:
  platform::mxr::ProtobufEnvelopeRef protobuf_;
  std::optional<platform::UUID> mxrBTUUID_;
};
using VKRemoteObjectMessageRef = std::shared_ptr<VKRemoteObjectMessage>;

// The service resolves the sender when the handler runs; a device that went away in
// between leaves none, and a request without a sender is not acted on: false then, with
// the drop logged under `handler`'s name.
bool VKMessageHasKnownSender(const VKRemoteObjectMessageRef& message, const char* handler);

// The record a message carries; nullptr when it carries none or that does not parse.
template <typename Record>
std::shared_ptr<Record> VKMessageRecord(const VKRemoteObjectMessageRef& message) {
  if (!message || !message->protobuf()) return nullptr;
  return Record::initWithData(message->protobuf()->data());
}
// The same, with an empty record in place of none.
template <typename Record>
std::shared_ptr<Record> VKMessageRecordOrEmpty(const VKRemoteObjectMessageRef& message) {
  auto record = VKMessageRecord<Record>(message);
  return record ? record : std::make_shared<Record>();
}

// What a send needs of a message: its encoded bytes, and its class name for the logs.
// Any record with data() and className() converts to it.
class VKProtobufMessage {
 public:
  VKProtobufMessage(platform::Data data, std::string className)
      : data_(std::move(data)), className_(std::move(className)) {}
  template <typename M>
    requires requires(const M& m) {
      { m.data() } -> std::convertible_to<platform::Data>;
      { m.className() } -> std::convertible_to<std::string>;
    }
  VKProtobufMessage(const M& message) : data_(message.data()), className_(message.className()) {}
  template <typename M>
    requires requires(const M& m) {
      { m.data() } -> std::convertible_to<platform::Data>;
      { m.className() } -> std::convertible_to<std::string>;
    }
  VKProtobufMessage(const std::shared_ptr<M>& message)
      : data_(message ? platform::Data(message->data()) : platform::Data{}),
        className_(message ? std::string(message->className()) : std::string("(null)")) {}

  const platform::Data& data() const { return data_; }
  const std::string& className() const { return className_; }

 private:
  platform::Data data_;
  std::string className_;
};

// A handler of incoming messages: a name for the logs and the operation it runs on the
// endpoint. Subclasses make them with VKSelector::of(&Class::handler, "handler:").
struct VKSelector {
  using Method = std::function<void(VKRemoteObject&, const VKRemoteObjectMessageRef&)>;
  std::string name;
  Method method;

  bool isNone() const { return name.empty() && !method; }
  template <typename T>
  static VKSelector of(void (T::*handler)(const VKRemoteObjectMessageRef&), std::string name) {
    return {std::move(name), [handler](VKRemoteObject& object, const VKRemoteObjectMessageRef& message) {
              (static_cast<T&>(object).*handler)(message);
            }};
  }
};

// One entry of the handler table.
class VKPBSelectorItem {
 public:
  bool connected() const { return connected_; }
  void setConnected(bool connected) { connected_ = connected; }
  const std::string& selector() const { return selector_; }
  void setSelector(std::string selector) { selector_ = std::move(selector); }
  const VKSelector::Method& method() const { return method_; }
  void setMethod(VKSelector::Method method) { method_ = std::move(method); }

  std::string className() const { return "VKPBSelectorItem"; }

 private:
  bool connected_ = false;
  std::string selector_;
  VKSelector::Method method_;
};

class VKRemoteObjectTrafficClasses {
 public:
  const std::optional<std::set<std::string>>& trafficClasses() const { return trafficClasses_; }
  void setTrafficClasses(std::optional<std::set<std::string>> classes) { trafficClasses_ = std::move(classes); }
  bool shouldDropUnmatchingTraffic() const { return shouldDropUnmatchingTraffic_; }
  void setShouldDropUnmatchingTraffic(bool drop) { shouldDropUnmatchingTraffic_ = drop; }

  std::string className() const { return "VKRemoteObjectTrafficClasses"; }

 private:
  std::optional<std::set<std::string>> trafficClasses_;
  bool shouldDropUnmatchingTraffic_ = false;
};
using VKRemoteObjectTrafficClassesRef = std::shared_ptr<VKRemoteObjectTrafficClasses>;

// Every operation is optional and called on the endpoint's client queue. The two
// availability operations are called only when implements_...() says so.
class VKRemoteObjectConnectivityObserver {
 public:
  virtual ~VKRemoteObjectConnectivityObserver() = default;

  virtual bool implements_remoteObjectMXRServiceAvailable_withMXRDevice() const { return false; }
  virtual void remoteObjectMXRServiceAvailable_withMXRDevice(const VKRemoteObjectRef& remoteObject,
                                                             const VKImmutableMXRDeviceRef& device) {}
  virtual bool implements_remoteObjectMXRServiceUnavailable() const { return false; }
  virtual void remoteObjectMXRServiceUnavailable(const VKRemoteObjectRef& remoteObject) {}
  virtual void remoteObject_isNearby(const VKRemoteObjectRef& remoteObject, bool nearby) {}
  virtual void remoteObject_isConnected(const VKRemoteObjectRef& remoteObject, bool connected) {}
  virtual void remoteObject_defaultPairedDeviceDidChange(const VKRemoteObjectRef& remoteObject,
                                                         const VKImmutableMXRDeviceRef& device) {}
  // Sent to the delegate only.
  virtual void remoteObjectDevicesChanged(const VKRemoteObjectRef& remoteObject) {}

  virtual std::string className() const { return "VKRemoteObjectConnectivityObserver"; }
};

class VKRemoteObjectTrafficClassDelegate {
 public:
  virtual ~VKRemoteObjectTrafficClassDelegate() = default;
  // nullptr: leave the traffic classes as they are.
  virtual VKRemoteObjectTrafficClassesRef remoteObjectNeedsTrafficClasses_withMXRDevice(
      const VKRemoteObjectRef& remoteObject, const VKImmutableMXRDeviceRef& device) {
    return nullptr;
  }
};

class VKRemoteObjectDelegate : public VKRemoteObjectConnectivityObserver,
                               public VKRemoteObjectTrafficClassDelegate {
 public:
  // After the service has reset the traffic classes it allows.
  virtual void remoteObjectAllowedTrafficClassifiersDidReset(const VKRemoteObjectRef& remoteObject) {}
};

// One endpoint on one named service of the messaging service: typed request/response
// traffic with the paired phone, response matching and timers, and the tracking of the
// default paired device. Five queues: the service queue owns the send and
// handler tables, the default-paired-device queue the connectivity state, the delegate
// queue the delegate and observers; owner callbacks run on the client queue. The service's
// reports and envelopes are checked to arrive on the service queue; one lock guards the
// service reference, which any queue building a message reads.
//
// Service classes derive from it, register their handlers in registerProtobufHandlers()
// and are made with VKRemoteObject::create<Subclass>(constructor arguments...).
class VKRemoteObject : public platform::mxr::ServiceDelegate,
                       public std::enable_shared_from_this<VKRemoteObject> {
 public:
  using DidSendBlock = std::function<void(const platform::ErrorRef&)>;
  using ResponseBlock = std::function<void(const VKRemoteObjectMessageRef&)>;

  static VKRemoteObjectRef initWithServiceName(const std::string& serviceName);
  static VKRemoteObjectRef initWithServiceName_andClientQueue(const std::string& serviceName,
                                                              platform::DispatchQueueRef clientQueue);
  static VKRemoteObjectRef initWithServiceName_andClientQueue_andDelegate(
      const std::string& serviceName, platform::DispatchQueueRef clientQueue,
      const std::shared_ptr<VKRemoteObjectDelegate>& delegate);
  static VKRemoteObjectRef initWithServiceName_isAlwaysConnected_andClientQueue_andDelegate(
      const std::string& serviceName, bool alwaysConnected, platform::DispatchQueueRef clientQueue,
      const std::shared_ptr<VKRemoteObjectDelegate>& delegate);

  template <typename T, typename... Args>
  static std::shared_ptr<T> create(Args&&... args) {
    std::shared_ptr<T> object(new T(std::forward<Args>(args)...));
    object->finishInit();
    return object;
  }

  ~VKRemoteObject() override;

  // --- guarded state ---
  bool isMXRConnectedNotification() const;
  void setIsMXRConnectedNotification(bool announced);
  bool isMXRNearby() const;
  bool isMXRConnected() const;
  void setMXRNearby(bool nearby);
  void setMXRConnected(bool connected);
  bool isDisconnected() const;
  void setDisconnected(bool disconnected);
  std::set<std::string> deviceUniqueIdentifiers() const;
  void setDeviceUniqueIdentifiers(const std::set<std::string>& identifiers);
  bool hasAccounts() const;
  void setHasAccounts(bool hasAccounts);
  bool isAlwaysConnected() const;
  void setIsAlwaysConnected(bool alwaysConnected);
  void setAlwaysConnected(bool alwaysConnected) { alwaysConnected_ = alwaysConnected; }
  VKImmutableMXRDeviceRef defaultPairedDevice() const;
  VKImmutableMXRDeviceRef _rawDefaultPairedDevice() const;
  void setDefaultPairedDevice(const VKImmutableMXRDeviceRef& device);
  std::shared_ptr<VKRemoteObjectDelegate> delegate() const;
  void setDelegate(const std::shared_ptr<VKRemoteObjectDelegate>& delegate);
  void addConnectivityObserver(const std::shared_ptr<VKRemoteObjectConnectivityObserver>& observer);
  void removeConnectivityObserver(const std::shared_ptr<VKRemoteObjectConnectivityObserver>& observer);
  std::vector<std::shared_ptr<VKRemoteObjectConnectivityObserver>> connectivityObservers() const;
  // nullopt drops every observer.
  void setConnectivityObservers(
      std::optional<std::vector<std::weak_ptr<VKRemoteObjectConnectivityObserver>>> observers);

  const std::string& serviceName() const { return serviceName_; }
  const platform::DispatchQueueRef& clientQueue() const { return clientQueue_; }
  const platform::DispatchQueueRef& mxrQueue() const { return mxrQueue_; }
  const platform::DispatchQueueRef& delegateQueue() const { return delegateQueue_; }
  const platform::DispatchQueueRef& defaultPairedDeviceQueue() const { return defaultPairedDeviceQueue_; }
  const platform::DispatchQueueRef& incomingMessageDeliveryQueue() const {
    return incomingMessageDeliveryQueue_;
  }
  bool isIncomingMessageDeliveryQueueSuspended() const { return isIncomingMessageDeliveryQueueSuspended_; }
  platform::mxr::ServiceRef service() const;

  // --- tear-down: from any queue but the service queue ---
  void invalidate();

  // --- sends: from any queue but the service queue; outcomes arrive on the client queue ---
  void sendRequest_type_toMXRBTUUID(const VKProtobufMessage& message, uint16_t type,
                                    const std::optional<platform::UUID>& mxrBTUUID);
  void sendRequest_type_toMXRBTUUID_didSend(const VKProtobufMessage& message, uint16_t type,
                                            const std::optional<platform::UUID>& mxrBTUUID,
                                            DidSendBlock didSend);
  void sendRequest_type_withTimeout_toMXRBTUUID_didSend(const VKProtobufMessage& message, uint16_t type,
                                                        std::optional<double> timeout,
                                                        const std::optional<platform::UUID>& mxrBTUUID,
                                                        DidSendBlock didSend);
  void sendRequest_type_withTimeout_withDescription_toMXRBTUUID_didSend(
      const VKProtobufMessage& message, uint16_t type, std::optional<double> timeout,
      std::optional<std::string> description, const std::optional<platform::UUID>& mxrBTUUID,
      DidSendBlock didSend);
  void sendRequest_type_withTimeout_withResponseTimeout_withDescription_onlyOneFor_priority_toMXRBTUUID_didSend_andResponse(
      const VKProtobufMessage& message, uint16_t type, std::optional<double> timeout,
      std::optional<double> responseTimeout, std::optional<std::string> description,
      std::optional<std::string> onlyOneFor, int32_t priority,
      const std::optional<platform::UUID>& mxrBTUUID, DidSendBlock didSend, ResponseBlock response);
  void sendResponse_type_withRequest_withTimeout_withDescription_onlyOneFor_priority_didSend(
      const VKProtobufMessage& message, uint16_t type, const VKRemoteObjectMessageRef& request,
      std::optional<double> timeout, std::optional<std::string> description,
      std::optional<std::string> onlyOneFor, int32_t priority, DidSendBlock didSend);
  void sendCloudRequest_type_withTimeout_withResponseTimeout_withDescription_onlyOneFor_priority_toDestinations_didSend_andResponse(
      const VKProtobufMessage& message, uint16_t type, std::optional<double> timeout,
      std::optional<double> responseTimeout, std::optional<std::string> description,
      std::optional<std::string> onlyOneFor, int32_t priority,
      std::optional<std::set<std::string>> destinations, DidSendBlock didSend, ResponseBlock response);
  void sendCloudResponse_type_withRequest_withTimeout_withDescription_onlyOneFor_priority_didSend(
      const VKProtobufMessage& message, uint16_t type, const VKRemoteObjectMessageRef& request,
      std::optional<double> timeout, std::optional<std::string> description,
      std::optional<std::string> onlyOneFor, int32_t priority, DidSendBlock didSend);

  void _sendMessage_type_responseToRequest_withTimeout_withResponseTimeout_withDescription_onlyOneFor_priority_toMXRBTUUID_didSend_andResponse(
      const VKProtobufMessage& message, uint16_t type, const VKRemoteObjectMessageRef& request,
      std::optional<double> timeout, std::optional<double> responseTimeout,
      std::optional<std::string> description, std::optional<std::string> onlyOneFor, int32_t priority,
      const std::optional<platform::UUID>& mxrBTUUID, DidSendBlock didSend, ResponseBlock response);
  void _sendCloudMessage_type_responseToRequest_withTimeout_withResponseTimeout_withDescription_onlyOneFor_priority_toDestinations_didSend_andResponse(
      const VKProtobufMessage& message, uint16_t type, const VKRemoteObjectMessageRef& request,
      std::optional<double> timeout, std::optional<double> responseTimeout,
      std::optional<std::string> description, std::optional<std::string> onlyOneFor, int32_t priority,
      std::optional<std::set<std::string>> destinations, DidSendBlock didSend, ResponseBlock response);

  std::optional<std::string> mxrDeviceIdentifierForBTUUID(const platform::UUID& mxrBTUUID) const;
  std::optional<std::string> deprecatedMXRDeviceIdentifierForBTUUID(const platform::UUID& mxrBTUUID) const;

  // --- connectivity, traffic classes, redelivery (asynchronous) ---
  void updateTrafficClasses();
  void updateTrafficClassesWithClasses(const VKRemoteObjectTrafficClassesRef& classes);
  void redeliverMessages();

  // --- incoming ---
  void handleIncomingMessage(const platform::mxr::ProtobufEnvelopeRef& envelope);
  virtual bool messagesShouldHaveValidSender() const { return false; }

  // --- service reports (on the service queue) ---
  void service_activeAccountsChanged(const platform::mxr::ServiceRef& service,
                                     const std::vector<platform::mxr::AccountRef>& accounts) override;
  void service_devicesChanged(const platform::mxr::ServiceRef& service,
                              const std::vector<platform::mxr::DeviceRef>& devices) override;
  void service_nearbyDevicesChanged(const platform::mxr::ServiceRef& service,
                                    const std::vector<platform::mxr::DeviceRef>& devices) override;
  void service_connectedDevicesChanged(const platform::mxr::ServiceRef& service,
                                       const std::vector<platform::mxr::DeviceRef>& devices) override;
  void service_didSwitchActivePairedDevice_acknowledgementBlock(
      const platform::mxr::ServiceRef& service, const platform::mxr::DeviceRef& device,
      std::function<void()> acknowledgement) override;
  void service_account_identifier_didSendWithSuccess_error(const platform::mxr::ServiceRef& service,
                                                           const platform::mxr::AccountRef& account,
                                                           const std::string& identifier, bool success,
                                                           const platform::ErrorRef& error) override;
  void serviceAllowedTrafficClassifiersReset(const platform::mxr::ServiceRef& service) override;

  virtual std::string className() const { return "VKRemoteObject"; }
  std::string description() const;

  // For tests and diagnostics, read on the service queue.
  size_t pendingSendCount() const;
  size_t responseTimerCount() const;
  std::vector<std::string> responseTimerNames() const;

 protected:
  VKRemoteObject(std::string serviceName, bool alwaysConnected, platform::DispatchQueueRef clientQueue,
                 const std::shared_ptr<VKRemoteObjectDelegate>& delegate);

  // Subclasses fill the handler table here; runs on the service queue during creation.
  virtual void registerProtobufHandlers() {}

  void setConnectedProtobufAction_forIncomingRequestsOfType(const VKSelector& selector, uint16_t type);
  void setConnectedProtobufAction_forIncomingResponsesOfType(const VKSelector& selector, uint16_t type);
  void setAlwaysProtobufAction_forIncomingRequestsOfType(const VKSelector& selector, uint16_t type);
  void setAlwaysProtobufAction_forIncomingResponsesOfType(const VKSelector& selector, uint16_t type);
  void _storeProtobufAction_messageType_messageSendType_connectedOnly(const VKSelector& selector,
                                                                      uint16_t type, uint32_t sendType,
                                                                      bool connectedOnly);

 private:
  void finishInit();

  void _suspendMessageDeliveryQueue();
  void _resumeMessageDeliveryQueue();

  void _queueSendMessage(const platform::Data& data, const std::string& className, uint16_t type,
                         const VKRemoteObjectMessageRef& request, std::optional<double> timeout,
                         std::optional<double> responseTimeout, std::optional<std::string> description,
                         std::optional<std::string> onlyOneFor, int32_t priority,
                         std::optional<platform::UUID> mxrBTUUID, DidSendBlock didSend,
                         ResponseBlock response);
  void _queueSendCloudMessage(const platform::Data& data, const std::string& className, uint16_t type,
                              const VKRemoteObjectMessageRef& request, std::optional<double> timeout,
                              std::optional<double> responseTimeout,
                              std::optional<std::string> description,
                              std::optional<std::string> onlyOneFor, int32_t priority,
                              std::optional<std::set<std::string>> destinations, DidSendBlock didSend,
                              ResponseBlock response);
  void _sendEnvelope(const platform::Data& data, const std::string& className, uint16_t type,
                     const VKRemoteObjectMessageRef& request, std::optional<double> timeout,
                     std::optional<double> responseTimeout, const std::string& shownName,
                     std::optional<std::string> onlyOneFor, int32_t priority,
                     const std::set<std::string>& destinations, const std::string& shownDestination,
                     DidSendBlock didSend, ResponseBlock response);
  void _failSend(const platform::ErrorRef& error, DidSendBlock didSend, ResponseBlock response);
  std::optional<std::set<std::string>> _lookupDestinations(const std::set<std::string>& uniqueIDs);
  void _messageResponseTimeout(const std::string& identifier);

  VKImmutableMXRDeviceRef _areAccountsAndDevicesPresent_andDevices(
      const std::vector<platform::mxr::AccountRef>& accounts,
      const std::vector<platform::mxr::DeviceRef>& devices);
  void _fireMXRAvailableDelegateIfNeededWithMXRDevice(const VKImmutableMXRDeviceRef& device);
  // With the device stored at the time it runs, read in the same visit of the device queue.
  void _fireMXRAvailableDelegateIfNeededWithStoredDevice();
  void _fireMXRAvailableDelegateIfNeeded(const VKImmutableMXRDeviceRef* given);
  // Both on the device queue.
  void _storeDefaultPairedDevice(const VKImmutableMXRDeviceRef& device);
  bool _updateDPDAndReturnYESIfChangeWithDevice(const VKImmutableMXRDeviceRef& device);
  void _generateNearbyConnectedDelegateCalls();
  void _setMXRNearby(bool nearby);
  void _setMXRConnected(bool connected);
  void _updateMXRDeviceUniqueIdentifiers();
  void _updateTrafficClasses();
  void _updateTrafficClassesWithClasses(const VKRemoteObjectTrafficClassesRef& classes);
  void _handleNearbyOrConnectedDevicesChanged();
  void _announceUnavailable(const char* reason);

  // Runs the block on the queue, synchronously, or at once when already on it.
  static void onQueue(const platform::DispatchQueueRef& queue, const platform::Block& block);
  std::shared_ptr<VKRemoteObjectDelegate> delegateOnQueue() const;
  std::vector<std::shared_ptr<VKRemoteObjectConnectivityObserver>> observersOnQueue() const;
  // Queues the call on the client queue for the delegate and then each observer.
  void notifyConnectivity(bool includeObservers,
                          const std::function<void(VKRemoteObjectConnectivityObserver&,
                                                   const VKRemoteObjectRef&)>& call);

  // Service queue.
  std::map<std::string, DidSendBlock> mxrSendIDToCompletionHandler_;
  std::map<std::string, ResponseBlock> mxrSendIDToResponseHandler_;
  std::map<std::string, platform::PersistentTimerRef> mxrSendIDToTimer_;
  std::map<uint32_t, std::shared_ptr<VKPBSelectorItem>> mxrRequestMessageTypeToSelector_;
  // Weak keys: a mark lives as long as its envelope.
  std::map<const platform::mxr::ProtobufEnvelope*,
           std::weak_ptr<const platform::mxr::ProtobufEnvelope>>
      shortcutMessages_;
  bool alwaysConnected_ = false;
  bool isIncomingMessageDeliveryQueueSuspended_ = false;

  const std::string serviceName_;
  platform::DispatchQueueRef mxrQueue_;
  platform::DispatchQueueRef delegateQueue_;
  platform::DispatchQueueRef defaultPairedDeviceQueue_;
  platform::DispatchQueueRef clientQueue_;
  platform::DispatchQueueRef incomingMessageDeliveryQueue_;

  // Default-paired-device queue.
  std::set<std::string> deviceUniqueIdentifiers_;
  bool deviceUniqueIdentifiersSet_ = false;
  bool isMXRConnected_ = false;
  bool wasMXRConnected_ = false;
  bool isMXRNearby_ = false;
  bool wasMXRNearby_ = false;
  bool disconnected_ = false;
  bool isMXRConnectedNotification_ = false;
  bool hasAccounts_ = false;
  VKImmutableMXRDeviceRef defaultPairedDevice_;

  // Delegate queue.
  std::weak_ptr<VKRemoteObjectDelegate> delegate_;
  std::vector<std::weak_ptr<VKRemoteObjectConnectivityObserver>> connectivityObservers_;

  // Written on the service queue, read from any queue that builds a message.
  mutable std::mutex serviceMutex_;
  platform::mxr::ServiceRef service_;

  // The service queue, checked where the service's reports and envelopes come in.
  platform::SequenceChecker serviceSequence_{"VKRemoteObject", nullptr};
};
