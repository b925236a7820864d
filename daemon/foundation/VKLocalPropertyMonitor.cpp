/*
 * Reads this watch's properties through a table of getters, compares each result with the last
 * cached one, and tells observers what differs. Full polls, attribute reports and locale changes
 * meet in _readProperty_shouldUpdateCache_isUpdated, where the comparison and the cache write
 * happen; the notify method then queues one call per live observer. The cache and the observer
 * list belong to the registry daemon queue, so handlers that run on the main queue hop there
 * before touching them. Order matters at the start: init() needs an existing shared owner, and
 * registerForNotifications() must read everything once before it knows which attributes to watch.
 */
#include "daemon/foundation/VKLocalPropertyMonitor.h"

#include <exception>

#include "daemon/foundation/VKCapabilitySet.h"
#include "daemon/foundation/VKNonSecurePropertyKeys.h"
#include "daemon/foundation/VKPreferences.h"
#include "daemon/foundation/VKQueue.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKLogging.h"
#include "platform/device/cellular_plan.h"
#include "platform/locale/locale.h"
#include "platform/time/clock.h"

using platform::Value;

namespace {

// Shared by every monitor in the process, so the last one to receive capabilities decides it.
// Atomic because phoneSupportsMigration() is static and checks no queue.
std::atomic<bool> gPhoneSupportsMigration{false};

// One preferences object serves the whole process, so a revision written through it is read back
// through the same instance.
std::shared_ptr<VKPreferences> registryPreferences() {
  static const auto prefs = VKPreferences::initWithDomain(VKLocalPropertyMonitor::kPreferencesDomain);
  return prefs;
}

// A missing preference and one that does not convert to a boolean both count as false.
bool boolPreference(const char* key) {
  auto v = registryPreferences()->objectForKeyedSubscript(key);
  return v && v->asBool().value_or(false);
}

const char* yesNo(bool b) { return b ? "YES" : "NO"; }

// Picks the keys whose reads are logged even when the log-all preference is off.
bool isCellularIdentity(const std::string& key) {
  return key == VKDevicePropertyIMEI || key == VKDevicePropertyIMEI2 ||
         key == VKDevicePropertyMEID || key == VKDevicePropertyCSN;
}

}  // namespace

// --- Life -------------------------------------------------------------------------

VKLocalPropertyMonitor::VKLocalPropertyMonitor(const VKFoundationFacilities& facilities)
    : facilities_(facilities),
      sequence_("VKLocalPropertyMonitor", VKQueue::registryDaemonQueue()->queue()) {}

// init() is kept out of the constructor because weak_from_this() yields an empty pointer until a
// shared_ptr owns the object; the management handler would then never find its monitor.
std::shared_ptr<VKLocalPropertyMonitor> VKLocalPropertyMonitor::create(
    const VKFoundationFacilities& facilities) {
  std::shared_ptr<VKLocalPropertyMonitor> monitor(new VKLocalPropertyMonitor(facilities));
  monitor->init();
  return monitor;
}

void VKLocalPropertyMonitor::init() {
  registerArchivedClass();
  getterTable();
  // Done before the first poll so that the disk reads do not fall inside a timed property read.
  // Later monitors find the values loaded and only take the lock.
  _loadHealthProductValues();
  logAllPropertyReads_ = boolPreference(kLogAllPropertyReadsKey);
  // The starting value for the handler below: a settings change that leaves the answer as it was
  // causes no poll.
  probablyHasAlnumPasscode_ = probablyHasAlnumPasscode(*facilities_.deviceManagement);
  // A weak reference, because the notification center holds the handler and a strong one would
  // keep the monitor alive until it was unregistered, which happens only in its destructor.
  std::weak_ptr<VKLocalPropertyMonitor> weakSelf = weak_from_this();
  registerDeviceManagementChanged([weakSelf] {
    auto self = weakSelf.lock();
    if (!self) return;
    const bool now = probablyHasAlnumPasscode(*self->facilities_.deviceManagement);
    if (now == self->probablyHasAlnumPasscode_.load()) return;
    self->probablyHasAlnumPasscode_ = now;
    // This handler runs on the main queue, while pollProperties() insists on the daemon queue. The
    // weak reference is locked again there, since the monitor may have gone in between.
    VKQueue::registryDaemonQueue()->dispatchAsync([weakSelf] {
      if (auto monitor = weakSelf.lock()) monitor->pollProperties();
    });
  });
}

