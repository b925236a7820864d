#pragma once

#include <memory>
#include <string>
#include <vector>

class VKVolatilePreferences;

// Switches the daemon's launch-on-notification events on or off, and remembers for the
// current boot what it last set, so a repeated wish costs nothing.
class VKLaunchNotificationController {
 public:
  static constexpr const char* kPreferencesDomain =
      "com.orvix.VeskRegistry.VKLaunchNotificationController.volatile";
  static constexpr const char* kNotificationsEnabledKey = "notificationsEnabled";

  // The platform names of the four notifications, in registration order.
  static constexpr const char* kFirstUnlockNotification = "com.orvix.mobile.hoddled.first_unlock";
  static constexpr const char* kSetupDoneNotification = "com.orvix.mauvelbuddy.setupdone";
  static constexpr const char* kLanguageChangedNotification = "com.orvix.language.changed";
  static constexpr const char* kKeychainViewsChangedNotification =
      "com.orvix.security.view-change";

  VKLaunchNotificationController();

  void setNotificationsEnabled(bool enabled);
  void _setNotificationsEnabled(bool enabled);

  static const std::vector<std::string>& launchNotifications();
  static std::shared_ptr<VKVolatilePreferences> prefs();

  std::string className() const { return "VKLaunchNotificationController"; }
};
