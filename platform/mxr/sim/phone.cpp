/*
 * Plays the far end of the messaging service inside the process, with outcomes a script can set in
 * advance. A watch send enters through acceptSend, waits in pendingToPhone_ and is taken by pump
 * on the phone's queue, which records it, reports it and runs the matching request handler. In the
 * other direction, send delivers at once, parks the message in pendingToWatch_ while the link is
 * down, or sets it aside in held_ when its traffic class isn't allowed. Device, account and
 * pairing changes update the records first and then notify the services. State is guarded by
 * mutex_, which is released before reports, handlers and deliveries, since those paths take it
 * again.
 */
#include "platform/mxr/sim/phone.h"

#include <algorithm>

#include "platform/time/clock.h"

namespace platform::mxr::sim {

namespace {

std::mutex& currentMutex() {
  static std::mutex m;
  return m;
}

// Weak, so being current doesn't keep a phone alive; once its owners let go, current() answers
// null.
std::weak_ptr<Phone>& currentPhone() {
  static std::weak_ptr<Phone> phone;
  return phone;
}

std::vector<ServiceRef> servicesNamed(const std::string& name) {
  std::vector<ServiceRef> result;
  for (auto& s : Service::liveServices()) {
    // An empty name selects every live service. The strong references in the result keep the
    // services alive while the caller notifies them.
    if (name.empty() || s->serviceName() == name) result.push_back(std::move(s));
  }
  return result;
}

}  // namespace

Phone::Phone() {
  QueueAttributes attributes;
  attributes.drainAfterEveryItem = true;
  queue_ = DispatchQueue::create("com.orvix.mxr.sim.phone", attributes);
}

Phone::~Phone() = default;

std::shared_ptr<Phone> Phone::create() {
  std::shared_ptr<Phone> phone(new Phone());
  std::lock_guard lock(currentMutex());
  // The newest phone takes over as current. An earlier one lives on with its owners, but services
  // no longer reach it.
  currentPhone() = phone;
  return phone;
}

std::shared_ptr<Phone> Phone::current() {
  std::lock_guard lock(currentMutex());
  return currentPhone().lock();
}

// --- devices and accounts ---

DeviceFacts Phone::effectiveFactsLocked(const DeviceFacts& facts) const {
  // The caller holds mutex_. Only the copy is masked while the link is down; the stored facts keep
  // their nearby and connected values, so they reappear when the link returns.
  DeviceFacts effective = facts;
  if (!linkUp_) {
    effective.nearby = false;
    effective.connected = false;
  }
  return effective;
}

UUID Phone::addDevice(DeviceFacts facts) {
  {
    std::lock_guard lock(mutex_);
    // Messages from this device carry the identifier as their sender ID, so one is derived when
    // the caller gives none.
    if (facts.destinationIdentifier.empty()) {
      facts.destinationIdentifier = "device:" + facts.uuid.string();
    }
    // Adding a known UUID keeps its place in the order and avoids a duplicate entry. Its record is
    // replaced whole, so earlier per-service facts and live Device objects are dropped and new
    // ones are built on demand.
    if (!devices_.count(facts.uuid)) deviceOrder_.push_back(facts.uuid);
    DeviceRecord record;
    record.facts = facts;
    devices_[facts.uuid] = std::move(record);
  }
  reportDevices(true);
  return facts.uuid;
}

void Phone::updateDevice(const UUID& device, const std::function<void(DeviceFacts&)>& change) {
  bool moved = false;
  {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(device);
    if (it == devices_.end()) return;
    DeviceFacts before = it->second.facts;
    change(it->second.facts);
    // The UUID is the map key, so whatever the callback does to it is undone, here and in the
    // per-service copies.
    it->second.facts.uuid = device;
    // Services with facts of their own get the same change applied to their copy, so the callback
    // may run several times and should give the same effect each time.
    for (auto& [service, facts] : it->second.serviceFacts) {
      change(facts);
      facts.uuid = device;
    }
    moved = before.nearby != it->second.facts.nearby || before.connected != it->second.facts.connected;
    for (auto& [service, live] : it->second.perService) {
      // Live objects are overwritten from the stored facts, with the link mask applied and the
      // service name filled in. Callers holding a DeviceRef see the new facts without asking for
      // the list again.
      DeviceFacts facts = effectiveFactsLocked(it->second.factsFor(service));
      facts.service = service;
      live->update([&](DeviceFacts& f) { f = facts; });
    }
  }
  // Called after the lock is released, because building the lists in devicesForService takes
  // mutex_ again.
  reportDevices(moved);
}

void Phone::updateDevice(const std::string& service, const UUID& device,
                         const std::function<void(DeviceFacts&)>& change) {
  {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(device);
    if (it == devices_.end()) return;
    DeviceFacts facts = it->second.factsFor(service);
    change(facts);
    facts.uuid = device;
    // From here on the service has its own copy; the shared facts and those of other services stay
    // as they were.
    it->second.serviceFacts[service] = facts;
    if (auto live = it->second.perService.find(service); live != it->second.perService.end()) {
      DeviceFacts effective = effectiveFactsLocked(facts);
      effective.service = service;
      live->second->update([&](DeviceFacts& f) { f = effective; });
    }
  }
  reportDevices(false, service);
}

void Phone::removeDevice(const UUID& device) {
  {
    std::lock_guard lock(mutex_);
    // Removing an unknown device changes nothing and reports nothing.
    if (!devices_.erase(device)) return;
    std::erase(deviceOrder_, device);
  }
  reportDevices(true);
}

std::vector<UUID> Phone::devices() const {
  std::lock_guard lock(mutex_);
  return deviceOrder_;
}

std::optional<DeviceFacts> Phone::deviceFacts(const UUID& device) const {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device);
  if (it == devices_.end()) return std::nullopt;
  return it->second.facts;
}

