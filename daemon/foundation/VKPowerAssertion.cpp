/*
 * Holds off idle system sleep while some registered group of named activities is completely live.
 * Adds and removals are posted to one queue, which guards the counts, the assertion, the lockout
 * timer and the transaction. An add that finds a group complete takes the assertion; a removal
 * that leaves none complete tears everything down. If the lockout timer fires first, the assertion
 * is released and not retaken until such a removal. Activity tokens drive this by adding on
 * creation and removing on destruction.
 */
#include "daemon/foundation/VKPowerAssertion.h"

#include <algorithm>

#include "framework/veskregistry/VKLogging.h"
#include "platform/runtime/format.h"
#include "platform/runtime/value.h"

namespace {

constexpr const char* kAssertionBaseName = "com.orvix.veskregistry";
constexpr const char* kLockoutTimerServiceIdentifier =
    "com.orvix.veskregistry.VKPowerAssertion.assertionLockoutTimer";

platform::DispatchQueueRef makeQueue() {
  platform::QueueAttributes attributes;
  attributes.qos = platform::QoS::Default;
  attributes.drainAfterEveryItem = true;
  return platform::DispatchQueue::create("com.orvix.veskregistryd.VKPowerAssertion", attributes);
}

// Goes through a platform set value so that the log line uses that type's own description format.
std::string describeNames(const std::set<std::string>& names) {
  platform::Value::Set set;
  for (const auto& name : names) set.insert(platform::Value(name));
  return platform::Value(set).description();
}

}  // namespace

// --- VKPowerAssertion ---

VKPowerAssertion::VKPowerAssertion(std::shared_ptr<platform::power::PowerAssertionService> powerAssertions)
    : powerAssertions_(std::move(powerAssertions)),
      queue_(makeQueue()),
      sequence_("VKPowerAssertion", queue_) {}

platform::Slot<VKPowerAssertion>& VKPowerAssertion::slot() {
  // Never destroyed: tokens held by other statics may end after main returns.
  static auto* slot = new platform::Slot<VKPowerAssertion>("VKPowerAssertion", nullptr);
  return *slot;
}

std::shared_ptr<VKPowerAssertion> VKPowerAssertion::sharedInstance() { return slot().required(); }

std::string VKPowerAssertion::description() const {
  return platform::format("<VKPowerAssertion: %p>", this);
}

// Only appends the group. Nothing is taken here even if its names are already live; the group
// first counts when the next add, removal or timer firing calls containsProcessGroup().
void VKPowerAssertion::addActivityGroup(const std::set<std::string>& names) {
  auto self = shared_from_this();
  queue_->async([self, names] {
    self->activityGroups_.push_back(names);
    vk_daemon_log()->logDefault("VKPowerAssertion activity group added: %{public}@",
                                describeNames(names));
  });
}

// True when at least one group has all its names live. With groups {A, B} and {C}, two live A
// activities give false, and adding one B gives true. An empty group is complete at once, since
// all_of holds over nothing, whereas having no groups gives false.
bool VKPowerAssertion::containsProcessGroup() const {
  VESK_CHECK_SEQUENCE(sequence_);
  return std::any_of(activityGroups_.begin(), activityGroups_.end(), [&](const auto& group) {
    return std::all_of(group.begin(), group.end(), [&](const std::string& name) {
      auto it = liveActivities_.find(name);
      return it != liveActivities_.end() && it->second >= 1;
    });
  });
}

platform::UUID VKPowerAssertion::addActivityWithName(const std::string& name) {
  // Posted, not waited for: the caller only needs the identifier, made here, and the
  // queue keeps this ahead of its removal and of every read.
  const platform::UUID uuid = platform::UUID::random();
  // The block holds a strong reference, so the object outlives its queued work. This requires the
  // object to be owned by a shared_ptr already.
  auto self = shared_from_this();
  queue_->async([self, name, uuid] {
    self->addActivity(name, uuid);
  });
  return uuid;
}

