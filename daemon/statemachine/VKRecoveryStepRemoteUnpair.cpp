/*
 * Starts the local unpair for the stored device and sends the phone a message over a service
 * object opened in start(): a request of its own, or an answer when a remote request id is set.
 * Sending needs both an account and a default paired device, so the service's account and device
 * reports retry the same setup method, and a flag keeps it to one send. The step then stays open
 * until a matching reply, a send report, a lost connection or a failure leads to reportFinished(),
 * or the operation's timer runs out. Two mutexes guard the fields that other queues reach.
 */
#include "daemon/statemachine/VKRecoveryStepRemoteUnpair.h"

#include "daemon/records/VKPBDeviceWillUnpairRequest.h"
#include "daemon/records/VKPBDeviceWillUnpairResponse.h"
#include "daemon/messaging/VKRemoteObjectClassD.h"
#include "daemon/statemachine/VKRecoveryStepNames.h"
#include "framework/veskregistry/VKLogging.h"
#include "platform/runtime/format.h"
#include "platform/time/clock.h"

namespace {
platform::LogRef stepLog() { return vk_daemon_log(); }
platform::LogRef reportLog() { return vk_pairing_reporter_log(); }
std::string orNull(const std::optional<std::string>& s) { return s ? *s : std::string("(null)"); }
std::string uuidOrNull(const std::optional<platform::UUID>& u) { return u ? u->string() : std::string("(null)"); }
}  // namespace

std::shared_ptr<VKRecoveryStepRemoteUnpair> VKRecoveryStepRemoteUnpair::initWithAdvertisedName_andPairedBluetoothDeviceID(
    const std::string& advertisedName, const platform::UUID& bluetoothID) {
  auto step = init();
  step->setAdvertisedName(advertisedName);
  step->setDeviceID(bluetoothID);
  return step;
}

// Needs a step already held by a shared_ptr, as init() makes it; on any other, shared_from_this()
// throws. Blocks that capture the result keep the step alive until they have run.
std::shared_ptr<VKRecoveryStepRemoteUnpair> VKRecoveryStepRemoteUnpair::self() {
  return std::static_pointer_cast<VKRecoveryStepRemoteUnpair>(shared_from_this());
}

// --- archiving, identity ---

void VKRecoveryStepRemoteUnpair::encodeWithCoder(platform::KeyedArchiver& coder) const {
  // Name and id go through accessors that take _fieldsMutex before _lock is taken below, so the
  // two are not held together. The sent identifier and the run-time flags are not written, so a
  // decoded step starts with nothing sent.
  coder.encodeString_forKey(advertisedName(), "advertisedName");
  if (auto id = deviceID()) coder.encodeUUID_forKey(*id, "deviceID");
  std::lock_guard<std::mutex> lock(_lock);
  coder.encodeInt64_forKey(_pairingErrorCode, "pairingErrorCode");
  if (_pairingAbortReason) coder.encodeString_forKey(*_pairingAbortReason, "pairingAbortReason");
  if (_remoteUnpairRequestID) coder.encodeUUID_forKey(*_remoteUnpairRequestID, "remoteUnpairRequestID");
  coder.encodeBool_forKey(_wasNotPaired, "wasNotPaired");
}

std::shared_ptr<platform::SecureCoding> VKRecoveryStepRemoteUnpair::decode(platform::KeyedUnarchiver& coder) {
  auto step = init();
  step->_advertisedName = coder.decodeStringForKey("advertisedName").value_or("");
  step->_deviceID = coder.decodeUUIDForKey("deviceID");
  if (coder.containsValueForKey("pairingErrorCode")) {
    // Anything outside the unsigned 32-bit range (older files wrote -1) means none.
    int64_t code = coder.decodeInt64ForKey("pairingErrorCode");
    // 7 stays 7, while -1 and 4294967295 both become kNoPairingErrorCode. The range check also
    // keeps the cast from dropping high bits, which would turn 4294967297 into 1.
    step->_pairingErrorCode = code >= 0 && code < kNoPairingErrorCode ? static_cast<uint32_t>(code) : kNoPairingErrorCode;
  }
  step->_pairingAbortReason = coder.decodeStringForKey("pairingAbortReason");
  step->_remoteUnpairRequestID = coder.decodeUUIDForKey("remoteUnpairRequestID");
  step->_wasNotPaired = coder.decodeBoolForKey("wasNotPaired");
  if (coder.hasFailed()) return nullptr;
  return step;
}

