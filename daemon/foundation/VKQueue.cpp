/*
 * Wraps dispatch queues in objects that a process-wide table keeps unique per queue, and makes the
 * daemon's named queues. The factories here create or fetch a dispatch queue and then pass it to
 * the table, which returns the existing wrapper or stores a new one. The table guards its map with
 * a queue of its own, so lookups block briefly on that queue. Named queues are function-local
 * statics built at their first call, and several of them target the registry daemon queue and so
 * run their blocks in turn with its own.
 */
#include "daemon/foundation/VKQueue.h"

#include <cstdint>
#include <mutex>
#include <vector>

#include "daemon/foundation/VKPreferences.h"
#include "framework/veskregistry/VKLogging.h"
#include "framework/veskregistry/VKRegistryFunctions.h"
#include "platform/runtime/format.h"
#include "platform/time/clock.h"

namespace {

platform::QueueAttributes userInitiated() {
  platform::QueueAttributes attributes;
  attributes.qos = platform::QoS::UserInitiated;
  return attributes;
}

// Guards the function returned by bulletinPolicy(); hold it for each read or replacement of that
// function.
std::mutex& bulletinPolicyMutex() {
  static std::mutex m;
  return m;
}

// Only internal installs show the nearby-watch bulletins, and only when asked to.
bool bulletinWantedByPreference() {
  // Checked first, so other installs return without opening the preferences domain.
  if (!_VKIsInternalInstall()) return false;
  auto preferences = VKPreferences::initWithDomain("com.orvix.VeskRegistry");
  const auto value = preferences->objectForKeyedSubscript("notifyActiveWatchChanges");
  // A missing value, or one that does not convert to a boolean, counts as false.
  return value && value->asBool().value_or(false);
}

std::function<bool()>& bulletinPolicy() {
  static std::function<bool()> policy = bulletinWantedByPreference;
  return policy;
}

}  // namespace

VKQueue::VKQueue(platform::DispatchQueueRef queue) : queue_(std::move(queue)) {}

// A wrapper in the table is owned by it, so one that is being destroyed has no entry
// of its own left to remove; removing by queue identity here would drop the entry of
// another wrapper of the same queue.
VKQueue::~VKQueue() = default;

std::string VKQueue::description() const {
  return platform::format("<VKQueue: %p> %@", this, label());
}

void VKQueue::dispatchAsync(platform::Block block) const {
  if (!block) return;
  queue_->async(std::move(block));
}

void VKQueue::dispatchSync(platform::Block block) const {
  // A synchronous call from the queue itself would wait for a block that cannot start until the
  // caller has finished, so this stops with a message instead of hanging.
  queue_->assertNotCurrent("VKQueue dispatchSync: called on its own queue");
  if (!block) return;
  queue_->sync(std::move(block));
}

void VKQueue::dispatchAfter_withBlock(double seconds, platform::Block block) const {
  if (!block) return;
  queue_->after(platform::Clock::secondsToNanos(seconds), std::move(block));
}

void VKQueue::suspend() const { queue_->suspend(); }
void VKQueue::resume() const { queue_->resume(); }

std::shared_ptr<VKQueue> VKQueue::mainQueue() {
  // Going through the table means repeated calls return the same wrapper, not a new one each time.
  return VKQueueTable::sharedTable()->queueWithDispatchQueue(platform::DispatchQueue::main());
}

std::shared_ptr<VKQueue> VKQueue::globalQueueWithIdentifier(long identifier) {
  return VKQueueTable::sharedTable()->queueWithDispatchQueue(
      platform::DispatchQueue::global(identifier));
}

std::shared_ptr<VKQueue> VKQueue::newQueueWithLabel_withTargetQueue_withAttributes(
    const std::string& label, const std::shared_ptr<VKQueue>& target,
    const platform::QueueAttributes* attributes) {
  // Works on a copy, so the caller's attributes stay unchanged and may be a local variable; a null
  // pointer means the defaults. The drain setting is forced on, whatever the caller passed.
  platform::QueueAttributes effective = attributes ? *attributes : platform::QueueAttributes{};
  effective.drainAfterEveryItem = true;
  auto dispatchQueue =
      platform::DispatchQueue::create(label, effective, target ? target->queue() : nullptr);
  // The table now shares ownership, so the queue stays alive after the caller drops the result,
  // until removeQueue takes the entry out.
  auto result = VKQueueTable::sharedTable()->queueWithDispatchQueue(dispatchQueue);
  vk_daemon_log()->logDefault(
      "newQueueWithLabel:@\"%@\" withTargetQueue:%p withAttributes:0x%lx == %p", label,
      target.get(), static_cast<unsigned long>(reinterpret_cast<uintptr_t>(attributes)), result.get());
  return result;
}