// Calls dropNotificationRegistrations() directly: unregisterFromNotifications() checks the queue,
// and the last holder may let go on another one.
VKLocalPropertyMonitor::~VKLocalPropertyMonitor() {
  unregisterDeviceManagementChanged();
  dropNotificationRegistrations();
}

// --- Observers --------------------------------------------------------------------

void VKLocalPropertyMonitor::addPropertyObserver(
    const std::shared_ptr<VKLocalPropertyMonitorObserver>& observer) {
  VESK_CHECK_SEQUENCE(sequence_);
  // Held weakly, so observing does not prolong the observer's life. Adding the same observer twice
  // gives it two calls per change.
  observers_.push_back(observer);
}

// Drops every entry for this observer, repeated ones included, and clears out those whose observer
// has died. Calls already queued for it are still delivered.
void VKLocalPropertyMonitor::removePropertyObserver(
    const std::shared_ptr<VKLocalPropertyMonitorObserver>& observer) {
  VESK_CHECK_SEQUENCE(sequence_);
  std::vector<std::weak_ptr<VKLocalPropertyMonitorObserver>> kept;
  for (const auto& entry : observers_) {
    auto o = entry.lock();
    if (o && o != observer) kept.push_back(entry);
  }
  observers_ = std::move(kept);
}

void VKLocalPropertyMonitor::_notifyObserversPropertiesDidChange_thisIsAllOfThem(
    const Value::Dictionary& properties, bool thisIsAllOfThem) {
  // Each queued block holds the monitor and the observer strongly and has its own copy of the
  // dictionary, so later polls or releases cannot disturb a pending call.
  auto self = shared_from_this();
  for (const auto& entry : observers_) {
    auto observer = entry.lock();
    if (!observer) continue;
    // Never inline, even on the daemon queue: an observer may call back into a poll.
    VKQueue::registryDaemonQueue()->dispatchAsync([self, observer, properties, thisIsAllOfThem] {
      observer->localMonitor_propertiesDidChange_thisIsAllOfThem(self, properties, thisIsAllOfThem);
    });
  }
}

// --- Reading ----------------------------------------------------------------------

double VKLocalPropertyMonitor::blockTimer(const std::function<void()>& block) {
  const int64_t start = platform::Clock::monotonicNanos();
  block();
  const int64_t end = platform::Clock::monotonicNanos();
  const uint64_t nanos = end > start ? static_cast<uint64_t>(end - start) : 0;
  return static_cast<double>(nanos) / 1e9;
}

// Folds three outcomes, an empty result, a null value and an exception, into "nothing", so that
// one failing getter does not stop a poll of the others.
std::optional<Value> VKLocalPropertyMonitor::runGetter(const std::string& key,
                                                       const Getter& getter) const {
  try {
    auto v = getter(facilities_);
    if (v && v->isNull()) return std::nullopt;
    return v;
  } catch (const std::exception& e) {
    vk_daemon_log()->logError("Getter %@ threw %@. This is *SUPER-BAD*", key, std::string(e.what()));
  } catch (...) {
    vk_daemon_log()->logError("Getter %@ threw %@. This is *SUPER-BAD*", key,
                              std::string("an unknown exception"));
  }
  return std::nullopt;
}

std::optional<Value> VKLocalPropertyMonitor::objectForKeyedSubscript(const std::string& key) {
  VESK_CHECK_SEQUENCE(sequence_);
  const auto& table = getterTable();
  auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  return runGetter(key, it->second);
}