// Identity is device id and name alone: two steps that differ in error code, abort reason or
// request id are still equal. hash() uses the same two fields and has to change along with this.
bool VKRecoveryStepRemoteUnpair::isEqual(const VKRecoveryStep& other) const {
  if (this == &other) return true;
  if (!other.isKindOfClass(className())) return false;
  auto* remote = dynamic_cast<const VKRecoveryStepRemoteUnpair*>(&other);
  return remote && remote->deviceID() == deviceID() && remote->advertisedName() == advertisedName();
}

size_t VKRecoveryStepRemoteUnpair::hash() const {
  auto id = deviceID();
  return (id ? std::hash<platform::UUID>()(*id) : 0) + std::hash<std::string>()(advertisedName());
}

std::string VKRecoveryStepRemoteUnpair::description() const {
  uint32_t code = pairingErrorCode();
  return platform::format(
      "%@ AdvertisedName: %@ BluetoothDeviceID: %@ ObliterationEnabled: %@ BrickEnabled: %@ pairingErrorCode: %@ "
      "remoteUnpairRequestID: %@ pairingAbortReason: %@ %@",
      className(), advertisedName(), uuidOrNull(deviceID()), "NO", "NO",
      code == kNoPairingErrorCode ? std::string("none") : std::to_string(code), uuidOrNull(remoteUnpairRequestID()),
      orNull(pairingAbortReason()), platform::format("preserveESimEnabled: %@", "NO"));
}

// --- accessors ---

void VKRecoveryStepRemoteUnpair::setPairingErrorCode(uint32_t code) {
  std::lock_guard<std::mutex> lock(_lock);
  _pairingErrorCode = code;
}
void VKRecoveryStepRemoteUnpair::setAbortReason(const std::optional<std::string>& reason) {
  std::lock_guard<std::mutex> lock(_lock);
  _pairingAbortReason = reason;
}
void VKRecoveryStepRemoteUnpair::setRemoteUnpairRequestID(const std::optional<platform::UUID>& requestID) {
  std::lock_guard<std::mutex> lock(_lock);
  _remoteUnpairRequestID = requestID;
}
// Each setter takes _lock itself and std::mutex is not recursive, so _lock must not be held here.
// The values go one after another, and a reader in between can see some already cleared.
void VKRecoveryStepRemoteUnpair::clear() {
  setAbortReason(std::nullopt);
  setPairingErrorCode(kNoPairingErrorCode);
  setRemoteUnpairRequestID(std::nullopt);
}
uint32_t VKRecoveryStepRemoteUnpair::pairingErrorCode() const {
  std::lock_guard<std::mutex> lock(_lock);
  return _pairingErrorCode;
}
std::optional<std::string> VKRecoveryStepRemoteUnpair::pairingAbortReason() const {
  std::lock_guard<std::mutex> lock(_lock);
  return _pairingAbortReason;
}
std::optional<platform::UUID> VKRecoveryStepRemoteUnpair::remoteUnpairRequestID() const {
  std::lock_guard<std::mutex> lock(_lock);
  return _remoteUnpairRequestID;
}
std::optional<platform::UUID> VKRecoveryStepRemoteUnpair::deviceID() const {
  std::lock_guard<std::mutex> lock(_fieldsMutex);
  return _deviceID;
}
void VKRecoveryStepRemoteUnpair::setDeviceID(const std::optional<platform::UUID>& deviceID) {
  std::lock_guard<std::mutex> lock(_fieldsMutex);
  _deviceID = deviceID;
}
std::string VKRecoveryStepRemoteUnpair::advertisedName() const {
  std::lock_guard<std::mutex> lock(_fieldsMutex);
  return _advertisedName;
}
void VKRecoveryStepRemoteUnpair::setAdvertisedName(const std::string& name) {
  std::lock_guard<std::mutex> lock(_fieldsMutex);
  _advertisedName = name;
}
bool VKRecoveryStepRemoteUnpair::wasNotPaired() const {
  std::lock_guard<std::mutex> lock(_lock);
  return _wasNotPaired;
}
bool VKRecoveryStepRemoteUnpair::alreadySentMessage() const {
  std::lock_guard<std::mutex> lock(_lock);
  return _alreadySentMessage;
}
void VKRecoveryStepRemoteUnpair::setAlreadySentMessage(bool sent) {
  std::lock_guard<std::mutex> lock(_lock);
  _alreadySentMessage = sent;
}
bool VKRecoveryStepRemoteUnpair::finishedInit() const {
  std::lock_guard<std::mutex> lock(_lock);
  return _finishedInit;
}
void VKRecoveryStepRemoteUnpair::setFinishedInit(bool finished) {
  std::lock_guard<std::mutex> lock(_lock);
  _finishedInit = finished;
}
std::optional<std::string> VKRecoveryStepRemoteUnpair::sentMessageID() const {
  std::lock_guard<std::mutex> lock(_lock);
  return _sentMessageID;
}
void VKRecoveryStepRemoteUnpair::setSentMessageID(const std::optional<std::string>& identifier) {
  std::lock_guard<std::mutex> lock(_lock);
  _sentMessageID = identifier;
}

