/*
 * Shows one named system alert and remembers how often and when the user answered it. An item
 * loads its stored state once on creation; shouldTriggerAlertNow then decides from that state
 * whether the alert is due. Showing and dismissing go through the main queue, while the item's
 * mutex guards its fields and is held just for short reads and writes. An answer comes back on the
 * main queue, finds its item through a process-wide table, dismisses the alert, then counts the
 * acknowledgement and saves it.
 */
#include "daemon/foundation/VKRepeatingAlertEngineItem.h"

#include <climits>
#include <cmath>
#include <map>

#include "framework/veskregistry/VKLogging.h"
#include "platform/dispatch/queue.h"
#include "platform/locale/locale.h"
#include "platform/prefs/preferences.h"

namespace un = platform::usernotification;

// The first matched localization is tried by reading its table directly. An empty key, table name
// or language list, a missing table or a missing key all fall through to the bundle's ordinary
// lookup.
std::optional<std::string> localizedStringForPreferredLanguages(const std::string& key, const std::string& tableName,
                                                                const platform::BundleRef& bundle,
                                                                const std::vector<std::string>& preferredLanguages) {
  if (!bundle) return std::nullopt;
  if (!key.empty() && !tableName.empty() && !preferredLanguages.empty()) {
    auto matched = platform::Bundle::preferredLocalizationsFromArray_forPreferences(bundle->localizations(),
                                                                                     preferredLanguages);
    if (!matched.empty()) {
      if (auto table = bundle->stringsTable(tableName, matched.front())) {
        auto it = table->find(platform::Value(key));
        if (it != table->end()) return *it->second.asString();
      }
    }
  }
  return bundle->localizedStringForKey_value_table(key, "", tableName);
}

namespace {

// Showing alert -> its item, so that an answer finds the item it belongs to.
struct AlertTable {
  std::mutex mutex;
  // Weak references, so an alert that is still up does not keep its item alive. Entries are added
  // when an alert is shown and erased on dismissal or in the item's destructor.
  std::map<const un::UserNotification*, std::weak_ptr<VKRepeatingAlertEngineItem>> items;
};

AlertTable& alertTable() {
  // Allocated once and never freed, so an item destroyed during process exit can still lock the
  // table and erase its entry.
  static auto* table = new AlertTable;
  return *table;
}

// Runs on the main queue and waits; inline when already there (the user's answer arrives
// on the main queue and dismisses its own alert).
void onMainQueue(const std::function<void()>& block) {
  auto main = platform::DispatchQueue::main();
  // A sync onto the main queue from the main queue would wait for itself forever, hence the inline
  // call.
  if (main->isCurrent()) {
    block();
  } else {
    main->sync(block);
  }
}

// Limits a stored count instead of cutting off its upper bits: 3000000000 becomes 2147483647,
// where plain narrowing would give -1294967296 and make a used-up alert look fresh.
int32_t clampToInt32(int64_t n) {
  if (n > INT32_MAX) return INT32_MAX;
  if (n < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(n);
}

}  // namespace

VKRepeatingAlertEngineItem::VKRepeatingAlertEngineItem(std::string name, std::vector<std::string> strings,
                                                       int32_t maxAcknowledgementCount, double reoccuranceInterval,
                                                       Services services)
    : name_(std::move(name)),
      strings_(std::move(strings)),
      maxAcknowledgementCount_(maxAcknowledgementCount),
      reoccuranceInterval_(reoccuranceInterval),
      services_(std::move(services)) {
  alertTable();
}

// Works on the fields without the mutex, since no shared owner is left by now. It does not use
// dismissAlert, so destruction never waits for the main queue.
VKRepeatingAlertEngineItem::~VKRepeatingAlertEngineItem() {
  // An alert still up has nobody left to answer to.
  if (alertRunLoopSource_) alertRunLoopSource_->invalidate();
  if (alert_) {
    {
      auto& table = alertTable();
      std::lock_guard lock(table.mutex);
      table.items.erase(alert_.get());
    }
    services_.userNotifications->cancel(alert_);
  }
}

std::shared_ptr<VKRepeatingAlertEngineItem>
VKRepeatingAlertEngineItem::initWithName_strings_maxAcknowledgementCount_reoccuranceInterval(
    const std::string& name, const std::vector<std::string>& strings, int32_t maxAcknowledgementCount,
    double reoccuranceInterval, const Services& services) {
  return make<VKRepeatingAlertEngineItem>(name, strings, maxAcknowledgementCount, reoccuranceInterval, services);
}

std::shared_ptr<VKRepeatingAlertEngineItemLaunchVarlo>
VKRepeatingAlertEngineItemLaunchVarlo::initWithName_strings_maxAcknowledgementCount_reoccuranceInterval(
    const std::string& name, const std::vector<std::string>& strings, int32_t maxAcknowledgementCount,
    double reoccuranceInterval, const Services& services) {
  return make<VKRepeatingAlertEngineItemLaunchVarlo>(name, strings, maxAcknowledgementCount, reoccuranceInterval,
                                                     services);
}

bool VKRepeatingAlertEngineItem::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}
int32_t VKRepeatingAlertEngineItem::acknowledgementCount() const {
  std::lock_guard lock(mutex_);
  return acknowledgementCount_;
}
std::optional<platform::Date> VKRepeatingAlertEngineItem::lastAcknowledgedDate() const {
  std::lock_guard lock(mutex_);
  return lastAcknowledgedDate_;
}
un::UserNotificationRef VKRepeatingAlertEngineItem::alert() const {
  std::lock_guard lock(mutex_);
  return alert_;
}

