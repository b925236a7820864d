/*
 * Gives access to one preferences domain of the process's shared store. Reads, writes, flushes and
 * later domain changes go through a private queue to underscore methods, which do nothing useful
 * until a domain is set. Reads wait for their turn and the rest is posted, so a read sees the
 * writes its own thread queued before it. The boot-volatile subclass overrides the domain change
 * to empty a domain stamped with a different boot time.
 */
#include "daemon/foundation/VKPreferences.h"

#include "framework/veskregistry/VKLogging.h"
#include "platform/prefs/preferences.h"
#include "platform/system/system.h"

namespace {
platform::QueueAttributes preferencesQueueAttributes() {
  platform::QueueAttributes attributes;
  attributes.drainAfterEveryItem = true;
  return attributes;
}
}  // namespace

VKPreferences::VKPreferences()
    : queue_(platform::DispatchQueue::create("com.orvix.VeskRegistry.VKPreferences",
                                             preferencesQueueAttributes())) {}

VKPreferences::~VKPreferences() = default;

std::shared_ptr<VKPreferences> VKPreferences::create() {
  return std::shared_ptr<VKPreferences>(new VKPreferences());
}

std::shared_ptr<VKPreferences> VKPreferences::initWithDomain(const std::string& domain) {
  auto preferences = create();
  // Set here rather than posted: no other thread has it yet, and a first read would
  // otherwise wait for a worker to run the post.
  preferences->_setDomain(domain);
  return preferences;
}

void VKPreferences::setDomain(const std::string& domain) {
  // The block holds a strong reference, so the object outlives a queued change even if the caller
  // drops it at once.
  auto self = shared_from_this();
  queue_->async([self, domain] { self->_setDomain(domain); });
}

std::optional<platform::Value> VKPreferences::objectForKeyedSubscript(const std::string& key) {
  std::optional<platform::Value> result;
  queue_->sync([&] { result = _objectForKeyedSubscript(key); });
  return result;
}

void VKPreferences::setObject_forKeyedSubscript(const platform::Value& value,
                                                const std::string& key) {
  auto self = shared_from_this();
  queue_->async([self, value, key] { self->_setObject_forKeyedSubscript(value, key); });
}

void VKPreferences::synchronize() {
  auto self = shared_from_this();
  queue_->async([self] { self->_synchronize(); });
}

std::optional<std::string> VKPreferences::domain() const {
  std::optional<std::string> result;
  queue_->sync([&] { result = domain_; });
  return result;
}

void VKPreferences::_setDomain(const std::string& domain) { domain_ = domain; }

std::optional<platform::Value> VKPreferences::_objectForKeyedSubscript(const std::string& key) {
  if (!domain_) return std::nullopt;
  return platform::PreferencesStore::shared()->copyValue(*domain_, key);
}

void VKPreferences::_setObject_forKeyedSubscript(const platform::Value& value,
                                                 const std::string& key) {
  // Without a domain the value is logged and dropped, not kept for a later setDomain.
  if (!domain_) {
    vk_daemon_log()->logError("Preference %{public}s written before a domain was set", key);
    return;
  }
  platform::PreferencesStore::shared()->setValue(*domain_, key, value);
}

void VKPreferences::_synchronize() {
  if (!domain_) return;
  platform::PreferencesStore::shared()->synchronize(
      *domain_, isBootVolatile() ? platform::PreferencesStore::Persistence::kBootVolatile
                                 : platform::PreferencesStore::Persistence::kDurable);
}

void VKPreferences::_clear() {
  if (!domain_) return;
  auto store = platform::PreferencesStore::shared();
  store->removeValues(*domain_, store->copyKeyList(*domain_));
}

std::shared_ptr<VKVolatilePreferences> VKVolatilePreferences::create() {
  return std::shared_ptr<VKVolatilePreferences>(new VKVolatilePreferences());
}

std::shared_ptr<VKVolatilePreferences> VKVolatilePreferences::initWithDomain(
    const std::string& domain) {
  auto preferences = create();
  // Posted, unlike in the base class, so the boot check runs on the queue; a read that follows
  // waits until it is done.
  preferences->setDomain(domain);
  return preferences;
}

double VKVolatilePreferences::currentBootTime() {
  auto bootTime = platform::system::kernelBootTime();
  if (!bootTime || bootTime->seconds == 0) return 0;
  // With 1700000000 seconds and 250000 microseconds this gives 1700000000.25.
  return static_cast<double>(bootTime->seconds) +
         static_cast<double>(bootTime->microseconds) / 1'000'000.0;
}

void VKVolatilePreferences::_setDomain(const std::string& domain) {
  VKPreferences::_setDomain(domain);
  _clearIfFirstAccessSinceBoot();
}

void VKVolatilePreferences::_clearIfFirstAccessSinceBoot() {
  const std::optional<platform::Value> stored = _objectForKeyedSubscript(kBootTimeKey);
  const double now = currentBootTime();
  const std::optional<double> storedNumber = stored ? stored->asDouble() : std::nullopt;
  // The contents are kept only if the stamp is a number exactly equal to the current boot time. A
  // missing stamp, or one of another type, empties the domain just as a different number does.
  if (stored && stored->isNumber() && storedNumber && *storedNumber == now) return;
  // Clearing comes first because it removes every listed key, the stamp included. Stamping before
  // it would leave the domain unmarked, and the next check would empty it again.
  _clear();
  _setObject_forKeyedSubscript(platform::Value(now), kBootTimeKey);
  _synchronize();
}