VKRecoveryStep::Migration VKRecoveryStepRemoteUnpair::migrateWithDictionary(const platform::Value::Dictionary& parameters) {
  auto uuid = VKRecoveryMigrationBluetoothUUID(parameters);
  // No UUID in the parameters, or the one already stored, leaves the step as it is. A new one is
  // set in place, which also changes what hash() and isEqual() give.
  if (!uuid || uuid == deviceID()) return {};
  setDeviceID(uuid);
  return {Migration::kChangedInPlace, nullptr};
}

std::vector<std::string> VKRecoveryStepRemoteUnpair::dependencies() const {
  return {VKRecoveryStepNames::kVelmoraReset, VKRecoveryStepNames::kTriggerHealthSync,
          VKRecoveryStepNames::kDeleteAccounts, VKRecoveryStepNames::kMXRUnpairStartQS};
}

// Can run more than once, for instance when a reply is followed by a lost connection. The
// operation compares the pointer passed here with its step and ignores reports once it has let the
// step go.
void VKRecoveryStepRemoteUnpair::reportFinished() { _recoveryManager.report(shared_from_this()); }

// --- the run ---

double VKRecoveryStepRemoteUnpair::start(const std::shared_ptr<VKRecoveryManagerStepDelegate>& operation) {
  _recoveryManager.hold(operation);
  auto queue = platform::DispatchQueue::create("com.orvix.veskregistry.recoverymanager.remoteunpair.mxr",
                                               {.drainAfterEveryItem = true});
  {
    std::lock_guard<std::mutex> lock(_lock);
    _queue = queue;
  }
  auto me = self();
  // _mxrService is created, used and released on this queue alone, which is why it has no lock.
  queue->async([me, queue] {
    auto service = platform::mxr::Service::create(kVKRemoteObjectClassDServiceName);
    me->_mxrService = service;
    // The step holds the service and the service holds this action, so a strong capture would be a
    // cycle.
    std::weak_ptr<VKRecoveryStepRemoteUnpair> weak = me;
    service->setProtobufAction_forIncomingResponsesOfType(
        [weak](const platform::mxr::ProtobufEnvelopeRef& message) {
          if (auto step = weak.lock()) step->_handleWillUnpairResponse(message);
        },
        kWillUnpairMessageType, queue);
    service->addDelegate(std::static_pointer_cast<platform::mxr::ServiceDelegate>(me), queue);
    // Tries with what the service knows now; if an account or the device is missing, the change
    // reports further down call the same method again.
    me->_setUpMXRAndSendMessageWithAccounts_andDevices(service->accounts(), service->devices());
  });
  // The setup is only queued at this point, so these 20 s cover opening the service, sending and
  // waiting for the phone.
  return kTimeoutSeconds;
}