std::string VKRepeatingAlertEngineItem::description() const {
  std::lock_guard lock(mutex_);
  return "<" + className() + " " + name_ + " enabled=" + (enabled_ ? "YES" : "NO") +
         " acknowledgements=" + std::to_string(acknowledgementCount_) + ">";
}

void VKRepeatingAlertEngineItem::loadFromDefaults() {
  auto status = services_.preferences->copyValue(kPreferencesDomain, kAlertStatusKey);
  const platform::Value* entry = status ? status->get(name_) : nullptr;
  std::lock_guard lock(mutex_);
  // The presence of an entry is what marks the alert as enabled; there is no stored flag. Without
  // an entry the item ends up disabled, with a zero count and no date.
  enabled_ = entry != nullptr;
  acknowledgementCount_ = 0;
  lastAcknowledgedDate_.reset();
  if (!entry) return;
  if (const auto* count = entry->get(kAcknowledgementCountKey); count && count->isNumber()) {
    acknowledgementCount_ = clampToInt32(count->asInt64().value_or(0));
  }
  if (const auto* date = entry->get(kLastAcknowledgedDateKey); date && date->isNumber()) {
    double seconds = date->asDouble().value_or(0);
    // A NaN date would make every later comparison in shouldTriggerAlertNow false and silence the
    // alert for good. Dropping a non-finite date leaves the alert due at once instead.
    if (std::isfinite(seconds)) lastAcknowledgedDate_ = platform::Date(seconds);
  }
}