void VKPowerAssertion::addActivity(const std::string& name, const platform::UUID& uuid) {
  VESK_CHECK_SEQUENCE(sequence_);
  // Counts go by name and infos by identifier, so two activities called A give a count of 2 and
  // two info entries. A new name starts from zero.
  ++liveActivities_[name];
  liveActivityInfos_[uuid] = VKPowerAssertionActivityInfo{uuid, name};

  if (containsProcessGroup()) {
    // Taken even when the lockout has timed out: the process stays alive for a complete group
    // although the device may then sleep.
    if (!transaction_) transaction_ = VKOSTransaction::transactionWithName("powerAssertion");
    if (assertion_ == platform::power::kNullAssertionID) {
      if (assertionLockoutTimerDidTimeOut_) {
        vk_daemon_log()->logDefault(
            "Not creating VKPowerAssertion power assertion because the lockout timer has "
            "timed out!");
      } else {
        takeAssertion();
        // An attempt that failed leaves assertion_ null, so a later add tries again. The timer
        // from the first attempt is kept, so such retries do not extend the lockout interval.
        if (!assertionLockoutTimer_) {
          vk_daemon_log()->logDefault("VKPowerAssertion creating lockout timer");
          createLockoutTimer();
        }
      }
    }
  }
  dumpProcesses_isAdded(uuid, true);
}

void VKPowerAssertion::createLockoutTimer() {
  VESK_CHECK_SEQUENCE(sequence_);
  // The object owns the timer and the timer owns this handler, so a strong capture would form a
  // cycle and neither would be freed.
  std::weak_ptr<VKPowerAssertion> weak = weak_from_this();
  assertionLockoutTimer_ = platform::PersistentTimer::create(
      kLockoutIntervalSeconds, kLockoutTimerServiceIdentifier, queue_,
      [weak](platform::PersistentTimer& timer) {
        if (auto self = weak.lock()) self->_powerAssertionLockoutTimeout(timer);
      });
  assertionLockoutTimer_->setMinimumEarlyFireProportion(1.0);
  assertionLockoutTimer_->schedule();
}

void VKPowerAssertion::removeActivityWithUUID(const platform::UUID& uuid) {
  if (uuid.isNil()) return;
  auto self = shared_from_this();
  queue_->async([self, uuid] {
    // An identifier that is unknown or already removed stops here, so a repeated removal cannot
    // lower the count twice.
    auto it = self->liveActivityInfos_.find(uuid);
    if (it == self->liveActivityInfos_.end()) return;
    auto count = self->liveActivities_.find(it->second.name);
    // With group {A} and two live A activities, the first removal leaves 1 and the group complete;
    // the second reaches 0, erases the name and ends the stretch.
    if (count != self->liveActivities_.end() && --count->second <= 0) {
      self->liveActivities_.erase(count);
    }
    const bool stillComplete = self->containsProcessGroup();
    // Logged before the erase, so the departing activity is still in the map to be marked with a
    // minus.
    self->dumpProcesses_isAdded(uuid, false);
    self->liveActivityInfos_.erase(it);
    if (stillComplete) return;

    // This overload also forgets the suffix, so a rename does not carry over into the next
    // stretch.
    self->releaseAssertion();
    if (self->assertionLockoutTimer_) {
      vk_daemon_log()->logDefault("VKPowerAssertion stopping/resetting lockout timer");
      self->assertionLockoutTimer_->invalidate();
      self->assertionLockoutTimer_.reset();
    }
    // The only place the flag is cleared. After a lockout, a new assertion therefore has to wait
    // until a removal leaves no group complete.
    if (self->assertionLockoutTimerDidTimeOut_) {
      vk_daemon_log()->logDefault("VKPowerAssertion clearing _assertionLockoutTimerDidTimeOut");
      self->assertionLockoutTimerDidTimeOut_ = false;
    }
    if (self->transaction_) {
      vk_daemon_log()->logDefault(
          "Assertion timer reset! No power assertion called for, VKPowerAssertion releasing "
          "transaction");
      self->transaction_.reset();
    }
  });
}

