/*
 * Registers or unregisters a fixed list of launch events and records the result in volatile
 * preferences. The stored number is 0 for unknown or in progress, 1 for disabled and 2 for
 * enabled. A change writes 0, updates the events in list order, then writes the final number. The
 * list and the preferences are shared by all controller instances.
 */
#include "daemon/foundation/VKLaunchNotificationController.h"

#include "daemon/foundation/VKPreferences.h"
#include "framework/veskregistry/VKLogging.h"
#include "platform/launch/launch.h"

namespace {

struct SharedState {
  std::vector<std::string> launchNotifications;
  std::shared_ptr<VKVolatilePreferences> prefs;
};

// Built on first use and deliberately not deleted, so references handed out stay valid until the
// process ends.
const SharedState& shared() {
  static const SharedState* state = [] {
    auto* s = new SharedState;
    s->launchNotifications = {
        VKLaunchNotificationController::kFirstUnlockNotification,
        VKLaunchNotificationController::kSetupDoneNotification,
        VKLaunchNotificationController::kLanguageChangedNotification,
        VKLaunchNotificationController::kKeychainViewsChangedNotification,
    };
    s->prefs = VKVolatilePreferences::initWithDomain(VKLaunchNotificationController::kPreferencesDomain);
    return s;
  }();
  return *state;
}

// Synchronizes after each write, so the 0 is pushed out before the events are touched.
void storeState(int64_t value) {
  const auto& prefs = shared().prefs;
  prefs->setObject_forKeyedSubscript(platform::Value(value),
                                     VKLaunchNotificationController::kNotificationsEnabledKey);
  prefs->synchronize();
}

}  // namespace

VKLaunchNotificationController::VKLaunchNotificationController() { shared(); }

const std::vector<std::string>& VKLaunchNotificationController::launchNotifications() {
  return shared().launchNotifications;
}

std::shared_ptr<VKVolatilePreferences> VKLaunchNotificationController::prefs() {
  return shared().prefs;
}

void VKLaunchNotificationController::setNotificationsEnabled(bool enabled) {
  auto value = shared().prefs->objectForKeyedSubscript(kNotificationsEnabledKey);
  // A missing value, or one that is not an integer, counts as 0 and so matches neither wish.
  const int64_t stored = value ? value->asInt64().value_or(0) : 0;
  vk_daemon_log()->logDefault("VKLaunchNotificationController: prefs value: %d",
                              static_cast<int>(stored));
  const int64_t wanted = enabled ? 2 : 1;
  if (stored == wanted) return;
  // A number outside 0 to 2 leaves both the events and the stored value alone.
  if (stored < 0 || stored > 2) return;
  vk_daemon_log()->logDefault("VKLaunchNotificationController: %@ launch notifications",
                              enabled ? "enabling" : "disabling");
  // Cleared first: a process that stops half-way registers everything again next time.
  storeState(0);
  // For example, with 1 stored and `enabled` true, `wanted` is 2: the store goes from 1 to 0, the
  // events are registered, and 2 is written.
  _setNotificationsEnabled(enabled);
  storeState(wanted);
}

// Does the work without reading or writing the stored state, so calling it directly leaves the
// record out of step.
void VKLaunchNotificationController::_setNotificationsEnabled(bool enabled) {
  for (const auto& name : launchNotifications()) {
    vk_daemon_log()->logDefault("VKLaunchNotificationController: %@ launch notification %@",
                                enabled ? "enabling" : "disabling", name);
    platform::launch::setEvent(
        platform::launch::kNotificationMatchingStream, name,
        enabled ? std::optional(platform::launch::notificationDescriptor(name)) : std::nullopt);
  }
}
