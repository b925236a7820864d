/*
 * Implements named messaging services as thin front ends over the simulated phone that is current
 * when a call is made. Sends and device or account queries pass through Service to that phone, and
 * envelopes come back through deliver, which picks an action by type and kind. Delegate reports
 * and actions are posted to their registered queues, never run on the calling thread by this code.
 * LocalPairing keeps no state: it turns each request into an operation name plus arguments, and
 * the phone decides the outcome. Services are tracked by weak pointers, so the registry doesn't
 * keep one alive.
 */
#include "platform/mxr/mxr.h"

#include <algorithm>

#include "platform/mxr/sim/phone.h"
#include "platform/runtime/format.h"

namespace platform::mxr {

namespace {

std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}

std::vector<std::weak_ptr<Service>>& registry() {
  static std::vector<std::weak_ptr<Service>> services;
  return services;
}

// The kind sits in bit 16, just above the 16-bit type, so a request and a response of one type
// can't collide: type 5 gives 5 for a request and 65541 for a response.
uint32_t actionKey(uint16_t type, bool isResponse) {
  return static_cast<uint32_t>(type) | (static_cast<uint32_t>(isResponse ? 1 : 0) << 16);
}

}  // namespace

// --- Device ---

DeviceFacts Device::facts() const {
  // Returns a copy taken under the lock. Use it when several facts must agree, since separate
  // getter calls may straddle an update.
  std::lock_guard lock(mutex_);
  return facts_;
}

UUID Device::uuid() const {
  std::lock_guard lock(mutex_);
  return facts_.uuid;
}

std::string Device::destinationIdentifier() const {
  std::lock_guard lock(mutex_);
  return facts_.destinationIdentifier;
}

std::string Device::uniqueIDOverride() const {
  std::lock_guard lock(mutex_);
  return facts_.uniqueIDOverride;
}

bool Device::isDefaultPairedDevice() const {
  std::lock_guard lock(mutex_);
  return facts_.isDefaultPairedDevice;
}

void Device::setUUID(const UUID& uuid) {
  std::lock_guard lock(mutex_);
  facts_.uuid = uuid;
}

// The change runs with the device's non-recursive mutex held, so readers see all of it or none.
// The callback must work on the facts it is given and not call back into this device.
void Device::update(const std::function<void(DeviceFacts&)>& change) {
  std::lock_guard lock(mutex_);
  change(facts_);
}

std::string Device::description() const {
  std::lock_guard lock(mutex_);
  return format("MXRDevice %s %s (%s)", facts_.uuid.string(), facts_.name, facts_.service);
}

// --- envelopes ---

std::string MessageContext::description() const {
  return format("<fromID=%s outgoingResponseIdentifier=%s incomingResponseIdentifier=%s>", fromID,
                outgoingResponseIdentifier, incomingResponseIdentifier);
}

std::string ProtobufEnvelope::description() const {
  return format("MXRProtobuf type=%u length=%zu response=%s", static_cast<unsigned>(type_),
                data_.size(), isResponse_ ? "YES" : "NO");
}

// --- Service ---

ServiceRef Service::create(std::string serviceName) {
  // The constructor is private, which rules out make_shared. Holding the object in a shared_ptr
  // from the start is what lets shared_from_this work in sends and reports.
  ServiceRef service(new Service(std::move(serviceName)));
  std::lock_guard lock(registryMutex());
  auto& services = registry();
  // Destroyed services don't unregister themselves; their expired entries are swept here, when the
  // next service is created.
  std::erase_if(services, [](const std::weak_ptr<Service>& s) { return s.expired(); });
  services.push_back(service);
  return service;
}

Service::~Service() = default;

std::vector<ServiceRef> Service::liveServices() {
  std::lock_guard lock(registryMutex());
  std::vector<ServiceRef> result;
  for (const auto& weak : registry()) {
    // Locking yields strong references, so the caller can use the services after the registry lock
    // is gone, and none of them dies midway.
    if (auto s = weak.lock()) result.push_back(std::move(s));
  }
  return result;
}

void Service::addDelegate(const std::weak_ptr<ServiceDelegate>& delegate, DispatchQueueRef queue) {
  // notifyDelegates posts to the queue without checking it, so an entry with a null queue must not
  // get in. Adding one delegate twice makes two entries and thus two copies of each report.
  if (!queue) return;
  std::lock_guard lock(mutex_);
  delegations_.push_back({delegate, std::move(queue)});
}