// Runs one getter and decides whether its result is news. The cached value is copied out first
// because the cache write further down overwrites it before the comparison is made.
std::optional<Value> VKLocalPropertyMonitor::_readProperty_shouldUpdateCache_isUpdated(
    const std::string& key, bool shouldUpdateCache, bool* isUpdated) {
  const auto& table = getterTable();
  auto getterIt = table.find(key);
  if (getterIt == table.end()) return std::nullopt;

  std::optional<Value> cached;
  // A null in the cache marks a property that was missing at its last read, so it is treated like
  // no cached value at all.
  if (auto it = propertyCache_.find(Value(key)); it != propertyCache_.end() && !it->second.isNull()) {
    cached = it->second;
  }

  std::optional<Value> value;
  const double t = blockTimer([&] { value = runGetter(key, getterIt->second); });

  if (logAllPropertyReads_ || isCellularIdentity(key)) {
    vk_daemon_log()->logDefault("Property %@ reads as %@ and took %1.2f seconds to query", key,
                                value ? *value : Value(), t);
  }
  // The limit itself is not slow: a read of exactly kSlowReadSeconds passes quietly, one of 0.25
  // seconds is reported.
  if (t > kSlowReadSeconds) {
    vk_daemon_log()->logDefault(
        "Property %{public}@ took %1.2f seconds to query! That seems like a long time.", key, t);
  }

  // A missing value is stored as null rather than left out, so the cache gets an entry for each
  // key read.
  if (shouldUpdateCache) propertyCache_[Value(key)] = value ? *value : Value();
  // With "A" cached, reading "A" is no update, reading "B" is one, and reading nothing is one too.
  // After that last case the cache holds null, so reading nothing again is no update, while "A"
  // coming back is.
  if (isUpdated) *isUpdated = value ? (!cached || *value != *cached) : cached.has_value();
  return value;
}

// Reads the whole table once. With allOfThem, unchanged and missing keys are reported as well.
// With dontSendChanges the cache is left alone too, so the differences are not lost: the next
// ordinary poll still finds and announces them.
void VKLocalPropertyMonitor::_pollPropertiesAllOfThem_dontSendChanges(bool allOfThem,
                                                                      bool dontSendChanges) {
  vk_daemon_log()->logDefault("_pollPropertiesAllOfThem: thisIsAllOfThem=%@ dontSendChanges=%@",
                              yesNo(allOfThem), yesNo(dontSendChanges));
  Value::Dictionary changes;
  for (const auto& [key, getter] : getterTable()) {
    bool updated = false;
    auto value = _readProperty_shouldUpdateCache_isUpdated(key, !dontSendChanges, &updated);
    if (updated || allOfThem) changes[Value(key)] = value ? *value : Value();
  }
  if (!changes.empty() && !dontSendChanges) {
    _notifyObserversPropertiesDidChange_thisIsAllOfThem(changes, allOfThem);
  }
}

void VKLocalPropertyMonitor::pollProperties() {
  VESK_CHECK_SEQUENCE(sequence_);
  vk_daemon_log()->logDefault("%s: trace", "pollProperties");
  _pollPropertiesAllOfThem_dontSendChanges(false, false);
}

// Clearing the cache first forgets the old values, including entries whose key has no getter.
// Observers are then sent the full set, whether or not anything changed.
void VKLocalPropertyMonitor::refreshPropertyCache() {
  VESK_CHECK_SEQUENCE(sequence_);
  vk_daemon_log()->logDefault("%s: trace", "refreshPropertyCache");
  propertyCache_.clear();
  _pollPropertiesAllOfThem_dontSendChanges(true, false);
}

// The poll has to come first: it leaves an entry in the cache for every key of the table, which
// makes the returned copy complete.
Value::Dictionary VKLocalPropertyMonitor::properties() {
  VESK_CHECK_SEQUENCE(sequence_);
  _pollPropertiesAllOfThem_dontSendChanges(true, false);
  return propertyCache_;
}

// --- Change triggers --------------------------------------------------------------