void VKPowerAssertion::renameAssertionWithSuffix(const std::string& suffix) {
  auto self = shared_from_this();
  queue_->async([self, suffix] {
    // Stored even when no assertion is held, so that the next takeAssertion() uses it.
    self->assertionSuffix_ = suffix;
    if (self->assertion_ == platform::power::kNullAssertionID) return;
    // The new one first, so the device is never without an assertion in between.
    const auto replacement = self->takeAssertionWithSuffix(suffix);
    if (replacement == platform::power::kNullAssertionID) return;
    // The overload taking an identifier leaves assertionSuffix_ alone; the one without arguments
    // would wipe the suffix just stored. If creating the replacement failed, the return above has
    // kept the old assertion in force.
    self->releaseAssertion(self->assertion_);
    self->assertion_ = replacement;
  });
}

void VKPowerAssertion::takeAssertion() {
  VESK_CHECK_SEQUENCE(sequence_);
  if (assertion_ != platform::power::kNullAssertionID) return;
  assertion_ = takeAssertionWithSuffix(assertionSuffix_);
}

void VKPowerAssertion::releaseAssertion() {
  VESK_CHECK_SEQUENCE(sequence_);
  releaseAssertion(assertion_);
  assertion_ = platform::power::kNullAssertionID;
  assertionSuffix_.reset();
}

platform::power::AssertionID VKPowerAssertion::takeAssertionWithSuffix(
    const std::optional<std::string>& suffix) {
  // A suffix "sync" gives "com.orvix.veskregistry.sync"; without one the base name stands alone.
  const std::string name =
      suffix ? std::string(kAssertionBaseName) + "." + *suffix : std::string(kAssertionBaseName);
  platform::power::AssertionID identifier = platform::power::kNullAssertionID;
  const int32_t status = powerAssertions_->createWithName(
      platform::power::AssertionType::PreventUserIdleSystemSleep, name,
      kAssertionTimeoutSeconds, platform::power::TimeoutAction::Release, &identifier);
  // Any failure becomes the null identifier, so callers have a single value to test and never keep
  // an identifier from a failed call.
  if (status != platform::power::kReturnSuccess) identifier = platform::power::kNullAssertionID;
  vk_daemon_log()->logDefault("VKPowerAssertion power assertion %@ %@ created status=%{public}@",
                              identifier, name, std::to_string(status));
  return identifier;
}

void VKPowerAssertion::releaseAssertion(platform::power::AssertionID identifier) {
  if (identifier == platform::power::kNullAssertionID) return;
  powerAssertions_->release(identifier);
  vk_daemon_log()->logDefault("VKPowerAssertion power assertion %@ released", identifier);
}

void VKPowerAssertion::_powerAssertionLockoutTimeout(platform::PersistentTimer& timer) {
  auto self = shared_from_this();
  // Used only as an identity to compare, never dereferenced, because the timer may be gone by the
  // time the block runs.
  const platform::PersistentTimer* fired = &timer;
  queue_->async([self, fired] { self->lockoutTimerFired(fired); });
}

void VKPowerAssertion::lockoutTimerFired(const platform::PersistentTimer* fired) {
  VESK_CHECK_SEQUENCE(sequence_);
  // Work queued before this hop may have ended the stretch and begun a new one; a timer
  // that is no longer ours must not lock out the new stretch.
  if (assertionLockoutTimer_.get() != fired) return;
  const bool complete = containsProcessGroup();
  if (complete && !assertionLockoutTimerDidTimeOut_) {
    assertionLockoutTimerDidTimeOut_ = true;
    if (assertion_ != platform::power::kNullAssertionID) {
      // Released directly and not through releaseAssertion(), which would also clear the suffix
      // while the stretch is still going on. The transaction is kept as well, since the group is
      // still complete.
      powerAssertions_->release(assertion_);
      assertion_ = platform::power::kNullAssertionID;
      vk_daemon_log()->logDefault(
          "Assertion lockout timer: VKPowerAssertion power assertion released, "
          "_assertionLockoutTimerDidTimeOut set");
    }
  }
  if (!complete && transaction_) {
    vk_daemon_log()->logDefault(
        "Assertion lockout timer: No power assertion called for, no reset items, "
        "VKPowerAssertion releasing transaction");
    transaction_.reset();
  }
  if (assertionLockoutTimer_) assertionLockoutTimer_->invalidate();
  assertionLockoutTimer_.reset();
}