void Service::removeDelegate(const ServiceDelegate* delegate) {
  std::lock_guard lock(mutex_);
  // Entries whose delegate has died go in the same sweep. A report posted before the removal still
  // arrives if the delegate is alive when it runs.
  std::erase_if(delegations_, [delegate](const Delegation& d) {
    auto strong = d.delegate.lock();
    return !strong || strong.get() == delegate;
  });
}

void Service::setProtobufAction_forIncomingRequestsOfType(IncomingAction action, uint16_t type,
                                                          DispatchQueueRef queue) {
  std::lock_guard lock(mutex_);
  // Registering an empty action or a null queue works as unregistering, because deliver treats
  // such an entry as absent.
  actions_[actionKey(type, false)] = {std::move(action), std::move(queue)};
}

void Service::setProtobufAction_forIncomingResponsesOfType(IncomingAction action, uint16_t type,
                                                           DispatchQueueRef queue) {
  std::lock_guard lock(mutex_);
  actions_[actionKey(type, true)] = {std::move(action), std::move(queue)};
}

std::vector<AccountRef> Service::accounts() const {
  // Without a current phone the service has no accounts, which looks the same as a phone with none
  // active.
  auto phone = sim::Phone::current();
  return phone ? phone->accountsForService(serviceName_) : std::vector<AccountRef>{};
}

std::vector<DeviceRef> Service::devices() const {
  auto phone = sim::Phone::current();
  return phone ? phone->devicesForService(serviceName_) : std::vector<DeviceRef>{};
}

DeviceRef Service::deviceForFromID(const std::string& fromID) const {
  // An empty ID must not match a device whose own destination identifier is empty.
  if (fromID.empty()) return nullptr;
  for (const auto& device : devices()) {
    if (device->destinationIdentifier() == fromID) return device;
  }
  return nullptr;
}

SendResult Service::sendProtobuf_toDestinations_priority_options(
    const ProtobufEnvelopeRef& envelope, const std::set<std::string>& destinations,
    int32_t priority, const SendOptions& options) {
  auto phone = sim::Phone::current();
  // This failure carries no identifier and no error, and no delegate hears of it; the caller
  // learns of it from the result alone.
  if (!phone || !envelope) return {};
  return phone->acceptSend(shared_from_this(), envelope, destinations, priority, options);
}

std::vector<Service::Delegation> Service::delegations() const {
  std::lock_guard lock(mutex_);
  return delegations_;
}

void Service::notifyDelegates(std::function<void(ServiceDelegate&, const ServiceRef&)> report) {
  auto self = shared_from_this();
  // Works on a snapshot, so the service lock isn't held while posting. Each closure holds the
  // service strongly, keeping it alive until the report has run, but the delegate weakly, so one
  // that dies in the meantime is skipped.
  for (const auto& d : delegations()) {
    d.queue->async([weak = d.delegate, self, report] {
      if (auto delegate = weak.lock()) report(*delegate, self);
    });
  }
}

bool Service::deliver(const ProtobufEnvelopeRef& envelope) {
  Action action;
  {
    std::lock_guard lock(mutex_);
    auto it = actions_.find(actionKey(envelope->type(), envelope->isResponse()));
    if (it == actions_.end() || !it->second.action || !it->second.queue) return false;
    // Copied out so that the post happens without the lock and a later registration can't change
    // which action this envelope gets. True means the action was posted, not that it has finished.
    action = it->second;
  }
  action.queue->async([action, envelope] { action.action(envelope); });
  return true;
}

// --- LocalPairing ---

namespace {

// Shared path of the pairing calls that report only an error. With a null queue there is nowhere
// to run the completion, so the request is dropped before the phone sees it. Without a phone the
// completion still runs asynchronously, with kLocalPairingFailed.
void forward(sim::LocalPairingCall call, DispatchQueueRef queue,
             LocalPairing::Completion completion) {
  if (!queue) return;
  auto phone = sim::Phone::current();
  if (!phone) {
    queue->async([completion] {
      if (completion) completion(Error::make(kErrorDomain, ErrorCode::kLocalPairingFailed));
    });
    return;
  }
  phone->localPairing(std::move(call), std::move(queue), std::move(completion));
}

}  // namespace

void LocalPairing::addPairedDevice(const UUID& device, DispatchQueueRef queue, Completion completion) {
  // The operation name is a contract with Phone::localPairing, which compares these strings; a
  // name it has no branch for is recorded and succeeds without changing pairing state.
  forward({"add", device, {}}, std::move(queue), std::move(completion));
}

void LocalPairing::connectPairedDevice(const UUID& device, DispatchQueueRef queue,
                                       Completion completion) {
  forward({"connect", device, {}}, std::move(queue), std::move(completion));
}