void VKRecoveryStepRemoteUnpair::_setUpMXRAndSendMessageWithAccounts_andDevices(
    const std::vector<platform::mxr::AccountRef>& accounts, const std::vector<platform::mxr::DeviceRef>& devices) {
  // Account and device reports can keep coming after the send; this lets them pass without a
  // second message.
  if (alreadySentMessage()) return;
  platform::mxr::DeviceRef device;
  for (const auto& candidate : devices) {
    if (candidate && candidate->isDefaultPairedDevice()) {
      device = candidate;
      break;
    }
  }
  // Returning without a report leaves the step waiting for a later device or account report, or
  // for the operation's timeout.
  if (!device) {
    stepLog()->logDefault("VKRecovery: No MXR default paired device found.");
    return;
  }
  if (accounts.empty()) {
    stepLog()->logDefault("VKRecovery: No MXR account found.");
    return;
  }
  // From here on a missing connection counts as the phone having gone. Before this,
  // service_connectedDevicesChanged() ignores it, as the phone or the account may not be known
  // yet.
  setFinishedInit(true);
  auto requestID = remoteUnpairRequestID();
  auto code = pairingErrorCode();
  auto reason = pairingAbortReason();
  // The default paired phone has to be the one being unpaired. With no stored id the comparison is
  // false too, so nothing is sent and the step finishes.
  if (device->uuid() == deviceID()) {
    // Set before the send, which is only queued: a device report that runs ahead of it must find
    // the flag up.
    setAlreadySentMessage(true);
    if (requestID) {
      reportLog()->logDefault("Sending message response from setupMXRAndSendMessageWithAccounts");
      _sendMessageResponseWithDevice(device);
    } else {
      reportLog()->logDefault(
          "Sending message from setupMXRAndSendMessageWithAccounts with pairingErrorCode: %lu\tand pairing abort "
          "reason: %{public}@",
          static_cast<unsigned long>(code), orNull(reason));
      _sendMessageWithDevice(device);
    }
    return;
  }
  stepLog()->logDefault(
      "VKRecovery: Current MXRDevice.nsuuid %{public}@ does not match unpairing device ID %{public}@, not sending "
      "unpair message",
      device->uuid().string(), uuidOrNull(deviceID()));
  reportFinished();
}

// An error is only logged and nothing waits for this call, so the message goes out whether or not
// the limit took effect.
void VKRecoveryStepRemoteUnpair::allowCheckTrafficOnly(const platform::mxr::DeviceRef& device) {
  platform::mxr::LocalPairing::setAllowedTrafficClasses({kCheckTrafficClass}, device, _queue,
                                                        [](const platform::ErrorRef& error) {
                                                          if (error)
                                                            stepLog()->logError(
                                                                "VKRecovery: MXRLocalPairingSetAllowedTrafficClassifiersForDevice "
                                                                "failed %{public}@",
                                                                error->safeDescription());
                                                        });
}

