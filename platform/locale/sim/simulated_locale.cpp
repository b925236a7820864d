/*
 * Implements the scripted locale service: a mutex-guarded backend holds the two values, and the
 * setters change it and then notify. Every setter call posts, even when the new value equals the
 * old one.
 */
#include <mutex>

#include "platform/locale/locale.h"
#include "platform/notificationcenter/notification_center.h"

namespace platform::locale::sim {

class SimulatedLocale::Backend final : public LocaleService {
 public:
  std::string currentLocaleIdentifier() override {
    std::lock_guard lock(mutex);
    return locale;
  }
  std::vector<std::string> preferredLanguages() override {
    std::lock_guard lock(mutex);
    return languages;
  }
  std::mutex mutex;
  std::string locale = "en_US";
  std::vector<std::string> languages{"en-US"};
};

SimulatedLocale::SimulatedLocale() : backend_(std::make_shared<Backend>()) {}

void SimulatedLocale::setCurrentLocale(const std::string& identifier) {
  {
    // The inner scope ends the lock before the post, because an observer that reads the locale
    // again would need the same non-recursive mutex.
    std::lock_guard lock(backend_->mutex);
    backend_->locale = identifier;
  }
  NotificationCenter::shared()->postNotificationName_userInfo(
      kCurrentLocaleDidChangeNotification);
}

void SimulatedLocale::setPreferredLanguages(std::vector<std::string> languages) {
  {
    std::lock_guard lock(backend_->mutex);
    backend_->languages = std::move(languages);
  }
  NotificationCenter::shared()->postNotificationName_userInfo(
      kCurrentLocaleDidChangeNotification);
}

}  // namespace platform::locale::sim