void LocalPairing::deletePairedDevice(const UUID& device, DispatchQueueRef queue,
                                      Completion completion) {
  forward({"delete", device, {}}, std::move(queue), std::move(completion));
}

void LocalPairing::unpairDevice(const UUID& device, DispatchQueueRef queue, Completion completion) {
  forward({"unpair", device, {}}, std::move(queue), std::move(completion));
}

void LocalPairing::unpairStartForDevice(const UUID& device, DispatchQueueRef queue,
                                        Completion completion) {
  forward({"unpairStart", device, {}}, std::move(queue), std::move(completion));
}

void LocalPairing::stopForDevice(const UUID& device, DispatchQueueRef queue, Completion completion) {
  forward({"stop", device, {}}, std::move(queue), std::move(completion));
}

void LocalPairing::triggerFinalDeregistration(int32_t timeoutSeconds) {
  // Has no queue or completion and runs on the calling thread; without a phone it does nothing.
  if (auto phone = sim::Phone::current()) phone->finalDeregistration(timeoutSeconds);
}

void LocalPairing::setupCompleted(const UUID& device, DispatchQueueRef queue, Completion completion) {
  forward({"setupCompleted", device, {}}, std::move(queue), std::move(completion));
}

void LocalPairing::switchActivePairedDevice(const UUID& device, DispatchQueueRef queue,
                                            Completion completion) {
  forward({"switch", device, {}}, std::move(queue), std::move(completion));
}

void LocalPairing::pairedDevices(
    DispatchQueueRef queue, std::function<void(const std::vector<UUID>&, const ErrorRef&)> completion) {
  // Same null-queue and missing-phone rules as forward, repeated because this completion also
  // takes a device list, which is empty on failure.
  if (!queue) return;
  auto phone = sim::Phone::current();
  if (!phone) {
    queue->async([completion] {
      if (completion) completion({}, Error::make(kErrorDomain, ErrorCode::kLocalPairingFailed));
    });
    return;
  }
  phone->listPairedDevices(std::move(queue), std::move(completion));
}

void LocalPairing::setAllowedTrafficClasses(const std::set<std::string>& classes,
                                            const DeviceRef& device, DispatchQueueRef queue,
                                            Completion completion) {
  std::optional<UUID> uuid;
  // A null device leaves the UUID unset, and the phone answers an operation that needs a device
  // with kLocalPairingFailed.
  if (device) uuid = device->uuid();
  forward({"allowTrafficClasses", uuid, classes}, std::move(queue), std::move(completion));
}

void LocalPairing::dropMessagesWithoutAllowedTrafficClasses(const DeviceRef& device,
                                                            DispatchQueueRef queue,
                                                            Completion completion) {
  std::optional<UUID> uuid;
  if (device) uuid = device->uuid();
  forward({"dropUnmatching", uuid, {}}, std::move(queue), std::move(completion));
}

namespace {
// Leaves the device unset. The phone accepts that because the operation names contain "SyncStart"
// or "SyncComplete", which it tests before it asks for a device.
sim::LocalPairingCall syncCall(const char* operation, const std::vector<std::string>& services) {
  sim::LocalPairingCall call;
  call.operation = operation;
  call.services = services;
  return call;
}
}  // namespace

void LocalPairing::reunionSyncDidStart(const std::vector<std::string>& services, DispatchQueueRef queue,
                                       Completion completion) {
  forward(syncCall("reunionSyncStart", services), std::move(queue), std::move(completion));
}
void LocalPairing::reunionSyncDidComplete(const std::vector<std::string>& services, DispatchQueueRef queue,
                                          Completion completion) {
  forward(syncCall("reunionSyncComplete", services), std::move(queue), std::move(completion));
}
void LocalPairing::initialSyncDidStart(const std::vector<std::string>& services, DispatchQueueRef queue,
                                       Completion completion) {
  forward(syncCall("initialSyncStart", services), std::move(queue), std::move(completion));
}
void LocalPairing::initialSyncDidComplete(const std::vector<std::string>& services, DispatchQueueRef queue,
                                          Completion completion) {
  forward(syncCall("initialSyncComplete", services), std::move(queue), std::move(completion));
}

void LocalPairing::redeliverMessages(const DeviceRef& device, DispatchQueueRef queue,
                                     Completion completion) {
  std::optional<UUID> uuid;
  if (device) uuid = device->uuid();
  forward({"redeliver", uuid, {}}, std::move(queue), std::move(completion));
}

}  // namespace platform::mxr