void VKRecoveryStepRemoteUnpair::_sendMessageWithDevice(const platform::mxr::DeviceRef& device) {
  // Taken before the hop to the queue, so a clear() or a setter in between does not change the
  // message. The name is read later, on the queue.
  auto code = pairingErrorCode();
  auto reason = pairingAbortReason();
  auto me = self();
  _queue->async([me, device, code, reason] {
    me->allowCheckTrafficOnly(device);
    auto request = std::make_shared<VKPBDeviceWillUnpairRequest>();
    request->setAdvertisedName(me->advertisedName());
    // The field is left unset when there is no code. The cast keeps the 32 bits, so codes above
    // 2147483647 go out negative: 4294967294 becomes -2.
    if (code != kNoPairingErrorCode) request->setPairingFailureCode(static_cast<int32_t>(code));
    if (reason) request->setAbortReason(*reason);
    auto envelope =
        std::make_shared<const platform::mxr::ProtobufEnvelope>(request->data(), kWillUnpairMessageType, false);
    // A stored identifier means a message is already out; without a device id there is nothing to
    // start the unpair for. Neither case reports the step finished.
    if (me->sentMessageID() || !me->deviceID()) return;
    // Copied so that the callback can still send if invalidate() resets _mxrService meanwhile; it
    // is null if invalidate() ran first.
    auto service = me->_mxrService;
    platform::mxr::LocalPairing::unpairStartForDevice(
        // On the step's queue, where the phone's answer is handled too, so the answer can
        // never be looked at before the identifier of the send is known.
        *me->deviceID(), me->_queue,
        [me, device, envelope, request, service](const platform::ErrorRef& error) {
          // A failed unpair start does not stop the exchange: the phone is still told.
          if (error)
            stepLog()->logError("VKRecovery: MXRLocalPairingUnpairStartForDevice failed %{public}@",
                                error->safeDescription());
          if (!service) return;
          auto sent = service->sendProtobuf_toDestinations_priority_options(envelope, {device->destinationIdentifier()},
                                                                            kMessagePriority, {});
          // A successful send does not finish the step. The identifier is kept for
          // _handleWillUnpairResponse() to match against the phone's reply.
          if (sent.success) {
            reportLog()->logDefault("Sent unpair request with request: %{public}@", request->description());
            stepLog()->logDefault("VKRecovery: Unpair message sent: %@", sent.identifier);
            me->setSentMessageID(sent.identifier);
          } else {
            stepLog()->logError("VKRecovery: Unpair message send MXR error: %{public}@",
                                sent.error ? sent.error->safeDescription() : std::string("(null)"));
            me->_failedToGetUnpairAcknowledgement();
            me->reportFinished();
          }
        });
  });
}

void VKRecoveryStepRemoteUnpair::_sendMessageResponseWithDevice(const platform::mxr::DeviceRef& device) {
  auto requestID = remoteUnpairRequestID();
  auto me = self();
  _queue->async([me, device, requestID] {
    me->allowCheckTrafficOnly(device);
    auto response = std::make_shared<VKPBDeviceWillUnpairResponse>();
    auto envelope =
        std::make_shared<const platform::mxr::ProtobufEnvelope>(response->data(), kWillUnpairMessageType, true);
    if (me->sentMessageID() || !me->deviceID()) return;
    auto service = me->_mxrService;
    platform::mxr::LocalPairing::unpairStartForDevice(
        // On the step's queue, where the phone's answer is handled too, so the answer can
        // never be looked at before the identifier of the send is known.
        *me->deviceID(), me->_queue,
        [me, device, envelope, response, service, requestID](const platform::ErrorRef& error) {
          if (error)
            stepLog()->logError("VKRecovery: MXRLocalPairingUnpairStartForDevice failed %{public}@",
                                error->safeDescription());
          if (!service) return;
          platform::mxr::SendOptions options;
          // The phone's own request id goes along, tying this answer to what it asked.
          if (requestID) options.peerResponseIdentifier = requestID->string();
          auto sent = service->sendProtobuf_toDestinations_priority_options(envelope, {device->destinationIdentifier()},
                                                                            kMessagePriority, options);
          if (sent.success) {
            reportLog()->logDefault("Sent unpair response: %{public}@", response->description());
            stepLog()->logDefault("VKRecovery: Unpair message response sent: %@", sent.identifier);
            // This path normally ends on the service's send report rather than on a reply; the
            // identifier also lets invalidate() see that something was sent.
            me->setSentMessageID(sent.identifier);
          } else {
            stepLog()->logError("VKRecovery: Unpair message response send MXR error: %{public}@",
                                sent.error ? sent.error->safeDescription() : std::string("(null)"));
            me->reportFinished();
          }
        });
  });
}