void VKLocalPropertyMonitor::attributesDidChange(const std::vector<std::string>& attributes) {
  // Works on a copy of the map. Reading a watched property locks the map's mutex and writes to it,
  // so holding that lock across this loop would deadlock.
  const auto names = attributeNameMap();
  for (const auto& attribute : attributes) {
    auto it = names.find(attribute);
    // Attributes with no recorded property key are skipped.
    if (it == names.end()) continue;
    const std::string& key = it->second;
    vk_daemon_log()->logDefault("Quorvel says property %@ has changed", key);
    bool updated = false;
    auto value = _readProperty_shouldUpdateCache_isUpdated(key, true, &updated);
    // The platform's report alone is not enough: observers hear of it only if the value read
    // differs from the cached one. Each changed attribute goes out as its own notification.
    if (updated) {
      _notifyObserversPropertiesDidChange_thisIsAllOfThem(
          Value::Dictionary{{Value(key), value ? *value : Value()}}, false);
    }
  }
}

// Both locale keys are read before anything is sent, so a change to both reaches observers as one
// dictionary.
void VKLocalPropertyMonitor::localeDidChange() {
  Value::Dictionary changes;
  for (const char* key : {VKDevicePropertyCurrentUserLocale, VKDevicePropertyPreferredLanguages}) {
    bool updated = false;
    auto value = _readProperty_shouldUpdateCache_isUpdated(key, true, &updated);
    if (updated) changes[Value(key)] = value ? *value : Value();
  }
  if (!changes.empty()) _notifyObserversPropertiesDidChange_thisIsAllOfThem(changes, false);
}

void VKLocalPropertyMonitor::registerForNotifications() {
  VESK_CHECK_SEQUENCE(sequence_);
  // A second call does nothing, which keeps one set of observers per monitor until
  // unregisterFromNotifications() clears the flag.
  if (hasRegisteredForNotifications_) return;
  hasRegisteredForNotifications_ = true;
  vk_daemon_log()->logDefault("%s: trace", "registerForNotifications");

  // A silent full read: it fills the attribute-name map with the watched attributes.
  _pollPropertiesAllOfThem_dontSendChanges(true, true);

  std::weak_ptr<VKLocalPropertyMonitor> weakSelf = weak_from_this();
  const auto names = attributeNameMap();
  if (!names.empty()) {
    std::vector<std::string> attributes;
    Value::Array listed;
    for (const auto& [attribute, key] : names) {
      attributes.push_back(attribute);
      listed.push_back(Value(attribute));
    }
    vk_daemon_log()->logDefault("Registering for Quorvel updates %{public}@", Value(listed));
    // The daemon queue is handed over for this handler, so it calls attributesDidChange()
    // directly. The locale and plan handlers below are given the main queue and have to hop.
    attributeUpdatesToken_ =
        facilities_.deviceAttributes->registerForBulkChanges(
            attributes, VKQueue::registryDaemonQueue()->queue(),
            [weakSelf](const std::vector<std::string>& changed) {
              if (auto self = weakSelf.lock()) self->attributesDidChange(changed);
            });
  }

  const auto& center = facilities_.notificationCenter;
  vk_daemon_log()->logDefault("Registering for locale changes");
  localeToken_ = center->addObserverForName_queue_usingBlock(
      platform::locale::kCurrentLocaleDidChangeNotification, platform::DispatchQueue::main(),
      [weakSelf](const platform::Notification&) {
        VKQueue::registryDaemonQueue()->dispatchAsync([weakSelf] {
          if (auto self = weakSelf.lock()) self->localeDidChange();
        });
      });

  // Plan notifications are produced only once the manager exists in this process.
  auto planQueue = platform::DispatchQueue::create(kCellularPlanQueueLabel);
  // The manager is made on a queue of its own, so registration does not wait for it.
  planQueue->async([] { platform::device::CellularPlanManager::shared(); });

  planToken_ = center->addObserverForName_queue_usingBlock(
      platform::device::kCellularPlanInfoDidChangeNotification, platform::DispatchQueue::main(),
      [weakSelf](const platform::Notification&) {
        // The notification is not mapped to particular keys, so everything is polled; observers
        // still get only what changed.
        VKQueue::registryDaemonQueue()->dispatchAsync([weakSelf] {
          if (auto self = weakSelf.lock()) self->pollProperties();
        });
      });
}