std::shared_ptr<VKQueue> VKQueue::serialQueueWithLabel(const std::string& label) {
  return newQueueWithLabel_withTargetQueue_withAttributes(label, nullptr, nullptr);
}

std::shared_ptr<VKQueue> VKQueue::newQueueWithLabel_withAttributes(
    const std::string& label, const platform::QueueAttributes* attributes) {
  return newQueueWithLabel_withTargetQueue_withAttributes(label, nullptr, attributes);
}

std::shared_ptr<VKQueue> VKQueue::serialQueueWithLabel_withTargetQueue(
    const std::string& label, const std::shared_ptr<VKQueue>& target) {
  return newQueueWithLabel_withTargetQueue_withAttributes(label, target, nullptr);
}

std::shared_ptr<VKQueue> VKQueue::registryDaemonQueue() {
  static const std::shared_ptr<VKQueue> queue = [] {
    const auto attributes = userInitiated();
    return newQueueWithLabel_withAttributes("com.orvix.veskregistry.registryDaemonQueue",
                                            &attributes);
  }();
  return queue;
}

std::shared_ptr<VKQueue> VKQueue::qlnPairingQueue() {
  static const std::shared_ptr<VKQueue> queue = [] {
    const auto attributes = userInitiated();
    auto q = newQueueWithLabel_withTargetQueue_withAttributes(
        "com.orvix.veskregistry.pairingqln", registryDaemonQueue(), &attributes);
    // Suspended before the static is initialised, so no caller can get the queue while it is
    // running. Blocks sent to it wait until someone calls resume() to balance this one suspend.
    q->suspend();
    return q;
  }();
  return queue;
}

std::shared_ptr<VKQueue> VKQueue::firstUnlockQueue() {
  static const std::shared_ptr<VKQueue> queue = [] {
    const auto attributes = userInitiated();
    return newQueueWithLabel_withTargetQueue_withAttributes(
        "com.orvix.veskregistry.firstUnlock", registryDaemonQueue(), &attributes);
  }();
  return queue;
}

std::shared_ptr<VKQueue> VKQueue::delayPairingRequestQueue() {
  static const std::shared_ptr<VKQueue> queue = [] {
    const auto attributes = userInitiated();
    return newQueueWithLabel_withTargetQueue_withAttributes(
        "com.orvix.veskregistry.delayPairingRequest", registryDaemonQueue(), &attributes);
  }();
  return queue;
}

std::shared_ptr<VKQueue> VKQueue::switchCompletionBlockQueue() {
  static const std::shared_ptr<VKQueue> queue = [] {
    const auto attributes = userInitiated();
    return newQueueWithLabel_withAttributes("com.orvix.veskregistry.switchCompletionBlocks",
                                            &attributes);
  }();
  return queue;
}

std::shared_ptr<VKQueue> VKQueue::nearbyWatchBulletinQueue() {
  static const std::shared_ptr<VKQueue> queue = []() -> std::shared_ptr<VKQueue> {
    // The policy is copied under the lock and called after the lock is released, so a policy that
    // itself calls setNearbyWatchBulletinPolicy does not block on the mutex.
    std::function<bool()> policy;
    {
      std::lock_guard<std::mutex> lock(bulletinPolicyMutex());
      policy = bulletinPolicy();
    }
    // An empty policy counts as a refusal. The nullptr is stored in the static like a real queue,
    // so the policy is not asked again.
    if (!policy || !policy()) return nullptr;
    const auto attributes = userInitiated();
    return newQueueWithLabel_withAttributes("com.orvix.veskregistry.bulletin", &attributes);
  }();
  return queue;
}