// Marks the entry matching uuid, so callers must run this while that entry is in the map: after
// inserting on an add, before erasing on a removal.
void VKPowerAssertion::dumpProcesses_isAdded(const platform::UUID& uuid, bool isAdded) const {
  std::string text = "VKPowerAssertion activities: ";
  bool first = true;
  for (const auto& [entryUUID, info] : liveActivityInfos_) {
    if (!first) text += ", ";
    first = false;
    if (entryUUID == uuid) text += isAdded ? "+" : "-";
    text += info.name;
  }
  vk_daemon_log()->logDefault("%{public}@", text);
}

platform::power::AssertionID VKPowerAssertion::currentAssertion() const {
  platform::power::AssertionID result = platform::power::kNullAssertionID;
  // Reading on the queue puts this behind work already posted, so an add made earlier by the same
  // caller is reflected. The other getters below work the same way.
  queue_->sync([&] { result = assertion_; });
  return result;
}

std::optional<std::string> VKPowerAssertion::currentAssertionSuffix() const {
  std::optional<std::string> result;
  queue_->sync([&] { result = assertionSuffix_; });
  return result;
}

bool VKPowerAssertion::holdsTransaction() const {
  bool result = false;
  queue_->sync([&] { result = transaction_ != nullptr; });
  return result;
}

bool VKPowerAssertion::hasLockoutTimer() const {
  bool result = false;
  queue_->sync([&] { result = assertionLockoutTimer_ != nullptr; });
  return result;
}

bool VKPowerAssertion::lockoutTimerDidTimeOut() const {
  bool result = false;
  queue_->sync([&] { result = assertionLockoutTimerDidTimeOut_; });
  return result;
}

// --- VKPowerAssertionActivity ---

std::shared_ptr<VKPowerAssertionActivity> VKPowerAssertionActivity::activityWithName(
    const std::string& name) {
  return activityWithName(VKPowerAssertion::sharedInstance(), name);
}

std::shared_ptr<VKPowerAssertionActivity> VKPowerAssertionActivity::activityWithName(
    const std::shared_ptr<VKPowerAssertion>& holder, const std::string& name) {
  const platform::UUID uuid = holder->addActivityWithName(name);
  if (uuid.isNil()) return nullptr;
  return std::shared_ptr<VKPowerAssertionActivity>(new VKPowerAssertionActivity(holder, uuid));
}

// Goes to the holder that issued the identifier, not to sharedInstance(), which may have been
// replaced since. The add was posted first, so even a token dropped immediately is balanced.
VKPowerAssertionActivity::~VKPowerAssertionActivity() { holder_->removeActivityWithUUID(uuid_); }

void VKPowerAssertionActivity::addActivityGroup(const std::set<std::string>& names) {
  // Unlike a token's removal, this and the rename below act on whichever instance is installed at
  // the time of the call.
  VKPowerAssertion::sharedInstance()->addActivityGroup(names);
}

void VKPowerAssertionActivity::renameAssertionWithSuffix(const std::string& suffix) {
  VKPowerAssertion::sharedInstance()->renameAssertionWithSuffix(suffix);
}

std::string VKPowerAssertionActivity::description() const {
  return platform::format("<VKPowerAssertionActivity: %p> %@", this, uuid_.string());
}