void Phone::setAccounts(std::vector<Account> accounts) {
  {
    std::lock_guard lock(mutex_);
    accounts_ = std::move(accounts);
  }
  for (const auto& service : servicesNamed({})) {
    // Each service gets the list that applies to it, so one with accounts of its own is told those
    // and not the new default.
    auto list = accountsForService(service->serviceName());
    service->notifyDelegates([list](ServiceDelegate& d, const ServiceRef& s) {
      d.service_activeAccountsChanged(s, list);
    });
  }
}

void Phone::setAccounts(const std::string& serviceName, std::vector<Account> accounts) {
  {
    std::lock_guard lock(mutex_);
    serviceAccounts_[serviceName] = std::move(accounts);
  }
  auto list = accountsForService(serviceName);
  for (const auto& service : servicesNamed(serviceName)) {
    service->notifyDelegates([list](ServiceDelegate& d, const ServiceRef& s) {
      d.service_activeAccountsChanged(s, list);
    });
  }
}

std::vector<AccountRef> Phone::accountsForService(const std::string& service) const {
  std::lock_guard lock(mutex_);
  auto it = serviceAccounts_.find(service);
  // A service's own list replaces the default, even when it is empty: with two default accounts
  // and an empty list for the service, the result is empty. Inactive accounts are left out, and
  // the objects are new on each call, so compare identifiers and not pointers.
  const auto& source = it != serviceAccounts_.end() ? it->second : accounts_;
  std::vector<AccountRef> result;
  for (const auto& account : source) {
    if (account.isActive) result.push_back(std::make_shared<const Account>(account));
  }
  return result;
}

std::vector<DeviceRef> Phone::devicesForService(const std::string& service) {
  std::lock_guard lock(mutex_);
  std::vector<DeviceRef> result;
  for (const auto& uuid : deviceOrder_) {
    auto& record = devices_[uuid];
    // The live Device is made on first request and then reused, so repeated calls hand out the
    // same object and later updates reach those who hold it.
    auto& live = record.perService[service];
    if (!live) {
      DeviceFacts facts = effectiveFactsLocked(record.factsFor(service));
      facts.service = service;
      live = std::make_shared<Device>(std::move(facts));
    }
    result.push_back(live);
  }
  return result;
}

