#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/bundle/bundle.h"
#include "platform/prefs/preferences.h"
#include "platform/runtime/date.h"
#include "platform/usernotification/usernotification.h"

// The key's text for an explicit list of preferred languages: from the table of the bundle's
// localization that best matches them, else the bundle's own lookup (the empty text for a
// missing key). nullopt only without a bundle.
std::optional<std::string> localizedStringForPreferredLanguages(const std::string& key, const std::string& tableName,
                                                                const platform::BundleRef& bundle,
                                                                const std::vector<std::string>& preferredLanguages);

// One named system alert that is shown again only after its re-occurrence interval and at
// most a fixed number of acknowledgements, counted across restarts in the preference
// "alertStatus" of "com.orvix.VeskRegistry". Only enabled alerts are shown, and only they
// have a stored entry.
//
// Showing and dismissing run synchronously on the main queue, so they must not be called
// from it; the user's answer arrives there.
class VKRepeatingAlertEngineItem : public std::enable_shared_from_this<VKRepeatingAlertEngineItem> {
 public:
  static constexpr const char* kPreferencesDomain = "com.orvix.VeskRegistry";
  static constexpr const char* kAlertStatusKey = "alertStatus";
  static constexpr const char* kAcknowledgementCountKey = "acknowledgementCount";
  static constexpr const char* kLastAcknowledgedDateKey = "lastAcknowledgedDate";
  static constexpr const char* kStringsTable = "Localizable";
  static constexpr const char* kStringsBundleIdentifier = "com.orvix.private.VeskRegistry";

  // The store keeps the acknowledgements; the center shows the alert.
  struct Services {
    std::shared_ptr<platform::PreferencesStore> preferences;
    std::shared_ptr<platform::usernotification::UserNotificationCenter> userNotifications;
  };

  // Stores the arguments and loads the stored state.
  static std::shared_ptr<VKRepeatingAlertEngineItem> initWithName_strings_maxAcknowledgementCount_reoccuranceInterval(
      const std::string& name, const std::vector<std::string>& strings, int32_t maxAcknowledgementCount,
      double reoccuranceInterval, const Services& services);
  virtual ~VKRepeatingAlertEngineItem();
  VKRepeatingAlertEngineItem(const VKRepeatingAlertEngineItem&) = delete;
  VKRepeatingAlertEngineItem& operator=(const VKRepeatingAlertEngineItem&) = delete;

  void loadFromDefaults();
  void saveToDefaults();
  bool shouldTriggerAlertNow();
  void presentAlertIfEnabled();
  bool presentAlert();
  void dismissAlert();
  void alertResponseWithResponseFlags(uint64_t flags);
  void recordButtonPress(uint64_t button);
  void logAcknowledgement();
  virtual void defaultButtonWasPressed() {}
  virtual void alternateButtonWasPressed() {}
  void setEnabled(bool enabled);
  void resetState();
  // The text of strings[index]; the key itself when the lookup gives nothing.
  std::string localizedString(size_t index) const;

  const std::string& name() const { return name_; }
  const std::vector<std::string>& strings() const { return strings_; }
  int32_t maxAcknowledgementCount() const { return maxAcknowledgementCount_; }
  double reoccuranceInterval() const { return reoccuranceInterval_; }
  bool enabled() const;
  int32_t acknowledgementCount() const;
  std::optional<platform::Date> lastAcknowledgedDate() const;
  platform::usernotification::UserNotificationRef alert() const;
  bool isShowing() const { return alert() != nullptr; }

  virtual std::string className() const { return "VKRepeatingAlertEngineItem"; }
  std::string description() const;

 protected:
  VKRepeatingAlertEngineItem(std::string name, std::vector<std::string> strings, int32_t maxAcknowledgementCount,
                             double reoccuranceInterval, Services services);
  template <typename T>
  static std::shared_ptr<T> make(const std::string& name, const std::vector<std::string>& strings, int32_t max,
                                 double interval, const Services& services) {
    std::shared_ptr<T> item(new T(name, strings, max, interval, services));
    item->loadFromDefaults();
    return item;
  }

 private:
  bool _presentAlert();
  void _dismissAlert();

  const std::string name_;
  const std::vector<std::string> strings_;
  const int32_t maxAcknowledgementCount_;
  const double reoccuranceInterval_;
  const Services services_;

  // Touched from the engine's queues and from the main thread.
  mutable std::mutex mutex_;
  bool enabled_ = false;
  int32_t acknowledgementCount_ = 0;
  std::optional<platform::Date> lastAcknowledgedDate_;
  platform::usernotification::UserNotificationRef alert_;
  platform::usernotification::ResponseSourceRef alertRunLoopSource_;
};

// The alert whose default button offers the companion setup app; on the watch that button
// does nothing more than the base item's.
class VKRepeatingAlertEngineItemLaunchVarlo : public VKRepeatingAlertEngineItem {
 public:
  static std::shared_ptr<VKRepeatingAlertEngineItemLaunchVarlo>
  initWithName_strings_maxAcknowledgementCount_reoccuranceInterval(const std::string& name,
                                                                    const std::vector<std::string>& strings,
                                                                    int32_t maxAcknowledgementCount,
                                                                    double reoccuranceInterval,
                                                                    const Services& services);
  std::string className() const override { return "VKRepeatingAlertEngineItemLaunchVarlo"; }

 protected:
  using VKRepeatingAlertEngineItem::VKRepeatingAlertEngineItem;
  friend class VKRepeatingAlertEngineItem;
};