void VKLocalPropertyMonitor::unregisterFromNotifications() {
  VESK_CHECK_SEQUENCE(sequence_);
  dropNotificationRegistrations();
}

// The flag makes this harmless to repeat and to run in the destructor of a monitor that never
// registered.
void VKLocalPropertyMonitor::dropNotificationRegistrations() {
  if (!hasRegisteredForNotifications_) return;
  hasRegisteredForNotifications_ = false;
  vk_daemon_log()->logDefault("%s: trace", "unregisterFromNotifications");
  // May still be unset after a registration, since no bulk watch is made when the name map is
  // empty.
  if (attributeUpdatesToken_ != platform::deviceattributes::kNoRegistration) {
    facilities_.deviceAttributes->cancelBulkChanges(attributeUpdatesToken_);
    attributeUpdatesToken_ = platform::deviceattributes::kNoRegistration;
  }
  const auto& center = facilities_.notificationCenter;
  // The monitor keeps only weak references to these two tokens, so a token that is already gone
  // has nothing to remove.
  if (auto token = localeToken_.lock()) center->removeObserver(token);
  if (auto token = planToken_.lock()) center->removeObserver(token);
  localeToken_.reset();
  planToken_.reset();
}

// --- Device management ------------------------------------------------------------

void VKLocalPropertyMonitor::registerDeviceManagementChanged(std::function<void()> handler) {
  vk_daemon_log()->logDefault("VKLocalPropertyMonitor: Registering for managed configuration updates");
  if (!managementConnection_) {
    managementConnection_ = facilities_.deviceManagement;
  }
  const auto& center = facilities_.notificationCenter;
  // Removes any earlier observer first; otherwise its token would be overwritten and its handler
  // could no longer be unregistered from here.
  if (managementSettingsToken_) center->removeObserver(managementSettingsToken_);
  managementSettingsToken_ = center->addObserverForName_queue_usingBlock(
      platform::device::kEffectiveSettingsChangedNotification, platform::DispatchQueue::main(),
      [handler = std::move(handler)](const platform::Notification&) {
        if (handler) handler();
      });
}

void VKLocalPropertyMonitor::unregisterDeviceManagementChanged() {
  if (managementSettingsToken_) {
    facilities_.notificationCenter->removeObserver(managementSettingsToken_);
  }
  managementSettingsToken_.reset();
}

// --- Phone capabilities, migration and passcode policy ------------------------------

void VKLocalPropertyMonitor::setPhoneCapabilities(const Value& capabilities) {
  VESK_CHECK_SEQUENCE(sequence_);
  // Only a set converts; anything else keeps the stored capabilities.
  if (const Value::Set* set = capabilities.asSet()) {
    std::set<platform::UUID> uuids;
    for (const auto& member : *set) {
      if (auto u = member.asUUID()) uuids.insert(*u);
    }
    // An empty set, or one without UUIDs, still replaces the stored capabilities; only a value
    // that is not a set leaves them.
    phoneCapabilities_ = VKMiniUUIDSet::initWithUUIDSet(uuids);
  }
  phoneCapabilitiesDidChange();
}

void VKLocalPropertyMonitor::setPhoneCapabilities(const VKMiniUUIDSet& capabilities) {
  VESK_CHECK_SEQUENCE(sequence_);
  phoneCapabilities_ = capabilities;
  phoneCapabilitiesDidChange();
}

void VKLocalPropertyMonitor::phoneCapabilitiesDidChange() {
  // Set before the poll, so a getter that asks phoneSupportsMigration() during it sees the new
  // answer. Without stored capabilities the answer is false.
  gPhoneSupportsMigration =
      phoneCapabilities_ && phoneCapabilities_->hasUUID(VKMigrationCapability());
  pollProperties();
}