void VKQueue::setNearbyWatchBulletinPolicy(std::function<bool()> policy) {
  // Has an effect only before the first nearbyWatchBulletinQueue() call, because the answer is
  // fixed from then on.
  std::lock_guard<std::mutex> lock(bulletinPolicyMutex());
  bulletinPolicy() = std::move(policy);
}

// --- VKQueueTable ---

VKQueueTable::VKQueueTable() {
  // Made directly and not through VKQueue's factories: those call sharedTable(), which would
  // re-enter the initialisation of the static that is running this constructor.
  platform::QueueAttributes attributes;
  attributes.qos = platform::QoS::Utility;
  queueTableQueue_ =
      platform::DispatchQueue::create("com.orvix.VeskRegistry.VKQueue.queueTable", attributes);
}

const std::shared_ptr<VKQueueTable>& VKQueueTable::sharedTable() {
  // Never destroyed: wrappers may be looked up from other static destructors.
  static const auto* table = new std::shared_ptr<VKQueueTable>(std::make_shared<VKQueueTable>());
  return *table;
}

std::shared_ptr<VKQueue> VKQueueTable::queueWithDispatchQueue(
    const platform::DispatchQueueRef& queue) {
  if (!queue) return nullptr;
  std::shared_ptr<VKQueue> result;
  bool created = false;
  // Lookup and insertion share one block, so two threads asking for the same unknown queue at once
  // get the same wrapper: the second finds the entry the first has added.
  queueTableQueue_->sync([&] {
    auto it = queueTable_.find(queue.get());
    if (it != queueTable_.end()) {
      result = it->second;
      return;
    }
    result = std::make_shared<VKQueue>(queue);
    queueTable_.emplace(queue.get(), result);
    created = true;
  });
  // Logged after the block has returned, so the table's queue is not held up by logging.
  if (created) vk_daemon_log()->logDefault("Created queue %p[%p]", result.get(), queue.get());
  return result;
}

// Looks up without creating: a queue that has not been wrapped gives nullptr, where
// queueWithDispatchQueue would add it.
std::shared_ptr<VKQueue> VKQueueTable::objectForKeyedSubscript(
    const platform::DispatchQueueRef& queue) {
  if (!queue) return nullptr;
  std::shared_ptr<VKQueue> result;
  queueTableQueue_->sync([&] {
    auto it = queueTable_.find(queue.get());
    if (it != queueTable_.end()) result = it->second;
  });
  return result;
}

// The pointer serves only as a key and is not dereferenced. Wrappers already handed out stay
// usable through their own references, but a later queueWithDispatchQueue for the same queue makes
// a different wrapper.
void VKQueueTable::removeQueue(const platform::DispatchQueue* queue) {
  if (!queue) return;
  queueTableQueue_->async([this, queue] {
    auto it = queueTable_.find(queue);
    if (it == queueTable_.end()) return;
    // Release the wrapper outside the map: its destructor comes back here.
    auto wrapper = std::move(it->second);
    queueTable_.erase(it);
  });
}

void VKQueueTable::enumerateQueuesWithBlock(
    const std::function<bool(const platform::DispatchQueueRef&)>& block) {
  if (!block) return;
  // The snapshot holds strong references, so a queue removed from the table during the walk is
  // still alive and still visited, while one added meanwhile is not. The order follows the map's
  // pointer keys and carries no meaning.
  std::vector<platform::DispatchQueueRef> snapshot;
  queueTableQueue_->sync([&] {
    snapshot.reserve(queueTable_.size());
    for (const auto& [key, wrapper] : queueTable_) snapshot.push_back(wrapper->queue());
  });
  for (const auto& queue : snapshot) {
    if (!block(queue)) break;
  }
}

// --- log handles ---

platform::LogRef epLibraryLog() {
  // Created at the first call and then reused; initialisation of a local static is thread-safe,
  // and it also works when called from another static's initialiser.
  static const platform::LogRef log = platform::Log::create("com.orvix.VeskRegistry", "eplibrary");
  return log;
}

platform::LogRef epLifeLog() {
  static const platform::LogRef log = platform::Log::create("com.orvix.VeskRegistry", "eplife");
  return log;
}

platform::LogRef clientLog() {
  static const platform::LogRef log = platform::Log::create("com.orvix.VeskRegistry", "client");
  return log;
}
