#pragma once

// The identity-based device messaging service: named service objects, the devices and
// accounts they know, protobuf envelopes in and out, send reports, and the local
// pairing of the watch with its phone. Here the only backend is the simulated link of
// platform/mxr/sim (one watch, one scripted phone, one process).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/runtime/data.h"
#include "platform/runtime/date.h"
#include "platform/runtime/error.h"
#include "platform/runtime/uuid.h"

namespace platform::mxr {

// The service's own error domain and the codes it reports.
inline constexpr const char* kErrorDomain = "com.orvix.mxr.error";
namespace ErrorCode {
inline constexpr int64_t kSendTimedOut = 23;
// A newer message with the same queue-one identifier took the place of this one.
inline constexpr int64_t kReplacedByNewerMessage = 24;
inline constexpr int64_t kLocalPairingFailed = 40;
}  // namespace ErrorCode

// The longest send timeout the service accepts, in seconds.
inline constexpr double kMaximumMessageTimeout = 30.0 * 24 * 3600;

struct OperatingSystemVersion {
  int32_t majorVersion = 0;
  int32_t minorVersion = 0;
  int32_t patchVersion = 0;
  bool operator==(const OperatingSystemVersion&) const = default;
};

// Everything the service reports about one device.
struct DeviceFacts {
  UUID uuid;                          // the peer's Bluetooth UUID
  std::string destinationIdentifier;  // where sends to it go; also the sender ID of its messages
  std::string uniqueID;
  std::string uniqueIDOverride;       // empty: none
  std::string modelIdentifier;
  std::string productName;
  std::string productVersion;
  OperatingSystemVersion operatingSystemVersion;
  std::string productBuildVersion;
  std::string name;
  std::string service;  // filled in by the service object that reports the device
  std::string deviceColor;
  std::string enclosureColor;
  bool isAccountSecurityTrusted = false;
  bool isDefaultPairedDevice = false;
  bool isLocallyPaired = false;
  bool isActive = false;
  uint32_t pairingProtocolVersion = 0;
  uint32_t minCompatibilityVersion = 0;
  uint32_t maxCompatibilityVersion = 0;
  bool nearby = false;
  bool connected = false;
  bool locallyPresent = false;
  std::vector<std::string> linkedUserURIs;
  std::vector<std::string> identities;
  Data pushToken;
  std::optional<Date> lastActivityDate;
};

// A live device object of one service: its facts change as the service learns more.
// Thread-safe.
class Device {
 public:
  explicit Device(DeviceFacts facts) : facts_(std::move(facts)) {}

  DeviceFacts facts() const;
  UUID uuid() const;
  std::string destinationIdentifier() const;
  std::string uniqueIDOverride() const;
  bool isDefaultPairedDevice() const;
  void setUUID(const UUID& uuid);
  void update(const std::function<void(DeviceFacts&)>& change);

  std::string description() const;

 private:
  mutable std::mutex mutex_;
  DeviceFacts facts_;
};
using DeviceRef = std::shared_ptr<Device>;

struct Account {
  std::string identifier;
  std::string loginID;
  bool isActive = true;
  std::string description() const { return "MXRAccount " + identifier; }
};
using AccountRef = std::shared_ptr<const Account>;

struct MessageContext {
  std::string fromID;                      // the sender's destination identifier
  std::string outgoingResponseIdentifier;  // what an answer to this message must name
  std::string incomingResponseIdentifier;  // for a response: the send it answers
  std::string description() const;
};

// One protobuf message as the service carries it.
class ProtobufEnvelope {
 public:
  ProtobufEnvelope(Data data, uint16_t type, bool isResponse, MessageContext context = {})
      : data_(std::move(data)), type_(type), isResponse_(isResponse), context_(std::move(context)) {}
  const Data& data() const { return data_; }
  uint16_t type() const { return type_; }
  bool isResponse() const { return isResponse_; }
  const MessageContext& context() const { return context_; }
  std::string description() const;

 private:
  Data data_;
  uint16_t type_;
  bool isResponse_;
  MessageContext context_;
};
using ProtobufEnvelopeRef = std::shared_ptr<const ProtobufEnvelope>;

struct SendOptions {
  double timeout = kMaximumMessageTimeout;
  // Absent unless the sender asks: the service reports the send done once it has it.
  std::optional<bool> fireAndForget;
  std::optional<bool> enforceRemoteTimeouts;
  std::optional<std::string> queueOneIdentifier;
  std::optional<std::string> peerResponseIdentifier;
};

struct SendResult {
  bool success = false;
  std::string identifier;
  ErrorRef error;
};

class Service;
using ServiceRef = std::shared_ptr<Service>;

// Reports of a service object, each delivered asynchronously on the queue its delegate
// was added with. Every operation is optional.
class ServiceDelegate {
 public:
  virtual ~ServiceDelegate() = default;
  virtual void service_activeAccountsChanged(const ServiceRef& service,
                                             const std::vector<AccountRef>& accounts) {}
  virtual void service_devicesChanged(const ServiceRef& service,
                                      const std::vector<DeviceRef>& devices) {}
  virtual void service_nearbyDevicesChanged(const ServiceRef& service,
                                            const std::vector<DeviceRef>& devices) {}
  virtual void service_connectedDevicesChanged(const ServiceRef& service,
                                               const std::vector<DeviceRef>& devices) {}
  // The acknowledgement block tells the service the switch has been taken in.
  virtual void service_didSwitchActivePairedDevice_acknowledgementBlock(
      const ServiceRef& service, const DeviceRef& device, std::function<void()> acknowledgement) {}
  // Exactly once per accepted send.
  virtual void service_account_identifier_didSendWithSuccess_error(
      const ServiceRef& service, const AccountRef& account, const std::string& identifier,
      bool success, const ErrorRef& error) {}
  virtual void serviceAllowedTrafficClassifiersReset(const ServiceRef& service) {}
};

// One object of a named service. Several objects may exist for one name; each gets the
// reports and incoming messages of its name. Thread-safe.
class Service : public std::enable_shared_from_this<Service> {
 public:
  using IncomingAction = std::function<void(const ProtobufEnvelopeRef&)>;

