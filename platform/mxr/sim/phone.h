#pragma once

// The simulated link between this watch and one scripted phone, in one process. The
// test (or tools/) plays the phone: it owns the devices and accounts the services
// report, reads what the watch sent, answers or stays silent, sends requests and
// responses, drops and restores the link, and can make any send or local-pairing call
// fail.
//
// Rules kept:
//  - no report, delivery or completion runs inside the call that caused it;
//  - every accepted send is reported finished exactly once, fire-and-forget included;
//  - the identifier a send returns reaches the phone as the message's identifier, and a
//    phone response to it carries it back as the incoming response identifier;
//  - a newer message with the same queue-one identifier replaces an undelivered older
//    one, which is reported failed with ErrorCode::kReplacedByNewerMessage;
//  - a message waiting longer than its send timeout is reported failed
//    (ErrorCode::kSendTimedOut), unless it was fire-and-forget.
//
// Messages the watch sends are delivered to the phone on the phone's own queue; while
// the link is down or automatic delivery is off they wait, in order.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/mxr/mxr.h"

namespace platform::mxr::sim {

// A message the watch sent, as the phone sees it.
struct SentMessage {
  std::string service;
  std::string identifier;  // what the watch's send returned
  uint16_t type = 0;
  bool isResponse = false;
  Data data;
  std::set<std::string> destinations;
  int32_t priority = 0;
  SendOptions options;
};

// A message the phone sends to the watch.
struct PhoneMessage {
  std::string service;
  uint16_t type = 0;
  bool isResponse = false;
  Data data;
  // The sending device (its destination identifier becomes the sender ID); none: the
  // first device the phone has.
  std::optional<UUID> from;
  // A sender ID that no device has, overriding `from`.
  std::optional<std::string> unknownSenderID;
  // For a response: the watch's send identifier it answers.
  std::string answering;
  // Carried traffic class; a message whose class the local pairing does not allow for
  // its device is held until redelivered.
  std::optional<std::string> trafficClass;
};

struct LocalPairingCall {
  std::string operation;  // "add", "connect", "delete", "unpair", "setupCompleted",
                          // "switch", "list", "allowTrafficClasses", "dropUnmatching",
                          // "redeliver", "unpairStart", "stop", "finalDeregister", and the
                          // sync announcements "reunionSyncStart", "reunionSyncComplete",
                          // "initialSyncStart", "initialSyncComplete"
  std::optional<UUID> device;
  std::set<std::string> trafficClasses;
  std::vector<std::string> services = {};  // of a sync announcement; empty: all
  int32_t timeoutSeconds = 0;  // finalDeregister
};

class Phone : public std::enable_shared_from_this<Phone> {
 public:
  using RequestHandler = std::function<void(Phone& phone, const SentMessage& message)>;

  // Makes a phone and installs it as the one the services talk to (replacing any
  // earlier one). The link starts up, with automatic delivery.
  static std::shared_ptr<Phone> create();
  static std::shared_ptr<Phone> current();
  ~Phone();

  DispatchQueueRef queue() const { return queue_; }

  // --- devices and accounts (reported to every service object) ---
  // Adds a device; an empty destination identifier is made from the UUID.
  UUID addDevice(DeviceFacts facts);
  // Changes a device's facts; reports devices changed, and nearby/connected changed when
  // those flags moved.
  void updateDevice(const UUID& device, const std::function<void(DeviceFacts&)>& change);
  // Changes the device only as this service reports it (its facts then stay apart).
  void updateDevice(const std::string& service, const UUID& device,
                    const std::function<void(DeviceFacts&)>& change);
  void removeDevice(const UUID& device);
  std::optional<DeviceFacts> deviceFacts(const UUID& device) const;
  // Every device, in the order they were added.
  std::vector<UUID> devices() const;
  // The accounts every service reports, unless a service has its own list.
  void setAccounts(std::vector<Account> accounts);
  void setAccounts(const std::string& service, std::vector<Account> accounts);
  // Makes this device (or none) the default paired device on every service; reports the
  // switch with an acknowledgement block, then devices changed.
  void switchDefaultPairedDevice(const std::optional<UUID>& device);
  int acknowledgementCount() const;
  void resetAllowedTrafficClassifiers(const std::string& service);

  // --- the link ---
  // Down: devices read neither nearby nor connected and nothing is delivered either way.
  void setLinkUp(bool up);
  bool isLinkUp() const;
  void setAutoDeliver(bool on);
  void deliverPending();  // delivers what waits, when the link is up

