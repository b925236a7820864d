#pragma once

#include <memory>
#include <string>
#include <vector>
#include "platform/runtime/slot.h"

// The current locale and the user's preferred languages.
namespace platform::locale {

// Posted on NotificationCenter::shared() when the current locale changes.
inline constexpr const char* kCurrentLocaleDidChangeNotification = "CurrentLocaleDidChangeNotification";

class LocaleService : public SlotAccessors<LocaleService> {
 public:
  virtual ~LocaleService() = default;

  // The installed one (a simulation), else the default backend, which reads the
  // environment: LC_ALL, LC_MESSAGES or LANG for the locale ("en_US.UTF-8" gives
  // "en_US"), LANGUAGE for the languages ("de_CH:fr" gives "de-CH", "fr"), falling back
  // to the locale's language.
  static platform::Slot<LocaleService>& slot();

  virtual std::string currentLocaleIdentifier() = 0;
  virtual std::vector<std::string> preferredLanguages() = 0;
};

inline std::string currentLocaleIdentifier() { return LocaleService::shared()->currentLocaleIdentifier(); }
inline std::vector<std::string> preferredLanguages() { return LocaleService::shared()->preferredLanguages(); }

namespace sim {

// While it lives, LocaleService::shared() is this. Starts as "en_US" with ["en-US"].
class SimulatedLocale {
 public:
  SimulatedLocale();

  // Each change posts kCurrentLocaleDidChangeNotification, as the platform does for
  // either.
  void setCurrentLocale(const std::string& identifier);
  void setPreferredLanguages(std::vector<std::string> languages);

  class Backend;

 private:
  platform::InstalledBackend<LocaleService, Backend> backend_;
};

}  // namespace sim
}  // namespace platform::locale