  static ServiceRef create(std::string serviceName);
  ~Service();

  const std::string& serviceName() const { return serviceName_; }

  void addDelegate(const std::weak_ptr<ServiceDelegate>& delegate, DispatchQueueRef queue);
  void removeDelegate(const ServiceDelegate* delegate);

  // Incoming envelopes of a type are handed to the action on the queue; a later
  // registration for the same type and kind replaces the earlier one.
  void setProtobufAction_forIncomingRequestsOfType(IncomingAction action, uint16_t type,
                                                   DispatchQueueRef queue);
  void setProtobufAction_forIncomingResponsesOfType(IncomingAction action, uint16_t type,
                                                    DispatchQueueRef queue);

  std::vector<AccountRef> accounts() const;  // the active accounts
  std::vector<DeviceRef> devices() const;
  DeviceRef deviceForFromID(const std::string& fromID) const;

  SendResult sendProtobuf_toDestinations_priority_options(const ProtobufEnvelopeRef& envelope,
                                                          const std::set<std::string>& destinations,
                                                          int32_t priority,
                                                          const SendOptions& options);

  std::string description() const { return "MXRService " + serviceName_; }

  // Used by the link.
  static std::vector<ServiceRef> liveServices();
  struct Delegation {
    std::weak_ptr<ServiceDelegate> delegate;
    DispatchQueueRef queue;
  };
  std::vector<Delegation> delegations() const;
  // Posts the report to every delegate, on its queue.
  void notifyDelegates(std::function<void(ServiceDelegate&, const ServiceRef&)> report);
  // False when no action is registered for the envelope's type and kind.
  bool deliver(const ProtobufEnvelopeRef& envelope);

 private:
  explicit Service(std::string serviceName) : serviceName_(std::move(serviceName)) {}

  struct Action {
    IncomingAction action;
    DispatchQueueRef queue;
  };
  std::string serviceName_;
  mutable std::mutex mutex_;
  std::vector<Delegation> delegations_;
  std::map<uint32_t, Action> actions_;  // type | isResponse << 16
};

// The local pairing of this watch with its phone. Every completion runs asynchronously
// on the queue the caller names.
class LocalPairing {
 public:
  using Completion = std::function<void(const ErrorRef&)>;

  static void addPairedDevice(const UUID& device, DispatchQueueRef queue, Completion completion);
  static void connectPairedDevice(const UUID& device, DispatchQueueRef queue, Completion completion);
  static void deletePairedDevice(const UUID& device, DispatchQueueRef queue, Completion completion);
  static void unpairDevice(const UUID& device, DispatchQueueRef queue, Completion completion);
  // The unpair of a device in two halves: start (the service stops using the pairing) and
  // stop (it lets go of the device).
  static void unpairStartForDevice(const UUID& device, DispatchQueueRef queue, Completion completion);
  static void stopForDevice(const UUID& device, DispatchQueueRef queue, Completion completion);
  // Deregisters the watch from the service; returns when done, at the latest after the
  // given number of seconds.
  static void triggerFinalDeregistration(int32_t timeoutSeconds);
  static void setupCompleted(const UUID& device, DispatchQueueRef queue, Completion completion);
  static void switchActivePairedDevice(const UUID& device, DispatchQueueRef queue,
                                       Completion completion);
  static void pairedDevices(DispatchQueueRef queue,
                            std::function<void(const std::vector<UUID>&, const ErrorRef&)> completion);
  static void setAllowedTrafficClasses(const std::set<std::string>& classes, const DeviceRef& device,
                                       DispatchQueueRef queue, Completion completion);
  static void dropMessagesWithoutAllowedTrafficClasses(const DeviceRef& device,
                                                       DispatchQueueRef queue,
                                                       Completion completion);
  static void redeliverMessages(const DeviceRef& device, DispatchQueueRef queue,
                                Completion completion);

  // Announcements of a paired sync, for the named services or, with an empty list, for all.
  static void reunionSyncDidStart(const std::vector<std::string>& services, DispatchQueueRef queue,
                                  Completion completion);
  static void reunionSyncDidComplete(const std::vector<std::string>& services, DispatchQueueRef queue,
                                     Completion completion);
  static void initialSyncDidStart(const std::vector<std::string>& services, DispatchQueueRef queue,
                                  Completion completion);
  static void initialSyncDidComplete(const std::vector<std::string>& services, DispatchQueueRef queue,
                                     Completion completion);
};

}  // namespace platform::mxr