// The revision is itself a published property, so it must be written before the poll. With 3
// cached and 4 written, the poll reads 4 and observers are told.
void VKLocalPropertyMonitor::writeMigrationKeyRevision(int32_t revision) {
  VESK_CHECK_SEQUENCE(sequence_);
  auto prefs = registryPreferences();
  prefs->setObject_forKeyedSubscript(Value(static_cast<int64_t>(revision)), kMigrationKeyRevisionKey);
  prefs->synchronize();
  pollProperties();
}

// A revision that was never written, or is not an integer, reads as 0, so this property always has
// a value.
int64_t VKLocalPropertyMonitor::readMigrationKeyRevision() {
  auto v = registryPreferences()->objectForKeyedSubscript(kMigrationKeyRevisionKey);
  return v ? v->asInt64().value_or(0) : 0;
}

bool VKLocalPropertyMonitor::shouldDisableMigration() { return boolPreference(kDisableMigrationKey); }

bool VKLocalPropertyMonitor::phoneSupportsMigration() { return gPhoneSupportsMigration; }

// Any answer other than an explicit Yes counts as no.
bool VKLocalPropertyMonitor::probablyHasAlnumPasscode(
    platform::device::DeviceManagementConnection& management) {
  return management.effectiveBoolValueForSetting(
             platform::device::kSettingRequiresAlphanumericPasscode) ==
         platform::device::EffectiveBool::Yes;
}

// --- Archive and description ------------------------------------------------------

void VKLocalPropertyMonitor::encodeWithCoder(platform::KeyedArchiver& coder) const {
  // Null markers are archived along with the values, so a restored cache still knows which
  // properties were missing.
  coder.encodeValue_forKey(Value(propertyCache_), "propertyCache");
}

std::shared_ptr<platform::SecureCoding> VKLocalPropertyMonitor::decode(
    platform::KeyedUnarchiver& coder) {
  // A monitor is made with facilities the archive does not hold: the file's reader hands them.
  const auto* facilities = coder.context<VKFoundationFacilities>();
  if (!facilities) {
    coder.failWithError(platform::Error::withDescription(platform::ArchiveError::kDomain,
                                                         platform::ArchiveError::kClassFailed,
                                                         "VKLocalPropertyMonitor decoded without facilities"));
    return nullptr;
  }
  // Built through create(), so the result is fully initialised and already watches management
  // settings.
  auto monitor = create(*facilities);
  // The archived values become the baseline: the first poll after decoding announces what has
  // changed since they were saved. If the entry is absent or no dictionary, the cache stays empty.
  if (auto cache = coder.decodeValueForKey("propertyCache")) {
    if (const auto* dict = cache->asDictionary()) monitor->propertyCache_ = *dict;
  }
  return monitor;
}

void VKLocalPropertyMonitor::registerArchivedClass() {
  // The static local limits registration to once per process, however many monitors or decoders
  // call this.
  static const bool registered = platform::ClassTable::shared().registerClass(kDescriptor);
  (void)registered;
}

platform::ClassNames VKLocalPropertyMonitor::allowedClassesForDecoding() {
  platform::ClassNames names = *VKClassesForPropertiesWithArray(
      std::vector<std::string>{VKPropertyClassDictionary, VKPropertyClassString});
  // The monitor's own name is added here because the helper above is asked only for the dictionary
  // and string property classes.
  names.insert(std::string(kDescriptor.name));
  return names;
}

std::string VKLocalPropertyMonitor::description() const {
  std::string out = "VKLocalPropertyMonitor cache: ";
  // Keys that are not strings are shown by their description, so an unusual restored cache can
  // still be printed.
  for (const auto& [key, value] : propertyCache_) {
    const std::string* k = key.asString();
    out += (k ? *k : key.description()) + "=\"" + value.description() + "\" ";
  }
  return out;
}
