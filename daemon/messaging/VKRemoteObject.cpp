/*
 * Exchanges typed protobuf messages with devices of a messaging service and follows the default
 * paired device. Serial queues divide the state: mxrQueue_ has the handler table, pending sends
 * and timers, defaultPairedDeviceQueue_ the device and its flags, delegateQueue_ the delegate and
 * observers, while client code is called on clientQueue_. A send hops to mxrQueue_ and files its
 * callbacks under the identifier the service returns; a response, delivery report, timeout or
 * invalidate() takes them out. Device changes meet in _fireMXRAvailableDelegateIfNeeded, which
 * also holds or releases incoming delivery. finishInit() has to follow construction.
 */
#include "daemon/messaging/VKRemoteObject.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "framework/veskregistry/VKLogging.h"
#include "platform/runtime/format.h"

namespace {

using platform::DispatchQueue;
using platform::DispatchQueueRef;
using platform::Error;
using platform::ErrorRef;
using platform::UUID;
namespace mxr = platform::mxr;

// A device showing this value for both its pairing and its maximum version is passed over as not
// ready, unless the object is always connected.
constexpr uint32_t kVersionAbsent = 2147483647u;
constexpr const char* kTimerSendIdentifierKey = "sendIdentifier";

// A queue made with a target runs its items through that target. The incoming delivery queue uses
// this to share clientQueue_'s order while it can still be suspended alone.
DispatchQueueRef makeSerialQueue(const std::string& label, DispatchQueueRef target = nullptr) {
  platform::QueueAttributes attributes;
  attributes.drainAfterEveryItem = true;
  return DispatchQueue::create(label, attributes, std::move(target));
}

const char* yesNo(bool b) { return b ? "YES" : "NO"; }

std::string uuidString(const std::optional<UUID>& uuid) { return uuid ? uuid->string() : "(null)"; }

// The set is sorted, so the text is the same whatever the insertion order: {"b", "a"} with ", "
// gives "a, b", and an empty set gives an empty string.
std::string joined(const std::set<std::string>& items, const char* separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

std::string safeDescription(const ErrorRef& error) { return vk_safeDescription(error); }

// Gives nothing when the service or envelope is missing or when the service has no device for the
// sender's identifier. Handlers can test for that outcome with VKMessageHasKnownSender.
std::optional<UUID> senderUUID(const mxr::ServiceRef& service, const mxr::ProtobufEnvelopeRef& envelope) {
  if (!service || !envelope) return std::nullopt;
  auto device = service->deviceForFromID(envelope->context().fromID);
  if (!device) return std::nullopt;
  return device->uuid();
}

}  // namespace

// --- VKRemoteObjectMessage ---

std::shared_ptr<VKRemoteObjectMessage> VKRemoteObjectMessage::initWithProtobuf_andMXRBTUUID(
    platform::mxr::ProtobufEnvelopeRef protobuf, std::optional<platform::UUID> mxrBTUUID) {
  auto message = std::make_shared<VKRemoteObjectMessage>();
  message->protobuf_ = std::move(protobuf);
  message->mxrBTUUID_ = mxrBTUUID;
  return message;
}

// A guard for message handlers: it accepts a message that carries a sender UUID, and logs the
// handler's name before refusing a null message or one without a sender. The caller has to return
// on false, since nothing is stopped here.
bool VKMessageHasKnownSender(const VKRemoteObjectMessageRef& message, const char* handler) {
  if (message && message->mxrBTUUID()) return true;
  vk_daemon_log()->logError("%s: dropped, the sender is not a device the messaging service knows", handler);
  return false;
}

std::string VKRemoteObjectMessage::description() const {
  return platform::format("VKRemoteObjectMessage %p: %@ from %@", static_cast<const void*>(this),
                          protobuf_ ? protobuf_->description() : std::string("(null)"),
                          uuidString(mxrBTUUID_));
}

// --- construction ---

VKRemoteObjectRef VKRemoteObject::initWithServiceName(const std::string& serviceName) {
  // The shorter factories pass defaults down the chain. A null client queue makes the constructor
  // create one of its own, and without an explicit choice the object is not always connected.
  return initWithServiceName_andClientQueue(serviceName, nullptr);
}

VKRemoteObjectRef VKRemoteObject::initWithServiceName_andClientQueue(const std::string& serviceName,
                                                                     DispatchQueueRef clientQueue) {
  return initWithServiceName_andClientQueue_andDelegate(serviceName, std::move(clientQueue), nullptr);
}

VKRemoteObjectRef VKRemoteObject::initWithServiceName_andClientQueue_andDelegate(
    const std::string& serviceName, DispatchQueueRef clientQueue,
    const std::shared_ptr<VKRemoteObjectDelegate>& delegate) {
  return initWithServiceName_isAlwaysConnected_andClientQueue_andDelegate(serviceName, false,
                                                                          std::move(clientQueue), delegate);
}

VKRemoteObjectRef VKRemoteObject::initWithServiceName_isAlwaysConnected_andClientQueue_andDelegate(
    const std::string& serviceName, bool alwaysConnected, DispatchQueueRef clientQueue,
    const std::shared_ptr<VKRemoteObjectDelegate>& delegate) {
  return create<VKRemoteObject>(serviceName, alwaysConnected, std::move(clientQueue), delegate);
}

VKRemoteObject::VKRemoteObject(std::string serviceName, bool alwaysConnected,
                               DispatchQueueRef clientQueue,
                               const std::shared_ptr<VKRemoteObjectDelegate>& delegate)
    : alwaysConnected_(alwaysConnected), serviceName_(std::move(serviceName)) {
  // Only members are set up here. Anything that needs shared_from_this() waits for finishInit(),
  // because no shared_ptr owns the object while its constructor runs.
  mxrQueue_ = makeSerialQueue(serviceName_);
  serviceSequence_ = platform::SequenceChecker("VKRemoteObject", mxrQueue_);
  clientQueue_ = clientQueue ? std::move(clientQueue) : makeSerialQueue(serviceName_ + ".client");
  // Built after clientQueue_ is settled, since it targets that queue. Messages therefore run on
  // the client's queue, yet can be held back while connectivity callbacks on clientQueue_ go on.
  incomingMessageDeliveryQueue_ = makeSerialQueue(serviceName_ + ".incomingDeliveryQueue", clientQueue_);
  delegateQueue_ = makeSerialQueue(serviceName_ + ".delegate");
  delegate_ = delegate;
  // The suspended flag has no lock and belongs to mxrQueue_, so even this first change is made
  // there. Unless the object is always connected, incoming messages wait until a paired device
  // becomes available.
  mxrQueue_->sync([this] {
    if (!alwaysConnected_) _suspendMessageDeliveryQueue();
  });
  defaultPairedDeviceQueue_ = makeSerialQueue(serviceName_ + ".DPD");
}

void VKRemoteObject::finishInit() {
  // The service is kept in a local as well as in service_, so the rest of this method works on the
  // same instance even if service_ is taken away meanwhile.
  auto service = mxr::Service::create(serviceName_);
  {
    std::lock_guard lock(serviceMutex_);
    service_ = service;
  }
  // On the service queue, because an incoming envelope may reach the table as soon as
  // the first action is registered.
  mxrQueue_->sync([this] { registerProtobufHandlers(); });
  // Registered after the handler table is filled. The service gets a weak pointer, so it does not
  // keep this object alive, and its callbacks arrive on mxrQueue_, as their sequence checks
  // demand.
  service->addDelegate(std::weak_ptr<mxr::ServiceDelegate>(shared_from_this()), mxrQueue_);
  // The object starts out disconnected: defaultPairedDevice() gives null and no availability is
  // announced until someone calls setDisconnected(false). EPMXRDevicePairingAgent does so when its
  // check is enabled again after being disabled.
  setDisconnected(true);
  auto self = shared_from_this();
  // Replays the present state as if it had just changed, so devices known before the delegate was
  // added are picked up. The empty lists do no harm, because the nearby and connected callbacks
  // ignore their arguments and read the service again.
  mxrQueue_->async([self, service] {
    self->service_devicesChanged(service, service->devices());
    self->service_nearbyDevicesChanged(service, {});
    self->service_connectedDevicesChanged(service, {});
  });
  vk_daemon_log()->logDefault("Created MXR service %@", serviceName_);
}

VKRemoteObject::~VKRemoteObject() {
  vk_daemon_log()->logDefault("VKRemoteObject- %@ dealloc", serviceName_);
  // Stops the timers so that none fires for a dead object; their callbacks hold just a weak
  // pointer in any case. Pending send callbacks are answered by invalidate(), not by the
  // destructor.
  for (auto& [identifier, timer] : mxrSendIDToTimer_) {
    if (timer) timer->invalidate();
  }
}

std::string VKRemoteObject::description() const {
  return platform::format("%@[%p] %@", className(), static_cast<const void*>(this), serviceName_);
}

// --- queue helpers ---

void VKRemoteObject::onQueue(const DispatchQueueRef& queue, const platform::Block& block) {
  // A sync onto the serial queue already running would deadlock, so nested calls run in place.
  // Either way the block has finished on return, which is why callers can capture locals by
  // reference.
  if (queue->isCurrent()) {
    block();
  } else {
    queue->sync(block);
  }
}

// Hands out a counted reference taken under the mutex, so the service stays alive for the caller
// even if invalidate() clears the member right after. The result is null once invalidated, and
// callers have to check it.
mxr::ServiceRef VKRemoteObject::service() const {
  std::lock_guard lock(serviceMutex_);
  return service_;
}

// Suspensions of a queue add up, so a second suspend would need a second resume. The flag keeps
// the two balanced however often either helper is called. Both run on mxrQueue_, which is what
// protects the flag.
void VKRemoteObject::_suspendMessageDeliveryQueue() {
  if (isIncomingMessageDeliveryQueueSuspended_) return;
  isIncomingMessageDeliveryQueueSuspended_ = true;
  incomingMessageDeliveryQueue_->suspend();
}

void VKRemoteObject::_resumeMessageDeliveryQueue() {
  if (!isIncomingMessageDeliveryQueueSuspended_) return;
  isIncomingMessageDeliveryQueueSuspended_ = false;
  incomingMessageDeliveryQueue_->resume();
}

// --- guarded state ---

bool VKRemoteObject::isMXRConnectedNotification() const {
  bool value = false;
  onQueue(defaultPairedDeviceQueue_, [&] { value = isMXRConnectedNotification_; });
  return value;
}

void VKRemoteObject::setIsMXRConnectedNotification(bool announced) {
  // The write is posted, but a caller outside the device queue that reads the flag afterwards
  // waits behind it and sees the new value.
  auto self = shared_from_this();
  defaultPairedDeviceQueue_->async([self, announced] { self->isMXRConnectedNotification_ = announced; });
}

bool VKRemoteObject::isMXRNearby() const {
  bool value = false;
  // The raw flag is masked while disconnected. It keeps following the device underneath, so
  // reconnecting can show the right value without a new lookup.
  onQueue(defaultPairedDeviceQueue_, [&] { value = !disconnected_ && isMXRNearby_; });
  return value;
}

bool VKRemoteObject::isMXRConnected() const {
  bool value = false;
  onQueue(defaultPairedDeviceQueue_, [&] { value = !disconnected_ && isMXRConnected_; });
  return value;
}

void VKRemoteObject::setMXRNearby(bool nearby) {
  auto self = shared_from_this();
  defaultPairedDeviceQueue_->async([self, nearby] { self->_setMXRNearby(nearby); });
}

void VKRemoteObject::setMXRConnected(bool connected) {
  auto self = shared_from_this();
  defaultPairedDeviceQueue_->async([self, connected] { self->_setMXRConnected(connected); });
}

// Runs on the device queue. It stores the raw flag and lets _generateNearbyConnectedDelegateCalls
// decide whether the visible value moved, so setting the same value twice stays silent.
void VKRemoteObject::_setMXRNearby(bool nearby) {
  isMXRNearby_ = nearby;
  _generateNearbyConnectedDelegateCalls();
}

void VKRemoteObject::_setMXRConnected(bool connected) {
  isMXRConnected_ = connected;
  _generateNearbyConnectedDelegateCalls();
}

bool VKRemoteObject::isDisconnected() const {
  bool value = false;
  onQueue(defaultPairedDeviceQueue_, [&] { value = disconnected_; });
  return value;
}

std::set<std::string> VKRemoteObject::deviceUniqueIdentifiers() const {
  std::set<std::string> value;
  onQueue(defaultPairedDeviceQueue_, [&] { value = deviceUniqueIdentifiers_; });
  return value;
}

void VKRemoteObject::setDeviceUniqueIdentifiers(const std::set<std::string>& identifiers) {
  auto self = shared_from_this();
  defaultPairedDeviceQueue_->async([self, identifiers] {
    // The separate flag lets the first result through even when it is empty: a first {} is
    // reported, a second {} is not, and a later {"x"} is reported again.
    if (self->deviceUniqueIdentifiersSet_ && self->deviceUniqueIdentifiers_ == identifiers) return;
    self->deviceUniqueIdentifiersSet_ = true;
    self->deviceUniqueIdentifiers_ = identifiers;
    // The false argument leaves the observers out, so this change goes to the delegate alone.
    self->notifyConnectivity(false, [](VKRemoteObjectConnectivityObserver& o, const VKRemoteObjectRef& r) {
      o.remoteObjectDevicesChanged(r);
    });
  });
}

bool VKRemoteObject::hasAccounts() const {
  bool value = false;
  onQueue(defaultPairedDeviceQueue_, [&] { value = hasAccounts_; });
  return value;
}

void VKRemoteObject::setHasAccounts(bool hasAccounts) {
  auto self = shared_from_this();
  defaultPairedDeviceQueue_->async([self, hasAccounts] {
    if (self->hasAccounts_ != hasAccounts) self->hasAccounts_ = hasAccounts;
  });
}

bool VKRemoteObject::isAlwaysConnected() const {
  bool value = false;
  onQueue(mxrQueue_, [&] { value = alwaysConnected_; });
  return value;
}

// Switching on releases held messages at once. Switching off does not suspend by itself; delivery
// is held again at the next unavailable announcement, which reads alwaysConnected_.
void VKRemoteObject::setIsAlwaysConnected(bool alwaysConnected) {
  auto self = shared_from_this();
  mxrQueue_->async([self, alwaysConnected] {
    self->alwaysConnected_ = alwaysConnected;
    if (alwaysConnected) self->_resumeMessageDeliveryQueue();
  });
}

// Hides the stored device while disconnected, so callers see null although the device is still
// remembered. _rawDefaultPairedDevice() gives the stored one regardless.
VKImmutableMXRDeviceRef VKRemoteObject::defaultPairedDevice() const {
  VKImmutableMXRDeviceRef value;
  onQueue(defaultPairedDeviceQueue_, [&] {
    if (!disconnected_) value = defaultPairedDevice_;
  });
  return value;
}

VKImmutableMXRDeviceRef VKRemoteObject::_rawDefaultPairedDevice() const {
  VKImmutableMXRDeviceRef value;
  onQueue(defaultPairedDeviceQueue_, [&] { value = defaultPairedDevice_; });
  return value;
}

void VKRemoteObject::setDefaultPairedDevice(const VKImmutableMXRDeviceRef& device) {
  auto self = shared_from_this();
  defaultPairedDeviceQueue_->async([self, device] { self->_storeDefaultPairedDevice(device); });
}

// Must run on the device queue. The nearby and connected flags follow the stored snapshot, and a
// null device turns both off: if both were visible as true, clearing the device yields one
// nearby(false) and one connected(false) call.
void VKRemoteObject::_storeDefaultPairedDevice(const VKImmutableMXRDeviceRef& device) {
  defaultPairedDevice_ = device;
  _setMXRNearby(device ? device->isNearby() : false);
  _setMXRConnected(device ? device->isConnected() : false);
}

std::shared_ptr<VKRemoteObjectDelegate> VKRemoteObject::delegate() const {
  return delegateOnQueue();
}

// Turns the weak delegate into a strong reference, or null if it has gone. Callers capture the
// result in the blocks they post, so the delegate lives until its call has run.
std::shared_ptr<VKRemoteObjectDelegate> VKRemoteObject::delegateOnQueue() const {
  std::shared_ptr<VKRemoteObjectDelegate> value;
  onQueue(delegateQueue_, [&] { value = delegate_.lock(); });
  return value;
}

void VKRemoteObject::setDelegate(const std::shared_ptr<VKRemoteObjectDelegate>& delegate) {
  auto self = shared_from_this();
  // Weakened before posting, so the waiting block does not prolong the delegate's life.
  std::weak_ptr<VKRemoteObjectDelegate> weak = delegate;
  delegateQueue_->async([self, weak] { self->delegate_ = weak; });
}

void VKRemoteObject::addConnectivityObserver(
    const std::shared_ptr<VKRemoteObjectConnectivityObserver>& observer) {
  auto self = shared_from_this();
  std::weak_ptr<VKRemoteObjectConnectivityObserver> weak = observer;
  delegateQueue_->async([self, weak] {
    self->connectivityObservers_.push_back(weak);
    // Dead entries are swept on each add, which keeps the list from growing as observers come and
    // go. A null observer is expired from the start, so it is swept at once too.
    std::erase_if(self->connectivityObservers_, [](const auto& w) { return w.expired(); });
  });
}

void VKRemoteObject::removeConnectivityObserver(
    const std::shared_ptr<VKRemoteObjectConnectivityObserver>& observer) {
  // Done synchronously, so later notifications no longer include the observer. Calls already
  // posted to clientQueue_ hold it strongly and can still arrive after this returns. One entry
  // goes per call, so an observer added twice has to be removed twice.
  onQueue(delegateQueue_, [&] {
    for (auto it = connectivityObservers_.begin(); it != connectivityObservers_.end(); ++it) {
      if (auto live = it->lock(); live && live == observer) {
        connectivityObservers_.erase(it);
        return;
      }
    }
  });
}

std::vector<std::shared_ptr<VKRemoteObjectConnectivityObserver>> VKRemoteObject::connectivityObservers() const {
  return observersOnQueue();
}

std::vector<std::shared_ptr<VKRemoteObjectConnectivityObserver>> VKRemoteObject::observersOnQueue() const {
  std::vector<std::shared_ptr<VKRemoteObjectConnectivityObserver>> live;
  onQueue(delegateQueue_, [&] {
    for (const auto& weak : connectivityObservers_) {
      if (auto o = weak.lock()) live.push_back(std::move(o));
    }
  });
  return live;
}

void VKRemoteObject::setConnectivityObservers(
    std::optional<std::vector<std::weak_ptr<VKRemoteObjectConnectivityObserver>>> observers) {
  auto self = shared_from_this();
  delegateQueue_->async([self, observers = std::move(observers)] {
    // No value means an empty list, which is how invalidate() drops the observers.
    self->connectivityObservers_ = observers.value_or(
        std::vector<std::weak_ptr<VKRemoteObjectConnectivityObserver>>{});
  });
}

// Collects the delegate first and then, if asked, the live observers, and posts one call for each
// to clientQueue_. An object that is both delegate and observer is called twice. This is often run
// on the device queue and waits for delegateQueue_, so work on delegateQueue_ must not wait for
// the device queue in turn.
void VKRemoteObject::notifyConnectivity(
    bool includeObservers,
    const std::function<void(VKRemoteObjectConnectivityObserver&, const VKRemoteObjectRef&)>& call) {
  auto self = shared_from_this();
  std::vector<std::shared_ptr<VKRemoteObjectConnectivityObserver>> targets;
  if (auto d = delegateOnQueue()) targets.push_back(d);
  if (includeObservers) {
    for (auto& o : observersOnQueue()) targets.push_back(std::move(o));
  }
  for (const auto& target : targets) {
    clientQueue_->async([target, self, call] { call(*target, self); });
  }
}

// --- tear-down ---

void VKRemoteObject::invalidate() {
  // The sync below would deadlock if this were called on the service queue.
  mxrQueue_->assertNotCurrent("VKRemoteObject::invalidate");
  vk_daemon_log()->logDefault("Invalidating VKRemoteObject service %@", serviceName_);
  setDefaultPairedDevice(nullptr);
  mxrQueue_->sync([this] {
    mxr::ServiceRef service;
    {
      std::lock_guard lock(serviceMutex_);
      // Taken out under the lock but used outside it, so the service is not called with the mutex
      // held. From here on service() gives null, and a send to a device UUID fails because no
      // device can be found.
      service = std::move(service_);
      service_ = nullptr;
    }
    if (service) service->removeDelegate(this);
    // Lets held messages run instead of leaving them stuck in a suspended queue. It does nothing
    // if the queue is already running.
    if (incomingMessageDeliveryQueue_) _resumeMessageDeliveryQueue();
    for (auto& [identifier, timer] : mxrSendIDToTimer_) {
      if (timer) timer->invalidate();
    }
    mxrSendIDToTimer_.clear();
    mxrRequestMessageTypeToSelector_.clear();
    // The map is moved to a local and then cleared, because a moved-from map has no guaranteed
    // content. The callbacks are posted, not called, so they do not run inside this sync and can
    // use the object without deadlock.
    auto completions = std::move(mxrSendIDToCompletionHandler_);
    mxrSendIDToCompletionHandler_.clear();
    for (auto& [identifier, completion] : completions) {
      auto error = Error::withDescription(kVKRemoteObjectErrorDomain, kVKRemoteObjectInvalidatedErrorCode,
                                          "VKRemoteObject invalidated");
      clientQueue_->async([completion = completion, error] { completion(error); });
    }
    auto responses = std::move(mxrSendIDToResponseHandler_);
    mxrSendIDToResponseHandler_.clear();
    for (auto& [identifier, response] : responses) {
      // A null message tells the caller that no response will come. A send that asked for both
      // callbacks gets the error through one and null through the other.
      clientQueue_->async([response = response] { response(nullptr); });
    }
  });
  setDelegate(nullptr);
  setConnectivityObservers(std::nullopt);
  vk_daemon_log()->logDefault("Invalidating VKRemoteObject service %@- complete", serviceName_);
}

// --- handler table and incoming dispatch ---

void VKRemoteObject::setConnectedProtobufAction_forIncomingRequestsOfType(const VKSelector& selector,
                                                                         uint16_t type) {
  // Send type 0 stands for a request and 1 for a response. The last argument picks the route: true
  // waits in the delivery queue for an available device, false goes straight to clientQueue_.
  _storeProtobufAction_messageType_messageSendType_connectedOnly(selector, type, 0, true);
}

void VKRemoteObject::setConnectedProtobufAction_forIncomingResponsesOfType(const VKSelector& selector,
                                                                          uint16_t type) {
  _storeProtobufAction_messageType_messageSendType_connectedOnly(selector, type, 1, true);
}

void VKRemoteObject::setAlwaysProtobufAction_forIncomingRequestsOfType(const VKSelector& selector,
                                                                      uint16_t type) {
  _storeProtobufAction_messageType_messageSendType_connectedOnly(selector, type, 0, false);
}

void VKRemoteObject::setAlwaysProtobufAction_forIncomingResponsesOfType(const VKSelector& selector,
                                                                       uint16_t type) {
  _storeProtobufAction_messageType_messageSendType_connectedOnly(selector, type, 1, false);
}

void VKRemoteObject::_storeProtobufAction_messageType_messageSendType_connectedOnly(
    const VKSelector& selector, uint16_t type, uint32_t sendType, bool connectedOnly) {
  // A response type without a handler still needs no entry: matching happens before the
  // table is consulted.
  if (sendType == 1 && selector.isNone()) {
    // nothing to store
  } else {
    auto item = std::make_shared<VKPBSelectorItem>();
    item->setConnected(connectedOnly);
    item->setSelector(selector.name);
    // A request registered without a selector keeps an entry that has no method.
    // handleIncomingMessage treats it like a missing entry: it logs the message and stops.
    if (!selector.isNone()) item->setMethod(selector.method);
    // The type fills the low 16 bits and the send type starts at bit 16, so both directions of one
    // type have their own entry: type 5 is stored under 5 for requests and under 65541 for
    // responses.
    mxrRequestMessageTypeToSelector_[static_cast<uint32_t>(type) | (sendType << 16)] = item;
  }
  auto svc = service();
  if (!svc) return;
  // The service keeps the action and this object keeps the service, so a strong capture would make
  // a cycle that neither could leave.
  std::weak_ptr<VKRemoteObject> weak = weak_from_this();
  auto action = [weak](const mxr::ProtobufEnvelopeRef& envelope) {
    if (auto self = weak.lock()) self->handleIncomingMessage(envelope);
  };
  if (sendType == 0) {
    svc->setProtobufAction_forIncomingRequestsOfType(action, type, mxrQueue_);
  } else {
    svc->setProtobufAction_forIncomingResponsesOfType(action, type, mxrQueue_);
  }
}

// Handles one envelope on the service queue in two independent steps. A response is first matched
// to its pending send by identifier; then the handler table is consulted by type, for requests and
// responses alike. A response can therefore reach both its block and a registered handler.
void VKRemoteObject::handleIncomingMessage(const mxr::ProtobufEnvelopeRef& envelope) {
  VESK_CHECK_SEQUENCE(serviceSequence_);
  if (!envelope) return;
  const auto& context = envelope->context();
  const long type = envelope->type();
  const long length = static_cast<long>(envelope->data().size());
  const char* response = yesNo(envelope->isResponse());
  auto log = vk_daemon_log();
  log->logDefault("(%@): MXR message received type=%ld length=%ld response=%@", serviceName_, type,
                  length, response);

  auto svc = service();
  // When the object asks for valid senders, an envelope from an unknown device ends here, before
  // it can stop a timer or use up a response block.
  if (messagesShouldHaveValidSender()) {
    if (!svc || !svc->deviceForFromID(context.fromID)) {
      log->logError("(%@): Message %@ dropped because it has an invalid sender", serviceName_,
                    context.description());
      return;
    }
  }

  // The map is keyed by raw envelope address, which can be reused once an envelope is freed.
  // Expired entries are swept first, so a new envelope at an old address is not mistaken for the
  // earlier one.
  std::erase_if(shortcutMessages_, [](const auto& entry) { return entry.second.expired(); });
  auto shortcut = [&] { return shortcutMessages_.count(envelope.get()) > 0; };

  if (envelope->isResponse() && !context.incomingResponseIdentifier.empty()) {
    const std::string& identifier = context.incomingResponseIdentifier;
    // The timer is stopped before the block is taken, since the wait is over. If it has fired
    // already, its posted work finds no block later and makes no second call.
    if (auto it = mxrSendIDToTimer_.find(identifier); it != mxrSendIDToTimer_.end()) {
      if (it->second) it->second->invalidate();
      mxrSendIDToTimer_.erase(it);
    }
    if (auto it = mxrSendIDToResponseHandler_.find(identifier); it != mxrSendIDToResponseHandler_.end()) {
      log->logDefault("(%@): matched response %{public}@, executing block", serviceName_, identifier);
      // Moved out and erased before it is posted, so a repeated response with the same identifier
      // finds nothing and the block runs once.
      ResponseBlock block = std::move(it->second);
      mxrSendIDToResponseHandler_.erase(it);
      // The sender is looked up when the block runs, which may be much later if delivery is
      // suspended. The captured service makes that possible even after invalidate() has cleared
      // the member.
      auto work = [block, svc, envelope] {
        block(VKRemoteObjectMessage::initWithProtobuf_andMXRBTUUID(envelope, senderUUID(svc, envelope)));
      };
      (shortcut() ? clientQueue_ : incomingMessageDeliveryQueue_)->async(work);
    } else {
      log->logDefault("(%@): no ack block found for response %{public}@, ignoring", serviceName_, identifier);
    }
  }

  // Has to be built just as _storeProtobufAction_messageType_messageSendType_connectedOnly builds
  // it, or no entry would match.
  const uint32_t key = static_cast<uint32_t>(envelope->type()) |
                       (static_cast<uint32_t>(envelope->isResponse() ? 1 : 0) << 16);
  auto it = mxrRequestMessageTypeToSelector_.find(key);
  if (it == mxrRequestMessageTypeToSelector_.end() || !it->second || !it->second->method()) {
    log->logDefault("(%@): No selector found for type=%ld length=%ld response=%@", serviceName_, type,
                    length, response);
    return;
  }
  auto item = it->second;
  log->logDefault(
      "(%@): Calling selector %{public}@ for type=%ld length=%ld response=%@ messageSource=%{public}@",
      serviceName_, item->selector(), type, length, response, context.fromID);
  // Recorded for handlers that do not wait for a connection. The weak value tracks the envelope
  // without keeping it alive, and the sweep above removes it later.
  if (!item->connected()) shortcutMessages_[envelope.get()] = envelope;
  std::weak_ptr<VKRemoteObject> weak = weak_from_this();
  auto method = item->method();
  // The weak capture keeps a message waiting in the suspended queue from holding the object alive;
  // if the object has gone by then, the message is dropped silently.
  auto work = [weak, method, svc, envelope] {
    auto self = weak.lock();
    if (!self) return;
    vk_daemon_log()->logDefault("(message processing started)");
    method(*self, VKRemoteObjectMessage::initWithProtobuf_andMXRBTUUID(envelope, senderUUID(svc, envelope)));
    vk_daemon_log()->logDefault("(message processing completed)");
  };
  (item->connected() ? incomingMessageDeliveryQueue_ : clientQueue_)->async(work);
}

// --- sends ---

void VKRemoteObject::sendRequest_type_toMXRBTUUID(const VKProtobufMessage& message, uint16_t type,
                                                  const std::optional<UUID>& mxrBTUUID) {
  // The short send forms fill in defaults step by step: no callback, no timeout, no description,
  // no response wait. They end in the same path as the full form, so its rules apply to them too.
  sendRequest_type_toMXRBTUUID_didSend(message, type, mxrBTUUID, nullptr);
}

void VKRemoteObject::sendRequest_type_toMXRBTUUID_didSend(const VKProtobufMessage& message, uint16_t type,
                                                          const std::optional<UUID>& mxrBTUUID,
                                                          DidSendBlock didSend) {
  sendRequest_type_withTimeout_toMXRBTUUID_didSend(message, type, std::nullopt, mxrBTUUID, std::move(didSend));
}

void VKRemoteObject::sendRequest_type_withTimeout_toMXRBTUUID_didSend(
    const VKProtobufMessage& message, uint16_t type, std::optional<double> timeout,
    const std::optional<UUID>& mxrBTUUID, DidSendBlock didSend) {
  sendRequest_type_withTimeout_withDescription_toMXRBTUUID_didSend(message, type, timeout, std::nullopt,
                                                                   mxrBTUUID, std::move(didSend));
}

void VKRemoteObject::sendRequest_type_withTimeout_withDescription_toMXRBTUUID_didSend(
    const VKProtobufMessage& message, uint16_t type, std::optional<double> timeout,
    std::optional<std::string> description, const std::optional<UUID>& mxrBTUUID, DidSendBlock didSend) {
  sendRequest_type_withTimeout_withResponseTimeout_withDescription_onlyOneFor_priority_toMXRBTUUID_didSend_andResponse(
      message, type, timeout, std::nullopt, std::move(description), std::nullopt,
      kVKRemoteObjectDefaultPriority, mxrBTUUID, std::move(didSend), nullptr);
}

void VKRemoteObject::
    sendRequest_type_withTimeout_withResponseTimeout_withDescription_onlyOneFor_priority_toMXRBTUUID_didSend_andResponse(
        const VKProtobufMessage& message, uint16_t type, std::optional<double> timeout,
        std::optional<double> responseTimeout, std::optional<std::string> description,
        std::optional<std::string> onlyOneFor, int32_t priority, const std::optional<UUID>& mxrBTUUID,
        DidSendBlock didSend, ResponseBlock response) {
  _sendMessage_type_responseToRequest_withTimeout_withResponseTimeout_withDescription_onlyOneFor_priority_toMXRBTUUID_didSend_andResponse(
      message, type, nullptr, timeout, responseTimeout, std::move(description), std::move(onlyOneFor),
      priority, mxrBTUUID, std::move(didSend), std::move(response));
}

void VKRemoteObject::sendResponse_type_withRequest_withTimeout_withDescription_onlyOneFor_priority_didSend(
    const VKProtobufMessage& message, uint16_t type, const VKRemoteObjectMessageRef& request,
    std::optional<double> timeout, std::optional<std::string> description,
    std::optional<std::string> onlyOneFor, int32_t priority, DidSendBlock didSend) {
  // A reply goes back to the device that sent the request. If the request is null or its sender
  // was unknown there is no destination, and the send fails through didSend.
  std::optional<UUID> destination = request ? request->mxrBTUUID() : std::nullopt;
  _sendMessage_type_responseToRequest_withTimeout_withResponseTimeout_withDescription_onlyOneFor_priority_toMXRBTUUID_didSend_andResponse(
      message, type, request, timeout, std::nullopt, std::move(description), std::move(onlyOneFor), priority,
      destination, std::move(didSend), nullptr);
}

void VKRemoteObject::
    sendCloudRequest_type_withTimeout_withResponseTimeout_withDescription_onlyOneFor_priority_toDestinations_didSend_andResponse(
        const VKProtobufMessage& message, uint16_t type, std::optional<double> timeout,
        std::optional<double> responseTimeout, std::optional<std::string> description,
        std::optional<std::string> onlyOneFor, int32_t priority,
        std::optional<std::set<std::string>> destinations, DidSendBlock didSend, ResponseBlock response) {
  _sendCloudMessage_type_responseToRequest_withTimeout_withResponseTimeout_withDescription_onlyOneFor_priority_toDestinations_didSend_andResponse(
      message, type, nullptr, timeout, responseTimeout, std::move(description), std::move(onlyOneFor),
      priority, std::move(destinations), std::move(didSend), std::move(response));
}

void VKRemoteObject::sendCloudResponse_type_withRequest_withTimeout_withDescription_onlyOneFor_priority_didSend(
    const VKProtobufMessage& message, uint16_t type, const VKRemoteObjectMessageRef& request,
    std::optional<double> timeout, std::optional<std::string> description,
    std::optional<std::string> onlyOneFor, int32_t priority, DidSendBlock didSend) {
  // No destinations are passed, because _queueSendCloudMessage takes the address from the
  // request's own sender.
  _sendCloudMessage_type_responseToRequest_withTimeout_withResponseTimeout_withDescription_onlyOneFor_priority_toDestinations_didSend_andResponse(
      message, type, request, timeout, std::nullopt, std::move(description), std::move(onlyOneFor), priority,
      std::nullopt, std::move(didSend), nullptr);
}

void VKRemoteObject::
    _sendMessage_type_responseToRequest_withTimeout_withResponseTimeout_withDescription_onlyOneFor_priority_toMXRBTUUID_didSend_andResponse(
        const VKProtobufMessage& message, uint16_t type, const VKRemoteObjectMessageRef& request,
        std::optional<double> timeout, std::optional<double> responseTimeout,
        std::optional<std::string> description, std::optional<std::string> onlyOneFor, int32_t priority,
        const std::optional<UUID>& mxrBTUUID, DidSendBlock didSend, ResponseBlock response) {
  // Sends are meant to come from outside the service queue; the assertion catches a caller that is
  // already on it.
  mxrQueue_->assertNotCurrent("VKRemoteObject send");
  auto self = shared_from_this();
  // The message is serialized here, on the caller's thread, before the hop. The caller can change
  // or destroy it as soon as this returns, and sends made one after another keep their order on
  // the serial queue.
  mxrQueue_->async([self, data = message.data(), className = message.className(), type, request, timeout,
                    responseTimeout, description = std::move(description), onlyOneFor = std::move(onlyOneFor),
                    priority, mxrBTUUID, didSend = std::move(didSend), response = std::move(response)] {
    self->_queueSendMessage(data, className, type, request, timeout, responseTimeout, description, onlyOneFor,
                            priority, mxrBTUUID, didSend, response);
  });
}

void VKRemoteObject::
    _sendCloudMessage_type_responseToRequest_withTimeout_withResponseTimeout_withDescription_onlyOneFor_priority_toDestinations_didSend_andResponse(
        const VKProtobufMessage& message, uint16_t type, const VKRemoteObjectMessageRef& request,
        std::optional<double> timeout, std::optional<double> responseTimeout,
        std::optional<std::string> description, std::optional<std::string> onlyOneFor, int32_t priority,
        std::optional<std::set<std::string>> destinations, DidSendBlock didSend, ResponseBlock response) {
  mxrQueue_->assertNotCurrent("VKRemoteObject cloud send");
  auto self = shared_from_this();
  // As with device sends, the bytes and class name are taken before the hop, so the block does not
  // refer to the caller's message.
  mxrQueue_->async([self, data = message.data(), className = message.className(), type, request, timeout,
                    responseTimeout, description = std::move(description), onlyOneFor = std::move(onlyOneFor),
                    priority, destinations = std::move(destinations), didSend = std::move(didSend),
                    response = std::move(response)] {
    self->_queueSendCloudMessage(data, className, type, request, timeout, responseTimeout, description,
                                 onlyOneFor, priority, destinations, didSend, response);
  });
}

// Ends a send that got no identifier: the error goes to didSend and null to the response block,
// both through clientQueue_. The callbacks were not filed in the maps at this point, so nothing
// else will answer them.
void VKRemoteObject::_failSend(const ErrorRef& error, DidSendBlock didSend, ResponseBlock response) {
  if (didSend) clientQueue_->async([didSend, error] { didSend(error); });
  if (response) clientQueue_->async([response] { response(nullptr); });
}

void VKRemoteObject::_queueSendMessage(const platform::Data& data, const std::string& className, uint16_t type,
                                       const VKRemoteObjectMessageRef& request, std::optional<double> timeout,
                                       std::optional<double> responseTimeout,
                                       std::optional<std::string> description,
                                       std::optional<std::string> onlyOneFor, int32_t priority,
                                       std::optional<UUID> mxrBTUUID, DidSendBlock didSend,
                                       ResponseBlock response) {
  mxrQueue_->assertCurrent("VKRemoteObject::_queueSendMessage");
  const char* kind = request ? "response" : "request";
  const std::string shownName = description.value_or(className);
  mxr::DeviceRef device;
  // Searches the live device list, not the stored paired device, so a send can reach a device even
  // while this object counts as disconnected. A missing UUID leaves device null.
  if (auto svc = service(); svc && mxrBTUUID) {
    for (const auto& candidate : svc->devices()) {
      if (candidate->uuid() == *mxrBTUUID) {
        device = candidate;
        break;
      }
    }
  }
  if (!device) {
    auto error = Error::make(kVKMXRNoDefaultPairedDeviceErrorDomain, 2);
    vk_daemon_log()->logDefault("Failed to send MXR %s %{public}@ bytes=%ld to %{public}@ because of %{public}@",
                                kind, shownName, static_cast<long>(data.size()), uuidString(mxrBTUUID),
                                safeDescription(error));
    _failSend(error, std::move(didSend), std::move(response));
    return;
  }
  // The service addresses devices by destination identifier, so the UUID is translated here and
  // kept just for the log.
  _sendEnvelope(data, className, type, request, timeout, responseTimeout, shownName, std::move(onlyOneFor),
                priority, {device->destinationIdentifier()}, device->uuid().string(), std::move(didSend),
                std::move(response));
}

void VKRemoteObject::_queueSendCloudMessage(const platform::Data& data, const std::string& className,
                                            uint16_t type, const VKRemoteObjectMessageRef& request,
                                            std::optional<double> timeout,
                                            std::optional<double> responseTimeout,
                                            std::optional<std::string> description,
                                            std::optional<std::string> onlyOneFor, int32_t priority,
                                            std::optional<std::set<std::string>> destinations,
                                            DidSendBlock didSend, ResponseBlock response) {
  mxrQueue_->assertCurrent("VKRemoteObject::_queueSendCloudMessage");
  const char* kind = request ? "response" : "request";
  const std::string shownName = description.value_or(className);
  std::optional<std::set<std::string>> resolved;
  // A response ignores the destinations and answers the identifier the request came from. A
  // request has its unique IDs translated instead; with neither available, resolved stays empty.
  if (request) {
    if (request->protobuf() && !request->protobuf()->context().fromID.empty()) {
      resolved = std::set<std::string>{request->protobuf()->context().fromID};
    }
  } else if (destinations) {
    resolved = _lookupDestinations(*destinations);
  }
  const std::string shownGiven = destinations ? "{" + joined(*destinations, ", ") + "}" : "(null)";
  // The empty check matters on its own: looking up an empty set succeeds with an empty set, since
  // 0 equals 0, and there would be nobody to send to.
  if (!resolved || resolved->empty()) {
    vk_daemon_log()->logDefault("Can't send MXR %s %{public}@ bytes=%ld to %{public}@ destinations not found",
                                kind, shownName, static_cast<long>(data.size()), shownGiven);
    _failSend(Error::make(kVKMXRFailErrorDomain, 2), std::move(didSend), std::move(response));
    return;
  }
  _sendEnvelope(data, className, type, request, timeout, responseTimeout, shownName, std::move(onlyOneFor),
                priority, *resolved, "{" + joined(*resolved, ", ") + "}", std::move(didSend),
                std::move(response));
}

void VKRemoteObject::_sendEnvelope(const platform::Data& data, const std::string& className, uint16_t type,
                                   const VKRemoteObjectMessageRef& request, std::optional<double> timeout,
                                   std::optional<double> responseTimeout, const std::string& shownName,
                                   std::optional<std::string> onlyOneFor, int32_t priority,
                                   const std::set<std::string>& destinations,
                                   const std::string& shownDestination, DidSendBlock didSend,
                                   ResponseBlock response) {
  const char* kind = request ? "response" : "request";
  mxr::SendOptions options;
  // Without a timeout the maximum is used and fire-and-forget stays off. With one, 10.0 gives a
  // difference of 0, below 2^-23, and turns it on, as does 9.0 with -1; 10.5 gives 0.5 and leaves
  // it off.
  options.timeout = timeout.value_or(mxr::kMaximumMessageTimeout);
  // The service compares in single precision; keep its tolerance so 10 s still counts.
  if (timeout && *timeout - 10.0 < std::ldexp(1.0, -23)) options.fireAndForget = true;
  options.enforceRemoteTimeouts = false;
  options.queueOneIdentifier = std::move(onlyOneFor);
  // Carries over the identifier the request was sent with, so the other side can match this reply
  // to its pending send.
  if (request && request->protobuf()) {
    options.peerResponseIdentifier = request->protobuf()->context().outgoingResponseIdentifier;
  }
  auto envelope = std::make_shared<const mxr::ProtobufEnvelope>(data, type, request != nullptr);

  mxr::SendResult result;
  if (auto svc = service()) {
    result = svc->sendProtobuf_toDestinations_priority_options(envelope, destinations, priority, options);
  }
  // Either an error or a missing success flag counts as failure. When the service gives no error
  // of its own, one is made, so didSend still receives something other than null.
  if (result.error || !result.success) {
    ErrorRef error = result.error ? result.error : Error::make(kVKMXRFailNoErrorErrorDomain, 1);
    std::string text = platform::format("Error sending %s %@ - %@", kind, className, safeDescription(error));
    vk_daemon_log()->logDefault("%{public}@", text);
    _failSend(error, std::move(didSend), std::move(response));
  } else {
    const std::string& identifier = result.identifier;
    // Filed after the send returns, yet no report can be missed: delivery reports and responses
    // are handled on this same serial queue, which is busy until this method ends.
    if (didSend) mxrSendIDToCompletionHandler_[identifier] = std::move(didSend);
    if (response) {
      mxrSendIDToResponseHandler_[identifier] = std::move(response);
      // Without a response timeout no timer is made, and the block waits until a response, a
      // failed delivery report or invalidate() answers it.
      if (responseTimeout) {
        // With kind "request" and identifier "A 1" the name becomes "com.orvix.request.A-1", since
        // spaces are replaced below.
        std::string name = platform::format("com.orvix.%s.%@", kind, identifier);
        std::replace(name.begin(), name.end(), ' ', '-');
        // The timer is held in this object's own map, so its callback keeps a weak pointer to
        // avoid a cycle.
        std::weak_ptr<VKRemoteObject> weak = weak_from_this();
        auto timer = platform::PersistentTimer::create(
            *responseTimeout, name, mxrQueue_,
            [weak, identifier](platform::PersistentTimer&) {
              if (auto self = weak.lock()) self->_messageResponseTimeout(identifier);
            },
            platform::Value::Dictionary{{kTimerSendIdentifierKey, identifier}});
        timer->setMinimumEarlyFireProportion(1.0);
        timer->schedule();
        mxrSendIDToTimer_[identifier] = timer;
      }
    }
  }
  vk_daemon_log()->logDefault("Sent MXR %s %{public}@ bytes=%ld to %{public}@ got identifier: %{public}@ %s", kind,
                              shownName, static_cast<long>(data.size()), shownDestination, result.identifier,
                              options.fireAndForget ? "fireAndForget is ON" : "");
}

// Translates unique IDs to destination identifiers, all or nothing. If two IDs are asked for and
// one device matches, 1 differs from 2 and the result is empty, so a cloud request is not sent to
// part of its audience.
std::optional<std::set<std::string>> VKRemoteObject::_lookupDestinations(const std::set<std::string>& uniqueIDs) {
  auto log = vk_daemon_log();
  log->logDefault("Looking up cloud destinations %@", "{" + joined(uniqueIDs, ", ") + "}");
  std::set<std::string> result;
  if (auto svc = service()) {
    for (const auto& device : svc->devices()) {
      const std::string override = device->uniqueIDOverride();
      log->logDefault("%@ %@", device->description(), override);
      // A device without an override is skipped, so an empty ID in the request cannot match it.
      if (!override.empty() && uniqueIDs.count(override)) result.insert(device->destinationIdentifier());
    }
  }
  if (result.size() != uniqueIDs.size()) return std::nullopt;
  return result;
}

void VKRemoteObject::_messageResponseTimeout(const std::string& identifier) {
  auto self = shared_from_this();
  // Posted to the service queue, where responses are handled too. If one arrived first, it has
  // already removed the block, and the lookup below finds nothing, so the block is not called
  // twice.
  mxrQueue_->async([self, identifier] {
    vk_daemon_log()->logDefault("%{public}@", identifier);
    self->mxrSendIDToTimer_.erase(identifier);
    if (auto it = self->mxrSendIDToResponseHandler_.find(identifier);
        it != self->mxrSendIDToResponseHandler_.end()) {
      ResponseBlock block = std::move(it->second);
      self->mxrSendIDToResponseHandler_.erase(it);
      self->clientQueue_->async([block] { block(nullptr); });
    }
  });
}

// Settles the delivery half of a send. The completion is removed and called with null on success.
// After a clean success the response block stays filed, as the answer is still to come; otherwise
// it is released below.
void VKRemoteObject::service_account_identifier_didSendWithSuccess_error(const mxr::ServiceRef& service,
                                                                         const mxr::AccountRef& account,
                                                                         const std::string& identifier,
                                                                         bool success, const ErrorRef& error) {
  VESK_CHECK_SEQUENCE(serviceSequence_);
  if (auto it = mxrSendIDToCompletionHandler_.find(identifier); it != mxrSendIDToCompletionHandler_.end()) {
    DidSendBlock block = std::move(it->second);
    mxrSendIDToCompletionHandler_.erase(it);
    ErrorRef reported = success ? nullptr : error;
    clientQueue_->async([block, reported] { block(reported); });
  }
  if (!error && success) {
    vk_daemon_log()->logDefault("MXR success sending request: %{public}@", identifier);
    return;
  }
  // Replacement by a newer message is an expected result of sending with a queue-one identifier,
  // so it is logged at the default level. It still ends the wait for a response.
  if (error && error->is(mxr::kErrorDomain, mxr::ErrorCode::kReplacedByNewerMessage)) {
    vk_daemon_log()->logDefault("MXR message %{public}@ was replaced by another message", identifier);
  } else {
    vk_daemon_log()->logError("MXR error sending request: %{public}@ %{public}@", safeDescription(error),
                              identifier);
  }
  // A message that was not delivered gets no answer, so the block receives null now rather than at
  // its timeout. A timer still running later finds no block and just removes its own entry.
  if (auto it = mxrSendIDToResponseHandler_.find(identifier); it != mxrSendIDToResponseHandler_.end()) {
    ResponseBlock block = std::move(it->second);
    mxrSendIDToResponseHandler_.erase(it);
    clientQueue_->async([block] { block(nullptr); });
  }
}

// Answers from the live device list. A matching device with an empty override does not count, so
// the caller gets nothing instead of an empty string.
std::optional<std::string> VKRemoteObject::mxrDeviceIdentifierForBTUUID(const UUID& mxrBTUUID) const {
  if (auto svc = service()) {
    for (const auto& device : svc->devices()) {
      if (device->uuid() == mxrBTUUID && !device->uniqueIDOverride().empty()) return device->uniqueIDOverride();
    }
  }
  return std::nullopt;
}

// Returns the destination identifier of the matching device, where mxrDeviceIdentifierForBTUUID
// returns its unique override.
std::optional<std::string> VKRemoteObject::deprecatedMXRDeviceIdentifierForBTUUID(const UUID& mxrBTUUID) const {
  if (auto svc = service()) {
    for (const auto& device : svc->devices()) {
      if (device->uuid() == mxrBTUUID) return device->destinationIdentifier();
    }
  }
  return std::nullopt;
}

size_t VKRemoteObject::pendingSendCount() const {
  size_t count = 0;
  // Counts callbacks, not sends: one send waiting for both delivery and response counts as 2, and
  // as 1 once its delivery is reported.
  onQueue(mxrQueue_, [&] { count = mxrSendIDToCompletionHandler_.size() + mxrSendIDToResponseHandler_.size(); });
  return count;
}

size_t VKRemoteObject::responseTimerCount() const {
  size_t count = 0;
  onQueue(mxrQueue_, [&] { count = mxrSendIDToTimer_.size(); });
  return count;
}

std::vector<std::string> VKRemoteObject::responseTimerNames() const {
  std::vector<std::string> names;
  onQueue(mxrQueue_, [&] {
    for (const auto& [identifier, timer] : mxrSendIDToTimer_) {
      if (timer) names.push_back(timer->serviceIdentifier());
    }
  });
  return names;
}

// --- connectivity ---

VKImmutableMXRDeviceRef VKRemoteObject::_areAccountsAndDevicesPresent_andDevices(
    const std::vector<mxr::AccountRef>& accounts, const std::vector<mxr::DeviceRef>& devices) {
  // Picks the device that makes this object ready, or null. The account state is recorded first,
  // even when there are no accounts and the search ends at once.
  setHasAccounts(!accounts.empty());
  if (accounts.empty()) return nullptr;
  // Waits for the service queue when called from clientQueue_, which works because code on the
  // service queue posts to clientQueue_ and does not wait for it. Keep it that way.
  const bool alwaysConnected = isAlwaysConnected();
  for (const auto& device : devices) {
    if (!device) continue;
    // One read of the facts, so the tests below see the same moment of a device that may be
    // changing.
    const auto facts = device->facts();
    if (!facts.isDefaultPairedDevice) continue;
    // One known version is enough: a pairing version of 3 with no maximum passes, while both
    // absent fails. An always connected object accepts the default device without either.
    if (alwaysConnected || facts.pairingProtocolVersion != kVersionAbsent ||
        facts.maxCompatibilityVersion != kVersionAbsent) {
      return VKImmutableMXRDevice::initWithMXRDevice(device);
    }
  }
  return nullptr;
}

// Runs on the device queue. It does not compare contents: replacing one device by another counts
// as a change even if they are equal, and false is returned just when there was no device and
// still is none.
bool VKRemoteObject::_updateDPDAndReturnYESIfChangeWithDevice(const VKImmutableMXRDeviceRef& device) {
  auto log = vk_daemon_log();
  if (!defaultPairedDevice_ && device) {
    defaultPairedDevice_ = device;
    log->logDefault("dpd %@ set (%{public}@)", serviceName_, device->nsuuid().string());
    return true;
  }
  if (defaultPairedDevice_ && device) {
    defaultPairedDevice_ = device;
    log->logDefault("dpd %@ changed (%{public}@)", serviceName_, device->nsuuid().string());
    return true;
  }
  if (defaultPairedDevice_ && !device) {
    defaultPairedDevice_ = nullptr;
    log->logDefault("dpd %@ cleared", serviceName_);
    return true;
  }
  return false;
}

void VKRemoteObject::_announceUnavailable(const char* reason) {
  auto log = vk_daemon_log();
  // Cleared so that unavailability is told once for each spell of availability; both callers check
  // this flag before coming here.
  setIsMXRConnectedNotification(false);
  // Runs on the service queue, so alwaysConnected_ and the suspended flag can be used directly.
  // Messages arriving from now on wait for the next available device.
  if (!alwaysConnected_) _suspendMessageDeliveryQueue();
  auto self = shared_from_this();
  // The delegate and observers are asked first whether they handle this call, so the log names
  // just those that are really told.
  if (auto d = delegateOnQueue(); d && d->implements_remoteObjectMXRServiceUnavailable()) {
    log->logDefault(std::string("%@: Firing MXR Unavailable delegate") + reason, serviceName_);
    clientQueue_->async([d, self] { d->remoteObjectMXRServiceUnavailable(self); });
  }
  for (const auto& o : observersOnQueue()) {
    if (!o->implements_remoteObjectMXRServiceUnavailable()) continue;
    log->logDefault(std::string("%@: Firing MXR Unavailable delegate to %@<%p>") + reason, serviceName_,
                    o->className(), static_cast<const void*>(o.get()));
    clientQueue_->async([o, self] { o->remoteObjectMXRServiceUnavailable(self); });
  }
}

void VKRemoteObject::_fireMXRAvailableDelegateIfNeededWithMXRDevice(const VKImmutableMXRDeviceRef& device) {
  // The address is passed so that a null device keeps its meaning: a pointer to a null reference
  // says there is no device, while a null pointer says to use the stored one.
  _fireMXRAvailableDelegateIfNeeded(&device);
}

void VKRemoteObject::_fireMXRAvailableDelegateIfNeededWithStoredDevice() { _fireMXRAvailableDelegateIfNeeded(nullptr); }

void VKRemoteObject::_fireMXRAvailableDelegateIfNeeded(const VKImmutableMXRDeviceRef* given) {
  mxrQueue_->assertCurrent("VKRemoteObject::_fireMXRAvailableDelegateIfNeededWithMXRDevice");
  auto log = vk_daemon_log();
  VKImmutableMXRDeviceRef device;
  bool change = false;
  bool announced = false;
  bool disconnected = false;
  VKImmutableMXRDeviceRef current;
  // One visit of the device queue for the store, the change and the state they leave: a
  // store posted ahead of the reads made each call wait for its own work.
  onQueue(defaultPairedDeviceQueue_, [&] {
    // Storing the device again also refreshes the nearby and connected flags, so their callbacks
    // are posted before the availability callbacks below.
    device = given ? *given : defaultPairedDevice_;
    _storeDefaultPairedDevice(device);
    change = _updateDPDAndReturnYESIfChangeWithDevice(device);
    announced = isMXRConnectedNotification_;
    disconnected = disconnected_;
    current = disconnected_ ? nullptr : defaultPairedDevice_;
  });
  log->logDefault("%@: change=%@ device=%p dpd=%p isMXRConn=%@ disconn=%@", serviceName_, yesNo(change),
                  static_cast<const void*>(device.get()), static_cast<const void*>(current.get()),
                  yesNo(announced), yesNo(disconnected));

  // While disconnected nothing is announced as available. The unavailable call is made if
  // availability had been announced before, so repeated updates stay silent.
  if (disconnected) {
    if (announced) _announceUnavailable(" because disconnected");
    return;
  }
  // Availability is announced on each pass that has a device, not just on the first.
  // EPMXRDevicePairingAgent counts on such repeats to look again when versions appear.
  if (device) {
    setIsMXRConnectedNotification(true);
    auto self = shared_from_this();
    if (auto d = delegateOnQueue(); d && d->implements_remoteObjectMXRServiceAvailable_withMXRDevice()) {
      log->logDefault("%@: Firing MXR Available delegate", serviceName_);
      clientQueue_->async([d, self, device] { d->remoteObjectMXRServiceAvailable_withMXRDevice(self, device); });
    }
    for (const auto& o : observersOnQueue()) {
      if (!o->implements_remoteObjectMXRServiceAvailable_withMXRDevice()) continue;
      log->logDefault("%@: Firing MXR Available delegate to %@<%p>", serviceName_, o->className(),
                      static_cast<const void*>(o.get()));
      clientQueue_->async([o, self, device] { o->remoteObjectMXRServiceAvailable_withMXRDevice(self, device); });
    }
    // Resumed after the availability calls are posted. Held messages go through clientQueue_ as
    // well, so clients hear of the device before they get its messages.
    _resumeMessageDeliveryQueue();
    return;
  }
  if (announced) _announceUnavailable("");
}

// Runs on the device queue and compares the visible values with the last reported ones. With
// nearby true, disconnecting makes the visible value false and sends one call; raw changes while
// disconnected send none, and reconnecting reports the value then in force.
void VKRemoteObject::_generateNearbyConnectedDelegateCalls() {
  const bool nearby = disconnected_ ? false : isMXRNearby_;
  const bool connected = disconnected_ ? false : isMXRConnected_;
  if (nearby != wasMXRNearby_) {
    wasMXRNearby_ = nearby;
    notifyConnectivity(true, [nearby](VKRemoteObjectConnectivityObserver& o, const VKRemoteObjectRef& r) {
      o.remoteObject_isNearby(r, nearby);
    });
  }
  if (connected != wasMXRConnected_) {
    wasMXRConnected_ = connected;
    notifyConnectivity(true, [connected](VKRemoteObjectConnectivityObserver& o, const VKRemoteObjectRef& r) {
      o.remoteObject_isConnected(r, connected);
    });
  }
}

void VKRemoteObject::setDisconnected(bool disconnected) {
  auto self = shared_from_this();
  defaultPairedDeviceQueue_->async([self, disconnected] {
    auto log = vk_daemon_log();
    // Just the edges do the full work; repeating the current state falls through to the last call,
    // which is silent if nothing visible changed.
    if (disconnected && !self->disconnected_) {
      self->disconnected_ = true;
      log->logDefault("Disconnected=1, for %@", self->serviceName_);
      // Posted, not awaited: the service queue waits for the device queue in many places, so
      // waiting the other way round could deadlock. The availability logic also asserts that it
      // runs on the service queue.
      self->mxrQueue_->async([self] {
        vk_daemon_log()->logDefault("firing event after disconnecting %@", self->serviceName_);
        self->_fireMXRAvailableDelegateIfNeededWithStoredDevice();
        self->clientQueue_->async([self] { self->_handleNearbyOrConnectedDevicesChanged(); });
      });
    } else if (!disconnected && self->disconnected_) {
      self->disconnected_ = false;
      log->logDefault("Disconnected=0, for %@", self->serviceName_);
      self->mxrQueue_->async([self] {
        vk_daemon_log()->logDefault("firing event after connecting %@", self->serviceName_);
        self->_fireMXRAvailableDelegateIfNeededWithStoredDevice();
        // Done just on reconnecting, because traffic classes need a visible paired device and
        // there is none while disconnected.
        self->_updateTrafficClasses();
        self->clientQueue_->async([self] { self->_handleNearbyOrConnectedDevicesChanged(); });
      });
    }
    self->_generateNearbyConnectedDelegateCalls();
  });
}

// Refreshes the stored device with its nearby and connected flags, but announces no availability
// and releases no messages. After invalidate() there is no service and it does nothing.
void VKRemoteObject::_handleNearbyOrConnectedDevicesChanged() {
  auto svc = service();
  if (!svc) return;
  setDefaultPairedDevice(_areAccountsAndDevicesPresent_andDevices(svc->accounts(), svc->devices()));
}

void VKRemoteObject::_updateMXRDeviceUniqueIdentifiers() {
  mxrQueue_->assertCurrent("VKRemoteObject::_updateMXRDeviceUniqueIdentifiers");
  std::set<std::string> identifiers;
  if (auto svc = service()) {
    for (const auto& device : svc->devices()) {
      // Devices without an override have no identifier to report and are left out of the set.
      auto override = device->uniqueIDOverride();
      if (!override.empty()) identifiers.insert(std::move(override));
    }
  }
  setDeviceUniqueIdentifiers(identifiers);
}

void VKRemoteObject::service_activeAccountsChanged(const mxr::ServiceRef& service,
                                                   const std::vector<mxr::AccountRef>& accounts) {
  VESK_CHECK_SEQUENCE(serviceSequence_);
  auto svc = this->service();
  // A late callback can arrive after invalidate() or from another service instance; acting on it
  // would announce a device for a service this object no longer uses.
  if (!svc || service != svc) return;
  auto log = vk_daemon_log();
  auto devices = svc->devices();
  std::string deviceList, accountList;
  for (const auto& d : devices) deviceList += d->description() + "; ";
  for (const auto& a : accounts) accountList += a->description() + "; ";
  log->logDefault("%@ %@ %@", svc->description(), deviceList, accountList);
  // Uses the accounts as given by the callback with the devices read just above. Losing the last
  // account gives null here, which leads to the unavailable call if availability had been
  // announced.
  auto snapshot = _areAccountsAndDevicesPresent_andDevices(accounts, devices);
  log->logDefault("%@: decided we're %@", serviceName_, snapshot ? "ready" : "not ready");
  _fireMXRAvailableDelegateIfNeededWithMXRDevice(snapshot);
}

void VKRemoteObject::service_devicesChanged(const mxr::ServiceRef& service,
                                            const std::vector<mxr::DeviceRef>& devices) {
  VESK_CHECK_SEQUENCE(serviceSequence_);
  auto svc = this->service();
  if (!svc || service != svc) return;
  auto log = vk_daemon_log();
  log->logDefault("devicesChanged call from MXR for service %@", serviceName_);
  for (const auto& device : devices) {
    const auto f = device->facts();
    log->logDefault("%@ %@ %@ %@ %@ %u-%u ppv=%u dpd=%@ active=%@ nearby=%@ connected=%@", f.uuid.string(),
                    f.uniqueIDOverride, f.service, f.name, f.productBuildVersion, f.minCompatibilityVersion,
                    f.maxCompatibilityVersion, f.pairingProtocolVersion, yesNo(f.isDefaultPairedDevice),
                    yesNo(f.isActive), yesNo(f.nearby), yesNo(f.connected));
  }
  auto snapshot = _areAccountsAndDevicesPresent_andDevices(svc->accounts(), devices);
  log->logDefault("%@: decided we're %@", serviceName_, snapshot ? "ready" : "not ready");
  _fireMXRAvailableDelegateIfNeededWithMXRDevice(snapshot);
  // Comes after the availability step, because it reads back the device stored there and does
  // nothing if there is none.
  _updateTrafficClasses();
  _updateMXRDeviceUniqueIdentifiers();
}

void VKRemoteObject::service_nearbyDevicesChanged(const mxr::ServiceRef&, const std::vector<mxr::DeviceRef>&) {
  VESK_CHECK_SEQUENCE(serviceSequence_);
  // The arguments are ignored and the live lists are read again, so the result does not depend on
  // what the callback carried.
  _handleNearbyOrConnectedDevicesChanged();
}

void VKRemoteObject::service_connectedDevicesChanged(const mxr::ServiceRef&, const std::vector<mxr::DeviceRef>&) {
  VESK_CHECK_SEQUENCE(serviceSequence_);
  _handleNearbyOrConnectedDevicesChanged();
}

void VKRemoteObject::service_didSwitchActivePairedDevice_acknowledgementBlock(
    const mxr::ServiceRef& service, const mxr::DeviceRef& device, std::function<void()> acknowledgement) {
  VESK_CHECK_SEQUENCE(serviceSequence_);
  auto log = vk_daemon_log();
  log->logDefault("%@: decided we're %@", serviceName_, device ? "ready" : "not ready");
  auto svc = this->service();
  // A callback for another service leaves here without calling the acknowledgement.
  if (!svc || service != svc) return;
  log->logDefault("executing MXR acknowledgementBlock");
  if (acknowledgement) acknowledgement();
  log->logDefault("MXR acknowledgementBlock complete");
  auto self = shared_from_this();
  std::vector<std::shared_ptr<VKRemoteObjectConnectivityObserver>> targets;
  if (auto d = delegateOnQueue()) targets.push_back(d);
  for (auto& o : observersOnQueue()) targets.push_back(std::move(o));
  for (const auto& target : targets) {
    // A null device gives a null snapshot, which tells the target that there is no default paired
    // device now.
    auto snapshot = VKImmutableMXRDevice::initWithMXRDevice(device);
    clientQueue_->async([target, self, snapshot] { target->remoteObject_defaultPairedDeviceDidChange(self, snapshot); });
  }
  // Posted so that it runs after the change calls above are queued: clients first hear that the
  // device changed, then that it is available. The device is taken as given here, without the
  // account and version tests used elsewhere.
  mxrQueue_->async([self, device] {
    self->_fireMXRAvailableDelegateIfNeededWithMXRDevice(VKImmutableMXRDevice::initWithMXRDevice(device));
  });
}

void VKRemoteObject::serviceAllowedTrafficClassifiersReset(const mxr::ServiceRef& service) {
  VESK_CHECK_SEQUENCE(serviceSequence_);
  vk_daemon_log()->logDefault("%@", service ? service->description() : std::string("(null)"));
  _updateTrafficClasses();
  // Just the delegate is told, as it is also the one asked for traffic classes; observers take no
  // part in this.
  if (auto d = delegateOnQueue()) {
    auto self = shared_from_this();
    clientQueue_->async([d, self] { d->remoteObjectAllowedTrafficClassifiersDidReset(self); });
  }
}

// --- traffic classes and redelivery ---

void VKRemoteObject::updateTrafficClasses() {
  auto self = shared_from_this();
  mxrQueue_->async([self] { self->_updateTrafficClasses(); });
}

// Asks the delegate on clientQueue_ and carries its answer back to the service queue. Without a
// visible device or a delegate nothing is asked, and a null answer leaves the classes as they
// were.
void VKRemoteObject::_updateTrafficClasses() {
  auto device = defaultPairedDevice();
  if (!device) return;
  auto d = delegateOnQueue();
  if (!d) return;
  auto self = shared_from_this();
  clientQueue_->async([self, d, device] {
    if (auto classes = d->remoteObjectNeedsTrafficClasses_withMXRDevice(self, device)) {
      self->updateTrafficClassesWithClasses(classes);
    }
  });
}

void VKRemoteObject::updateTrafficClassesWithClasses(const VKRemoteObjectTrafficClassesRef& classes) {
  auto self = shared_from_this();
  mxrQueue_->async([self, classes] { self->_updateTrafficClassesWithClasses(classes); });
}

void VKRemoteObject::_updateTrafficClassesWithClasses(const VKRemoteObjectTrafficClassesRef& classes) {
  // Read again because the delegate's answer took a trip through clientQueue_, and the device may
  // have gone or been hidden meanwhile.
  auto device = defaultPairedDevice();
  if (!device || !classes) return;
  auto log = vk_daemon_log();
  // An answer without a set of classes is passed on as an empty set, unlike a null answer, which
  // returns above.
  const auto allowed = classes->trafficClasses().value_or(std::set<std::string>{});
  log->logDefault("setting traffic classes %{public}@", joined(allowed, " "));
  auto logFailure = [](const ErrorRef& error) {
    if (error) vk_daemon_log()->logError("%{public}@", vk_safeDescription(error));
  };
  mxr::LocalPairing::setAllowedTrafficClasses(allowed, device->mutableMXRDevice(), mxrQueue_, logFailure);
  // Requested after the new set has been handed over, since what counts as unmatching depends on
  // the allowed classes.
  if (classes->shouldDropUnmatchingTraffic()) {
    log->logDefault("dropping unmatching traffic");
    mxr::LocalPairing::dropMessagesWithoutAllowedTrafficClasses(device->mutableMXRDevice(), mxrQueue_, logFailure);
  }
}

void VKRemoteObject::redeliverMessages() {
  auto self = shared_from_this();
  mxrQueue_->async([self] {
    auto svc = self->service();
    if (!svc) return;
    mxr::DeviceRef target;
    // Takes the first live default device without looking at the disconnected state or versions.
    // If there is none, nothing is requested and nothing is logged.
    for (const auto& device : svc->devices()) {
      if (device->isDefaultPairedDevice()) {
        target = device;
        break;
      }
    }
    if (!target) return;
    vk_daemon_log()->logDefault("redeliverMessages %@", target->description());
    mxr::LocalPairing::redeliverMessages(target, self->mxrQueue_, [](const ErrorRef& error) {
      if (error) {
        vk_daemon_log()->logError("redeliverMessages failed: %{public}@", vk_safeDescription(error));
      } else {
        vk_daemon_log()->logDefault("redeliverMessages succeeded");
      }
    });
  });
}