  // --- watch to phone ---
  std::vector<SentMessage> received(const std::string& service = {}) const;
  std::vector<SentMessage> pendingToPhone(const std::string& service = {}) const;
  // Called on the phone's queue for each delivered request of that service and type.
  void onRequest(const std::string& service, uint16_t type, RequestHandler handler);
  void setNextSendIdentifier(std::string identifier);
  // The next send of the service is declined at once, with this error (or none).
  void refuseNextSend(const std::string& service, ErrorRef error);
  // The next send of the service is accepted and later reported failed with this error.
  void failNextSend(const std::string& service, ErrorRef error);

  // --- phone to watch ---
  // Returns the message's outgoing response identifier.
  std::string send(PhoneMessage message);
  std::string sendRequest(const std::string& service, uint16_t type, Data data);
  std::string sendResponse(const std::string& service, uint16_t type, Data data,
                           const std::string& answering);
  // Messages handed to no action because none was registered for their type.
  int unhandledCount() const;
  size_t heldMessageCount() const;

  // --- local pairing ---
  std::vector<LocalPairingCall> localPairingCalls() const;
  void failNextLocalPairing(const std::string& operation, ErrorRef error);
  // While on, calls of that operation are recorded and carried out but never complete.
  void holdLocalPairing(const std::string& operation, bool hold);
  std::set<std::string> allowedTrafficClasses(const UUID& device) const;
  std::set<UUID> locallyPairedDevices() const;

  // Used by the service objects and the local pairing.
  std::vector<DeviceRef> devicesForService(const std::string& service);
  std::vector<AccountRef> accountsForService(const std::string& service) const;
  SendResult acceptSend(const ServiceRef& service, const ProtobufEnvelopeRef& envelope,
                        const std::set<std::string>& destinations, int32_t priority,
                        const SendOptions& options);
  void localPairing(LocalPairingCall call, DispatchQueueRef queue,
                    std::function<void(const ErrorRef&)> completion);
  void finalDeregistration(int32_t timeoutSeconds);
  void listPairedDevices(DispatchQueueRef queue,
                         std::function<void(const std::vector<UUID>&, const ErrorRef&)> completion);

 private:
  Phone();

  struct DeviceRecord {
    DeviceFacts facts;
    std::map<std::string, DeviceRef> perService;  // live objects handed out, by service name
    std::map<std::string, DeviceFacts> serviceFacts;  // facts one service sees differently
    const DeviceFacts& factsFor(const std::string& service) const {
      auto it = serviceFacts.find(service);
      return it == serviceFacts.end() ? facts : it->second;
    }
  };
  struct Outgoing {
    SentMessage message;
    std::weak_ptr<Service> sender;
    bool reported = false;  // fire-and-forget: reported at acceptance
    ErrorRef failWith;      // reported failed instead of delivered
  };
  struct Held {
    PhoneMessage message;
    MessageContext context;
    std::optional<UUID> device;
  };

  void reportDevices(bool nearbyOrConnectedMoved, const std::string& onlyService = {});
  void reportSendFinished(const std::weak_ptr<Service>& sender, const std::string& identifier,
                          bool success, const ErrorRef& error);
  void schedulePump();
  void pump();
  void flushToWatch();
  void deliverToWatch(const PhoneMessage& message, const MessageContext& context);
  bool allowedLocked(const Held& message) const;
  DeviceFacts effectiveFactsLocked(const DeviceFacts& facts) const;
  std::optional<UUID> deviceForDestinationLocked(const std::string& destination) const;
  void timeoutCheck(const std::string& identifier);

  DispatchQueueRef queue_;
  mutable std::mutex mutex_;
  std::vector<UUID> deviceOrder_;
  std::map<UUID, DeviceRecord> devices_;
  std::vector<Account> accounts_;
  std::map<std::string, std::vector<Account>> serviceAccounts_;
  bool linkUp_ = true;
  bool autoDeliver_ = true;
  bool pumpScheduled_ = false;
  std::vector<Outgoing> pendingToPhone_;
  std::vector<SentMessage> received_;
  std::map<std::pair<std::string, uint16_t>, RequestHandler> handlers_;
  std::optional<std::string> nextSendIdentifier_;
  std::map<std::string, ErrorRef> refuseNext_;
  std::map<std::string, std::optional<ErrorRef>> failNext_;
  std::vector<Held> pendingToWatch_;
  std::vector<Held> held_;
  int unhandled_ = 0;
  int acknowledgements_ = 0;
  std::vector<LocalPairingCall> localPairingCalls_;
  std::map<std::string, ErrorRef> failNextLocalPairing_;
  std::set<std::string> heldLocalPairing_;
  std::map<UUID, std::set<std::string>> allowedTrafficClasses_;
  std::set<UUID> locallyPaired_;
};

}  // namespace platform::mxr::sim