void VKRepeatingAlertEngineItem::saveToDefaults() {
  // Items save from the engine's queue and from the main thread; the whole read, change and
  // write of "alertStatus" is one step, so one item's save never drops another's entry.
  static auto* saveMutex = new std::mutex;
  std::lock_guard saveLock(*saveMutex);
  const auto& store = services_.preferences;
  auto current = store->copyValue(kPreferencesDomain, kAlertStatusKey);
  platform::Value::Dictionary status;
  // Starts from the whole stored dictionary so that the entries of other items are written back
  // unchanged. A missing or wrongly typed value counts as empty.
  if (current && current->asDictionary()) status = *current->asDictionary();

  bool enabled;
  int32_t count;
  std::optional<platform::Date> date;
  {
    // Takes a consistent snapshot and lets go of the item's mutex before the store is written, so
    // readers of the state do not wait for preferences. Callers must not hold this mutex, as it is
    // not recursive.
    std::lock_guard lock(mutex_);
    enabled = enabled_;
    count = acknowledgementCount_;
    date = lastAcknowledgedDate_;
  }
  // An item without a date is stored with 0.0, which loads back as the reference date rather than
  // as no date.
  if (enabled) {
    status[platform::Value(name_)] = platform::Value(platform::Value::Dictionary{
        {platform::Value(kAcknowledgementCountKey), platform::Value(count)},
        {platform::Value(kLastAcknowledgedDateKey),
         platform::Value(date ? date->timeIntervalSinceReferenceDate() : 0.0)},
    });
  } else if (status.erase(platform::Value(name_)) == 0) {
    // A disabled item with no entry has nothing to remove, so the store is not rewritten.
    return;
  }
  store->setValue(kPreferencesDomain, kAlertStatusKey, platform::Value(std::move(status)));
  if (auto error = store->synchronize(kPreferencesDomain)) {
    vk_daemon_log()->logError("Failed to save alert state: %{public}@", vk_safeDescription(error));
  }
}

// With a maximum of 3, a count of 2 may still trigger and a count of 3 may not. With an interval
// of 86400 and a last answer at second 1000, the alert is due from second 87400 on. An alert that
// is already up is not triggered again.
bool VKRepeatingAlertEngineItem::shouldTriggerAlertNow() {
  std::lock_guard lock(mutex_);
  if (!enabled_ || acknowledgementCount_ >= maxAcknowledgementCount_ || alert_) return false;
  return !lastAcknowledgedDate_ ||
         platform::Date::now() >= lastAcknowledgedDate_->dateByAddingTimeInterval(reoccuranceInterval_);
}

// Looks at the enabled flag alone; unlike shouldTriggerAlertNow it ignores the acknowledgement
// limit and the interval.
void VKRepeatingAlertEngineItem::presentAlertIfEnabled() {
  if (enabled()) presentAlert();
}

bool VKRepeatingAlertEngineItem::presentAlert() {
  bool showing = false;
  onMainQueue([&] { showing = _presentAlert(); });
  return showing;
}

bool VKRepeatingAlertEngineItem::_presentAlert() {
  {
    std::lock_guard lock(mutex_);
    // An alert already up counts as success, so repeated calls do not stack alerts. Creation runs
    // on the main queue, so two callers cannot both pass this check before one has stored its
    // source.
    if (alertRunLoopSource_) return true;
  }
  vk_daemon_log()->logDefault("Displaying alert %@", name_);
  un::AlertContents contents;
  // The strings are positional: header, message, default button, then an optional alternate
  // button. A missing one of the first three gives empty text; without a fourth there is no
  // alternate button.
  contents.header = localizedString(0);
  contents.message = localizedString(1);
  contents.defaultButtonTitle = localizedString(2);
  if (strings_.size() > 3) contents.alternateButtonTitle = localizedString(3);

  const auto& center = services_.userNotifications;
  int32_t errorCode = 0;
  auto alert = center->createAlert(0, un::AlertLevel::Caution, contents, &errorCode);
  if (!alert) {
    _dismissAlert();
    vk_daemon_log()->logError("Failed to create alert %@ error #%d", name_, errorCode);
    return false;
  }
  auto source = center->createResponseSource(
      alert, platform::DispatchQueue::main(), [](const un::UserNotificationRef& answered, uint64_t flags) {
        // The item is locked into a shared pointer under the table's mutex but called after its
        // release, because dismissing the alert takes that same mutex. An answer whose item is
        // gone or already dismissed is ignored.
        std::shared_ptr<VKRepeatingAlertEngineItem> item;
        {
          auto& table = alertTable();
          std::lock_guard lock(table.mutex);
          auto it = table.items.find(answered.get());
          if (it != table.items.end()) item = it->second.lock();
        }
        if (item) item->alertResponseWithResponseFlags(flags);
      });
  {
    auto& table = alertTable();
    std::lock_guard lock(table.mutex);
    // The answer is delivered on the main queue, which this method occupies, so the entry is in
    // place before the handler can look for it.
    table.items[alert.get()] = weak_from_this();
  }
  std::lock_guard lock(mutex_);
  alert_ = std::move(alert);
  alertRunLoopSource_ = std::move(source);
  return true;
}