void Phone::reportDevices(bool nearbyOrConnectedMoved, const std::string& onlyService) {
  for (const auto& service : servicesNamed(onlyService)) {
    auto devices = devicesForService(service->serviceName());
    service->notifyDelegates([devices](ServiceDelegate& d, const ServiceRef& s) {
      d.service_devicesChanged(s, devices);
    });
    // Both extra reports carry the full device list; a delegate reads nearby and connected from
    // the facts of each device.
    if (nearbyOrConnectedMoved) {
      service->notifyDelegates([devices](ServiceDelegate& d, const ServiceRef& s) {
        d.service_nearbyDevicesChanged(s, devices);
        d.service_connectedDevicesChanged(s, devices);
      });
    }
  }
}

void Phone::switchDefaultPairedDevice(const std::optional<UUID>& device) {
  {
    std::lock_guard lock(mutex_);
    for (auto& [uuid, record] : devices_) {
      // With no device given, the flag is cleared everywhere. Otherwise exactly the record with
      // that UUID gets it, so at most one device is the default.
      record.facts.isDefaultPairedDevice = device && *device == uuid;
      for (auto& [service, facts] : record.serviceFacts) facts.isDefaultPairedDevice = record.facts.isDefaultPairedDevice;
      for (auto& [service, live] : record.perService) {
        bool isDefault = record.facts.isDefaultPairedDevice;
        live->update([&](DeviceFacts& f) { f.isDefaultPairedDevice = isDefault; });
      }
    }
  }
  std::weak_ptr<Phone> weak = weak_from_this();
  for (const auto& service : servicesNamed({})) {
    // Stays null when no device was given or the phone doesn't know it; the switch is reported all
    // the same.
    DeviceRef live;
    if (device) {
      for (const auto& d : devicesForService(service->serviceName())) {
        if (d->uuid() == *device) live = d;
      }
    }
    service->notifyDelegates([live, weak](ServiceDelegate& d, const ServiceRef& s) {
      // Each call of the block counts, so two services with one acknowledging delegate each add 2.
      // The weak pointer makes a late acknowledgement harmless once the phone is gone.
      d.service_didSwitchActivePairedDevice_acknowledgementBlock(s, live, [weak] {
        if (auto phone = weak.lock()) {
          std::lock_guard lock(phone->mutex_);
          ++phone->acknowledgements_;
        }
      });
    });
  }
  reportDevices(false);
}

int Phone::acknowledgementCount() const {
  std::lock_guard lock(mutex_);
  return acknowledgements_;
}

void Phone::resetAllowedTrafficClassifiers(const std::string& serviceName) {
  // Posts the report only; the classes stored per device are left as they are. An empty name
  // reaches every service.
  for (const auto& service : servicesNamed(serviceName)) {
    service->notifyDelegates([](ServiceDelegate& d, const ServiceRef& s) {
      d.serviceAllowedTrafficClassifiersReset(s);
    });
  }
}

// --- the link ---

void Phone::setLinkUp(bool up) {
  {
    std::lock_guard lock(mutex_);
    // Setting the state it already has causes no reports and no flush.
    if (linkUp_ == up) return;
    linkUp_ = up;
    for (auto& [uuid, record] : devices_) {
      for (auto& [service, live] : record.perService) {
        DeviceFacts facts = effectiveFactsLocked(record.factsFor(service));
        // Only the two link-dependent facts are written, leaving the others in the live object
        // alone.
        live->update([&](DeviceFacts& f) {
          f.nearby = facts.nearby;
          f.connected = facts.connected;
        });
      }
    }
  }
  for (const auto& service : servicesNamed({})) {
    auto devices = devicesForService(service->serviceName());
    service->notifyDelegates([devices](ServiceDelegate& d, const ServiceRef& s) {
      d.service_nearbyDevicesChanged(s, devices);
      d.service_connectedDevicesChanged(s, devices);
    });
  }
  // Messages that waited during the outage move now: those for the watch directly, those for the
  // phone through a pump if automatic delivery is on.
  if (up) {
    flushToWatch();
    schedulePump();
  }
}