void VKRecoveryStepRemoteUnpair::_handleWillUnpairResponse(const platform::mxr::ProtobufEnvelopeRef& message) {
  auto sent = sentMessageID();
  // A reply counts only if it names our send: with identifier A stored, a reply to B is ignored,
  // and so is one that arrives before anything was sent.
  if (!message || !sent || message->context().incomingResponseIdentifier != *sent) return;
  reportLog()->logDefault("Received unpair reponse: %{public}@", message->description());
  stepLog()->logDefault("VKRecovery: Unpair message response received");
  reportFinished();
}

// --- messaging-service reports ---

void VKRecoveryStepRemoteUnpair::service_activeAccountsChanged(const platform::mxr::ServiceRef& service,
                                                               const std::vector<platform::mxr::AccountRef>& accounts) {
  _setUpMXRAndSendMessageWithAccounts_andDevices(accounts, service ? service->devices()
                                                                   : std::vector<platform::mxr::DeviceRef>{});
}

void VKRecoveryStepRemoteUnpair::service_devicesChanged(const platform::mxr::ServiceRef& service,
                                                        const std::vector<platform::mxr::DeviceRef>& devices) {
  _setUpMXRAndSendMessageWithAccounts_andDevices(service ? service->accounts()
                                                         : std::vector<platform::mxr::AccountRef>{},
                                                 devices);
}

void VKRecoveryStepRemoteUnpair::service_connectedDevicesChanged(const platform::mxr::ServiceRef&,
                                                                 const std::vector<platform::mxr::DeviceRef>& devices) {
  // One connected default phone is enough to go on waiting. An empty list, or a phone listed
  // without a connection, falls through to the check on finishedInit().
  for (const auto& device : devices)
    if (device && device->isDefaultPairedDevice() && device->facts().connected) return;
  // The phone has gone: no answer can come.
  if (finishedInit()) reportFinished();
}

void VKRecoveryStepRemoteUnpair::service_didSwitchActivePairedDevice_acknowledgementBlock(
    const platform::mxr::ServiceRef&, const platform::mxr::DeviceRef&, std::function<void()> acknowledgement) {
  // The switch is acknowledged at once, as this step does nothing else with it. The test is needed
  // because calling an empty std::function throws.
  if (acknowledgement) acknowledgement();
}

void VKRecoveryStepRemoteUnpair::service_account_identifier_didSendWithSuccess_error(
    const platform::mxr::ServiceRef&, const platform::mxr::AccountRef&, const std::string&, bool success,
    const platform::ErrorRef& error) {
  auto requestID = remoteUnpairRequestID();
  // For our own request a report without an error is not enough, since the phone's reply is still
  // to come. For an answer to the phone, the send report itself decides.
  if (!error && !requestID) return;
  if (success && !error) {
    stepLog()->logDefault("VKRecovery: Unpair message send acknowledgement received for unpair request response");
    // The phone gets a moment to act on the answer before the unpair goes on.
    auto me = self();
    // Queued on the main queue, so the step's own queue stays free. If the operation has let the
    // step go by then, it ignores the report.
    platform::DispatchQueue::main()->after(
        static_cast<int64_t>(kAcknowledgedResponseGraceSeconds * platform::Clock::kNanosPerSecond),
        [me] { me->reportFinished(); });
    return;
  }
  stepLog()->logError("VKRecovery: Unpair message send MXR error: %{public}@",
                      error ? error->safeDescription() : std::string("(null)"));
  reportFinished();
}

void VKRecoveryStepRemoteUnpair::invalidate() {
  platform::DispatchQueueRef queue;
  {
    std::lock_guard<std::mutex> lock(_lock);
    queue = _queue;
  }
  // No queue means start() has not run, so there is no service to close.
  if (!queue) return;
  auto me = self();
  // Runs on the step's queue, behind the work already queued there; a send block that comes after
  // it finds no service.
  queue->async([me] {
    if (me->_mxrService) me->_mxrService->removeDelegate(me.get());
    me->_mxrService.reset();
    // After a send the error code, reason and request id are used up. If nothing was sent, they
    // stay on the step.
    if (me->sentMessageID()) me->clear();
  });
}