void VKRepeatingAlertEngineItem::dismissAlert() {
  onMainQueue([this] { _dismissAlert(); });
}

void VKRepeatingAlertEngineItem::_dismissAlert() {
  un::UserNotificationRef alert;
  un::ResponseSourceRef source;
  {
    std::lock_guard lock(mutex_);
    // Both references are moved out under the lock and used after it, so a second dismissal finds
    // them empty and does nothing.
    alert = std::move(alert_);
    source = std::move(alertRunLoopSource_);
    alert_.reset();
    alertRunLoopSource_.reset();
  }
  // Listening stops before the alert is cancelled, so the item no longer waits for an answer to an
  // alert it takes down itself.
  if (source) source->invalidate();
  if (alert) {
    {
      auto& table = alertTable();
      std::lock_guard lock(table.mutex);
      table.items.erase(alert.get());
    }
    services_.userNotifications->cancel(alert);
  }
}

void VKRepeatingAlertEngineItem::alertResponseWithResponseFlags(uint64_t flags) {
  // The alert is taken down first, so the item no longer counts as showing when the button hooks
  // run and a hook may present it again.
  dismissAlert();
  recordButtonPress(flags & un::kResponseMask);
}

void VKRepeatingAlertEngineItem::recordButtonPress(uint64_t button) {
  // Only buttons 0 and 1 count as acknowledgements. Any other response, such as 3, is logged and
  // leaves count and date alone, so the alert stays due.
  if (button == 0) {
    vk_daemon_log()->logDefault("Alert %@ response- Default button", name_);
    logAcknowledgement();
    defaultButtonWasPressed();
  } else if (button == 1) {
    vk_daemon_log()->logDefault("Alert %@ response- Alternate button", name_);
    logAcknowledgement();
    alternateButtonWasPressed();
  } else {
    vk_daemon_log()->logDefault("Alert %@ response- unknown response type", name_);
  }
}

void VKRepeatingAlertEngineItem::logAcknowledgement() {
  {
    std::lock_guard lock(mutex_);
    // Stops at the largest value, since overflowing a signed integer is undefined. The lock ends
    // before saveToDefaults, which takes the same mutex.
    if (acknowledgementCount_ < INT32_MAX) ++acknowledgementCount_;
    lastAcknowledgedDate_ = platform::Date::now();
  }
  saveToDefaults();
}

// Disabling removes the stored entry but keeps the count and date in memory, so enabling again in
// the same process carries on from the old count. Use resetState to start from zero.
void VKRepeatingAlertEngineItem::setEnabled(bool enabled) {
  {
    std::lock_guard lock(mutex_);
    enabled_ = enabled;
  }
  saveToDefaults();
  if (!enabled) dismissAlert();
}

void VKRepeatingAlertEngineItem::resetState() {
  // Dismissed before the state is cleared; saving with the flag off then erases the stored entry.
  dismissAlert();
  {
    std::lock_guard lock(mutex_);
    enabled_ = false;
    acknowledgementCount_ = 0;
    lastAcknowledgedDate_.reset();
  }
  saveToDefaults();
}

std::string VKRepeatingAlertEngineItem::localizedString(size_t index) const {
  if (index >= strings_.size()) return "";
  const auto& key = strings_[index];
  auto bundle = platform::Bundle::bundleWithIdentifier(kStringsBundleIdentifier);
  return localizedStringForPreferredLanguages(key, kStringsTable, bundle, platform::locale::preferredLanguages())
      .value_or(key);
}