bool Phone::isLinkUp() const {
  std::lock_guard lock(mutex_);
  return linkUp_;
}

void Phone::setAutoDeliver(bool on) {
  {
    std::lock_guard lock(mutex_);
    autoDeliver_ = on;
  }
  // Turning it off doesn't cancel a pump already on the queue; that one still takes whatever is
  // pending when it runs.
  if (on) schedulePump();
}

void Phone::deliverPending() {
  // Works with automatic delivery off too, which makes it the manual trigger. The link must still
  // be up when the pump runs.
  queue_->async([weak = weak_from_this()] {
    if (auto phone = weak.lock()) phone->pump();
  });
}

void Phone::schedulePump() {
  // Posted under the lock, so that whoever sees a pump scheduled knows it is already on the
  // queue, ahead of any expiry check armed after it.
  std::lock_guard lock(mutex_);
  // One scheduled pump serves all sends made before it runs, since it empties the whole list.
  if (!linkUp_ || !autoDeliver_ || pendingToPhone_.empty() || pumpScheduled_) return;
  pumpScheduled_ = true;
  deliverPending();
}

void Phone::pump() {
  std::vector<Outgoing> delivered;
  std::vector<RequestHandler> handlers;
  {
    std::lock_guard lock(mutex_);
    // Cleared before the link check. Otherwise a pump that finds the link down would leave the
    // flag set and block every later schedulePump. A send accepted after this lock is released
    // schedules a pump of its own.
    pumpScheduled_ = false;
    if (!linkUp_) return;
    // Taking the list under the lock settles who reports these messages: a later expiry check no
    // longer finds them.
    delivered.swap(pendingToPhone_);
    for (const auto& o : delivered) {
      received_.push_back(o.message);
      RequestHandler handler;
      if (!o.message.isResponse) {
        auto it = handlers_.find({o.message.service, o.message.type});
        if (it != handlers_.end()) handler = it->second;
      }
      // Pushed even when empty, so that handlers[i] belongs to delivered[i] in the loop below.
      // Responses get no handler.
      handlers.push_back(std::move(handler));
    }
  }
  for (size_t i = 0; i < delivered.size(); ++i) {
    // The sender hears of the delivery before any answer the phone makes to it.
    if (!delivered[i].reported) {
      reportSendFinished(delivered[i].sender, delivered[i].message.identifier, true, nullptr);
    }
    // Runs without the lock, so the handler can call send or change the phone's state.
    if (handlers[i]) handlers[i](*this, delivered[i].message);
  }
}

// --- watch to phone ---

std::vector<SentMessage> Phone::received(const std::string& service) const {
  std::lock_guard lock(mutex_);
  std::vector<SentMessage> result;
  for (const auto& m : received_) {
    if (service.empty() || m.service == service) result.push_back(m);
  }
  return result;
}

std::vector<SentMessage> Phone::pendingToPhone(const std::string& service) const {
  std::lock_guard lock(mutex_);
  std::vector<SentMessage> result;
  for (const auto& o : pendingToPhone_) {
    if (service.empty() || o.message.service == service) result.push_back(o.message);
  }
  return result;
}

void Phone::onRequest(const std::string& service, uint16_t type, RequestHandler handler) {
  std::lock_guard lock(mutex_);
  // One handler per service and type; a later one replaces it, and an empty one amounts to none.
  handlers_[{service, type}] = std::move(handler);
}

void Phone::setNextSendIdentifier(std::string identifier) {
  std::lock_guard lock(mutex_);
  // Used by the next accepted send of any service, then cleared. A refused send doesn't use it up.
  nextSendIdentifier_ = std::move(identifier);
}

void Phone::refuseNextSend(const std::string& service, ErrorRef error) {
  std::lock_guard lock(mutex_);
  // Refusal shows in the send's direct result and brings no delegate report. failNextSend instead
  // lets the send be accepted and reports the failure afterwards.
  refuseNext_[service] = std::move(error);
}

void Phone::failNextSend(const std::string& service, ErrorRef error) {
  std::lock_guard lock(mutex_);
  failNext_[service] = std::move(error);
}

void Phone::reportSendFinished(const std::weak_ptr<Service>& sender, const std::string& identifier,
                               bool success, const ErrorRef& error) {
  auto service = sender.lock();
  // If the sending service is gone, there is nobody to tell and the report is dropped.
  if (!service) return;
  auto accounts = accountsForService(service->serviceName());
  // The report names the first active account of the service, or null when it has none.
  AccountRef account = accounts.empty() ? nullptr : accounts.front();
  service->notifyDelegates([account, identifier, success, error](ServiceDelegate& d,
                                                                 const ServiceRef& s) {
    d.service_account_identifier_didSendWithSuccess_error(s, account, identifier, success, error);
  });
}

SendResult Phone::acceptSend(const ServiceRef& service, const ProtobufEnvelopeRef& envelope,
                             const std::set<std::string>& destinations, int32_t priority,
                             const SendOptions& options) {
  const std::string& name = service->serviceName();
  std::vector<Outgoing> replaced;
  // Two levels of absence: an empty optional means no failure was scripted, while a null error
  // inside it means fail with the default code.
  std::optional<ErrorRef> failWith;
  bool fireAndForget = options.fireAndForget.value_or(false);
  std::string identifier;
  {
    std::lock_guard lock(mutex_);
    // Tested first, so a refused send takes no identifier, uses up no scripted failure and
    // replaces no older message.
    if (auto it = refuseNext_.find(name); it != refuseNext_.end()) {
      SendResult refused{false, {}, it->second};
      refuseNext_.erase(it);
      return refused;
    }
    if (nextSendIdentifier_) {
      identifier = *nextSendIdentifier_;
      nextSendIdentifier_.reset();
    } else {
      identifier = UUID::random().string();
    }
    if (auto it = failNext_.find(name); it != failNext_.end()) {
      failWith = it->second;
      failNext_.erase(it);
    }

    Outgoing outgoing;
    outgoing.message = SentMessage{name,     identifier, envelope->type(), envelope->isResponse(),
                                   envelope->data(), destinations, priority, options};
    outgoing.sender = service;
    // Marks the success report as spoken for, so delivery, replacement and expiry stay silent for
    // this message.
    outgoing.reported = fireAndForget;

    // A newer message pushes out those still waiting with the same service and queue-one
    // identifier. If "status" is pending and another "status" is sent, only the second remains;
    // one already pumped is unaffected.
    if (options.queueOneIdentifier) {
      auto it = pendingToPhone_.begin();
      while (it != pendingToPhone_.end()) {
        if (it->message.service == name && it->message.options.queueOneIdentifier &&
            *it->message.options.queueOneIdentifier == *options.queueOneIdentifier) {
          replaced.push_back(std::move(*it));
          it = pendingToPhone_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // A send scripted to fail is never queued, though it has already replaced older messages
    // above.
    if (!failWith) pendingToPhone_.push_back(std::move(outgoing));
  }

  // Done after unlocking, because reportSendFinished looks up the accounts under mutex_.
  for (const auto& r : replaced) {
    if (!r.reported) {
      reportSendFinished(r.sender, r.message.identifier, false,
                         Error::make(kErrorDomain, ErrorCode::kReplacedByNewerMessage));
    }
  }
  if (failWith) {
    ErrorRef error = *failWith ? *failWith : Error::make(kErrorDomain, ErrorCode::kSendTimedOut);
    reportSendFinished(service, identifier, false, error);
  } else {
    if (fireAndForget) reportSendFinished(service, identifier, true, nullptr);
    // The delivery goes on the queue before the expiry is armed: a short timeout (a zero
    // one above all) must not overtake a message the link can carry at once.
    schedulePump();
    // Brings the timeout into range: -5 becomes 0, and 40 days becomes the 30-day maximum of
    // 2592000 seconds.
    double timeout = std::clamp(options.timeout, 0.0, kMaximumMessageTimeout);
    queue_->after(Clock::secondsToNanos(timeout), [weak = weak_from_this(), identifier] {
      if (auto phone = weak.lock()) phone->timeoutCheck(identifier);
    });
  }
  // Success here means accepted. A scripted failure also returns true with an identifier, and its
  // error comes only through the delegate report.
  return {true, identifier, nullptr};
}

void Phone::timeoutCheck(const std::string& identifier) {
  std::optional<Outgoing> expired;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(pendingToPhone_.begin(), pendingToPhone_.end(),
                           [&](const Outgoing& o) { return o.message.identifier == identifier; });
    // Not finding it is the normal case: the message was delivered or replaced before its time ran
    // out, and that path saw to the report.
    if (it == pendingToPhone_.end()) return;
    expired = std::move(*it);
    pendingToPhone_.erase(it);
  }
  // A fire-and-forget message expires silently, as its sender was already told it was done.
  if (!expired->reported) {
    reportSendFinished(expired->sender, identifier, false,
                       Error::make(kErrorDomain, ErrorCode::kSendTimedOut));
  }
}

// --- phone to watch ---

std::optional<UUID> Phone::deviceForDestinationLocked(const std::string& destination) const {
  for (const auto& [uuid, record] : devices_) {
    if (record.facts.destinationIdentifier == destination) return uuid;
  }
  return std::nullopt;
}

bool Phone::allowedLocked(const Held& held) const {
  // The caller holds mutex_. Messages without a traffic class or a known device pass, as do those
  // for a device with no classes set. Once a set exists it is strict: with {"urgent"} a "bulk"
  // message is blocked, and an empty set blocks every message that has a class.
  if (!held.message.trafficClass || !held.device) return true;
  auto it = allowedTrafficClasses_.find(*held.device);
  if (it == allowedTrafficClasses_.end()) return true;
  return it->second.count(*held.message.trafficClass) > 0;
}

std::string Phone::send(PhoneMessage message) {
  Held held;
  {
    std::lock_guard lock(mutex_);
    if (message.unknownSenderID) {
      // No device is attached to such a message, so the traffic class filter never stops it.
      held.context.fromID = *message.unknownSenderID;
    } else {
      std::optional<UUID> from = message.from;
      // Without a named sender, the device added first that is still present is used. If the UUID
      // is unknown or there are no devices, the sender ID stays empty.
      if (!from && !deviceOrder_.empty()) from = deviceOrder_.front();
      if (from) {
        auto it = devices_.find(*from);
        if (it != devices_.end()) {
          held.context.fromID = it->second.facts.destinationIdentifier;
          held.device = from;
        }
      }
    }
    // This identifier is also the return value, so the script can match the watch's answer to this
    // message.
    held.context.outgoingResponseIdentifier = UUID::random().string();
    held.context.incomingResponseIdentifier = message.answering;
    held.message = std::move(message);
    // The filter isn't applied yet; flushToWatch applies it with the classes in force when the
    // link returns.
    if (!linkUp_) {
      pendingToWatch_.push_back(held);
      return held.context.outgoingResponseIdentifier;
    }
    if (!allowedLocked(held)) {
      // Waits here until a "redeliver" finds it allowed or a "dropUnmatching" discards it.
      held_.push_back(held);
      return held.context.outgoingResponseIdentifier;
    }
  }
  deliverToWatch(held.message, held.context);
  return held.context.outgoingResponseIdentifier;
}

std::string Phone::sendRequest(const std::string& service, uint16_t type, Data data) {
  PhoneMessage message;
  message.service = service;
  message.type = type;
  message.data = std::move(data);
  return send(std::move(message));
}

std::string Phone::sendResponse(const std::string& service, uint16_t type, Data data,
                                const std::string& answering) {
  PhoneMessage message;
  message.service = service;
  message.type = type;
  message.isResponse = true;
  message.data = std::move(data);
  // Becomes the incoming response identifier of the envelope, naming the send that this response
  // answers.
  message.answering = answering;
  return send(std::move(message));
}

void Phone::flushToWatch() {
  std::vector<Held> deliver;
  {
    std::lock_guard lock(mutex_);
    // Sorts the waiting messages in the order they were sent. Delivery comes after the lock is
    // released, since deliverToWatch may take it to count an unhandled message.
    for (auto& held : pendingToWatch_) {
      if (allowedLocked(held)) {
        deliver.push_back(std::move(held));
      } else {
        held_.push_back(std::move(held));
      }
    }
    pendingToWatch_.clear();
  }
  for (const auto& held : deliver) deliverToWatch(held.message, held.context);
}

void Phone::deliverToWatch(const PhoneMessage& message, const MessageContext& context) {
  auto envelope =
      std::make_shared<const ProtobufEnvelope>(message.data, message.type, message.isResponse, context);
  bool handled = false;
  for (const auto& service : servicesNamed(message.service)) {
    // The call must stand left of ||. The other way round, the first service to take the envelope
    // would keep the later ones from getting it.
    handled = service->deliver(envelope) || handled;
  }
  if (!handled) {
    std::lock_guard lock(mutex_);
    // Counted once per message, when no service took it, and not once per service.
    ++unhandled_;
  }
}

int Phone::unhandledCount() const {
  std::lock_guard lock(mutex_);
  return unhandled_;
}

size_t Phone::heldMessageCount() const {
  std::lock_guard lock(mutex_);
  // Covers messages stopped by their traffic class, not those waiting for the link.
  return held_.size();
}

// --- local pairing ---

std::vector<LocalPairingCall> Phone::localPairingCalls() const {
  std::lock_guard lock(mutex_);
  return localPairingCalls_;
}

void Phone::failNextLocalPairing(const std::string& operation, ErrorRef error) {
  std::lock_guard lock(mutex_);
  // One slot per operation, so a second call before it is used replaces the first.
  failNextLocalPairing_[operation] =
      error ? std::move(error) : Error::make(kErrorDomain, ErrorCode::kLocalPairingFailed);
}

void Phone::failLocalPairings(const std::string& operation, std::vector<ErrorRef> errors) {
  std::lock_guard lock(mutex_);
  // Errors are appended and used up one per call, after any single failure from
  // failNextLocalPairing. With E1 set there and E2, E3 queued here, three calls fail with E1, E2,
  // E3 and the fourth runs normally.
  auto& queued = failingLocalPairings_[operation];
  for (auto& error : errors)
    queued.push_back(error ? std::move(error) : Error::make(kErrorDomain, ErrorCode::kLocalPairingFailed));
}

std::set<std::string> Phone::allowedTrafficClasses(const UUID& device) const {
  std::lock_guard lock(mutex_);
  auto it = allowedTrafficClasses_.find(device);
  // An empty result can mean no set or an empty set; allowedLocked lets everything pass in the
  // first case but blocks classed messages in the second.
  return it == allowedTrafficClasses_.end() ? std::set<std::string>{} : it->second;
}

std::set<UUID> Phone::locallyPairedDevices() const {
  std::lock_guard lock(mutex_);
  return locallyPaired_;
}

void Phone::localPairing(LocalPairingCall call, DispatchQueueRef queue,
                         std::function<void(const ErrorRef&)> completion) {
  ErrorRef error;
  std::vector<Held> redelivered;
  bool doSwitch = false;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the outcome is chosen, so failed calls appear in the list too. A scripted
    // failure skips the operation's effect altogether.
    localPairingCalls_.push_back(call);
    if (auto it = failNextLocalPairing_.find(call.operation); it != failNextLocalPairing_.end()) {
      error = it->second;
      failNextLocalPairing_.erase(it);
    } else if (auto queued = failingLocalPairings_.find(call.operation);
               queued != failingLocalPairings_.end() && !queued->second.empty()) {
      error = queued->second.front();
      queued->second.pop_front();
    } else if (call.operation.find("SyncStart") != std::string::npos ||
               call.operation.find("SyncComplete") != std::string::npos) {
      // Announcements concern no device; they are only recorded.
    } else if (!call.device) {
      error = Error::make(kErrorDomain, ErrorCode::kLocalPairingFailed);
    } else {
      const UUID device = *call.device;
      const std::string& op = call.operation;
      if (op == "add") {
        locallyPaired_.insert(device);
      } else if (op == "delete" || op == "unpair" || op == "stop") {
        // Forgetting the classes along with the pairing puts the device back to unfiltered.
        locallyPaired_.erase(device);
        allowedTrafficClasses_.erase(device);
      } else if (op == "allowTrafficClasses") {
        // Replaces the whole set rather than adding to it. Messages already held stay put until a
        // redeliver call.
        allowedTrafficClasses_[device] = call.trafficClasses;
      } else if (op == "dropUnmatching") {
        // Judged by the classes in force now: messages that have become allowed survive and wait
        // for redelivery.
        std::erase_if(held_, [&](const Held& h) {
          return h.device && *h.device == device && !allowedLocked(h);
        });
      } else if (op == "redeliver") {
        auto it = held_.begin();
        while (it != held_.end()) {
          // Moves out only what is now allowed for this device, in the order it was held; the rest
          // stays for a later call.
          if (it->device && *it->device == device && allowedLocked(*it)) {
            redelivered.push_back(std::move(*it));
            it = held_.erase(it);
          } else {
            ++it;
          }
        }
      } else if (op == "switch") {
        doSwitch = true;
      }
    }
  }
  // Switching and redelivery wait until the lock is released because both take it themselves. They
  // come before the completion is posted, so their reports and envelopes are on their queues
  // first.
  if (doSwitch) switchDefaultPairedDevice(call.device);
  for (const auto& held : redelivered) deliverToWatch(held.message, held.context);
  {
    std::lock_guard lock(mutex_);
    // For a held operation the record and the effect stand, but the completion is not posted.
    if (heldLocalPairing_.count(call.operation)) return;
  }
  queue->async([completion, error] {
    if (completion) completion(error);
  });
}

void Phone::holdLocalPairing(const std::string& operation, bool hold) {
  std::lock_guard lock(mutex_);
  if (hold) {
    heldLocalPairing_.insert(operation);
  } else {
    // Affects later calls only; completions withheld earlier are not kept and don't run now.
    heldLocalPairing_.erase(operation);
  }
}

void Phone::finalDeregistration(int32_t timeoutSeconds) {
  std::lock_guard lock(mutex_);
  LocalPairingCall call{"finalDeregister", std::nullopt, {}};
  // The timeout is only recorded. Nothing waits here, and the pairings are cleared before the call
  // returns.
  call.timeoutSeconds = timeoutSeconds;
  localPairingCalls_.push_back(std::move(call));
  locallyPaired_.clear();
}

void Phone::listPairedDevices(
    DispatchQueueRef queue, std::function<void(const std::vector<UUID>&, const ErrorRef&)> completion) {
  std::vector<UUID> devices;
  ErrorRef error;
  {
    std::lock_guard lock(mutex_);
    localPairingCalls_.push_back(LocalPairingCall{"list", std::nullopt, {}});
    if (auto it = failNextLocalPairing_.find("list"); it != failNextLocalPairing_.end()) {
      error = it->second;
      failNextLocalPairing_.erase(it);
    } else {
      // Copied from a set, so the devices come in UUID order and not in the order they were
      // paired. On a scripted failure the list stays empty.
      devices.assign(locallyPaired_.begin(), locallyPaired_.end());
    }
  }
  queue->async([completion, devices, error] {
    if (completion) completion(devices, error);
  });
}

}  // namespace platform::mxr::sim
